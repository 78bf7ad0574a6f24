/*
 * Tests the receiver's state reporting, request dispatch, session snapshots and broadcaster
 * against a scripted engine from receiverWithEngine, reaching private members through
 * receiverTestAccess. Each test builds a fresh receiver, optionally installs the default session
 * and flags, and scripts the engine's playback, availability, call results and during-call hooks.
 * It then checks the derived wire state, whole encoded reply lines, the engine's recorded call
 * log, or the single wake signal. Replies are compared as exact strings, so the helpers below must
 * reproduce the encoder's compact field order byte for byte.
 */
#include "receiver/receiver.h"

#include <atomic>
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

// Expected state with no session installed, compared as a whole string, so every field and its
// order must match the encoder's output.
const std::string noSessionState =
    R"({"sessionID":null,"status":"stopped","position":0,"duration":0,"volume":0.5,"buffering":false,)"
    R"("ended":false,"error":null,"owner":null,"mode":null,"queue":[],"currentIndex":0,"repeatMode":"off",)"
    R"("supportsTransportStop":true,"transportStopped":false})";

// The default session of receiverTestAccess, playing at 0.
const std::string sessionState =
    R"({"sessionID":"s1","status":"playing","position":0,"duration":100,"volume":0.5,"buffering":false,)"
    R"("ended":false,"error":null,"owner":{"name":"Kim"},"mode":"stream",)"
    R"("queue":[{"title":"a","duration":100},{"title":"b","duration":200}],"currentIndex":0,)"
    R"("repeatMode":"off","supportsTransportStop":true,"transportStopped":false})";

// Builds an expected success reply; id, sessionID and state are spliced in as raw JSON text, so
// callers pass "1", "null" or "\"s1\"" rather than bare values, and the trailing newline matches
// encodeLine.
std::string successLine(const std::string& id, const std::string& sessionID, const std::string& state) {
  return R"({"version":5,"id":)" + id + R"(,"sessionID":)" + sessionID +
         R"(,"capabilities":{"independentServerIDs":[],"gaplessPlayback":true},"state":)" + state + "}\n";
}

// Builds an expected error reply; failure and error are placed inside quotes without escaping, so
// they must not contain quotes or backslashes.
std::string errorLine(const std::string& id, const std::string& sessionID, const std::string& failure,
                      const std::string& error) {
  return R"({"version":5,"id":)" + id + R"(,"sessionID":)" + sessionID + R"(,"failure":")" + failure +
         R"(","error":")" + error + "\"}\n";
}

// Decodes the line, runs it through Receiver::Handle and encodes the reply; a decode or encode
// failure is recorded as a test failure and yields an empty string, so the caller's comparison
// fails instead of dereferencing an empty optional.
std::string handle(Receiver& r, const std::string& line) {
  auto req = decodeRequest(line);
  EXPECT_TRUE(req) << line;
  if (!req) return {};
  auto out = encodeLine(r.Handle(*req));
  EXPECT_TRUE(out);
  return out ? *out : std::string();
}

TEST(ReceiverState, FreshReceiver) {
  receiverWithEngine t;
  t.engine->setVolume(0.5);
  // No id other than 1 and no session, so the reply carries id 1 and a null sessionID.
  EXPECT_EQ(handle(*t.receiver, R"({"version":5,"id":1,"method":"state"})"), successLine("1", "null", noSessionState));

  // The engine's reason shows while the output is down; the engine's own end
  // flag shows even without a session.
  t.engine->setAvailable(false, "No USB audio output is connected.");
  // The engine reports an ended run at 3 while no session exists; the assertions below show Ended
  // passes through but the status stays stopped.
  t.engine->setPlayback({.Paused = false, .TimePos = 3, .Duration = 0, .Ended = true});
  const wireState s = access::state(*t.receiver);
  EXPECT_EQ(s.Error, "No USB audio output is connected.");
  EXPECT_TRUE(s.Ended);
  EXPECT_EQ(s.Status, "stopped");
  EXPECT_EQ(*s.Queue, "[]");
  // A fresh receiver already reports queue generation 1, so later tests measure changes relative
  // to a read value.
  EXPECT_EQ(s.queueGeneration, 1u);
}

