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
