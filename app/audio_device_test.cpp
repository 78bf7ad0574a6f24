/*
 * Tests the state file, its JSON codec and the speaker identity. StateFileTest gives each test a
 * fresh private directory under the system temporary directory, plus helpers to write, read and
 * list files, so a test can see that no temporary file was left behind. Table-driven cases run
 * under SCOPED_TRACE, so a failure names its case. Codec tests send a value through decodeState
 * and then encodeState; identity tests compare against fixed digests. SpeakerIdentitySources walks
 * the three identity sources in order, counting calls to a stub derivation and capturing warnings
 * in a temporary stream.
 */
#include "app/audio_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

namespace fs = std::filesystem;

// A private directory for one test, removed afterwards.
class StateFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place and creates a uniquely named directory; if it
  // fails, the ASSERT skips the test body.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lv-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all also takes the subdirectories that saveVolume creates.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream is flushed and closed at the end of the statement, before the code under
  // test reads the file.
  static void write(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  // A missing file gives an empty string.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every name in the directory, so a forgotten temporary file shows.
  std::vector<std::string> names(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    // Sorted so the comparison with an expected vector does not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(StateFileTest, VolumeFromFileContents) {
  struct {
    const char* name;
    const char* content;  // nullptr: no file
    double volume;
  } cases[] = {
      {"missing", nullptr, 0.5},
      {"not JSON", "volume=0.3", 0.5},
      {"truncated", "{\"volume\":0.3", 0.5},
      {"array", "[0.3]", 0.5},
      {"null", "null", 0.5},
      {"number at top", "0.3", 0.5},
      {"text volume", "{\"volume\":\"0.7\"}", 0.5},
      {"null volume", "{\"volume\":null}", 0.5},
      {"boolean volume", "{\"volume\":true}", 0.5},
      {"object volume", "{\"volume\":{}}", 0.5},
      {"above range", "{\"volume\":7}", 1},
      {"below range", "{\"volume\":-1}", 0},
      {"in range", "{\"volume\":0.25}", 0.25},
      {"white space around", " \n{ \"volume\" : 0.25 }\n", 0.25},
      {"later duplicate wins", "{\"volume\":0.1,\"volume\":0.9}", 0.9},
      {"out-of-range number elsewhere", "{\"volume\":0.25,\"x\":1e400}", 0.5},
      {"trailing garbage", "{\"volume\":0.25}x", 0.5},
  };
  // Each case starts from a removed file, so no earlier case's contents remain; a null content
  // leaves the file missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path("state.json");
    fs::remove(p);
    if (c.content) write(p, c.content);
    EXPECT_EQ(loadVolume(p), c.volume);
  }
  // An empty path is never opened and gives the default.
  EXPECT_EQ(loadVolume(""), 0.5);
}

