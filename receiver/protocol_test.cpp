/*
 * Checks the line protocol from both ends. encodeLine must write each kind of message byte for
 * byte, write numbers in shortest form, and refuse values it cannot write. decodeRequest must
 * accept exactly one JSON object and keep its members as raw text. The member readers are checked
 * as a table against raw values, urlScheme against a few URLs, and digest for which state fields
 * it counts. sampleState and sampleStateJSON pair a state with its expected encoding, and every
 * encode case that carries a state reuses that text.
 */
#include "receiver/protocol.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace receiver {
namespace {

// Every field is set. Owner is raw JSON with loose spacing, so the expected text shows that it is
// compacted. Queue already holds escaped text, so the expected text shows that it is copied
// unchanged.
wireState sampleState() {
  wireState s;
  s.SessionID = "s-1";
  s.Status = "playing";
  s.Position = 12.5;
  s.Duration = 300;
  s.Volume = 0.1;
  s.Buffering = false;
  s.Ended = false;
  s.Error = std::nullopt;
  s.Owner = "{ \"name\" : \"Kim\" ,\"n\": [1, 2] }";
  s.Mode = "stream";
  s.Queue = std::make_shared<const std::string>(R"([{"duration":300,"t":"\u003cb\u003e"}])");
  s.CurrentIndex = 0;
  s.RepeatMode = "all";
  s.TransportStopped = false;
  // queueGeneration never appears in sampleStateJSON. The Digest test relies on it to tell queues
  // apart.
  s.queueGeneration = 7;
  return s;
}

// The expected encoding of sampleState. Members come in a fixed order, a null Error is written as
// null, and supportsTransportStop is written as true although sampleState leaves
// SupportsTransportStop unset.
constexpr const char* sampleStateJSON =
    R"({"sessionID":"s-1","status":"playing","position":12.5,"duration":300,"volume":0.1,"buffering":false,)"
    R"("ended":false,"error":null,"owner":{"name":"Kim","n":[1,2]},"mode":"stream",)"
    R"("queue":[{"duration":300,"t":"\u003cb\u003e"}],"currentIndex":0,"repeatMode":"all",)"
    R"("supportsTransportStop":true,"transportStopped":false})";

// Each case compares the whole line, including its trailing line feed. version is always 5. Absent
// members are left out, except sessionID, which is written as null when unset.
TEST(EncodeLine, EveryKindOfLineByteForByte) {
  struct testCase {
    const char* name;
    wireMessage message;
    std::string want;
  };
  std::vector<testCase> cases;
  {
    wireMessage m;
    // A raw id is written compacted: spaces between tokens are removed, while the space inside the
    // string "a b" is kept.
    m.ID = R"({ "k" : [ 1 , "a b" ] })";
    m.SessionID = "s-1";
    // Capabilities set to true adds the capabilities object between sessionID and state.
    m.Capabilities = true;
    m.State = sampleState();
    cases.push_back({"success reply", m,
                     std::string(R"({"version":5,"id":{"k":[1,"a b"]},"sessionID":"s-1","capabilities":)"
                                 R"({"independentServerIDs":[],"gaplessPlayback":true},"state":)") +
                         sampleStateJSON + "}\n"});
  }
  {
    wireMessage m;
    // The raw text null becomes the JSON null id. A reply without a session still writes sessionID
    // as null.
    m.ID = "null";
    m.Failure = "sessionEnded";
    m.Error = "The playback session is no longer active.";
    cases.push_back({"error reply without a session", m,
                     R"({"version":5,"id":null,"sessionID":null,"failure":"sessionEnded",)"
                     R"("error":"The playback session is no longer active."})"
                     "\n"});
  }
  {
    wireMessage m;
    m.SessionID = "s-1";
    m.State = sampleState();
    cases.push_back(
        {"state broadcast", m, std::string(R"({"version":5,"sessionID":"s-1","state":)") + sampleStateJSON + "}\n"});
  }
  {
    wireMessage m;
    m.SessionID = "s-1";
    // The progress object repeats the session and is written in the order sessionID, currentIndex,
    // position.
    m.Progress = wireProgress{"s-1", 3, 61.25};
    cases.push_back(
        {"progress broadcast", m,
         R"({"version":5,"sessionID":"s-1","progress":{"sessionID":"s-1","currentIndex":3,"position":61.25}})"
         "\n"});
  }
  {
    wireMessage m;
    m.SessionID = "old";
    m.Event = "takenOver";
    m.Owner = R"({"name": "Ana"})";
    m.State = sampleState();
    cases.push_back(
        {"takenOver event", m,
         std::string(R"({"version":5,"sessionID":"old","event":"takenOver","owner":{"name":"Ana"},"state":)") +
             sampleStateJSON + "}\n"});
  }
  {
    wireMessage m;
    m.SessionID = "s-1";
    m.Event = "seeked";
    // A position that holds 0 is still written, because a present zero is not an absent value.
    m.Position = 0;
    cases.push_back({"seeked event at 0", m,
                     R"({"version":5,"sessionID":"s-1","event":"seeked","position":0})"
                     "\n"});
  }
  {
    // Texts keep markup characters and line separators literal; only the
    // standard escapes are used.
    wireMessage m;
    // All 30 digits survive, so a raw numeric id is written as given rather than read into a
    // double.
    m.ID = "123456789012345678901234567890";
    m.SessionID = "a<b>&c\u2028d\"e\\f\ng\x01";
    m.Failure = "malformed";
    m.Error = "x";
    cases.push_back(
        {"text escapes", m,
         "{\"version\":5,\"id\":123456789012345678901234567890,"
         "\"sessionID\":\"a<b>&c\u2028d\\\"e\\\\f\\ng\\u0001\",\"failure\":\"malformed\",\"error\":\"x\"}\n"});
  }
  for (const auto& c : cases) {
    auto got = encodeLine(c.message);
    // ASSERT stops at the first case that fails to encode, so *got is never read from an error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The cases bound the decimal range. 1e-6 is still written as 0.000001 but 1e-7 becomes 1e-7, and
// 1e20 is written in full but 1e21 becomes 1e+21.
TEST(EncodeLine, NumbersInShortestForm) {
  struct testCase {
    double value;
    const char* want;
  } cases[] = {
      {300, "300"},       {0.1, "0.1"},   {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {-0.5, "-0.5"},
  };
  for (const auto& c : cases) {
    wireMessage m;
    m.Event = "seeked";
    m.Position = c.value;
    auto got = encodeLine(m);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(R"({"version":5,"sessionID":null,"event":"seeked","position":)") + c.want + "}\n")
        << c.value;
  }
}

// NaN in a state, infinity in a progress and an unterminated raw id each make encodeLine return an
// error instead of a line.
TEST(EncodeLine, FailsWithoutOutputForValuesThatCannotBeWritten) {
  wireMessage nan;
  nan.State = wireState{};
  nan.State->Position = std::nan("");
  wireMessage inf;
  inf.Progress = wireProgress{std::nullopt, 0, std::numeric_limits<double>::infinity()};
  wireMessage badRaw;
  badRaw.ID = "{\"a\":";
  for (const auto* m : {&nan, &inf, &badRaw}) EXPECT_FALSE(encodeLine(*m));
}

// Values keep their inner spacing and strings keep their quotes, while the white space around the
// whole line is trimmed. With "x" given twice, the later value wins. Lookup is case-sensitive, and
// an absent name gives an empty view.
TEST(DecodeRequest, ReadsMembersAsRawValues) {
  auto r = decodeRequest(R"(  {"version":5, "id" : {"a": [1, 2]}, "method":"state","x":"y","x":"z"}  )");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(member(*r, "version"), "5");
  EXPECT_EQ(member(*r, "id"), R"({"a": [1, 2]})");
  EXPECT_EQ(member(*r, "method"), R"("state")");
  EXPECT_EQ(member(*r, "x"), R"("z")") << "the last of repeated members counts";
  EXPECT_EQ(member(*r, "Method"), "") << "names match exactly";
}

// A bare null gets its own message; every other refusal only needs to be some error. The cases
// cover empty input, non-object values, arrays holding an object, two objects, truncation, a byte
// that is not valid UTF-8, and deep nesting: 100000 brackets, or 600 levels inside an object.
TEST(DecodeRequest, RefusesEverythingButOneObject) {
  struct testCase {
    std::string line;
    const char* wantError;  // nullptr: any reader error
  } cases[] = {
      {"null", "request is not an object"},
      {" null ", "request is not an object"},
      {"", nullptr},
      {"   ", nullptr},
      {"[]", nullptr},
      {"[{\"version\":5}]", nullptr},
      {"\"text\"", nullptr},
      {"5", nullptr},
      {"true", nullptr},
      {"{\"a\":1} {\"b\":2}", nullptr},
      {"{\"a\":1", nullptr},
      {"{\"a\":\"\xff\"}", nullptr},
      {std::string(100000, '[') + std::string(100000, ']'), nullptr},
      {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.line);
    EXPECT_FALSE(r) << c.line.substr(0, 40);
    if (!r && c.wantError) {
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
}

// One row per raw value. Empty counts as null, like null itself. Strings are unescaped and numbers
// are never read as text. "1e400" overflows and gives no number. jsonInt accepts only plain
// integers that fit in int64, so 5.0, 5e0 and 2^63 give a number but no integer.
TEST(MemberReaders, Table) {
  struct testCase {
    std::string raw;
    bool isNull;
    std::optional<std::string> text;
    std::optional<double> number;
    std::optional<int64_t> integer;
  } cases[] = {
      {"", true, {}, {}, {}},
      {"null", true, {}, {}, {}},
      {"  null ", true, {}, {}, {}},
      {R"("a\u003cb")", false, "a<b", {}, {}},
      {R"("")", false, "", {}, {}},
      {R"("5")", false, "5", {}, {}},
      {"5", false, {}, 5, 5},
      {"5.0", false, {}, 5, {}},
      {"5e0", false, {}, 5, {}},
      {"-0", false, {}, 0, 0},
      {"2.5", false, {}, 2.5, {}},
      {"1e400", false, {}, {}, {}},
      {" 7 ", false, {}, 7, 7},
      {"9223372036854775807", false, {}, 9223372036854775807.0, INT64_MAX},
      {"-9223372036854775808", false, {}, -9223372036854775808.0, INT64_MIN},
      {"9223372036854775808", false, {}, 9223372036854775808.0, {}},
      {"true", false, {}, {}, {}},
      {"[1]", false, {}, {}, {}},
      {"{}", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonIsNull(c.raw), c.isNull) << c.raw;
    auto s = jsonString(c.raw);
    EXPECT_EQ(s ? std::optional<std::string>(*s) : std::nullopt, c.text) << c.raw;
    auto n = jsonNumber(c.raw);
    EXPECT_EQ(n ? std::optional<double>(*n) : std::nullopt, c.number) << c.raw;
    auto i = jsonInt(c.raw);
    EXPECT_EQ(i ? std::optional<int64_t>(*i) : std::nullopt, c.integer) << c.raw;
  }
}

// The scheme is the lowercased text before the first colon. It is empty when there is no colon or
// nothing precedes it, and "Ab:c:d" stops at the first colon.
TEST(UrlScheme, Table) {
  struct testCase {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://a/b", "http"}, {"HTTPS://a", "https"}, {"ftp://a", "ftp"}, {"no colon", ""}, {":x", ""},
      {"Ab:c:d", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlScheme(c.url), c.want) << c.url;
}

// Position and the queue text are left out, so moving playback or dropping the Queue pointer keeps
// the digest. The queue is compared through queueGeneration instead.
TEST(Digest, LeavesOutPositionAndQueueText) {
  const wireState a = sampleState();
  wireState b = a;
  b.Position = 99;
  b.Queue = nullptr;
  EXPECT_EQ(digest(a), digest(b));

  // Applies one change to a copy of a and reports whether the digest moved.
  auto differs = [&](auto change) {
    wireState c = a;
    change(c);
    return !(digest(a) == digest(c));
  };
  EXPECT_TRUE(differs([](wireState& s) { s.queueGeneration++; }));
  EXPECT_TRUE(differs([](wireState& s) { s.Volume = 0.2; }));
  EXPECT_TRUE(differs([](wireState& s) { s.Duration = 1; }));
  EXPECT_TRUE(differs([](wireState& s) { s.CurrentIndex = 1; }));
  EXPECT_TRUE(differs([](wireState& s) { s.TransportStopped = true; }));
  EXPECT_TRUE(differs([](wireState& s) { s.Ended = true; }));
  EXPECT_TRUE(differs([](wireState& s) { s.Buffering = true; }));
  // An empty error and an empty session ID must each differ from an absent one.
  EXPECT_TRUE(differs([](wireState& s) { s.Error = ""; })) << "an empty error is not no error";
  EXPECT_TRUE(differs([](wireState& s) { s.SessionID = std::nullopt; }));
  EXPECT_TRUE(differs([](wireState& s) { s.SessionID = ""; }));
  EXPECT_TRUE(differs([](wireState& s) { s.Owner = "{}"; }));
  EXPECT_TRUE(differs([](wireState& s) { s.RepeatMode = "one"; }));
  EXPECT_TRUE(differs([](wireState& s) { s.Status = "paused"; }));
  EXPECT_TRUE(differs([](wireState& s) { s.Mode = std::nullopt; }));
}

}  // namespace
}  // namespace receiver
