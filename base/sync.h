// Small waiting primitives: a one-shot event, a capacity-1 mailbox, a wait
// group, a cancellable sleep and a wait on several stop tokens at once.
//
// Every wait here blocks on a condition variable; nothing polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>

namespace base {

using clock = std::chrono::steady_clock;
using duration = clock::duration;

// A signal closed once; every waiter, present and future, sees it.
// Built on a stop source so that its token can join waits on other tokens.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Any thread; idempotent; never blocks beyond the listeners it wakes.
  void fire() noexcept { source_.request_stop(); }
  bool fired() const noexcept { return source_.stop_requested(); }
  std::stop_token token() const noexcept { return source_.get_token(); }

  // Blocks until fired or `cancel` is stopped; true when fired.
  bool wait(std::stop_token cancel = {}) const;
  // As wait, at most `timeout`.
  bool waitFor(duration timeout, std::stop_token cancel = {}) const;

 private:
  std::stop_source source_;
};

// Waits until one of the tokens is stopped or the timeout passes (a negative
// or maximal timeout waits without limit). Gives the index of the first
// stopped token, or -1 on time-out.
int waitAny(std::initializer_list<std::stop_token> tokens, std::optional<duration> timeout = std::nullopt);

// Sleeps for `d` unless `cancel` is stopped first; true when it slept fully.
bool sleepFor(duration d, std::stop_token cancel = {});

// A queue of capacity one: the producer never blocks.
template <typename T>
class Mailbox {
 public:
  // False when a value is already waiting (the new one is dropped).
  bool tryPut(T value) {
    // Notify under the lock: a taker may free the mailbox as soon as it sees
    // the value.
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Blocks until a value arrives, `cancel` is stopped or the timeout passes.
  std::optional<T> take(std::stop_token cancel = {}, std::optional<duration> timeout = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return value_.has_value(); };
    if (timeout) {
      cv_.wait_for(lock, cancel, *timeout, ready);
    } else {
      cv_.wait(lock, cancel, ready);
    }
    if (!value_) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  std::optional<T> tryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

// Counts running tasks; wait blocks until the count is zero.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();
  // As wait, at most `timeout`; true when the count reached zero.
  bool waitFor(duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace base