// Each row is applied to a fresh receiver with the default session; the rows fix the order:
// loading beats everything (position 0, not ended, yet the failure message still shows), a
// transport stop forces position 0 and not ended, a failure reports paused at its own position
// over stopped, and a down output replaces the error text without changing status.
TEST(ReceiverState, PrecedenceOfTheRules) {
  // The failure pins the reported position at 120; the rows set the engine to 130 or 1 to show the
  // engine position is ignored.
  const streamFailure broken{120, "Playback ended before this track finished. Press Play to retry."};
  struct testCase {
    const char* name;
    access::flags flags;
    base::playback engine;
    bool available;
    const char* status;
    double position;
    bool ended;
    std::optional<std::string> error;
  } cases[] = {
      {"playing", {}, {false, 10, 0, false}, true, "playing", 10, false, std::nullopt},
      {"paused by the controller", {}, {true, 10, 0, false}, true, "paused", 10, false, std::nullopt},
      {"engine ended", {}, {false, 100, 100, true}, true, "stopped", 100, true, std::nullopt},
      {"stopped", {.stopped = true}, {false, 10, 0, false}, true, "stopped", 10, false, std::nullopt},
      {"loading wins over everything",
       {.loading = true, .stopped = true, .transportStopped = true, .failure = broken},
       {true, 10, 0, true},
       true,
       "loading",
       0,
       false,
       broken.message},
      {"transport stop: position 0, not ended",
       {.stopped = true, .transportStopped = true},
       {true, 10, 0, true},
       true,
       "stopped",
       0,
       false,
       std::nullopt},
      {"failure: paused at its position whatever the engine says",
       {.failure = broken},
       {false, 130, 0, true},
       true,
       "paused",
       120,
       false,
       broken.message},
      {"failure wins over stopped",
       {.stopped = true, .failure = broken},
       {false, 1, 0, false},
       true,
       "paused",
       120,
       false,
       broken.message},
      {"output down: its reason hides the failure's message",
       {.failure = broken},
       {false, 1, 0, false},
       false,
       "paused",
       120,
       false,
       "gone"},
      {"output down while playing", {}, {false, 5, 0, false}, false, "playing", 5, false, "gone"},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    access::setFlags(*t.receiver, c.flags);
    t.engine->setPlayback(c.engine);
    t.engine->setAvailable(c.available, "gone");
    const wireState s = access::state(*t.receiver);
    EXPECT_EQ(s.Status, c.status) << c.name;
    EXPECT_EQ(s.Position, c.position) << c.name;
    EXPECT_EQ(s.Ended, c.ended) << c.name;
    EXPECT_EQ(s.Error, c.error) << c.name;
    // Buffering equals the loading flag in every row because the engine's playback never sets its
    // own waiting state here.
    EXPECT_EQ(s.Buffering, c.flags.loading) << c.name;
    EXPECT_EQ(s.TransportStopped, c.flags.transportStopped) << c.name;
  }
}

// The state says so while the engine waits for its media, as long as the
// session plays (or is paused); a stop or a failure has nothing waiting.
TEST(ReceiverState, BufferingWhileTheEngineWaitsForItsMedia) {
  const streamFailure broken{120, "Playback ended before this track finished. Press Play to retry."};
  struct testCase {
    const char* name;
    access::flags flags;
    const char* status;
    bool buffering;
  } cases[] = {
      {"playing", {}, "playing", true},
      {"a failure", {.failure = broken}, "paused", false},
      {"a transport stop", {.stopped = true, .transportStopped = true}, "stopped", false},
      {"stopped", {.stopped = true}, "stopped", false},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    access::setFlags(*t.receiver, c.flags);
    // Positional playback: not paused, at 10, no duration, not ended, with the fifth field set
    // true; only the playing row should then report buffering.
    t.engine->setPlayback({false, 10, 0, false, true});
    const wireState s = access::state(*t.receiver);
    EXPECT_EQ(s.Status, c.status) << c.name;
    EXPECT_EQ(s.Buffering, c.buffering) << c.name;
  }
}

