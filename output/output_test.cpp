#include "output/output.h"

#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace output {
namespace {

using namespace std::chrono_literals;
using base::outputFormat;
using base::sampleFormat;
using bytes = std::vector<std::byte>;

bytes raw(std::initializer_list<int> v) {
  bytes out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

template <typename T>
bytes le(std::initializer_list<T> v) {
  bytes out;
  for (T x : v) {
    auto u = std::bit_cast<std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>>(x);
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::byte>(u >> (8 * i)));
  }
  return out;
}

bytes pattern(size_t n, int seed) {
  bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 7 + static_cast<size_t>(seed)) & 0xff);
  return out;
}

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lv-output-XXXXXX").string();
  char* dir = ::mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  return tmpl;
}

bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// ---- sample preparation ----

struct prepareCase {
  const char* name;
  sampleFormat format;
  double gain;
  bytes in;
  bytes want;
};

TEST(PrepareSamples, EveryFormatAndGain) {
  constexpr int32_t lo32 = std::numeric_limits<int32_t>::min();
  constexpr int32_t hi32 = std::numeric_limits<int32_t>::max();
  const bytes words = raw({0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80});
  const prepareCase cases[] = {
      {"s16 unity keeps bits", sampleFormat::s16, 1.0, le<int16_t>({-32768, -3, 0, 3, 32767}),
       le<int16_t>({-32768, -3, 0, 3, 32767})},
      {"s16 half truncates toward zero", sampleFormat::s16, 0.5, le<int16_t>({-32768, -3, 0, 3, 32767}),
       le<int16_t>({-16384, -1, 0, 1, 16383})},
      {"s16 silence", sampleFormat::s16, 0.0, le<int16_t>({-32768, -3, 3, 32767}), le<int16_t>({0, 0, 0, 0})},
      {"s16 trailing byte untouched", sampleFormat::s16, 0.5, raw({0x01, 0x00, 0xff}), raw({0x00, 0x00, 0xff})},
      {"s32 unity keeps bits", sampleFormat::s32, 1.0, le<int32_t>({lo32, -3, 3, hi32}),
       le<int32_t>({lo32, -3, 3, hi32})},
      {"s32 half", sampleFormat::s32, 0.5, le<int32_t>({lo32, -3, 3, hi32}),
       le<int32_t>({-1073741824, -1, 1, 1073741823})},
      {"s32 silence", sampleFormat::s32, 0.0, le<int32_t>({lo32, hi32}), le<int32_t>({0, 0})},
      {"s32 trailing bytes untouched", sampleFormat::s32, 0.5, raw({0x06, 0, 0, 0, 0xaa, 0xbb}),
       raw({0x03, 0, 0, 0, 0xaa, 0xbb})},
      {"f32 unity keeps bits", sampleFormat::f32, 1.0,
       le<float>({-1.0f, 0.25f, std::numeric_limits<float>::quiet_NaN()}),
       le<float>({-1.0f, 0.25f, std::numeric_limits<float>::quiet_NaN()})},
      {"f32 half", sampleFormat::f32, 0.5, le<float>({-1.0f, -0.5f, 0.25f, 1.0f, 3e38f}),
       le<float>({-0.5f, -0.25f, 0.125f, 0.5f, 1.5e38f})},
      {"f32 silence keeps the sign", sampleFormat::f32, 0.0, le<float>({-1.0f, 1.0f}), le<float>({-0.0f, 0.0f})},
      {"f32 rounds to single precision", sampleFormat::f32, 0.1, le<float>({1.0f}),
       le<float>({static_cast<float>(1.0 * 0.1)})},
      {"s24in32 unity shifts with sign", sampleFormat::s24in32, 1.0, words,
       raw({0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80, 0xff})},
      {"s24in32 half", sampleFormat::s24in32, 0.5, words, raw({0x2b, 0x1a, 0x09, 0x00, 0x00, 0x00, 0xc0, 0xff})},
      {"s24in32 silence", sampleFormat::s24in32, 0.0, words, raw({0, 0, 0, 0, 0, 0, 0, 0})},
      {"s24packed unity takes the top bytes", sampleFormat::s24packed, 1.0,
       raw({0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80, 0x11, 0x22}), raw({0x56, 0x34, 0x12, 0x00, 0x00, 0x80})},
      {"s24packed half", sampleFormat::s24packed, 0.5, words, raw({0x2b, 0x1a, 0x09, 0x00, 0x00, 0xc0})},
      {"s24packed silence", sampleFormat::s24packed, 0.0, words, raw({0, 0, 0, 0, 0, 0})},
      {"unknown format untouched", static_cast<sampleFormat>(7), 0.5, words, words},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes data = c.in;
    bytes scratch;
    auto out = prepareSamples(data, c.format, scratch, c.gain);
    EXPECT_EQ(bytes(out.begin(), out.end()), c.want);
    if (c.format == sampleFormat::s24packed) {
      EXPECT_EQ(out.data(), scratch.data());
    } else {
      EXPECT_EQ(out.data(), data.data()) << "not in place";
      EXPECT_TRUE(scratch.empty());
    }
  }
}

