/*
 * Drives the receiver's transport and queue commands with JSON requests through replyTo against a
 * recording engine. Each test then checks the reply text, the engine calls recorded and the state
 * the receiver reports. Every case or block starts from a fresh receiverWithEngine and sets its
 * session, flags and playback first. The engine's scripted results and a hook run during its calls
 * let a test do three things: make a load, seek or replace fail, lose the output midway, or hold a
 * call open while a second command arrives from another thread.
 */
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver/test_support.h"

namespace receiver {
namespace {

using namespace std::chrono_literals;
using access = receiverTestAccess;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::receiverWithEngine;
using testing::replyTo;
using ::testing::StartsWith;
using testing::threeItems;

// A request of the current session "s1" with the given extra members.
std::string command(const std::string& method, const std::string& members = "") {
  // Appends the extra members after a comma only when some are given: command("seek",
  // R"("position":5)") gives {"version":5,"id":1,"sessionID":"s1","method":"seek","position":5}.
  return R"({"version":5,"id":1,"sessionID":"s1","method":")" + method + "\"" + (members.empty() ? "" : "," + members) +
         "}";
}

// A prefix only, stopping before the capabilities' value, so success replies are matched with
// StartsWith against it.
const std::string okReply = R"({"version":5,"id":1,"sessionID":"s1","capabilities")";

// The whole refusal line, trailing newline included; session is spliced in unquoted, so callers
// pass "null" or a quoted id, and the default names "s1".
std::string failure(const std::string& code, const std::string& error, const std::string& session = "\"s1\"") {
  return R"({"version":5,"id":1,"sessionID":)" + session + R"(,"failure":")" + code + R"(","error":")" + error +
         "\"}\n";
}

// A failure recorded at position 120; commands that see it read this position instead of the
// engine's TimePos, and play retries from it.
const streamFailure broken{120, "Playback ended before this track finished. Press Play to retry."};

