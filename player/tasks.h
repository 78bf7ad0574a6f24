// The engine's background tasks, owned by the engine rather than by the
// records they work on, so that no task ever has to join itself and every
// task can be waited for before the engine goes away.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace player {

class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup() { joinAll(); }

  // Any thread, also under the engine's lock; starts `body` on a task of its
  // own and joins the tasks that have already returned (which never wait).
  void spawn(std::function<void()> body);
  // Blocks until every task has returned, also those started meanwhile; a
  // task of the group that calls it is left running.
  void joinAll();

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<task> tasks_;
};

}  // namespace player