TEST(PrepareSamples, PackedScratchGrowsOnlyForLargerBlocks) {
  bytes scratch;
  bytes big = pattern(4000, 1);
  auto first = prepareSamples(big, sampleFormat::s24packed, scratch, 1.0);
  ASSERT_EQ(first.size(), 3000u);
  const std::byte* kept = scratch.data();
  bytes small = pattern(400, 2);
  auto second = prepareSamples(small, sampleFormat::s24packed, scratch, 1.0);
  EXPECT_EQ(second.size(), 300u);
  EXPECT_EQ(second.data(), kept);
  EXPECT_EQ(second[0], small[1]);
  bytes bigger = pattern(8000, 3);
  auto third = prepareSamples(bigger, sampleFormat::s24packed, scratch, 1.0);
  EXPECT_EQ(third.size(), 6000u);
  EXPECT_EQ(third[5999], bigger[7999]);
}

// ---- device strings ----

TEST(OpenOutput, DeviceStrings) {
  std::string dir = tempDir();
  struct {
    std::string device;
    bool timed;
  } cases[] = {
      {"null", true}, {"file:" + dir + "/rec.pcm", true}, {"NULL", false}, {"file", false}, {"auto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto out = openOutput(c.device);
    bool timed = out && dynamic_cast<timedOutput*>(out->get()) != nullptr;
    EXPECT_EQ(timed, c.timed);
  }
  auto unknown = openOutput("NULL");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown audio device \"NULL\"; see --list-audio-devices");
  std::filesystem::remove_all(dir);
}

TEST(OpenOutput, RecordingFileThatCannotBeOpened) {
  for (std::string device : {"file:", "file:/nonexistent-lv-dir/rec.pcm"}) {
    SCOPED_TRACE(device);
    auto out = openOutput(device);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().text(), testing::HasSubstr("No such file or directory"));
  }
}

TEST(OpenOutput, EveryNewOutputTruncatesTheRecording) {
  std::string dir = tempDir();
  std::string path = dir + "/rec.pcm";
  { std::ofstream(path) << "left over"; }
  auto out = openOutput("file:" + path);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  (*out)->Close();
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  std::filesystem::remove(path);
  auto fresh = openOutput("file:" + path);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  (*fresh)->Close();
  std::filesystem::remove_all(dir);
}

// ---- the clock-paced output ----

using clock = std::chrono::steady_clock;

// The most frames a clock at `rate` can have played in `elapsed`: bounds
// what a test reads by the clock it reads, whenever the machine let it read.
int64_t mostPlayedIn(clock::duration elapsed, int rate) {
  return static_cast<int64_t>(std::ceil(std::chrono::duration<double>(elapsed).count() * rate));
}

TEST(TimedOutput, ResolveGivesSigned16) {
  timedOutput out;
  auto f = out.Resolve({44100, 2, sampleFormat::s32});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (outputFormat{44100, 2, sampleFormat::s16}));
}

TEST(TimedOutput, UnconfiguredHasNoDelayAndRefusesWrites) {
  timedOutput out;
  EXPECT_EQ(out.Delay(), 0);
  bytes data = pattern(64, 0);
  auto st = out.Write(data, out.Generation());
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(base::errOutputFlushed()));
  // A zero channel count has no frame size either.
  ASSERT_TRUE(out.Configure({48000, 0, sampleFormat::s16}));
  EXPECT_FALSE(out.Write(data, out.Generation()));
}