TEST(SelectTrack, TargetsAndAutoplay) {
  struct testCase {
    const char* name;
    int64_t index;
    std::string repeat;
    access::flags flags;
    // Handed to the engine as its playback; positionally these cases give paused, position,
    // duration and whether playback ended.
    base::playback engine;
    std::string request;
    // The load's text lists the stream, the start, autoplay and the following streams as index:url
    // pairs.
    std::string wantLoad;  // empty: no engine load
    std::string wantReply;
  };
  // The reply for an integer index outside 0 up to the queue's size, from selectTrack's bound
  // check.
  const std::string invalid = failure("malformed", "The queue position is invalid.");
  // The cases at 3.0 s and 3.5 s bracket restartThreshold: only above it does previous reload
  // index 1 instead of going to 0. Previous within it on index 0, and next on the last item in off
  // or one, leave no target, so the reply is ok with no load. A controller's next is not
  // automatic, so repeat one still moves on. Autoplay follows the engine's Paused flag, is forced
  // on after a transport stop and off with a failure. Previous reads the failure's position 2, not
  // the engine's 150.
  const testCase cases[] = {
      {"previous at 3.0 s goes back",
       1,
       "off",
       {},
       {false, 3.0, 200, false},
       command("previous"),
       "Load(http://media.test/0,0,true,[1:http://media.test/1;2:http://media.test/2;],false)",
       okReply},
      {"previous at 3.5 s restarts",
       1,
       "off",
       {},
       {false, 3.5, 200, false},
       command("previous"),
       "Load(http://media.test/1,0,true,[2:http://media.test/2;],false)",
       okReply},
      {"previous on the first item within 3 s", 0, "off", {}, {false, 1, 100, false}, command("previous"), "", okReply},
      {"next on the last item, off", 2, "off", {}, {false, 1, 300, false}, command("next"), "", okReply},
      {"next on the last item, one", 2, "one", {}, {false, 1, 300, false}, command("next"), "", okReply},
      {"next on the last item, all",
       2,
       "all",
       {},
       {false, 1, 300, false},
       command("next"),
       "Load(http://media.test/0,0,true,[1:http://media.test/1;2:http://media.test/2;],false)",
       okReply},
      {"a controller's next moves on in repeat one",
       0,
       "one",
       {},
       {false, 1, 100, false},
       command("next"),
       "Load(http://media.test/1,0,true,[1:http://media.test/1;],false)",
       okReply},
      {"next while paused stays paused",
       0,
       "off",
       {},
       {true, 1, 100, false},
       command("next"),
       "Load(http://media.test/1,0,false,[2:http://media.test/2;],false)",
       okReply},
      {"next while transport-stopped plays",
       0,
       "off",
       {.stopped = true, .transportStopped = true},
       {true, 0, 0, true},
       command("next"),
       "Load(http://media.test/1,0,true,[2:http://media.test/2;],false)",
       okReply},
      {"next after a failure loads paused",
       0,
       "off",
       {.failure = broken},
       {false, 130, 100, true},
       command("next"),
       "Load(http://media.test/1,0,false,[2:http://media.test/2;],false)",
       okReply},
      {"previous counts the failure's position",
       1,
       "off",
       {.failure = streamFailure{2, "x"}},
       {false, 150, 200, true},
       command("previous"),
       "Load(http://media.test/0,0,false,[1:http://media.test/1;2:http://media.test/2;],false)",
       okReply},
      {"queueIndex of the current item reloads it",
       1,
       "off",
       {},
       {false, 50, 200, false},
       command("queueIndex", R"("queueIndex":1)"),
       "Load(http://media.test/1,0,true,[2:http://media.test/2;],false)",
       okReply},
      {"queueIndex -1", 0, "off", {}, {}, command("queueIndex", R"("queueIndex":-1)"), "", invalid},
      {"queueIndex past the end", 0, "off", {}, {}, command("queueIndex", R"("queueIndex":3)"), "", invalid},
      {"queueIndex 2.0",
       0,
       "off",
       {},
       {},
       command("queueIndex", R"("queueIndex":2.0)"),
       "",
       failure("malformed", "The queue position is missing.")},
      {"queueIndex as text",
       0,
       "off",
       {},
       {},
       command("queueIndex", R"("queueIndex":"2")"),
       "",
       failure("malformed", "The queue position is missing.")},
  };
  // Each case gets a fresh receiver and engine, so recorded calls and flags never carry over.
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, threeItems(c.index, c.repeat));
    access::setFlags(*t.receiver, c.flags);
    t.engine->setPlayback(c.engine);
    const std::string reply = replyTo(*t.receiver, c.request);
    // Success replies are matched by their prefix, refusals in full.
    if (c.wantReply == okReply) {
      EXPECT_THAT(reply, StartsWith(okReply)) << c.name;
    } else {
      EXPECT_EQ(reply, c.wantReply) << c.name;
    }
    if (c.wantLoad.empty()) {
      EXPECT_EQ(t.engine->count("Load("), 0) << c.name;
    } else {
      EXPECT_THAT(t.engine->calls(), Contains(c.wantLoad)) << c.name;
      // Every successful load leaves the transport running with no error shown, including the
      // cases that began transport-stopped or with a failure.
      const wireState s = access::state(*t.receiver);
      EXPECT_FALSE(s.TransportStopped) << c.name;
      EXPECT_EQ(s.Error, std::nullopt) << c.name << ": the load clears a failure";
    }
  }
}

// Runs once with the output kept and once with it lost during the load. In both the session ends
// with a log line and a reply naming no session, and only the lost output marks the engine
// unavailable with its reason.
TEST(SelectTrack, FailedLoadEndsTheSession) {
  for (const bool outputLost : {false, true}) {
    receiverWithEngine t;
    access::installSession(*t.receiver, threeItems());
    t.engine->setResult("Load", base::fail("404"));
    // The hook marks the output gone during the engine call, so OutputAvailable is already false
    // when selectTrack checks it after the failed load and picks the unavailable reply.
    if (outputLost) t.engine->setDuringCall([&](const std::string&) { t.engine->setAvailable(false, "gone"); });
    const std::string reply = replyTo(*t.receiver, command("next"));
    const std::string reason = outputLost ? "gone" : "The receiver could not play this source.";
    EXPECT_EQ(reply, failure(outputLost ? "unavailable" : "sourceUnavailable", reason, "null"));
    EXPECT_EQ(t.log.lines(), std::vector<std::string>{"Playback ended: " + reason});
    EXPECT_EQ(access::state(*t.receiver).SessionID, std::nullopt);
    EXPECT_EQ(t.engine->count("MarkUnavailable(gone)"), outputLost ? 1 : 0);
  }
}

