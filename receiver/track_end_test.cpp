#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver/test_support.h"

namespace receiver {
namespace {

using access = receiverTestAccess;
using ::testing::Contains;
using ::testing::Not;
using testing::receiverWithEngine;
using testing::threeItems;

const std::string earlySentence = "Playback ended before this track finished. Press Play to retry.";

base::endInfoPtr ended(std::string reason, double position, double duration, std::string error = "") {
  return std::make_shared<const base::endInfo>(base::endInfo{std::move(reason), position, duration, std::move(error)});
}

TEST(TrackEnd, IsPrematureEnd) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct testCase {
    double position, duration;
    bool want;
  } cases[] = {
      {97.9, 100, true}, {98, 100, false}, {593, 600, true}, {594, 600, false}, {1489, 1500, true}, {1490, 1500, false},
      {0, 1, false},     {5, 0, false},    {-1, 100, false}, {nan, 100, false}, {10, nan, false},   {10, inf, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPrematureEnd(c.position, c.duration), c.want) << c.position << "/" << c.duration;
}

TEST(TrackEnd, CrossingsFollowTheEngineUnlessTheTrackBrokeOff) {
  struct testCase {
    const char* name;
    base::endInfoPtr end;
    base::queuedStream crossing;
    int64_t wantIndex;
    bool wantFailure;
  };
  const testCase cases[] = {
      {"a real end moves on", ended("eof", 99, 100), {1, "http://media.test/1"}, 1, false},
      {"no end record moves on", nullptr, {1, "http://media.test/1"}, 1, false},
      {"end duration 0: the item's decides", ended("eof", 50, 0), {1, "http://media.test/1"}, 0, true},
      {"early end: stays on the broken track", ended("eof", 50, 100), {1, "http://media.test/1"}, 0, true},
      {"error end counts too", ended("error", 50, 100, "read failed"), {1, "http://media.test/1"}, 0, true},
      {"a stop is never premature", ended("stop", 50, 100), {1, "http://media.test/1"}, 1, false},
      {"stale: another URL there", ended("eof", 99, 100), {1, "http://old.test/1"}, 0, false},
      {"stale: outside the queue", ended("eof", 99, 100), {7, "http://media.test/7"}, 0, false},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, threeItems());
    t.engine->setLastEnd(c.end);
    t.engine->fireTransition(c.crossing);
    t.receiver->joinTasks();
    const wireState s = access::state(*t.receiver);
    EXPECT_EQ(s.CurrentIndex, c.wantIndex) << c.name;
    EXPECT_EQ(s.Error.has_value(), c.wantFailure) << c.name;
    if (c.wantFailure) {
      EXPECT_EQ(s.Error, earlySentence) << c.name;
      EXPECT_EQ(s.Status, "paused") << c.name;
      EXPECT_EQ(s.Position, 50) << c.name;
      EXPECT_EQ(t.engine->count("Stop()"), 1) << c.name << ": the halt task stops the engine";
      EXPECT_EQ(t.log.lines(), std::vector<std::string>{"The stream ended early at 0:50; waiting for Play."}) << c.name;
    } else {
      EXPECT_EQ(t.engine->count("Stop()"), 0) << c.name;
    }
    if (c.wantIndex == 1) {
      EXPECT_THAT(t.engine->calls(), Contains("AdoptTransition(200)")) << c.name;
      EXPECT_EQ(s.Duration, 200) << c.name;
    }
  }
}

TEST(TrackEnd, CrossingDuringACommandsReloadIsIgnored) {
  receiverWithEngine t;
  access::installSession(*t.receiver, threeItems());
  t.engine->setDuringCall([&](const std::string& call) {
    // The run being replaced crosses into what was its next stream.
    if (call == "Load") t.engine->fireTransition({1, "http://media.test/1"});
  });
  (void)testing::replyTo(*t.receiver, R"({"version":5,"id":1,"sessionID":"s1","method":"queueIndex","queueIndex":2})");
  EXPECT_EQ(access::state(*t.receiver).CurrentIndex, 2);
  EXPECT_THAT(t.engine->calls(), Not(Contains("AdoptTransition(200)")));
}

TEST(TrackEnd, AdvanceAfterTheRunEnded) {
  const std::string openSentence =
      "This speaker could not open its audio output. Check that the output is connected and that no other program is "
      "using it.";
  struct testCase {
    const char* name;
    int64_t index;
    std::string repeat;
    bool available;
    base::endInfoPtr end;
    std::string wantLoad;  // empty: none
    std::string wantLog;   // empty: none
    bool sessionEnds;
    bool marks;  // MarkUnavailable(gone)
  };
  const testCase cases[] = {
      {"next item", 0, "off", true, ended("eof", 100, 100),
       "Load(http://media.test/1,0,true,[2:http://media.test/2;],false)", "", false, false},
      {"last item, off: the queue finished", 2, "off", true, ended("eof", 300, 300), "", "The queue finished.", true,
       false},
      {"last item, all: the first again", 2, "all", true, ended("eof", 300, 300),
       "Load(http://media.test/0,0,true,[1:http://media.test/1;2:http://media.test/2;],false)", "", false, false},
      {"repeat one: the same item from 0", 1, "one", true, ended("eof", 200, 200),
       "Load(http://media.test/1,0,true,[1:http://media.test/1;],false)", "", false, false},
      {"early end: waits for play", 1, "off", true, ended("eof", 120, 200), "",
       "The stream ended early at 2:00; waiting for Play.", false, false},
      {"output down", 0, "off", false, ended("error", 10, 100, "write failed"), "", "Playback ended: gone", true, true},
      {"output could not open", 0, "off", true, ended("error", 0, 0, "audio output initialization failed"), "",
       "Playback ended: " + openSentence, true, false},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, threeItems(c.index, c.repeat));
    t.engine->setPlayback({false, 0, 0, true});
    t.engine->setLastEnd(c.end);
    t.engine->setAvailable(c.available, "gone");
    access::advance(*t.receiver);
    if (c.wantLoad.empty()) {
      EXPECT_EQ(t.engine->count("Load("), 0) << c.name;
    } else {
      EXPECT_THAT(t.engine->calls(), Contains(c.wantLoad)) << c.name;
    }
    EXPECT_EQ(t.log.lines(), c.wantLog.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wantLog})
        << c.name;
    EXPECT_EQ(!access::state(*t.receiver).SessionID.has_value(), c.sessionEnds) << c.name;
    EXPECT_EQ(t.engine->count("MarkUnavailable(gone)"), c.marks ? 1 : 0) << c.name;
    EXPECT_EQ(t.engine->count("MarkUnavailable(This speaker"), 0) << c.name;
    EXPECT_TRUE(access::takeWake(*t.receiver)) << c.name;
  }
}