// With the output down the receiver reads the engine exactly once per item in this order,
// including the reason only because the output is unavailable.
TEST(ReceiverState, ReadsTheEngineOnceInOrder) {
  receiverWithEngine t;
  t.engine->setAvailable(false, "down");
  (void)access::state(*t.receiver);
  EXPECT_EQ(t.engine->calls(),
            (std::vector<std::string>{"Playback()", "OutputAvailable()", "UnavailableReason()", "Volume()"}));
}

// The stream's guess of its duration shows only when neither the item nor
// the stream knows it.
TEST(ReceiverState, DurationIsTheLargerOfItemAndEngine) {
  struct testCase {
    double item, engine, guess, want;
  } cases[] = {{0, 200, 0, 200}, {300, 250, 0, 300}, {0, 0, 0, 0}, {0, 0, 448, 448}, {300, 0, 448, 300}};
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, {.items = {{R"({"duration":0})", c.item}}});
    t.engine->setPlayback({.Duration = c.engine, .EstimatedDuration = c.guess});
    EXPECT_EQ(access::state(*t.receiver).Duration, c.want);
  }
}

TEST(ReceiverState, QueueIsCompactedWithMarkupEscapes) {
  receiverWithEngine t;
  const uint64_t before = access::state(*t.receiver).queueGeneration;
  access::installSession(*t.receiver,
                         {.items = {{"{ \"title\" : \"a<b>&c\u2028\u2029\",\n \"n\" : [ 1, 2 ] , \"duration\":1 }", 1},
                                    {"{\"t\":\"\\u003c kept\"}", 2}}});
  const wireState s = access::state(*t.receiver);
  EXPECT_EQ(*s.Queue, R"([{"title":"a\u003cb\u003e\u0026c\u2028\u2029","n":[1,2],"duration":1},{"t":"\u003c kept"}])");
  // Installing a session bumps the queue generation by exactly one.
  EXPECT_EQ(s.queueGeneration, before + 1);

  // Clearing also counts as a queue change and resets every session field to the no-session
  // defaults.
  access::clearSession(*t.receiver);
  const wireState cleared = access::state(*t.receiver);
  EXPECT_EQ(*cleared.Queue, "[]");
  EXPECT_EQ(cleared.queueGeneration, before + 2);
  EXPECT_EQ(cleared.SessionID, std::nullopt);
  EXPECT_EQ(cleared.Owner, "");
  EXPECT_EQ(cleared.Mode, std::nullopt);
  EXPECT_EQ(cleared.RepeatMode, "off");
  EXPECT_EQ(cleared.Status, "stopped");
}

// Rows give the repeat mode, queue length, current index and the queue indexes expected as
// follow-on streams: "off" takes the rest of the queue, "all" wraps around excluding the current
// item (5 items at 2 give 3, 4, 0, 1), "one" repeats only the current item, and a single-item
// "all" or the last item under "off" queues nothing.
TEST(ReceiverState, QueuedStreamsByRepeatMode) {
  struct testCase {
    const char* mode;
    int items;
    int64_t index;
    std::vector<int64_t> want;
  } cases[] = {
      {"off", 5, 2, {3, 4}}, {"all", 5, 2, {3, 4, 0, 1}}, {"one", 5, 2, {2}}, {"all", 1, 0, {}}, {"off", 5, 4, {}},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    std::vector<queueItem> items(static_cast<size_t>(c.items), queueItem{R"({"duration":1})", 1});
    access::installSession(*t.receiver, {.items = items, .index = c.index, .repeatMode = c.mode});
    std::vector<int64_t> got;
    for (const auto& s : access::queuedStreams(*t.receiver, c.index)) {
      got.push_back(s.QueueIndex);
      // The URL of each queued stream is tied to its queue index by the helper's default items.
      EXPECT_EQ(s.URL, "http://media.test/" + std::to_string(s.QueueIndex));
    }
    EXPECT_EQ(got, c.want) << c.mode << " " << c.index;
  }
}