TEST(Seek, ClampsAndMovesAFailureOnly) {
  struct testCase {
    const char* name;
    access::flags flags;
    base::playback engine;
    std::string position;
    std::string wantSeek;  // empty: the engine is not touched
    double shown;          // the state's position afterwards
  };
  // The default session's item lasts 100 s, as the first case's Seek(100) shows. The longer engine
  // Duration 250 raises that bound, and -4 is raised to 0. With a failure the engine is not
  // touched and only the failure's position becomes 42, which the state shows. A transport-stopped
  // seek also skips the engine, and the state shows 0.
  const testCase cases[] = {
      {"past the item's duration", {}, {false, 10, 0, false}, "500", "Seek(100)", 10},
      {"past the engine's longer duration", {}, {false, 10, 250, false}, "500", "Seek(250)", 10},
      {"below 0", {}, {false, 10, 0, false}, "-4", "Seek(0)", 10},
      {"failure: only its position moves", {.failure = broken}, {false, 130, 0, true}, "42", "", 42},
      {"transport-stopped: shown at 0", {.stopped = true, .transportStopped = true}, {false, 0, 0, true}, "42", "", 0},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    access::setFlags(*t.receiver, c.flags);
    t.engine->setPlayback(c.engine);
    EXPECT_THAT(replyTo(*t.receiver, command("seek", R"("position":)" + c.position)), StartsWith(okReply)) << c.name;
    if (c.wantSeek.empty()) {
      EXPECT_EQ(t.engine->count("Seek("), 0) << c.name;
    } else {
      EXPECT_THAT(t.engine->calls(), Contains(c.wantSeek)) << c.name;
    }
    // Where the engine is seeked, the state keeps showing the engine's TimePos 10 rather than the
    // target.
    EXPECT_EQ(access::state(*t.receiver).Position, c.shown) << c.name;
  }
  // An unknown duration sets no upper bound, nor does the stream's guess of
  // it that the state shows meanwhile.
  receiverWithEngine t;
  // With the item's duration 0 and the engine's Duration not set by this test, known stays 0, so
  // 5000 reaches the engine unbounded.
  access::installSession(*t.receiver, {.items = {{R"({"duration":0})", 0}}});
  EXPECT_THAT(replyTo(*t.receiver, command("seek", R"("position":5000)")), StartsWith(okReply));
  EXPECT_THAT(t.engine->calls(), Contains("Seek(5000)"));
  // The stream's guess appears as the state's Duration, yet seek bounds only by the item's and the
  // engine's Duration, so 1700 passes beyond 448.44.
  t.engine->setPlayback({.TimePos = 10, .EstimatedDuration = 448.44});
  EXPECT_EQ(access::state(*t.receiver).Duration, 448.44);
  EXPECT_THAT(replyTo(*t.receiver, command("seek", R"("position":1700)")), StartsWith(okReply));
  EXPECT_THAT(t.engine->calls(), Contains("Seek(1700)"));
  EXPECT_EQ(replyTo(*t.receiver, command("seek", R"("position":"5")")),
            failure("malformed", "The seek position is invalid."));
  // The engine's own error text reaches the controller under the malformed code.
  t.engine->setResult("Seek", base::fail("the seek did not finish in time"));
  EXPECT_EQ(replyTo(*t.receiver, command("seek", R"("position":1)")),
            failure("malformed", "the seek did not finish in time"));
}

