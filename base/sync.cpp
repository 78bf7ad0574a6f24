#include "base/sync.h"

#include <vector>

namespace base {

namespace {
bool unbounded(std::optional<duration> t) {
  return !t || *t < duration::zero() || *t == duration::max();
}
}  // namespace

bool Event::wait(std::stop_token cancel) const {
  waitAny({token(), cancel});
  return fired();
}

bool Event::waitFor(duration timeout, std::stop_token cancel) const {
  waitAny({token(), cancel}, timeout);
  return fired();
}

int waitAny(std::initializer_list<std::stop_token> tokens, std::optional<duration> timeout) {
  auto firstStopped = [&]() -> int {
    int i = 0;
    for (const auto& t : tokens) {
      if (t.stop_requested()) return i;
      ++i;
    }
    return -1;
  };
  if (int i = firstStopped(); i >= 0) return i;

  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  };
  using callback = std::stop_callback<decltype(wake)>;
  std::vector<std::optional<callback>> callbacks(tokens.size());
  size_t k = 0;
  for (const auto& t : tokens) {
    if (t.stop_possible()) callbacks[k].emplace(t, wake);
    ++k;
  }
  {
    std::unique_lock lock(mu);
    if (unbounded(timeout)) {
      cv.wait(lock, [&] { return woken; });
    } else {
      cv.wait_for(lock, *timeout, [&] { return woken; });
    }
  }
  // Deregister before the locals they use go away.
  callbacks.clear();
  return firstStopped();
}

bool sleepFor(duration d, std::stop_token cancel) {
  if (d <= duration::zero()) return !cancel.stop_requested();
  return waitAny({cancel}, d) < 0;
}

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::waitFor(duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

}  // namespace base