TEST(TrackEnd, SecondEarlyEndAtTheSamePointIsTheRealEnd) {
  struct testCase {
    double secondEnd;
    bool movesOn;
  } cases[] = {{121, true}, {125, false}};
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, {.items = {{R"({"duration":300})", 300}, {R"({"duration":5})", 5}}});
    t.engine->setPlayback({false, 0, 0, true});
    t.engine->setLastEnd(ended("eof", 120, 300));
    access::advance(*t.receiver);
    ASSERT_EQ(access::state(*t.receiver).Position, 120);
    // Play retries at the point of failure, and the stream breaks off again.
    ASSERT_THAT(testing::replyTo(*t.receiver, R"({"version":5,"id":1,"sessionID":"s1","method":"play"})"),
                ::testing::HasSubstr(R"("capabilities")"));
    EXPECT_THAT(t.engine->calls(), Contains("Load(http://media.test/0,120,true,[1:http://media.test/1;],false)"));
    t.engine->setLastEnd(ended("eof", c.secondEnd, 300));
    access::advance(*t.receiver);
    const wireState s = access::state(*t.receiver);
    if (c.movesOn) {
      EXPECT_EQ(s.CurrentIndex, 1) << c.secondEnd;
      EXPECT_EQ(s.Error, std::nullopt) << c.secondEnd;
    } else {
      EXPECT_EQ(s.CurrentIndex, 0) << c.secondEnd;
      EXPECT_EQ(s.Position, c.secondEnd) << c.secondEnd;
      EXPECT_EQ(s.Error, earlySentence) << c.secondEnd;
    }
  }
}

TEST(TrackEnd, OutputLost) {
  {
    receiverWithEngine t;
    t.receiver->outputLost("The speaker's audio engine stopped. Start playback again.");
    EXPECT_TRUE(t.log.lines().empty());
    EXPECT_TRUE(access::takeWake(*t.receiver));
  }
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    t.receiver->outputLost("The speaker's audio engine stopped. Start playback again.");
    EXPECT_EQ(t.log.lines(),
              std::vector<std::string>{"Playback ended: The speaker's audio engine stopped. Start playback again."});
    EXPECT_EQ(access::state(*t.receiver).SessionID, std::nullopt);
  }
}

TEST(TrackEnd, HaltAndAdvanceTasksThatCannotStartFailOnlyThemselves) {
  receiverWithEngine t;
  access::installSession(*t.receiver, threeItems());
  access::refuseThreads(*t.receiver, true);
  t.engine->setPlayback({false, 100, 100, true});
  access::reconcile(*t.receiver);
  EXPECT_FALSE(access::advancing(*t.receiver)) << "a later change report can try again";
  t.engine->setLastEnd(ended("eof", 50, 100));
  t.engine->fireTransition({1, "http://media.test/1"});
  EXPECT_EQ(access::state(*t.receiver).Error, earlySentence);
  access::refuseThreads(*t.receiver, false);
}

TEST(TrackEnd, NoAdvanceOnceTheBroadcasterHasEnded) {
  receiverWithEngine t;
  access::installSession(*t.receiver, threeItems());
  t.engine->setPlayback({false, 100, 100, true});
  t.engine->setLastEnd(ended("eof", 100, 100));
  auto ctx = base::Context::withCancel(base::Context::background());
  ctx->cancel();
  t.receiver->runBroadcasts(ctx);
  access::advance(*t.receiver);
  EXPECT_EQ(t.engine->count("Load("), 0) << "the engine is about to close";
}

}  // namespace
}  // namespace receiver