// A seek or a load waits for the engine under the command lock; a stop or a
// load that comes meanwhile cuts it short instead of waiting behind it, but
// only when that command passes its own checks: one that is refused changes
// nothing, not even the wait of another controller's seek.
TEST(Seek, AStopOrALoadCutsAWaitingSeekOrLoadShortUnlessItIsRefused) {
  // Builds a load for another session; the invalid-load case passes an empty queue so the load
  // fails its own checks before it could cut anything short.
  auto loadOf = [](const std::string& session, const std::string& queue) {
    return R"({"version":5,"id":1,"method":"load","load":{"mode":"stream","queue":)" + queue +
           R"(,"streamURLs":["http://media.test/9"],"currentIndex":0,"sessionID":")" + session +
           R"(","owner":{"name":"Ann"}}})";
  };
  const std::string load = loadOf("s2", R"([{"duration":1}])");
  struct testCase {
    const char* name;
    std::string waiting;     // the command that waits for the engine
    std::string call;        // its engine call
    std::string overtaking;  // the second controller's command
    bool cutShort;
    std::string waitingReply;  // a part of the waiting command's reply
    std::string overtakingReply;
  };
  const std::string seek = command("seek", R"("position":5)");
  // The stale stop and the sessionless transport stop are both refused with sessionEnded, so the
  // seek's call runs on until the hook's wait ends and its reply is ok.
  const testCase cases[] = {
      {"a stop cuts a seek short", seek, "Seek", command("stop"), true,
       R"("failure":"malformed","error":"the seek was cancelled"})", R"("id":1,"sessionID":"s1","capabilities")"},
      {"a load cuts a seek short", seek, "Seek", load, true,
       R"("failure":"malformed","error":"the seek was cancelled"})", R"("id":1,"sessionID":"s2","capabilities")"},
      {"a stale stop leaves a seek alone", seek, "Seek", R"({"version":5,"id":1,"sessionID":"s0","method":"stop"})",
       false, R"("sessionID":"s1","capabilities")", R"("failure":"sessionEnded")"},
      {"a stop naming no session leaves a seek alone", seek, "Seek",
       R"({"version":5,"id":1,"sessionID":null,"method":"stop","retainingQueue":true})", false,
       R"("sessionID":"s1","capabilities")", R"("failure":"sessionEnded")"},
      {"an invalid load leaves a seek alone", seek, "Seek", loadOf("s2", "[]"), false,
       R"("sessionID":"s1","capabilities")", R"("error":"The playback queue is invalid.")"},
      // The new session holds the speaker, stopped, until the stop ends it.
      {"a stop cuts a load short", loadOf("s1", R"([{"duration":1}])"), "Load", command("stop"), true,
       R"("failure":"malformed","error":"the load was cancelled"})", R"("id":1,"sessionID":"s1","capabilities")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    t.engine->setPlayback({false, 10, 0, false});
    // Only a call that will be cut short reports the cancel error, so the waiting reply carries
    // that error's text.
    if (c.cutShort) {
      t.engine->setResult(
          c.call, base::fail(c.call == "Seek" ? base::Error::New("the seek was cancelled") : base::errLoadCancelled()));
    }
    base::Event waiting;
    bool cancelled = false;
    // Runs inside the first matching engine call on the caller thread; waiting tells the test the
    // call has begun, and any later matching call passes straight through.
    t.engine->setDuringCall([&](const std::string& name) {
      if (name != c.call || waiting.fired()) return;
      waiting.fire();
      // As the engine waits for its pump, for as long as a slow server
      // keeps it: here until the receiver cancels the call, or, when it must
      // not, a while after the second command came.
      base::Event stopped;
      // seekCancel and loadCancel give the stop token handed to the current seek or load;
      // requesting it fires stopped.
      std::stop_callback onCancel(name == "Seek" ? t.engine->seekCancel() : t.engine->loadCancel(),
                                  [&] { stopped.fire(); });
      // 20 s leaves the cut-short cases ample time to see the cancel; 500 ms bounds how long the
      // refused cases wait to show that no cancel came.
      cancelled = stopped.waitFor(c.cutShort ? 20s : 500ms);
    });
    std::string first;
    // The first command runs on its own thread, as it keeps the command lock while blocked inside
    // the engine.
    std::jthread caller([&] { first = replyTo(*t.receiver, c.waiting); });
    ASSERT_TRUE(waiting.waitFor(10s));
    // Sent from this thread while the first command is still inside its engine call.
    const std::string second = replyTo(*t.receiver, c.overtaking);
    caller.join();
    EXPECT_EQ(cancelled, c.cutShort);
    EXPECT_THAT(first, HasSubstr(c.waitingReply));
    EXPECT_THAT(second, HasSubstr(c.overtakingReply));
    // The waiting call was made once and not repeated after being cut short.
    EXPECT_EQ(t.engine->count(c.call + "("), 1);
  }
}

