// A decoder blocked in its source's read, released by another task.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "media/media.h"
#include "media/media_test_support.h"

namespace media {
namespace {

using namespace media::testing;

// Reinterprets the bytes as native-order 16-bit samples; an odd trailing byte is dropped by the
// halving.
std::vector<int16_t> asS16(const std::vector<std::byte>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

opened openNoise() {
  opened o = openFixture("noise.wav");
  // A refused SetOutput empties the decoder, so each test's ASSERT_TRUE on it stops the test
  // there.
  if (o.decoder && !o.decoder->SetOutput({44100, 2, base::sampleFormat::s16})) o.decoder.reset();
  return o;
}

TEST(DecoderInterrupt, BlockedReadEndsAtInterruptAndResumesAfterClear) {
  auto o = openNoise();
  ASSERT_TRUE(o.decoder);
  o.source->blockAt(250000);
  // The other task waits until the read is really blocked, so the interrupt arrives mid-read and
  // not before it.
  std::jthread other([&] {
    EXPECT_TRUE(o.source->waitUntilBlocked());
    o.source->Interrupt();
  });
  auto first = readAll(*o.decoder);
  // Joined before the checks, so its EXPECT has run and `o` is no longer shared.
  other.join();
  ASSERT_TRUE(first.end.Is(base::errReadInterrupted())) << first.end.text();
  o.source->ClearInterrupt();
  auto rest = readAll(*o.decoder);
  EXPECT_TRUE(rest.end.Is(base::errEndOfStream())) << rest.end.text();
  first.bytes.insert(first.bytes.end(), rest.bytes.begin(), rest.bytes.end());
  // Both runs joined must equal the whole fixture: no sample lost or repeated at the interrupt.
  EXPECT_TRUE(asS16(first.bytes) == fixtures::get().noisePCM());
}

TEST(DecoderInterrupt, CloseOfTheSourceEndsABlockedRead) {
  auto o = openNoise();
  ASSERT_TRUE(o.decoder);
  o.source->blockAt(250000);
  std::jthread other([&] {
    EXPECT_TRUE(o.source->waitUntilBlocked());
    o.source->Close();
  });
  auto first = readAll(*o.decoder);
  other.join();
  EXPECT_TRUE(first.end.Is(base::errReadInterrupted())) << first.end.text();
  // A closed source keeps answering as interrupted; nothing turns it into
  // an end or a failure.
  for (int i = 0; i < 3; ++i) {
    // Each further Read reaches the closed source again; three tries show the answer stays
    // interrupted.
    auto again = o.decoder->Read();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(base::errReadInterrupted())) << again.error().text();
  }
  o.decoder->Close();
}

TEST(DecoderInterrupt, CloseDuringOpenFailsTheOpen) {
  memorySource::options opts;
  // Blocks 100 bytes in, while openFFmpeg is still probing, so the close lands inside the open.
  opts.blockAt = 100;
  auto source = std::make_shared<memorySource>(readFile(fixtures::get().path("noise.wav")), opts);
  std::jthread other([&] {
    EXPECT_TRUE(source->waitUntilBlocked());
    source->Close();
  });
  auto d = openFFmpeg(source);
  other.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::errReadInterrupted())) << d.error().text();
}

}  // namespace
}  // namespace media
