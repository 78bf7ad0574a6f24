// Cancellation that travels down a tree of tasks: cancelling a context
// cancels its children (never its parent); a context may carry a deadline
// and remembers the error it ended with.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/sync.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// "context canceled" and "context deadline exceeded".
const Error& errCanceled();
const Error& errDeadlineExceeded();

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root that is never cancelled unless asked to.
  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  // Ends at `deadline` with errDeadlineExceeded, or earlier with the parent.
  static ContextPtr withDeadline(const ContextPtr& parent, clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, duration timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Any thread; the first cause wins; cancels every child.
  void cancel(Error cause = errCanceled());
  bool done() const noexcept { return source_.stop_requested(); }
  // No error while running; the cause once done.
  Error err() const;
  std::stop_token token() const noexcept { return source_.get_token(); }
  std::optional<clock::time_point> deadline() const noexcept { return deadline_; }

  // Blocks until done; with a timeout, true when done within it.
  void wait() const;
  bool waitFor(duration timeout) const;

  struct privateTag {};
  explicit Context(privateTag);

 private:
  void attach(const ContextPtr& parent);

  mutable std::mutex mu_;
  Error err_;
  std::stop_source source_;
  std::optional<clock::time_point> deadline_;

  struct parentLink;
  std::unique_ptr<parentLink> link_;
};

}  // namespace base