TEST(Play, ResumeRetryAndTheirFailures) {
  // A plain resume unpauses.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    // A paused engine with no failure and no transport stop takes play's last branch,
    // SetPaused(false).
    t.engine->setPlayback({true, 5, 100, false});
    EXPECT_THAT(replyTo(*t.receiver, command("play")), StartsWith(okReply));
    EXPECT_THAT(t.engine->calls(), Contains("SetPaused(false)"));
  }
  // After a transport stop the current item starts again from 0; a failure
  // to do so keeps the transport stopped with the sentence.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, threeItems(1));
    access::setFlags(*t.receiver, {.stopped = true, .transportStopped = true});
    // resumeTransport reloads index 1 from 0; its failure keeps the transport stopped and records
    // failure_ at position 0 with the cannotPlay sentence.
    t.engine->setResult("Load", base::fail("404"));
    EXPECT_EQ(replyTo(*t.receiver, command("play")),
              failure("sourceUnavailable", "The receiver could not play this source."));
    wireState s = access::state(*t.receiver);
    EXPECT_EQ(s.Status, "stopped");
    EXPECT_TRUE(s.TransportStopped);
    EXPECT_EQ(s.Error, "The receiver could not play this source.");
    // The next play takes the same path again, and a successful load clears both the transport
    // stop and the error.
    EXPECT_THAT(replyTo(*t.receiver, command("play")), StartsWith(okReply));
    EXPECT_THAT(t.engine->calls(), Contains("Load(http://media.test/1,0,true,[2:http://media.test/2;],false)"));
    s = access::state(*t.receiver);
    EXPECT_FALSE(s.TransportStopped);
    EXPECT_EQ(s.Error, std::nullopt);
  }
  // With a failure recorded, play retries where the stream broke off; a
  // failed retry stays paused there with its own sentence and stops the
  // engine.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    access::setFlags(*t.receiver, {.failure = broken});
    access::setLastFailure(*t.receiver, failurePoint{0, 120});
    t.engine->setResult("Load", base::fail("404"));
    // retryStream loads at broken's position 120, the Load's second field. After the refusal it
    // stops the engine and keeps failure_ with the retry sentence.
    EXPECT_EQ(replyTo(*t.receiver, command("play")),
              failure("sourceUnavailable", "The receiver could not retry this stream."));
    EXPECT_THAT(t.engine->calls(), Contains("Load(http://media.test/0,120,true,[1:http://media.test/1;],false)"));
    EXPECT_EQ(t.engine->count("Stop()"), 1);
    const wireState s = access::state(*t.receiver);
    EXPECT_EQ(s.Status, "paused");
    EXPECT_EQ(s.Position, 120);
    EXPECT_EQ(s.Error, "The receiver could not retry this stream.");
    EXPECT_TRUE(access::lastFailure(*t.receiver)) << "the retried index keeps its early-end record";
  }
}

TEST(Stop, PlainAndTransport) {
  // Plain stop: the final state to the controllers, then the session ends.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    // retainingQueue as the string "true" is taken as a plain stop: the engine stops and the
    // session ends.
    EXPECT_THAT(replyTo(*t.receiver, command("stop", R"("retainingQueue":"true")")), StartsWith(okReply));
    EXPECT_EQ(t.engine->count("Stop()"), 1);
    EXPECT_EQ(access::state(*t.receiver).SessionID, std::nullopt);
    EXPECT_EQ(t.log.lines(), std::vector<std::string>{"Playback stopped by its controller."});
  }
  // Without a session a plain stop succeeds quietly; a transport stop fails.
  {
    receiverWithEngine t;
    EXPECT_THAT(replyTo(*t.receiver, R"({"version":5,"id":1,"method":"stop"})"),
                StartsWith(R"({"version":5,"id":1,"sessionID":null,"capabilities")"));
    EXPECT_TRUE(t.log.lines().empty());
    EXPECT_EQ(replyTo(*t.receiver, R"({"version":5,"id":1,"method":"stop","retainingQueue":true})"),
              failure("sessionEnded", "The playback session is no longer active.", "null"));
  }
  // A transport stop keeps the session, its queue and its index.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, threeItems(2));
    access::setFlags(*t.receiver, {.failure = broken});
    t.engine->setPlayback({false, 33, 300, false});
    // White space around true still means a transport stop; stopTransport clears broken's failure,
    // and the shown position drops from 33 to 0.
    EXPECT_THAT(replyTo(*t.receiver, command("stop", R"("retainingQueue": true )")), StartsWith(okReply));
    const wireState s = access::state(*t.receiver);
    EXPECT_EQ(s.SessionID, "s1");
    EXPECT_EQ(s.Status, "stopped");
    EXPECT_EQ(s.Position, 0);
    EXPECT_EQ(s.CurrentIndex, 2);
    EXPECT_EQ(s.Error, std::nullopt);
    EXPECT_EQ(t.engine->count("Stop()"), 1);
  }
}