// How soon the writes return is the machine's affair (bench/output_pacing
// measures it); what the clock allows is the output's: no more than the
// lead ahead, so a second of audio takes at least the second less the lead.
TEST(TimedOutput, StaysAboutTheLeadAheadOfTheClock) {
  timedOutput out;
  const int rate = 48000;
  const int64_t lead = rate * 3 / 10;
  ASSERT_TRUE(out.Configure({rate, 2, sampleFormat::s16}));
  bytes chunk(960 * 4);  // 20 ms
  int64_t mostAhead = 0;
  const auto t0 = clock::now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(out.Write(chunk, out.Generation()));
    mostAhead = std::max(mostAhead, out.Delay());
  }
  EXPECT_GE(clock::now() - t0, 550ms);
  EXPECT_LE(mostAhead, lead);

  // After playing out and an idle gap, the clock starts again from the
  // next write: the delay counts all of it but what played since.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(out.Delay(), 0);
  bytes quarter(12000 * 4);  // 250 ms
  const auto t1 = clock::now();
  ASSERT_TRUE(out.Write(quarter, out.Generation()));
  const int64_t delay = out.Delay();
  EXPECT_GE(delay, 12000 - mostPlayedIn(clock::now() - t1, rate)) << "the clock ran on through the gap";
  EXPECT_LE(delay, 12000);
}

TEST(TimedOutput, PauseHoldsWritesUntilResumeOrFlush) {
  timedOutput out;
  ASSERT_TRUE(out.Configure({8000, 1, sampleFormat::s16}));
  bytes block(1600 * 2);  // 200 ms
  ASSERT_TRUE(out.Write(block, out.Generation()));
  out.SetPaused(true);
  int64_t held = out.Delay();
  EXPECT_GT(held, 0);

  auto blocked = std::async(std::launch::async, [&] { return out.Write(block, out.Generation()); });
  EXPECT_EQ(blocked.wait_for(150ms), std::future_status::timeout);
  EXPECT_EQ(out.Delay(), held) << "the clock runs while paused";
  out.Flush();
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
  auto st = blocked.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::errOutputFlushed()));
  EXPECT_EQ(out.Delay(), 0);

  auto resumed = std::async(std::launch::async, [&] { return out.Write(block, out.Generation()); });
  EXPECT_EQ(resumed.wait_for(100ms), std::future_status::timeout);
  const auto resumedAt = clock::now();
  out.SetPaused(false);
  ASSERT_EQ(resumed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(resumed.get());
  // Taken after the resume: counted but for what played since.
  EXPECT_GE(out.Delay(), 1600 - mostPlayedIn(clock::now() - resumedAt, 8000));
}

