#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

TEST(Quote, EscapesAsTheLogsShowThem) {
  struct c {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"auto", R"("auto")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
  };
  for (const auto& k : cases) EXPECT_EQ(quote(k.in), k.out) << k.in;
}

TEST(EscapeUnprintable, KeepsTextAndEscapesWhatWouldSteerATerminal) {
  using namespace std::string_literals;
  struct c {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Song \"Live\" \\ AC\\DC", "Song \"Live\" \\ AC\\DC"},  // quotes and backslashes as they are
      {"caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xb5"},
      // C0 controls, the common ones by their letters.
      {"a\nb\rc\td\ae\bf\fg\vh", R"(a\nb\rc\td\ae\bf\fg\vh)"},
      {"\x1b]0;owned\x07\x1b[2J", R"(\x1b]0;owned\a\x1b[2J)"},
      {"nul\0 \x01 \x1f"s, R"(nul\x00 \x01 \x1f)"},
      // DEL, and the C1 controls U+0080..U+009F (two bytes each in UTF-8);
      // their neighbours U+007E and U+00A0 are text.
      {"~\x7f", R"(~\x7f)"},
      {"\xc2\x80 \xc2\x85 \xc2\x9b"
       "2J \xc2\x9f \xc2\xa0",
       "\\u0080 \\u0085 \\u009b2J \\u009f \xc2\xa0"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},
      // Bytes that are not UTF-8 show as bytes: a lone C1 byte, a lead byte
      // cut short, an overlong form, an encoded surrogate, 0xff.
      {"\x9b"
       "2J",
       R"(\x9b2J)"},
      {"\xc2", R"(\xc2)"},
      {"\xe2\x80x", R"(\xe2\x80x)"},
      {"\xc0\x8a", R"(\xc0\x8a)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\xff\xfe", R"(\xff\xfe)"},
  };
  for (const auto& k : cases) EXPECT_EQ(escapeUnprintable(k.in), k.out) << quote(k.in);
}

TEST(FormatTime, WholeMinutesAndSeconds) {
  struct c {
    double in;
    const char* out;
  } cases[] = {
      {0, "0:00"},
      {59.99, "0:59"},
      {60, "1:00"},
      {3725, "62:05"},
      {-5, "0:00"},
      {std::nan(""), "0:00"},
      {std::numeric_limits<double>::infinity(), "150000000000000:00"},
      {1e300, "150000000000000:00"},
  };
  for (const auto& k : cases) EXPECT_EQ(formatTime(k.in), k.out) << k.in;
}

TEST(Clamp01, LimitsTheVolume) {
  EXPECT_EQ(clamp01(-1), 0);
  EXPECT_EQ(clamp01(0.25), 0.25);
  EXPECT_EQ(clamp01(7), 1);
  EXPECT_EQ(clamp01(std::nan("")), 0);
}

TEST(VirtualAdapters, ByPrefix) {
  EXPECT_TRUE(isVirtualAdapter("docker0"));
  EXPECT_TRUE(isVirtualAdapter("veth12ab"));
  EXPECT_TRUE(isVirtualAdapter("br-1234"));
  EXPECT_FALSE(isVirtualAdapter("eth0"));
  EXPECT_FALSE(isVirtualAdapter("wlan0"));
  EXPECT_FALSE(isVirtualAdapter("br0"));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(OwnerName, ByTheNameMemberInAnyCase) {
  struct c {
    const char* raw;
    const char* out;
  } cases[] = {
      {R"({"name":"Ann's phone"})", "Ann's phone"},
      {R"({"NAME":"Den"})", "Den"},
      {R"({"Name":""})", "a controller"},
      {R"({"name":7})", "a controller"},
      {R"({})", "a controller"},
      {"null", "a controller"},
      {"", "a controller"},
      {"[1]", "a controller"},
      {R"({"name":"a","nAme":"b"})", "b"},
  };
  for (const auto& k : cases) EXPECT_EQ(ownerName(k.raw), k.out) << k.raw;
}

}  // namespace
}  // namespace base