// A snapshot taken from a live session is restored after clearing, and the result depends on
// whether the session was playing, paused, stopped or failed.
TEST(ReceiverSession, SnapshotAndRestore) {
  // A playing session comes back by loading its current item where it stood.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {.index = 0, .gapless = true});
    t.engine->setPlayback({false, 42, 100, false});
    const sessionSnapshot snap = access::snapshot(*t.receiver);
    EXPECT_TRUE(snap.playing);
    EXPECT_EQ(snap.position, 42);
    access::clearSession(*t.receiver);
    t.engine->clearCalls();
    ASSERT_TRUE(access::restore(*t.receiver, snap));
    // The recorded Load carries the current item URL, the snapshot position 42, the next item as a
    // queued stream, and two flags that are both true for this playing gapless session.
    EXPECT_THAT(t.engine->calls(), Contains("Load(http://media.test/0,42,true,[1:http://media.test/1;],true)"));
    const wireState s = access::state(*t.receiver);
    EXPECT_EQ(s.SessionID, "s1");
    // Restoring keeps the snapshot's queue generation instead of bumping it.
    EXPECT_EQ(s.queueGeneration, snap.queueGeneration);
    EXPECT_EQ(s.Status, "playing");
    // Duration 100 comes from the engine playback set before the snapshot, not from the load.
    EXPECT_EQ(s.Duration, 100);
  }
  // A failed load of the restored item reports it.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    t.engine->setPlayback({true, 7, 100, false});
    const sessionSnapshot snap = access::snapshot(*t.receiver);
    EXPECT_FALSE(snap.playing);
    // A failing Load makes restore return false while the paused position 7 is still passed to it.
    t.engine->setResult("Load", base::fail("the stream could not be opened"));
    EXPECT_FALSE(access::restore(*t.receiver, snap));
    EXPECT_THAT(t.engine->calls(), Contains("Load(http://media.test/0,7,false,[1:http://media.test/1;],false)"));
  }
  // A stopped or failed session comes back stopped, without a load.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    access::setFlags(*t.receiver, {.stopped = true, .transportStopped = true});
    const sessionSnapshot stoppedSnap = access::snapshot(*t.receiver);
    access::setFlags(*t.receiver, {.failure = streamFailure{50, "broken"}});
    const sessionSnapshot failedSnap = access::snapshot(*t.receiver);
    access::clearSession(*t.receiver);

    ASSERT_TRUE(access::restore(*t.receiver, stoppedSnap));
    EXPECT_EQ(access::state(*t.receiver).Status, "stopped");
    EXPECT_TRUE(access::state(*t.receiver).TransportStopped);
    ASSERT_TRUE(access::restore(*t.receiver, failedSnap));
    const wireState s = access::state(*t.receiver);
    EXPECT_EQ(s.Status, "paused");
    EXPECT_EQ(s.Position, 50);
    EXPECT_EQ(s.Error, "broken");
    // Restoring stopped and failed sessions never loads; the stop count covers everything since
    // the receiver was built.
    EXPECT_EQ(t.engine->count("Stop()"), 2);
    EXPECT_EQ(t.engine->count("Load("), 0);
  }
}

// ---- Requests ----------------------------------------------------------------

