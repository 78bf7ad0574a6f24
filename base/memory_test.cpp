#include "base/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

class SoftMemoryLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSinkForTest([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    setSoftMemoryLimit(0);
    setLogSinkForTest({});
  }
  std::vector<std::string> lines;
};

TEST_F(SoftMemoryLimit, NearTheLimitGivesBackAndSaysSoOnce) {
  setSoftMemoryLimit(serviceMemoryLimit);
  // Whatever this process holds, a request for the whole limit comes near it.
  makeRoomFor(serviceMemoryLimit);
  makeRoomFor(serviceMemoryLimit);
  makeRoomFor(0);
  EXPECT_EQ(lines, std::vector<std::string>{"Memory use is near its limit of 48 MiB: giving free memory back."});
}

TEST_F(SoftMemoryLimit, FarFromTheLimitOrWithoutOneSaysNothing) {
  makeRoomFor(serviceMemoryLimit);
  setSoftMemoryLimit(size_t{1} << 40);
  makeRoomFor(size_t{1} << 20);
  EXPECT_TRUE(lines.empty());
}

TEST(ResidentBytes, CountsWhatTheProcessTouches) {
  const size_t before = residentBytes();
  ASSERT_GT(before, 0u);
  std::vector<char> touched(16 << 20, 1);
  EXPECT_GE(residentBytes(), before + (12 << 20));
  EXPECT_EQ(touched.back(), 1);
}

}  // namespace
}  // namespace base