// Rewriting the volume must keep the other members, sort them at every level, normalize numbers
// (1.0 becomes 1, 1e21 becomes 1e+21, -0 stays -0) and escape markup in strings.
TEST_F(StateFileTest, WrittenFormKeepsOtherMembersSortedWithTheirValues) {
  std::string p = path("state.json");
  write(p,
        "{\"zeta\":\"<a&b>\",\"volume\":0.9,\"deviceID\":\"abc\",\"n\":{\"b\":1.0,\"a\":[1e21,1e-7,300,0.1,-0,true]}}");
  ASSERT_TRUE(saveVolume(p, 0.25));
  EXPECT_EQ(read(p),
            "{\"deviceID\":\"abc\",\"n\":{\"a\":[1e+21,1e-7,300,0.1,-0,true],\"b\":1},\"volume\":0.25,"
            "\"zeta\":\"\\u003ca\\u0026b\\u003e\"}");
  // 7 is stored as 1, and "deviceID" survives a second rewrite.
  ASSERT_TRUE(saveVolume(p, 7));
  EXPECT_TRUE(base::json::deepEqual(readState(p).at("volume"), numberValue(1)));
  EXPECT_TRUE(base::json::deepEqual(readState(p).at("deviceID"), stringValue("abc")));
  // Only the target remains, so the temporary was renamed and not left behind.
  EXPECT_EQ(names(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(StateFileTest, FirstWriteCreatesDirectoriesAndHoldsOnlyTheMember) {
  std::string p = path("a/b/state.json");
  ASSERT_TRUE(saveVolume(p, 0.5));
  EXPECT_EQ(read(p), "{\"volume\":0.5}");
  // The umask cannot be read without setting it, so it is set to 0 and restored at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path("a/b").c_str(), &st), 0);
  // With umask 022 the expected mode is 0755; with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_EQ(names(dir_ / "a" / "b"), std::vector<std::string>{"state.json"});
}

// Each unusable content gives no error and is replaced by an object with only the one member.
TEST_F(StateFileTest, UnusableFileIsReplacedByTheOneMember) {
  for (const char* content : {"[1,2]", "{not json", "null"}) {
    SCOPED_TRACE(content);
    std::string p = path("state.json");
    write(p, content);
    ASSERT_TRUE(updateState(p, "deviceID", stringValue("x")));
    EXPECT_EQ(read(p), "{\"deviceID\":\"x\"}");
  }
}

TEST_F(StateFileTest, FailedUpdateReportsAndLeavesNoTemporaryFile) {
  // A path under a regular file cannot be made.
  std::string blocker = path("plain");
  write(blocker, "x");
  // "plain" is a regular file, so making its "sub" directory fails with ENOTDIR.
  auto st = saveVolume(blocker + "/sub/state.json", 0.3);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("not a directory"), std::string::npos) << st.error().text();

  // The target is a directory: the rename fails after the temporary file
  // was written, whose name is hidden and lies beside the target.
  fs::create_directory(path(".state"));
  // The target is a directory named ".state", so the temporary is "..state.tmp" beside it, and
  // renaming a file over a directory fails.
  st = saveVolume(path(".state"), 0.3);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("/..state.tmp"), std::string::npos) << st.error().text();
  // The failed rename removed the temporary.
  EXPECT_EQ(names(dir_), (std::vector<std::string>{".state", "plain"}));

  EXPECT_FALSE(saveVolume("", 0.3));
}

TEST(StateCodec, Strings) {
  struct {
    std::string in;  // the JSON text of a string value
    std::string out;
  } cases[] = {
      {R"("plain")", R"("plain")"},
      {R"("q\"b\\s\/")", R"("q\"b\\s/")"},
      {R"("\b\f\n\r\t\u0001")", R"("\b\f\n\r\t\u0001")"},
      {R"("\u003c<>&")", R"("\u003c\u003c\u003e\u0026")"},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {R"("\ud83d\ude00é")", "\"\xF0\x9F\x98\x80\xC3\xA9\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto state = decodeState("{\"k\":" + c.in + "}");
    ASSERT_TRUE(state);
    EXPECT_EQ(encodeState(*state), "{\"k\":" + c.out + "}");
  }
}

TEST(StateCodec, RejectedDocuments) {
  // Nesting that is 5000 arrays deep is rejected like the malformed texts below.
  std::string deep = "{\"k\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // Empty text, a leading zero, a bare trailing dot, a raw control byte, an unknown escape, a
  // trailing comma, an overflowing number, a top-level non-object and an invalid UTF-8 byte are
  // all rejected.
  for (const std::string& in :
       {std::string(""), std::string("{\"a\":01}"), std::string("{\"a\":1.}"), std::string("{\"a\":\"\x01\"}"),
        std::string("{\"a\":\"\\x\"}"), std::string("{\"a\":1,}"), std::string("{\"a\":-1e999}"), std::string("\"s\""),
        std::string("true"), deep, std::string("{\"a\":\"\xFF\"}")}) {
    SCOPED_TRACE(in.substr(0, 40));
    EXPECT_FALSE(decodeState(in));
  }
  // Underflow is not an error: 1e-400 reads as 0.
  auto tiny = decodeState("{\"a\":1e-400}");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(encodeState(*tiny), "{\"a\":0}");
}

// In the first case every adapter is loopback or virtual, so only the host name is hashed. The
// next two show that the lowest address text wins whatever the order. The expected values are
// fixed digests.
TEST(Identity, DerivedFromHostAndLowestPhysicalAddress) {
  std::vector<uint8_t> b8 = {0xb8, 0x27, 0xeb, 0x01, 0x02, 0x03}, dc = {0xdc, 0xa6, 0x32, 0, 0, 1};
  struct {
    const char* name;
    std::string host;
    std::vector<adapterInfo> adapters;
    std::string want;  // the first 16 bytes of SHA-1 of host "-" address
  } cases[] = {
      {"only loopback and virtual",
       "pi",
       {{"lo", {}}, {"docker0", b8}, {"br-1a2b", b8}, {"veth9", b8}, {"virbr0", b8}},
       "ce38744c418aa8f3652ccd9ecaaa2e6e"},
      {"lowest address text wins", "pi", {{"wlan0", dc}, {"eth0", b8}}, "e577274378afb75c876f81d96320ca47"},
      {"listing order does not matter", "pi", {{"eth0", b8}, {"wlan0", dc}}, "e577274378afb75c876f81d96320ca47"},
      {"nothing known", "", {}, "3bc15c8aae3e4124dd409035f32ea2fd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derivedIdentity(c.host, c.adapters), c.want);
  }
  // On the machine running the test, the result must be 32 lower-case hex digits and the same on
  // every call.
  std::string real = derivedIdentity();
  EXPECT_EQ(real.size(), 32u);
  EXPECT_EQ(real, derivedIdentity());
  EXPECT_EQ(real.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// derivations counts how often the stub runs, showing when a stored or hashed identity was used
// instead.
TEST_F(StateFileTest, SpeakerIdentitySources) {
  std::string machineID = path("machine-id"), state = path("state.json");
  int derivations = 0;
  auto derive = [&] {
    ++derivations;
    return std::string("0123456789abcdef0123456789abcdef");
  };
  // A temporary stream collects the warnings so their absence and their text can be checked.
  std::FILE* warnings = std::tmpfile();
  ASSERT_NE(warnings, nullptr);

  // The machine identifier never appears itself, only its keyed hash.
  write(machineID, "  0123456789abcdef0123456789abcdef\n");
  write(state, "{\"deviceID\":\"stored\"}");
  // The machine identifier wins over a stored identity and leaves the state file untouched.
  EXPECT_EQ(speakerIdentity(machineID, state, derive, warnings), "c0418b6dda81e26cb234aa0c3bd37baa");
  EXPECT_EQ(read(state), "{\"deviceID\":\"stored\"}");

  // White space only counts as absent; a stored identity is used as it is.
  write(machineID, " \n");
  EXPECT_EQ(speakerIdentity(machineID, state, derive, warnings), "stored");
  EXPECT_EQ(derivations, 0);

  // Neither: derived once, stored beside the other members, then reused.
  fs::remove(machineID);
  // An empty "deviceID" is ignored and replaced, and "volume" is kept.
  write(state, "{\"deviceID\":\"\",\"volume\":0.3}");
  EXPECT_EQ(speakerIdentity(machineID, state, derive, warnings), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(read(state), "{\"deviceID\":\"0123456789abcdef0123456789abcdef\",\"volume\":0.3}");
  // The second call reads the stored value, so the stub has still run only once.
  EXPECT_EQ(speakerIdentity(machineID, state, derive, warnings), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(derivations, 1);

  // A non-text identity is derived again.
  write(state, "{\"deviceID\":5}");
  EXPECT_EQ(speakerIdentity(machineID, state, derive, warnings), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(derivations, 2);
  // No warning has been written so far: the stream is still empty.
  std::fseek(warnings, 0, SEEK_END);
  EXPECT_EQ(std::ftell(warnings), 0);

  // Cannot be stored: one warning line, the derived identity all the same.
  write(path("plain"), "x");
  // The state path lies under a regular file, so storing fails in mkdir and a warning is written.
  EXPECT_EQ(speakerIdentity(machineID, path("plain/state.json"), derive, warnings), "0123456789abcdef0123456789abcdef");
  std::rewind(warnings);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, warnings), nullptr);
  EXPECT_EQ(std::string(line).rfind("The speaker's identity could not be saved: mkdir ", 0), 0u) << line;
  // Exactly one warning line.
  EXPECT_EQ(std::fgets(line, sizeof line, warnings), nullptr);
  std::fclose(warnings);

  // The 11-character prefix and 32 digits give 43.
  EXPECT_EQ(deviceIdentifier("0123456789abcdef0123456789abcdef").size(), 43u);
}

}  // namespace
}  // namespace app