TEST(Dispatch, GenericFailuresAndTheStateMethod) {
  // wakes records whether the request leaves a wake signal; only the successful pause rows do.
  struct testCase {
    const char* name;
    bool session;
    std::string line;
    std::string want;
    bool wakes;
  };
  const std::string noVersion = errorLine("1", "null", "incompatible", "Unsupported protocol version.");
  const std::string malformed = errorLine("1", "null", "malformed", "Malformed request.");
  const std::string unknown = errorLine("1", "null", "malformed", "Unknown method.");
  const std::string ended = errorLine("1", "null", "sessionEnded", "The playback session is no longer active.");
  // Rows fix the check order: version first (numeric 5 in any spelling, not text or 4 or missing),
  // then a method must be present and non-empty, then the session check for any sent sessionID
  // except on state, then the exact method name; the id is echoed compact as sent, or null when
  // absent.
  const testCase cases[] = {
      {"state", false, R"({"version":5,"id":1,"method":"state"})", successLine("1", "null", noSessionState), false},
      {"5.0 counts", false, R"({"version":5.0,"id":1,"method":"state"})", successLine("1", "null", noSessionState),
       false},
      {"5e0 counts", false, R"({"version":5e0,"id":1,"method":"state"})", successLine("1", "null", noSessionState),
       false},
      {"state skips the session check", true, R"({"version":5,"id":1,"method":"state","sessionID":"other"})",
       successLine("1", "\"s1\"", sessionState), false},
      {"version as text", false, R"({"version":"5","id":1,"method":"state"})", noVersion, false},
      {"version 4", false, R"({"version":4,"id":1,"method":"state"})", noVersion, false},
      {"no version", false, R"({"id":1,"method":"state"})", noVersion, false},
      {"version checked before the method", false, R"({"id":1})", noVersion, false},
      {"no method", false, R"({"version":5,"id":1})", malformed, false},
      {"method null", false, R"({"version":5,"id":1,"method":null})", malformed, false},
      {"method empty", false, R"({"version":5,"id":1,"method":""})", malformed, false},
      {"method 7 goes through the session check", false, R"({"version":5,"id":1,"method":7,"sessionID":"x"})", ended,
       false},
      {"method 7 is unknown", false, R"({"version":5,"id":1,"method":7})", unknown, false},
      {"names match exactly", false, R"({"version":5,"id":1,"method":"PLAY"})", unknown, false},
      {"no id gives null", false, R"({"version":5,"method":"PLAY"})",
       errorLine("null", "null", "malformed", "Unknown method."), false},
      {"any id comes back compact", false, "{\"version\":5,\"id\": { \"a\" : [ 1 , \"x y\" ] } ,\"method\":\"PLAY\"}",
       errorLine(R"({"a":[1,"x y"]})", "null", "malformed", "Unknown method."), false},
      {"long numeric id as sent", false, R"({"version":5,"id":123456789012345678901234567890,"method":"PLAY"})",
       errorLine("123456789012345678901234567890", "null", "malformed", "Unknown method."), false},
      {"text id", false, R"({"version":5,"id":"a\u0041<","method":"PLAY"})",
       errorLine(R"("a\u0041<")", "null", "malformed", "Unknown method."), false},
      {"session check: text without a session", false, R"({"version":5,"id":1,"method":"pause","sessionID":"x"})",
       ended, false},
      {"session check: other session", true, R"({"version":5,"id":1,"method":"pause","sessionID":"s2"})",
       errorLine("1", "\"s1\"", "sessionEnded", "The playback session is no longer active."), false},
      {"session check: number", true, R"({"version":5,"id":1,"method":"pause","sessionID":1})",
       errorLine("1", "\"s1\"", "sessionEnded", "The playback session is no longer active."), false},
      {"session check: null with a session", true, R"({"version":5,"id":1,"method":"pause","sessionID":null})",
       errorLine("1", "\"s1\"", "sessionEnded", "The playback session is no longer active."), false},
      {"pause without a session", false, R"({"version":5,"id":1,"method":"pause"})",
       successLine("1", "null", noSessionState), true},
      {"pause the current session", true, R"({"version":5,"id":1,"method":"pause","sessionID":"s1"})",
       successLine("1", "\"s1\"", sessionState), true},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    if (c.session) access::installSession(*t.receiver, {});
    (void)access::takeWake(*t.receiver);
    EXPECT_EQ(handle(*t.receiver, c.line), c.want) << c.name;
    EXPECT_EQ(access::takeWake(*t.receiver), c.wakes) << c.name;
  }
}

