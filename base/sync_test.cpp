#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Event, FireWakesEveryWaiter) {
  Event ev;
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (ev.wait()) ++woken;
    });
  std::this_thread::sleep_for(20ms);
  ev.fire();
  ev.fire();  // idempotent
  waiters.clear();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(ev.waitFor(0ms));
}

TEST(Event, WaitEndsOnTimeoutOrCancel) {
  Event ev;
  EXPECT_FALSE(ev.waitFor(10ms));
  std::stop_source stop;
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(ev.wait(stop.get_token()));
}

TEST(WaitAny, GivesTheIndexOfTheFirstStopped) {
  std::stop_source a, b;
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    b.request_stop();
  });
  EXPECT_EQ(waitAny({a.get_token(), b.get_token()}, 5s), 1);
  EXPECT_EQ(waitAny({a.get_token()}, 10ms), -1);
  // A token with no stop state never wakes anything.
  EXPECT_EQ(waitAny({std::stop_token{}}, 10ms), -1);
}

TEST(SleepFor, CancelCutsItShort) {
  std::stop_source s;
  auto start = clock::now();
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    s.request_stop();
  });
  EXPECT_FALSE(sleepFor(10s, s.get_token()));
  EXPECT_LT(clock::now() - start, 5s);
  EXPECT_TRUE(sleepFor(1ms));
}

TEST(Mailbox, HoldsOneValueAndNeverBlocksTheProducer) {
  Mailbox<int> box;
  EXPECT_TRUE(box.tryPut(1));
  EXPECT_FALSE(box.tryPut(2));
  EXPECT_EQ(box.take(), 1);
  EXPECT_FALSE(box.take({}, 10ms));
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    box.tryPut(3);
  });
  EXPECT_EQ(box.take({}, 5s), 3);
}

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; ++i) {
    wg.add();
    tasks.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      ++finished;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished, 8);
  EXPECT_TRUE(wg.waitFor(0ms));
}

}  // namespace
}  // namespace base
