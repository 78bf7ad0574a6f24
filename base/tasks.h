// Short-lived tasks that an owner starts and must join before it goes away.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace base {

// Names the calling thread after its role ("pump", "ctl-read"...), as
// `top -H`, `perf` and `gdb` show it; longer names are cut to the 15 bytes
// the system keeps. Call at the top of a task's body. Cannot fail.
void setThreadName(const char* name) noexcept;

// Owns every task it started, each on a thread of its own. Finished tasks are
// joined when the next one starts, so a group that lives for months never
// holds more than the tasks still running; joinAll and the destructor wait
// for the rest. No task is ever joined from its own thread.
class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  // Joins every task; not from a task of the group (that task would have to
  // join itself).
  ~taskGroup() { joinAll(); }

  // Any thread, also under the caller's own lock and from a task of the
  // group; starts `body` on a task of its own and joins the tasks that have
  // already returned, outside the group's lock (they never wait). Fails with
  // std::system_error when no thread can be started.
  void start(std::function<void()> body);
  // Any thread; blocks until every task has returned, also those started
  // meanwhile. From a task of the group it joins all the others and leaves
  // that task in the group, to be joined once it has returned. Tasks that a
  // concurrent joinAll has already taken are joined by that call.
  void joinAll();

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> returned;
  };
  std::mutex mu_;
  std::list<task> tasks_;
};

// A task that its owner waits for only so long: for a call that may never
// return, such as the close of a device that stopped taking frames. The
// owner waits with a deadline; a task still running when the owner lets go
// of it is left behind (detached) and ends with the process if it never
// returns. Its body must therefore hold everything it uses by shared_ptr and
// never refer to its owner.
class boundedTask {
 public:
  // Any thread; starts `body`. Fails with std::system_error when no thread
  // can be started.
  explicit boundedTask(std::function<void()> body);
  boundedTask(const boundedTask&) = delete;
  boundedTask& operator=(const boundedTask&) = delete;
  // Any thread but the task's own; never waits for a running body: joins a
  // task whose body has returned, leaves a running one behind.
  ~boundedTask();

  // Any thread; quick.
  bool returned() const noexcept { return returned_->fired(); }
  // Any thread but the task's own; blocks until the body has returned or
  // `deadline` passed; true when it returned.
  bool waitUntil(clock::time_point deadline) const;

 private:
  std::shared_ptr<Event> returned_;
  std::thread thread_;
};

}  // namespace base
