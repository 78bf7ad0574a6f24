#include "base/tasks.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace base {

void setThreadName(const char* name) noexcept {
  char cut[16];
  const size_t n = strnlen(name, sizeof cut - 1);
  std::memcpy(cut, name, n);
  cut[n] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

void taskGroup::start(std::function<void()> body) {
  // Joined after the lock is released: a task may start another one, and a
  // caller may hold a lock of its own that no returned task still needs.
  std::list<task> reaped;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->returned->load(std::memory_order_acquire)) reaped.splice(reaped.end(), tasks_, it);
    it = next;
  }
  // The entry exists before the thread does, so that a thread that started
  // is always owned by the group.
  auto& t = tasks_.emplace_back();
  t.returned = std::make_shared<std::atomic<bool>>(false);
  try {
    t.thread = std::jthread([body = std::move(body), returned = t.returned]() mutable {
      body();
      // What the body holds goes before the task counts as returned, so that
      // reaping it never waits on what those destructors do.
      body = nullptr;
      returned->store(true, std::memory_order_release);
    });
  } catch (...) {
    tasks_.pop_back();
    throw;
  }
}

void taskGroup::joinAll() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<task> others;
    {
      std::lock_guard lock(mu_);
      others.swap(tasks_);
      for (auto it = others.begin(); it != others.end(); ++it) {
        if (it->thread.get_id() == self) {
          tasks_.splice(tasks_.end(), others, it);
          break;
        }
      }
    }
    if (others.empty()) return;
    others.clear();  // joins, outside the lock: the tasks may start more
  }
}

boundedTask::boundedTask(std::function<void()> body) : returned_(std::make_shared<Event>()) {
  thread_ = std::thread([body = std::move(body), returned = returned_]() mutable {
    body();
    // What the body holds goes first: once the task counts as returned,
    // joining it waits for nothing.
    body = nullptr;
    returned->fire();
  });
}

boundedTask::~boundedTask() {
  if (!thread_.joinable()) return;
  if (returned_->fired()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool boundedTask::waitUntil(clock::time_point deadline) const {
  return returned_->waitFor(std::max(deadline - clock::now(), duration::zero()));
}

}  // namespace base