// A write that would run more than the lead ahead waits before it takes its
// frames, not after: until it returns, Delay does not count them, so a
// caller that counts what the output took when the call returns always
// agrees with Delay, also across a pause. A flush, pause or close ends the
// wait at once. The recording shows when the output took the frames.
TEST(TimedOutput, WaitsBeforeItTakesAndTheWaitEndsAtAFlush) {
  const int rate = 8000;
  const int64_t lead = rate * 3 / 10;
  const std::string dir = tempDir();
  const std::string path = dir + "/rec.pcm";
  bytes chunk(160 * 2);                      // 20 ms
  const bytes block = pattern(1600 * 2, 5);  // 200 ms: waits until the clock played that much
  const uintmax_t before = 15 * chunk.size();
  const auto took = [&] { return std::filesystem::file_size(path) > before; };

  struct caseRow {
    const char* name;
    bool pauseFirst;
    std::function<void(base::audioOutput&)> release;
    bool flushed;
  };
  const caseRow cases[] = {
      {"flush", false, [](base::audioOutput& out) { out.Flush(); }, true},
      {"close", false, [](base::audioOutput& out) { out.Close(); }, true},
      {"pause, then flush", true, [](base::audioOutput& out) { out.Flush(); }, true},
      {"pause, then resume", true, [](base::audioOutput& out) { out.SetPaused(false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer waits for the clock for 200 ms. A loaded machine may let
    // that pass before this thread acts: the output took the block then,
    // as it should, and the case runs again on a new output.
    bool caught = false;
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
      auto opened = openOutput("file:" + path);
      ASSERT_TRUE(opened);
      auto out = *opened;
      ASSERT_TRUE(out->Configure({rate, 1, sampleFormat::s16}));
      for (int i = 0; i < 15; ++i) ASSERT_TRUE(out->Write(chunk, out->Generation()));
      const uint64_t generation = out->Generation();
      struct written {
        base::Status st;
        int64_t delay;  // read on the writer's thread as the write returned
        clock::time_point at;
      };
      auto writer = std::async(std::launch::async, [&] {
        auto st = out->Write(block, generation);
        const int64_t delay = out->Delay();
        return written{st, delay, clock::now()};
      });
      (void)writer.wait_for(50ms);  // into its wait
      if (c.pauseFirst) out->SetPaused(true);
      const int64_t waiting = out->Delay();
      if (took()) {
        ASSERT_TRUE(writer.get().st);
        out->Close();
        continue;
      }
      EXPECT_LE(waiting, lead) << "frames of a write that has not returned are counted";
      if (c.pauseFirst) {
        EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout) << "a paused output took a write";
        EXPECT_FALSE(took()) << "a paused output took a write";
        EXPECT_EQ(out->Delay(), waiting) << "the clock runs while paused";
      }
      const auto releasedAt = clock::now();
      c.release(*out);
      ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
      const auto [st, delay, returnedAt] = writer.get();
      if (c.flushed) {
        if (st && took()) {  // the clock let the write in just before the release
          out->Close();
          continue;
        }
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(base::errOutputFlushed()));
        EXPECT_FALSE(took()) << "a flushed write was recorded";
        EXPECT_EQ(out->Delay(), 0);
      } else {
        ASSERT_TRUE(st);
        EXPECT_TRUE(took());
        // From the resume the clock had to play `waiting` less the 800
        // frames that leave room for the block before the writer could take
        // it; what it played after that is all the delay may lack.
        const int64_t playedSinceTaken =
            mostPlayedIn(returnedAt - releasedAt, rate) - std::max<int64_t>(0, waiting - (lead - 1600));
        EXPECT_GE(delay, 1600 - playedSinceTaken) << "a write that returned does not count its frames";
      }
      caught = true;
      out->Close();
    }
    EXPECT_TRUE(caught) << "the write never waited for the clock";
  }
  std::filesystem::remove_all(dir);
}

TEST(TimedOutput, StaleGenerationIsTurnedAway) {
  timedOutput out;
  ASSERT_TRUE(out.Configure({8000, 1, sampleFormat::s16}));
  uint64_t gen = out.Generation();
  out.Flush();
  EXPECT_EQ(out.Generation(), gen + 1);
  bytes block(16);
  auto st = out.Write(block, gen);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::errOutputFlushed()));
  EXPECT_EQ(out.Delay(), 0);
  EXPECT_TRUE(out.Write(block, out.Generation()));
}

TEST(TimedOutput, RecordsExactlyTheBytesWritten) {
  std::string dir = tempDir();
  std::string path = dir + "/rec.pcm";
  auto opened = openOutput("file:" + path);
  ASSERT_TRUE(opened);
  auto out = *opened;
  bytes want;
  auto play = [&](const bytes& b) {
    ASSERT_TRUE(out->Write(b, out->Generation()));
    want.insert(want.end(), b.begin(), b.end());
  };
  ASSERT_TRUE(out->Configure({44100, 2, sampleFormat::s16}));
  play(pattern(441 * 4 * 3, 1));
  ASSERT_TRUE(out->Configure({44100, 2, sampleFormat::s16}));  // the next track
  play(pattern(441 * 4 * 5, 2));
  out->Flush();
  EXPECT_EQ(readFile(path), want) << "a flush must not shorten the recording";
  play(pattern(441 * 4, 3));
  out->Close();
  bytes after = pattern(400, 4);
  EXPECT_TRUE(out->Write(after, out->Generation())) << "a closed output keeps pacing";
  EXPECT_EQ(readFile(path), want);
  EXPECT_EQ(std::filesystem::file_size(path) % 4, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace output
