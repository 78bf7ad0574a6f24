/*
 * Tests the load request from start to finish through a test receiver with a fake engine. Each
 * test sends a request line with replyTo and checks the reply text, the engine calls the fake
 * recorded, the log lines and the receiver state. The refusal tests check that nothing changes.
 * The accepted cases check how members become the engine's Load arguments. The failure cases cover
 * the three ways back after an engine load fails: the previous queue is restored, the session
 * ends, or the speaker is reported unavailable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver/test_support.h"

namespace receiver {
namespace {

using access = receiverTestAccess;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::receiverWithEngine;
using testing::replyTo;
using ::testing::StartsWith;

// A load request around the given members of the load object.
std::string loadLine(const std::string& members, const std::string& id = "1") {
  // The id is spliced in as raw JSON text, so "1" becomes a number and a quoted argument would
  // become a string; the reply echoes it back.
  return R"({"version":5,"id":)" + id + R"(,"method":"load","load":{)" + members + "}}";
}

// A valid two-item load whose owner is an object and whose session id is "s2". Item 0's duration
// of 100 is what the receiver shows as the duration, because currentIndex is 0.
const std::string twoItems =
    R"("mode":"stream","queue":[{"title":"a","duration":100},{"title":"b","duration":200}],)"
    R"("streamURLs":["http://m.test/a","http://m.test/b"],"currentIndex":0,"owner":{"name":"Kim"},"sessionID":"s2")";

// sessionID is raw JSON text, either "\"s1\"" or "null". An error reply carries no capabilities or
// state, so the id, session, failure and error are its only members after the version.
std::string errorReply(const std::string& sessionID, const std::string& failure, const std::string& error) {
  return R"({"version":5,"id":1,"sessionID":)" + sessionID + R"(,"failure":")" + failure + R"(","error":")" + error +
         "\"}\n";
}

// Every case runs against a receiver that already holds a session. This shows that a refused load
// leaves it in place: the reply names it, there is no engine load, the digest is unchanged and
// there is no wake.
TEST(Load, RefusedLoadsChangeNothing) {
  const std::string queueBad = "The playback queue is invalid.";
  const std::string streamsBad = "The stream queue is invalid.";
  const std::string indexBad = "The queue position is invalid.";
  const std::string ownerBad = "The playback owner is invalid.";
  const std::string modeBad = "The playback mode is invalid.";
  const std::string q1 = R"("queue":[{"duration":1}],"streamURLs":["http://m.test/a"],)";
  const std::string rest = R"("currentIndex":0,"owner":{},"sessionID":"s2")";
  // 1001 items and 1001 URLs, one over the limit of 1000, so the item count itself is what is
  // refused and not a length mismatch.
  std::string items1001 = R"("queue":[)", urls1001 = R"("streamURLs":[)";
  for (int i = 0; i < 1001; ++i) {
    items1001 += std::string(i ? "," : "") + R"({"duration":1})";
    urls1001 += std::string(i ? "," : "") + R"("http://m.test/x")";
  }
  struct testCase {
    const char* name;
    std::string load;  // the whole load member
    std::string failure;
    std::string error;
  };
  // Several cases also prove the order of the checks. The URL [7] fails before the bad index 9.
  // The string index "0" fails before the negative duration. An empty queue fails before any
  // output check.
  const testCase cases[] = {
      {"load absent", R"({"version":5,"id":1,"method":"load"})", "malformed", modeBad},
      {"load not an object", R"({"version":5,"id":1,"method":"load","load":[1]})", "malformed", modeBad},
      {"mode missing", loadLine(q1 + rest), "malformed", modeBad},
      {"mode other", loadLine(R"("mode":"Stream",)" + q1 + rest), "malformed", modeBad},
      {"mode independent", loadLine(R"("mode":"independent",)" + q1 + rest), "sourceUnavailable",
       "This receiver has no connected Lorvantine library."},
      {"queue missing", loadLine(R"("mode":"stream","streamURLs":[],)" + rest), "malformed", queueBad},
      {"queue empty", loadLine(R"("mode":"stream","queue":[],"streamURLs":[],)" + rest), "malformed", queueBad},
      {"1001 items", loadLine(R"("mode":"stream",)" + items1001 + "]," + urls1001 + "]," + rest), "malformed",
       queueBad},
      {"urls of another length",
       loadLine(R"("mode":"stream","queue":[{"duration":1}],"streamURLs":["http://a","http://b"],)" + rest),
       "malformed", streamsBad},
      {"ftp url", loadLine(R"("mode":"stream","queue":[{"duration":1}],"streamURLs":["ftp://a"],)" + rest), "malformed",
       streamsBad},
      {"url without colon", loadLine(R"("mode":"stream","queue":[{"duration":1}],"streamURLs":["a"],)" + rest),
       "malformed", streamsBad},
      {"url before index",
       loadLine(
           R"("mode":"stream","queue":[{"duration":1}],"streamURLs":[7],"currentIndex":9,"owner":{},"sessionID":"s")"),
       "malformed", streamsBad},
      {"index past the end", loadLine(R"("mode":"stream",)" + q1 + R"("currentIndex":1,"owner":{},"sessionID":"s")"),
       "malformed", indexBad},
      {"index 1.0", loadLine(R"("mode":"stream",)" + q1 + R"("currentIndex":0.0,"owner":{},"sessionID":"s")"),
       "malformed", indexBad},
      {"index before item",
       loadLine(
           R"("mode":"stream","queue":[{"duration":-1}],"streamURLs":["http://a"],"currentIndex":"0","owner":{},"sessionID":"s")"),
       "malformed", indexBad},
      {"duration as text",
       loadLine(R"("mode":"stream","queue":[{"duration":"180"}],"streamURLs":["http://a"],)" + rest), "malformed",
       queueBad},
      {"duration -1", loadLine(R"("mode":"stream","queue":[{"duration":-1}],"streamURLs":["http://a"],)" + rest),
       "malformed", queueBad},
      {"item null", loadLine(R"("mode":"stream","queue":[null],"streamURLs":["http://a"],)" + rest), "malformed",
       queueBad},
      {"owner array", loadLine(R"("mode":"stream",)" + q1 + R"("currentIndex":0,"owner":[],"sessionID":"s")"),
       "malformed", ownerBad},
      {"owner missing", loadLine(R"("mode":"stream",)" + q1 + R"("currentIndex":0,"sessionID":"s")"), "malformed",
       ownerBad},
      {"session empty", loadLine(R"("mode":"stream",)" + q1 + R"("currentIndex":0,"owner":{},"sessionID":"")"),
       "malformed", ownerBad},
      {"position -1", loadLine(R"("mode":"stream",)" + q1 + rest + R"(,"position":-1)"), "malformed",
       "The playback timeline is invalid."},
      {"position null", loadLine(R"("mode":"stream",)" + q1 + rest + R"(,"position":null)"), "malformed",
       "The playback timeline is invalid."},
      {"repeat ALL", loadLine(R"("mode":"stream",)" + q1 + rest + R"(,"repeatMode":"ALL")"), "malformed",
       "The repeat mode is invalid."},
      // One '<' becomes six bytes in the state's queue: this line fits the
      // request limit, its state line would not fit a controller's queue.
      {"state line too large",
       loadLine(R"("mode":"stream","queue":[{"duration":1,"t":")" + std::string(700'000, '<') +
                R"("}],"streamURLs":["http://a"],)" + rest),
       "malformed", queueBad},
  };
  // Each case gets a fresh receiver, so no earlier case's session or engine calls leak into the
  // next one.
  for (const auto& c : cases) {
    receiverWithEngine t;
    // Default session arguments give the session id "s1" that every expected reply names.
    access::installSession(*t.receiver, {});
    const wireState before = access::state(*t.receiver);
    (void)access::takeWake(*t.receiver);
    t.engine->clearCalls();
    EXPECT_EQ(replyTo(*t.receiver, c.load), errorReply("\"s1\"", c.failure, c.error)) << c.name;
    EXPECT_EQ(t.engine->count("Load("), 0) << c.name;
    // The digest leaves out the playback position, so a position that moves on its own cannot make
    // this comparison fail.
    EXPECT_EQ(digest(access::state(*t.receiver)), digest(before)) << c.name;
    EXPECT_FALSE(access::takeWake(*t.receiver)) << c.name;
  }
}

// The engine is down, yet the reply is the queue error and not an unavailability: checkedLoad runs
// before requireOutput. The session is null because none was installed.
TEST(Load, MemberChecksComeBeforeTheOutputCheck) {
  receiverWithEngine t;
  t.engine->setAvailable(false, "down");
  EXPECT_EQ(
      replyTo(*t.receiver,
              loadLine(R"("mode":"stream","queue":[],"streamURLs":[],"currentIndex":0,"owner":{},"sessionID":"s")")),
      errorReply("null", "malformed", "The playback queue is invalid."));
  EXPECT_EQ(t.engine->count("Load("), 0);
}

// The bracketed part of each expected Load call is the index and URL that follows the current item
// under the repeat mode. With off at index 0 it is 1. With one at index 1 it is 1 again. With all
// at index 1 it wraps to 0.
TEST(Load, AcceptedEdges) {
  struct testCase {
    const char* name;
    std::string members;
    std::string wantLoad;
  };
  // "HTTPS" passes because urlScheme lowers the scheme before it is compared. A duration of 0
  // passes because only negative durations are refused.
  const std::string q = R"("mode":"stream","queue":[{"duration":0},{"duration":5}],)"
                        R"("streamURLs":["HTTPS://m.test/a","http://m.test/b"],"owner":{},"sessionID":"s")";
  // autoplay and gaplessPlayback count only as the literal true. The string "true" and the number
  // 1 both read as false, and an absent autoplay reads as true.
  const testCase cases[] = {
      {"defaults: from 0, playing, off, not gapless", q + R"(,"currentIndex":0)",
       "Load(HTTPS://m.test/a,0,true,[1:http://m.test/b;],false)"},
      {"autoplay as text loads paused", q + R"(,"currentIndex":0,"autoplay":"true")",
       "Load(HTTPS://m.test/a,0,false,[1:http://m.test/b;],false)"},
      {"autoplay 1 loads paused", q + R"(,"currentIndex":0,"autoplay":1)",
       "Load(HTTPS://m.test/a,0,false,[1:http://m.test/b;],false)"},
      {"gapless, position, repeat one",
       q + R"(,"currentIndex":1,"gaplessPlayback":true,"position":7.5,"repeatMode":"one")",
       "Load(http://m.test/b,7.5,true,[1:http://m.test/b;],true)"},
      {"repeat all", q + R"(,"currentIndex":1,"repeatMode":"all","gaplessPlayback":1)",
       "Load(http://m.test/b,0,true,[0:HTTPS://m.test/a;],false)"},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    EXPECT_THAT(replyTo(*t.receiver, loadLine(c.members)), StartsWith(R"({"version":5,"id":1,"sessionID":"s",)"))
        << c.name;
    EXPECT_THAT(t.engine->calls(), Contains(c.wantLoad)) << c.name;
  }
}

// The fake engine's hook runs inside the Load call, so it captures the state controllers would see
// while the stream opens. That state must already hold the new session, with loading and buffering
// set.
TEST(Load, InstallsTheSessionAndShowsLoadingWhileTheEngineLoads) {
  receiverWithEngine t;
  wireState during;
  bool wokenBefore = false;
  t.engine->setDuringCall([&](const std::string& call) {
    if (call != "Load") return;
    // The wake must already be pending here: load calls wake before playIndex, so controllers
    // learn of the loading state before the engine returns.
    wokenBefore = access::takeWake(*t.receiver);
    during = access::state(*t.receiver);
  });
  const std::string reply = replyTo(*t.receiver, loadLine(twoItems));
  EXPECT_TRUE(wokenBefore);
  EXPECT_EQ(during.Status, "loading");
  EXPECT_TRUE(during.Buffering);
  EXPECT_EQ(during.SessionID, "s2");
  // 100 is the duration of item 0, which is copied into the state before the engine loads.
  EXPECT_EQ(during.Duration, 100);
  // After success the reply carries the capabilities and a state that is playing and no longer
  // buffering.
  EXPECT_THAT(reply, StartsWith(R"({"version":5,"id":1,"sessionID":"s2","capabilities")"));
  EXPECT_THAT(reply, HasSubstr(R"("status":"playing")"));
  EXPECT_THAT(reply, HasSubstr(R"("buffering":false)"));
  EXPECT_THAT(reply, HasSubstr(R"("owner":{"name":"Kim"},"mode":"stream","queue":[{"title":"a","duration":100},)"));
  EXPECT_EQ(t.log.lines(), std::vector<std::string>{"Playing 2 track(s) for Kim."});
}

// A take-over is only a change of session id. Loading "s2" over "s1" adds the take-over log line.
// Reloading "s2" over "s2" logs only the playing line, even when the owner differs.
TEST(Load, TakeOverAndReloadOfTheSameSession) {
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {.id = "s1", .owner = R"({"name":"Ann"})"});
    EXPECT_THAT(replyTo(*t.receiver, loadLine(twoItems)), StartsWith(R"({"version":5,"id":1,"sessionID":"s2",)"));
    EXPECT_EQ(t.log.lines(), (std::vector<std::string>{"Playing 2 track(s) for Kim.", "Kim took over the speaker."}));
  }
  {
    receiverWithEngine t;
    access::installSession(*t.receiver, {.id = "s2"});
    EXPECT_THAT(replyTo(*t.receiver, loadLine(twoItems)), StartsWith(R"({"version":5,"id":1,"sessionID":"s2",)"));
    EXPECT_EQ(t.log.lines(), std::vector<std::string>{"Playing 2 track(s) for Kim."});
  }
}

// Each case fails the new engine load and checks which of loadFailed's paths ran, through the
// reply, the log, any MarkUnavailable call and the final state.
TEST(Load, FailedEngineLoads) {
  const std::string openSentence =
      "This speaker could not open its audio output. Check that the output is connected and that no other program is "
      "using it.";
  struct testCase {
    const char* name;
    bool session;
    std::string sessionID;  // of the previous session
    base::Error loadError;
    bool downAfter;
    bool restoreFails;
    std::string reply;
    std::vector<std::string> log;
    bool marks;  // MarkUnavailable
  };
  const std::string restored = "A replacement queue could not play; the previous queue continues.";
  const testCase cases[] = {
      {"first load fails: no session",
       false,
       "",
       base::Error::New("404"),
       false,
       false,
       errorReply("null", "sourceUnavailable", "The receiver could not play this source."),
       {},
       false},
      {"replacement fails: the previous session continues",
       true,
       "s1",
       base::Error::New("404"),
       false,
       false,
       errorReply("\"s1\"", "sourceUnavailable", "The receiver could not play this source."),
       {restored},
       false},
      {"same session's reload fails: restored too",
       true,
       "s2",
       base::Error::New("404"),
       false,
       false,
       errorReply("\"s2\"", "sourceUnavailable", "The receiver could not play this source."),
       {restored},
       false},
      {"replacement and restore fail: the session ends",
       true,
       "s1",
       base::Error::New("404"),
       false,
       true,
       errorReply("null", "sourceUnavailable", "The receiver could not play this source."),
       {},
       false},
      {"output cannot open: no restore, not marked",
       true,
       "s1",
       base::Error::New("audio output initialization failed"),
       false,
       false,
       errorReply("null", "unavailable", openSentence),
       {},
       false},
      {"output lost during the load: marked",
       true,
       "s1",
       base::Error::New("write failed"),
       true,
       false,
       errorReply("null", "unavailable", "lost"),
       {},
       true},
  };
  for (const auto& c : cases) {
    receiverWithEngine t;
    if (c.session) {
      access::installSession(*t.receiver, {.id = c.sessionID});
      // The installed session's playback stands at position 42. The restore must reload the
      // previous item at 42, as the Load call checked below shows.
      t.engine->setPlayback({false, 42, 100, false});
    }
    t.engine->setResult("Load", base::fail(c.loadError));
    // A second queued result makes the engine load for the restore fail as well. loadFailed then
    // ends the session and the reply's session is null.
    if (c.restoreFails) t.engine->setResult("Load", base::fail("404 again"));
    // Makes the output unavailable during the engine call, so loadFailed finds UnavailableReason
    // "lost". It skips the restore and marks the engine with that reason.
    if (c.downAfter) t.engine->setDuringCall([&](const std::string&) { t.engine->setAvailable(false, "lost"); });
    (void)access::takeWake(*t.receiver);
    EXPECT_EQ(replyTo(*t.receiver, loadLine(twoItems)), c.reply) << c.name;
    EXPECT_EQ(t.log.lines(), c.log) << c.name;
    EXPECT_EQ(t.engine->count("MarkUnavailable(lost)"), c.marks ? 1 : 0) << c.name;
    // The open-failure sentence is never passed to MarkUnavailable, because it describes one
    // failed open and not the engine's lasting state.
    EXPECT_EQ(t.engine->count("MarkUnavailable(" + openSentence), 0) << c.name;
    // Every failure path must wake controllers, whether it restores the previous queue or ends the
    // session.
    EXPECT_TRUE(access::takeWake(*t.receiver)) << c.name << ": controllers must not keep showing loading";
    const wireState s = access::state(*t.receiver);
    EXPECT_FALSE(s.Buffering) << c.name;
    // Only the cases that log the restore keep a session. All other cases end with no session and
    // a stopped status.
    if (c.log == std::vector<std::string>{restored}) {
      EXPECT_EQ(s.SessionID, c.sessionID) << c.name;
      EXPECT_THAT(*s.Queue, HasSubstr(R"("title":"a","duration":100)")) << c.name;
      EXPECT_THAT(t.engine->calls(), Contains("Load(http://media.test/0,42,true,[1:http://media.test/1;],false)"))
          << c.name << ": the previous item again where it stood";
    } else {
      EXPECT_EQ(s.SessionID, std::nullopt) << c.name;
      EXPECT_EQ(s.Status, "stopped") << c.name;
    }
  }
}

}  // namespace
}  // namespace receiver
