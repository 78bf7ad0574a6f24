/*
 * Runs each body on its own jthread with a shared done flag; spawn first removes the tasks whose
 * flag is set, and joinAll joins every task but the caller's own, which it puts back.
 */
#include "player/tasks.h"

namespace player {

void taskGroup::spawn(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<task> returned;
  // returned is declared before the lock, so the finished jthreads it holds join only after mu_ is
  // released.
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      returned.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(task{std::jthread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        }),
                        done});
  // `returned` joins here: those tasks have finished their bodies.
}

void taskGroup::joinAll() {
  const auto self = std::this_thread::get_id();
  // Repeats, since the tasks just joined may have spawned more.
  for (;;) {
    std::vector<task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    std::vector<task> mine;
    for (auto& t : all) {
      if (t.thread.get_id() == self) mine.push_back(std::move(t));
    }
    bool others = all.size() > mine.size();
    all.clear();  // joins every other task
    if (!mine.empty()) {
      std::lock_guard lock(mu_);
      for (auto& t : mine) tasks_.push_back(std::move(t));
    }
    if (!others) return;
  }
}

}  // namespace player