// The during-call hook runs while the engine handles SetPaused and records whether the state lock
// was free and the command lock taken.
TEST(Dispatch, Pause) {
  // Paused through the engine with the state lock released and the command
  // lock held.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    std::atomic<bool> stateFree{false}, commandHeld{false};
    t.engine->setDuringCall([&](const std::string&) {
      stateFree = access::stateLockFree(*t.receiver);
      std::mutex& cmd = access::commandLock(*t.receiver);
      commandHeld = !cmd.try_lock();
      if (!commandHeld) cmd.unlock();
    });
    (void)handle(*t.receiver, R"({"version":5,"id":1,"method":"pause","sessionID":"s1"})");
    EXPECT_EQ(t.engine->count("SetPaused(true)"), 1);
    EXPECT_TRUE(stateFree);
    EXPECT_TRUE(commandHeld);
  }
  // Nothing to pause while transport-stopped or waiting after a failure.
  for (const auto& f : {access::flags{.stopped = true, .transportStopped = true},
                        access::flags{.failure = streamFailure{3, "broken"}}}) {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    access::setFlags(*t.receiver, f);
    const std::string reply = handle(*t.receiver, R"({"version":5,"id":1,"method":"pause","sessionID":"s1"})");
    // With nothing to pause the reply is still a success carrying the state, and the engine is
    // never asked to pause.
    EXPECT_THAT(reply, ::testing::StartsWith(R"({"version":5,"id":1,"sessionID":"s1","capabilities")"));
    EXPECT_EQ(t.engine->count("SetPaused"), 0);
  }
  // The output is down: answered at once with the engine's reason, which is
  // recorded.
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    t.engine->setAvailable(false, "The speaker's audio engine stopped. Start playback again.");
    // A down output is answered at once with the engine's reason, recorded through
    // MarkUnavailable, without pausing or waiting for recovery.
    EXPECT_EQ(handle(*t.receiver, R"({"version":5,"id":1,"method":"pause","sessionID":"s1"})"),
              errorLine("1", "\"s1\"", "unavailable", "The speaker's audio engine stopped. Start playback again."));
    EXPECT_THAT(t.engine->calls(),
                Contains("MarkUnavailable(The speaker's audio engine stopped. Start playback again.)"));
    EXPECT_EQ(t.engine->count("SetPaused"), 0);
    EXPECT_EQ(t.engine->count("WaitForOutputRecovery"), 0);
  }
}

// Rows map engine errors: a plain error with the output up becomes malformed with its own text, a
// plain error with the output down becomes unavailable with the engine's reason and one
// MarkUnavailable, and a protocol error inside a wrapper keeps its own code and message.
TEST(Handle, MapsEngineErrors) {
  struct testCase {
    const char* name;
    base::Error err;
    bool downAfter;
    std::string want;
    int marks;  // MarkUnavailable calls
  };
  const testCase cases[] = {
      {"plain error while the output works", base::Error::New("the pause did not finish in time"), false,
       errorLine("1", "\"s1\"", "malformed", "the pause did not finish in time"), 0},
      {"plain error while the output is down", base::Error::New("write failed"), true,
       errorLine("1", "\"s1\"", "unavailable", "lost"), 1},
      {"protocol error inside a wrapped one",
       base::Error::Wrap("outer: The speaker moved to another song. Try again.",
                         base::protocolError("conflict", "The speaker moved to another song. Try again.")),
       true, errorLine("1", "\"s1\"", "conflict", "The speaker moved to another song. Try again."), 0},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    access::installSession(*t.receiver, {});
    t.engine->setResult("SetPaused", base::fail(c.err));
    // The hook takes the output down during the failing call, so the receiver only sees it down
    // after the error returns.
    if (c.downAfter) t.engine->setDuringCall([&](const std::string&) { t.engine->setAvailable(false, "lost"); });
    EXPECT_EQ(handle(*t.receiver, R"({"version":5,"id":1,"method":"pause","sessionID":"s1"})"), c.want) << c.name;
    EXPECT_EQ(t.engine->count("MarkUnavailable(lost)"), c.marks) << c.name;
    EXPECT_FALSE(access::takeWake(*t.receiver)) << c.name << ": a failed command wakes nobody";
  }
}

