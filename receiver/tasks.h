// Short-lived tasks that an owner starts and must join before it goes away.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace receiver {

// Owns every task it started. Finished tasks are joined when the next one
// starts, so the set never grows beyond the tasks still running; joinAll
// waits for the rest. A task never joins itself: the set is only reaped by
// a caller that is not one of the finished tasks.
class taskSet {
 public:
  taskSet() = default;
  taskSet(const taskSet&) = delete;
  taskSet& operator=(const taskSet&) = delete;
  ~taskSet() { joinAll(); }

  // Any thread; starts `body` on a task of its own.
  void start(std::function<void()> body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::list<entry> reaped;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->finished->load()) reaped.splice(reaped.end(), tasks_, it);
        it = next;
      }
      tasks_.push_back(entry{std::thread([body = std::move(body), finished] {
                               body();
                               finished->store(true);
                             }),
                             finished});
    }
    // The reaped tasks have left their bodies; joining them is immediate.
    for (auto& e : reaped) e.task.join();
  }

  // Blocks until every task started so far has ended. Not from a task of the
  // set.
  void joinAll() {
    std::list<entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    for (auto& e : all) e.task.join();
  }

 private:
  struct entry {
    std::thread task;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<entry> tasks_;
};

}  // namespace receiver
