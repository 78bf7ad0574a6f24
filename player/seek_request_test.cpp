#include "player/seek_request.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace player {
namespace {

using phase = seekRequest::phase;

seekAnswer answer() {
  return std::make_shared<base::Mailbox<base::Error>>();
}

// What the run's tasks ask of the hand-off in each phase a request passes
// through: whether the pump writes (pending), whether the position shown is
// held, and whether the run shows that it waits for its media.
TEST(SeekHandOff, WhatEachPhaseTellsThePumpAndTheWatch) {
  struct {
    const char* name;
    std::function<void(seekHandOff&)> steps;
    bool pending;
    bool holdsPosition;
    bool busy;
  } cases[] = {
      {"nothing asked", [](seekHandOff&) {}, false, false, false},
      {"stored", [](seekHandOff& h) { h.store(3, answer()); }, true, true, true},
      {"armed", [](seekHandOff& h) { ASSERT_TRUE(h.arm(h.store(3, answer()))); }, true, true, true},
      {"searching",
       [](seekHandOff& h) {
         h.arm(h.store(3, answer()));
         h.take(false);
       },
       false, true, true},
      {"reopening the heard track: its clock restarted",
       [](seekHandOff& h) {
         h.arm(h.store(3, answer()));
         h.take(true);
       },
       false, false, true},
      {"withdrawn while searching",
       [](seekHandOff& h) {
         auto r = h.store(3, answer());
         h.arm(r);
         h.take(false);
         h.withdraw(r);
       },
       false, true, true},
      {"going back",
       [](seekHandOff& h) {
         h.arm(h.store(3, answer()));
         h.take(false);
         h.goBack();
       },
       false, true, true},
      {"landed",
       [](seekHandOff& h) {
         h.arm(h.store(3, answer()));
         h.take(false);
         h.land({});
       },
       false, false, false},
      {"failed after going back",
       [](seekHandOff& h) {
         h.arm(h.store(3, answer()));
         h.take(false);
         h.goBack();
         h.fail(base::Error::New("no"));
       },
       false, false, false},
      {"a newer request stored while one searches",
       [](seekHandOff& h) {
         h.arm(h.store(3, answer()));
         h.take(false);
         h.store(5, answer());
       },
       true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seekHandOff h;
    c.steps(h);
    EXPECT_EQ(h.pending(), c.pending);
    EXPECT_EQ(h.holdsPosition(), c.holdsPosition);
    EXPECT_EQ(h.busy(), c.busy);
  }
}

// Every frame a flush took back counts until the clock restarts, whichever
// request's flush took it: a newer request takes over the count of the one
// it replaces and of the one that gives way to it, and its queue.
TEST(SeekHandOff, WhatTheFlushesTookBackPassesToTheRequestThatGoesOn) {
  seekHandOff h;
  auto first = h.store(3, answer());
  h.tookBack(100);
  ASSERT_TRUE(h.arm(first));
  h.requeue({{1, "http://t/1"}});
  auto second = h.store(4, nullptr);
  EXPECT_FALSE(h.arm(first)) << "the replaced request's arm must not arm the newer one";
  h.tookBack(20);
  ASSERT_TRUE(h.arm(second));
  ASSERT_TRUE(h.requeues());
  auto applied = h.take(false);
  ASSERT_EQ(applied, second);
  EXPECT_EQ(applied->discarded, 120);
  EXPECT_FALSE(applied->answer);

  // The caller's flush of a newer request, and then the applied one gives way.
  auto third = h.store(6, answer());
  h.tookBack(7);
  h.giveWay(base::errReadInterrupted(), false);
  EXPECT_EQ(h.appliedPhase(), phase::givenWay);
  ASSERT_TRUE(h.arm(third));
  EXPECT_EQ(h.take(false)->discarded, 127);

  // A flush with nothing pending counts for the one being applied, and a
  // restart of the clock forgets them all.
  h.tookBack(3);
  EXPECT_EQ(h.applied()->discarded, 130);
  h.clockRestarted();
  EXPECT_EQ(h.applied()->discarded, 0);
  h.land({});
  h.tookBack(9);
  EXPECT_EQ(h.applied()->discarded, 0) << "a landed request counts no more flushes";
}

// The caller's own transitions act on its request alone, by identity; the
// answer goes to the caller unless it withdrew the request or the run stopped.
TEST(SeekHandOff, CallersActOnTheirOwnRequestAndAnswersReachOnlyWaiters) {
  seekHandOff h;
  auto waiting = answer();
  auto mine = h.store(3, waiting);
  h.arm(mine);
  h.withdraw(mine);
  EXPECT_TRUE(h.pending()) << "a withdrawn pending request still goes back to where the audio is heard";
  auto taken = h.take(false);
  EXPECT_FALSE(taken->answer);
  h.land({});
  EXPECT_FALSE(waiting->tryTake());

  auto other = h.store(4, answer());
  h.arm(other);
  h.take(false);
  h.withdraw(mine);
  h.abandon(mine);
  EXPECT_EQ(h.appliedPhase(), phase::searching) << "another caller's withdrawal";
  EXPECT_FALSE(h.applied()->announce);
  h.abandon(other);
  EXPECT_TRUE(h.applied()->announce);
  auto told = h.applied()->answer;
  h.giveWay(base::errReadInterrupted(), true);
  EXPECT_FALSE(told->tryTake()) << "a stopped run answers by its end";

  auto reopened = answer();
  auto third = h.store(5, reopened);
  h.arm(third);
  h.take(true);
  h.withdraw(third);
  EXPECT_EQ(h.appliedPhase(), phase::reopening) << "the heard track still opens again";
  EXPECT_FALSE(h.applied()->answer);
  h.fail(base::Error::New("no"));
  EXPECT_FALSE(reopened->tryTake());

  auto last = answer();
  h.arm(h.store(6, last));
  h.take(false);
  h.goBack();
  h.fail(base::Error::New("the seek failed"));
  auto got = last->tryTake();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "the seek failed");
}

}  // namespace
}  // namespace player