// A state request on a down output waits up to 6000 ms for recovery while holding neither lock, so
// other requests are not blocked.
TEST(Dispatch, StateWaitsForTheOutputWithoutLocks) {
  // The output comes back during the wait: the state shows no error.
  {
    receiverWithEngine t;
    t.engine->setAvailable(false, "No USB audio output is connected.");
    std::atomic<bool> lockFree{false};
    std::thread recover([&] {
      while (t.engine->count("WaitForOutputRecovery") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::mutex& cmd = access::commandLock(*t.receiver);
      const bool cmdFree = cmd.try_lock();
      if (cmdFree) cmd.unlock();
      // Both locks must be free as seen from this second thread while the wait is in progress.
      lockFree = cmdFree && access::stateLockFree(*t.receiver);
      t.engine->setAvailable(true);
    });
    EXPECT_EQ(handle(*t.receiver, R"({"version":5,"id":2,"method":"state"})"),
              successLine("2", "null", noSessionState));
    recover.join();
    EXPECT_TRUE(lockFree);
    EXPECT_THAT(t.engine->calls(), Contains("WaitForOutputRecovery(6000)"));
  }
  // Still down after 6 s: the state carries the reason.
  {
    receiverWithEngine t;
    t.engine->setAvailable(false, "No USB audio output is connected.");
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = handle(*t.receiver, R"({"version":5,"id":2,"method":"state"})");
    // 5900 ms leaves slack below the 6000 ms wait for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5900));
    EXPECT_THAT(reply, ::testing::HasSubstr(R"("error":"No USB audio output is connected.")"));
    EXPECT_THAT(reply, ::testing::StartsWith(R"({"version":5,"id":2,"sessionID":null,"capabilities")"));
  }
}

// ---- The broadcaster ---------------------------------------------------------

TEST(Broadcaster, WakeHoldsOneSignal) {
  // Five change signals collapse into one wake, so the first take sees it and the second finds
  // none.
  receiverWithEngine t;
  for (int i = 0; i < 5; ++i) t.engine->fireChange();
  EXPECT_TRUE(access::takeWake(*t.receiver));
  EXPECT_FALSE(access::takeWake(*t.receiver));
}

// An ended run starts one advance task; while it runs, further reconciles must not start another.
TEST(Broadcaster, StartsOneAdvanceWhenARunEnds) {
  receiverWithEngine t;
  access::installSession(*t.receiver, {});
  t.engine->setPlayback({false, 100, 100, true});
  // Holding the command lock keeps the advance task from deciding.
  std::unique_lock command(access::commandLock(*t.receiver));
  access::reconcile(*t.receiver);
  EXPECT_TRUE(access::advancing(*t.receiver));
  access::reconcile(*t.receiver);
  access::reconcile(*t.receiver);
  EXPECT_TRUE(access::advancing(*t.receiver));
  // The engine now shows a new run, so the advance finds nothing more to do once it can proceed.
  t.engine->setPlayback({false, 0, 100, false});
  (void)access::takeWake(*t.receiver);
  command.unlock();
  // Polls for up to 1000 × 5 ms, about 5 s, for the advance task to finish.
  for (int i = 0; i < 1000 && access::advancing(*t.receiver); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(access::advancing(*t.receiver));
  EXPECT_TRUE(access::takeWake(*t.receiver)) << "the finished advance wakes the broadcaster";
}

// Even with the engine reporting an ended run, no advance starts without a session, while loading,
// stopped, transport-stopped or after a failure.
TEST(Broadcaster, NoAdvanceUnlessPlaybackWantsOne) {
  struct testCase {
    const char* name;
    bool session;
    access::flags flags;
  } cases[] = {
      {"no session", false, {.stopped = true}},
      {"loading", true, {.loading = true}},
      {"stopped", true, {.stopped = true}},
      {"transport stopped", true, {.stopped = true, .transportStopped = true}},
      {"failure", true, {.failure = streamFailure{1, "x"}}},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    if (c.session) access::installSession(*t.receiver, {});
    access::setFlags(*t.receiver, c.flags);
    t.engine->setPlayback({false, 100, 100, true});
    access::reconcile(*t.receiver);
    EXPECT_FALSE(access::advancing(*t.receiver)) << c.name;
  }
}

// A transition reported with no session is not adopted, and the current index stays 0.
TEST(Transition, WithoutASessionNothingFollows) {
  receiverWithEngine t;
  t.engine->fireTransition({1, "http://media.test/1"});
  EXPECT_THAT(t.engine->calls(), Not(Contains("AdoptTransition(0)")));
  EXPECT_EQ(access::state(*t.receiver).CurrentIndex, 0);
}

}  // namespace
}  // namespace receiver
