#include "media/byte_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace media {
namespace {

// The ring against a plain queue under appends, drops and reads that wrap
// around the storage and meet its fixed size.
TEST(ByteRing, KeepsBytesInOrderAcrossWrapsAndTakesOnlyWhatFits) {
  byteRing ring(300 * 1024);
  std::deque<std::byte> model;
  uint32_t x = 1;
  auto next = [&] { return x = x * 1664525 + 1013904223; };
  for (int step = 0; step < 2000; ++step) {
    std::vector<std::byte> chunk(next() % 70000);
    for (auto& b : chunk) b = static_cast<std::byte>(next() >> 24);
    size_t taken = ring.append(chunk);
    ASSERT_EQ(taken, std::min(chunk.size(), 300 * 1024 - model.size()));
    model.insert(model.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(taken));
    size_t drop = model.empty() ? 0 : next() % (model.size() + 1);
    if (model.size() > 250 * 1024) drop = std::max<size_t>(drop, model.size() - 250 * 1024);
    ring.dropFront(drop);
    model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(drop));
    ASSERT_EQ(ring.size(), model.size());
    size_t from = model.empty() ? 0 : next() % model.size();
    std::vector<std::byte> out(next() % 90000);
    size_t n = ring.copyOut(from, out);
    ASSERT_EQ(n, std::min(out.size(), model.size() - from));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], model[from + i]) << "step " << step;
  }
  ring.clear();
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(ring.room(), 300u * 1024);
  ring.release();
  EXPECT_EQ(ring.size(), 0u);
  // Storage comes back at the first append after a release.
  std::vector<std::byte> one(10, std::byte{7});
  EXPECT_EQ(ring.append(one), 10u);
  std::vector<std::byte> out(10);
  EXPECT_EQ(ring.copyOut(0, out), 10u);
  EXPECT_EQ(out, one);
}

}  // namespace
}  // namespace media