TEST(Volume, StoresTheLevelInEffect) {
  receiverWithEngine t;
  // Built with a state file path, so volume also stores the level; without one the store is
  // skipped.
  t.receiver = Receiver::newReceiver(t.engine, "/state.json");
  std::vector<std::pair<std::string, double>> stored;
  base::Status storeResult;
  t.receiver->setVolumeStore([&](const std::string& path, double level) {
    stored.emplace_back(path, level);
    return storeResult;
  });
  access::installSession(*t.receiver, {});
  t.engine->setVolume(1);  // what the engine made of 1.7
  EXPECT_THAT(replyTo(*t.receiver, command("volume", R"("volume":1.7)")), StartsWith(okReply));
  EXPECT_THAT(t.engine->calls(), Contains("SetVolume(1.7)"));
  // The store gets the engine's level after SetVolume, 1, not the requested 1.7.
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, double>>{{"/state.json", 1}}));

  EXPECT_EQ(replyTo(*t.receiver, command("volume", R"("volume":"0.5")")),
            failure("malformed", "The volume is invalid."));
  // From here the store fails, and its text comes back under the malformed code.
  storeResult = base::fail("open /state.json.tmp: is a directory");
  EXPECT_EQ(replyTo(*t.receiver, command("volume", R"("volume":0.2)")),
            failure("malformed", "open /state.json.tmp: is a directory"));
  EXPECT_THAT(t.engine->calls(), Contains("SetVolume(0.2)")) << "the new volume is in effect all the same";
}

TEST(RepeatMode, FollowingStreamsFollowAnActiveDecoder) {
  struct testCase {
    const char* name;
    access::flags flags;
    base::playback engine;
    std::string mode;
    int replaces;
  };
  // The same mode returns before any engine call. Otherwise ReplaceQueued runs only while
  // decoderActive holds: a pause keeps it, but an ended engine, a transport stop or a failure does
  // not.
  const testCase cases[] = {
      {"same mode: nothing", {}, {}, "off", 0},
      {"playing", {}, {}, "all", 1},
      {"paused counts as active", {}, {true, 1, 100, false}, "one", 1},
      {"engine ended", {}, {false, 100, 100, true}, "all", 0},
      {"transport-stopped", {.stopped = true, .transportStopped = true}, {}, "all", 0},
      {"failure", {.failure = broken}, {}, "all", 0},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    access::setFlags(*t.receiver, c.flags);
    t.engine->setPlayback(c.engine);
    EXPECT_THAT(replyTo(*t.receiver, command("repeatMode", R"("repeatMode":")" + c.mode + "\"")), StartsWith(okReply))
        << c.name;
    EXPECT_EQ(t.engine->count("ReplaceQueued"), c.replaces) << c.name;
    EXPECT_EQ(access::state(*t.receiver).RepeatMode, c.mode) << c.name;
  }
  receiverWithEngine t;
  access::installSession(*t.receiver, {});
  EXPECT_EQ(replyTo(*t.receiver, command("repeatMode", R"("repeatMode":"ALL")")),
            failure("malformed", "The repeat mode is invalid."));
  // A refused ReplaceQueued puts the mode back to off and replies with the cannotPlay sentence.
  t.engine->setResult("ReplaceQueued", base::fail("refused"));
  EXPECT_EQ(replyTo(*t.receiver, command("repeatMode", R"("repeatMode":"all")")),
            failure("sourceUnavailable", "The receiver could not play this source."));
  EXPECT_EQ(access::state(*t.receiver).RepeatMode, "off");
}

