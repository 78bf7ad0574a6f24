#include "base/context.h"
#include "base/tasks.h"

#include <functional>
#include <queue>
#include <thread>
#include <vector>

namespace base {

const Error& errCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace {

// One thread for every deadline in the process: contexts with deadlines are
// few (opens, status queries), so a heap of weak references is enough.
class deadlineTimer {
 public:
  static deadlineTimer& instance() {
    static deadlineTimer* timer = new deadlineTimer();  // lives until exit
    return *timer;
  }

  void add(clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    heap_.push(entry{when, std::move(ctx)});
    // One thread for the process: a detached thread is no longer joinable,
    // so remember that it was started.
    if (!started_) {
      std::thread([this] {
        setThreadName("deadlines");
        loop();
      }).detach();
      started_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct entry {
    clock::time_point when;
    std::weak_ptr<Context> ctx;
    bool operator>(const entry& o) const { return when > o.when; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = heap_.top().when;
      if (clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto ctx = heap_.top().ctx.lock();
      heap_.pop();
      if (!ctx) continue;
      lock.unlock();
      ctx->cancel(errDeadlineExceeded());
      ctx.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<entry, std::vector<entry>, std::greater<>> heap_;
  bool started_ = false;
};

}  // namespace

struct Context::parentLink {
  ContextPtr parent;  // keeps the parent's stop state alive while linked
  std::optional<std::stop_callback<std::function<void()>>> callback;
};

Context::Context(privateTag) {}

Context::~Context() {
  // Deregister from the parent first; a callback running concurrently is
  // waited for by the stop_callback's destructor.
  link_.reset();
}

ContextPtr Context::background() {
  return std::make_shared<Context>(privateTag{});
}

void Context::attach(const ContextPtr& parent) {
  if (!parent) return;
  link_ = std::make_unique<parentLink>();
  link_->parent = parent;
  std::weak_ptr<Context> self = weak_from_this();
  std::weak_ptr<Context> weakParent = parent;
  link_->callback.emplace(parent->token(), std::function<void()>([self, weakParent] {
                            auto child = self.lock();
                            auto p = weakParent.lock();
                            if (child) child->cancel(p ? p->err() : errCanceled());
                          }));
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(privateTag{});
  if (parent) {
    ctx->deadline_ = parent->deadline_;
    ctx->attach(parent);
  }
  return ctx;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, clock::time_point deadline) {
  auto ctx = std::make_shared<Context>(privateTag{});
  ctx->deadline_ = deadline;
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) ctx->deadline_ = parent->deadline_;
  if (parent) ctx->attach(parent);
  if (clock::now() >= deadline) {
    ctx->cancel(errDeadlineExceeded());
  } else {
    deadlineTimer::instance().add(deadline, ctx);
  }
  return ctx;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, duration timeout) {
  return withDeadline(parent, clock::now() + timeout);
}

void Context::cancel(Error cause) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = cause ? std::move(cause) : errCanceled();
  }
  // Outside the lock: children's callbacks read this context's error.
  source_.request_stop();
}

Error Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::wait() const {
  waitAny({token()});
}

bool Context::waitFor(duration timeout) const {
  return waitAny({token()}, timeout) == 0;
}

}  // namespace base
