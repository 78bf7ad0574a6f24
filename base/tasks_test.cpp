#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitJoinsRunningTasks) {
  taskGroup tasks;
  base::Event release;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    tasks.start([&] {
      release.wait();
      done.fetch_add(1);
    });
  }
  std::jthread releaser([&] {
    base::sleepFor(20ms);
    release.fire();
  });
  tasks.joinAll();
  EXPECT_EQ(done.load(), 4);
}

TEST(TaskGroup, JoinAllAlsoJoinsTasksStartedMeanwhile) {
  taskGroup tasks;
  std::atomic<bool> innerRan{false};
  tasks.start([&] {
    base::sleepFor(20ms);
    tasks.start([&] {
      base::sleepFor(20ms);
      innerRan = true;
    });
  });
  tasks.joinAll();
  EXPECT_TRUE(innerRan.load());
}

TEST(TaskGroup, JoinAllFromATaskJoinsTheOthersAndLeavesItself) {
  taskGroup tasks;
  base::Event release;
  base::Event joined;
  std::atomic<int> others{0};
  for (int i = 0; i < 3; ++i) {
    tasks.start([&] {
      release.wait();
      others.fetch_add(1);
    });
  }
  std::atomic<int> othersSeen{-1};
  tasks.start([&] {
    tasks.joinAll();
    othersSeen = others.load();
    joined.fire();
  });
  base::sleepFor(20ms);
  EXPECT_FALSE(joined.fired());
  release.fire();
  EXPECT_TRUE(joined.waitFor(5s));
  tasks.joinAll();
  EXPECT_EQ(othersSeen.load(), 3);
}

// A finished task whose captures take the caller's lock as they go must not
// be joined by a start made under that lock.
TEST(TaskGroup, StartUnderTheCallersLockDoesNotWaitOnAReturningTask) {
  struct locksWhenDestroyed {
    explicit locksWhenDestroyed(std::mutex* m) : mu(m) {}
    std::mutex* mu;
    ~locksWhenDestroyed() { std::lock_guard lock(*mu); }
  };
  std::mutex callerMu;
  taskGroup tasks;
  base::Event bodyReturned;
  {
    std::lock_guard lock(callerMu);
    // The task holds the only reference, so its captures are the ones that
    // take the lock.
    auto held = std::make_shared<locksWhenDestroyed>(&callerMu);
    tasks.start([held = std::move(held), &bodyReturned] { bodyReturned.fire(); });
    ASSERT_TRUE(bodyReturned.waitFor(5s));
    // The task is now releasing its captures, which waits for callerMu.
    base::sleepFor(20ms);
    tasks.start([] {});
  }
  tasks.joinAll();
}

// A task that returns in time is waited for and joined; one that does not
// is left behind by its owner and goes on with only what it holds, which
// outlives the owner.
TEST(BoundedTask, JoinsInTimeAndLeavesALateOneBehind) {
  {
    boundedTask quick([] {});
    EXPECT_TRUE(quick.waitUntil(clock::now() + 5s));
    EXPECT_TRUE(quick.returned());
  }
  struct held {
    base::Event release;
    base::Event finished;
    int touched = 0;
  };
  auto state = std::make_shared<held>();
  {
    boundedTask stuck([state] {
      (void)state->release.waitFor(20s);
      state->touched++;
      state->finished.fire();
    });
    EXPECT_FALSE(stuck.waitUntil(clock::now() + 50ms));
    EXPECT_FALSE(stuck.returned());
    EXPECT_FALSE(stuck.waitUntil(clock::now() - 1s)) << "a past deadline does not wait";
  }
  // The owner is gone; the task still ends on its own.
  state->release.fire();
  ASSERT_TRUE(state->finished.waitFor(5s));
  EXPECT_EQ(state->touched, 1);
}

}  // namespace
}  // namespace base