TEST(QueueUpdate, ConflictTestAndItsComparison) {
  const std::string urls = R"("streamURLs":["http://n.test/x","http://n.test/0"])";
  struct testCase {
    const char* name;
    std::string update;
    std::string want;  // empty: accepted
  };
  const std::string conflict = failure("conflict", "The speaker moved to another song. Try again.");
  const std::string current = R"({"title":"a","duration":100,"tags":{"x":[1,2.0]}})";
  // Places item at index 1 of a two-item queue and names it current. expectedIndex defaults to 0,
  // the session's current index, so sameItem compares the old item 0 with item.
  auto update = [&](const std::string& item, const std::string& expected = "0") {
    return R"("queueUpdate":{"expectedIndex":)" + expected + R"(,"currentIndex":1,"queue":[{"duration":1},)" + item +
           "]," + urls + "}";
  };
  // After sameItem normalises, member order, white space, 1e2 against 100, the escaped title and
  // the top-level null art make no difference, while the nested null y still counts. 0.0 equals
  // the current index 0, but a quoted expectedIndex is no number and conflicts.
  const testCase cases[] = {
      {"same item", update(current), ""},
      {"member order, white space, numbers by value, a null member",
       update(R"({ "tags" : { "x" : [ 1.0, 2 ] }, "duration":1e2, "title":"\u0061", "art":null })"), ""},
      {"expected 0.0", update(current, "0.0"), ""},
      {"moved index", update(current, "1"), conflict},
      {"expected missing", update(current, "\"0\""), conflict},
      {"another value", update(R"({"title":"a","duration":100,"tags":{"x":[1,3]}})"), conflict},
      {"a nested null counts", update(R"({"title":"a","duration":100,"tags":{"x":[1,2],"y":null}})"), conflict},
      {"a member more", update(R"({"title":"a","duration":100,"tags":{"x":[1,2]},"n":0})"), conflict},
      {"not an object", R"("queueUpdate":[1])", failure("malformed", "The queue is missing.")},
      {"invalid queue", R"("queueUpdate":{"expectedIndex":0,"currentIndex":0,"queue":[],"streamURLs":[]})",
       failure("malformed", "The playback queue is invalid.")},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, {.items = {{current, 100}}});
    // An accepted update moves the queue's generation on by exactly one; a refused one leaves it.
    const uint64_t generation = access::state(*t.receiver).queueGeneration;
    const std::string reply = replyTo(*t.receiver, command("queue", c.update));
    if (c.want.empty()) {
      EXPECT_THAT(reply, StartsWith(okReply)) << c.name;
      const wireState s = access::state(*t.receiver);
      EXPECT_EQ(s.CurrentIndex, 1) << c.name;
      EXPECT_EQ(s.queueGeneration, generation + 1) << c.name;
      // The default engine's decoder is active, so the accepted queue's following streams go to
      // the engine.
      EXPECT_THAT(t.engine->calls(), Contains("ReplaceQueued()")) << c.name;
    } else {
      EXPECT_EQ(reply, c.want) << c.name;
      EXPECT_EQ(access::state(*t.receiver).queueGeneration, generation) << c.name;
    }
  }
}

TEST(QueueUpdate, EngineCallsOnlyForAnActiveDecoderAndRevertOnRefusal) {
  const std::string item = R"({"duration":100})";
  const std::string update =
      R"("queueUpdate":{"expectedIndex":0,"currentIndex":0,"queue":[{"duration":100},{"duration":5}],)"
      R"("streamURLs":["http://media.test/0","http://n.test/1"]})";
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {.items = {{item, 100}}});
    // Ended playback makes decoderActive false: the new queue is taken without any engine call.
    t.engine->setPlayback({false, 100, 100, true});
    EXPECT_THAT(replyTo(*t.receiver, command("queue", update)), StartsWith(okReply));
    EXPECT_EQ(t.engine->count("ReplaceQueued"), 0);
    EXPECT_THAT(*access::state(*t.receiver).Queue, HasSubstr(R"({"duration":5})"));
  }
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {.items = {{item, 100}}});
    // On a refused ReplaceQueued, updateQueue puts back the old queue and hands its following
    // streams to the engine again, the second call.
    t.engine->setResult("ReplaceQueued", base::fail("refused"));
    EXPECT_EQ(replyTo(*t.receiver, command("queue", update)),
              failure("sourceUnavailable", "The receiver could not play this source."));
    EXPECT_EQ(t.engine->count("ReplaceQueued"), 2) << "the old following streams are handed back";
    EXPECT_EQ(*access::state(*t.receiver).Queue, R"([{"duration":100}])");
  }
}

TEST(QueueUpdate, DeepItemsCompareWithoutExhaustingTheStack) {
  receiverWithEngine t;
  // 500 nested arrays as a member. The ok reply shows both copies parsed and compared equal, since
  // a failed parse would end in a conflict.
  std::string deep = R"({"duration":1,"x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  access::installSession(*t.receiver, {.items = {{deep, 1}}});
  const std::string update = R"("queueUpdate":{"expectedIndex":0,"currentIndex":0,"queue":[)" + deep +
                             R"(],"streamURLs":["http://media.test/0"]})";
  EXPECT_THAT(replyTo(*t.receiver, command("queue", update)), StartsWith(okReply));
}

}  // namespace
}  // namespace receiver
