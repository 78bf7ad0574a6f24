// The engine over the real decoder: lossless tracks made at test time play
// into the recording output with no sample missing or repeated across the
// track changes.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/media.h"
#include "media/media_test_support.h"
#include "output/output.h"
#include "player/player.h"

namespace player {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::byte>;

struct trackSpec {
  const char* name;
  int rate;
  int channels;
  double seconds;
};

class PlayerMediaTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = media::testing::fixtures::get().dir() / "player"; }

  // A FLAC file, encoded by sox, of seeded 16-bit noise; gives that PCM.
  bytes make(const trackSpec& t, uint32_t seed) {
    std::filesystem::create_directories(dir_);
    const auto raw = dir_ / fmt::format("{}.raw", t.name);
    const auto flac = dir_ / fmt::format("{}.flac", t.name);
    const auto samples = static_cast<size_t>(t.seconds * t.rate) * static_cast<size_t>(t.channels);
    bytes pcm(samples * 2);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < samples; ++i) {
      x = x * 1664525u + 1013904223u;
      pcm[2 * i] = static_cast<std::byte>(x >> 16);
      pcm[2 * i + 1] = static_cast<std::byte>(x >> 24);
    }
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
    const std::string encode = fmt::format("sox -q -r {} -c {} -b 16 -e signed-integer -t raw '{}' '{}'", t.rate,
                                           t.channels, raw.string(), flac.string());
    EXPECT_EQ(std::system(encode.c_str()), 0) << encode;
    urls_["http://t/" + std::string(t.name)] = flac;
    return pcm;
  }

  factories real() {
    factories f;
    f.openSource = [this](const base::ContextPtr&, const std::string& url) -> base::Result<base::mediaSourcePtr> {
      auto it = urls_.find(url);
      if (it == urls_.end()) return base::fail("no such track");
      bytes data = media::testing::readFile(it->second);
      media::testing::memorySource::options opts;
      if (auto cut = cuts_.find(url); cut != cuts_.end()) {
        if (cut->second.failure) {
          opts.failAt = cut->second.at;
          opts.failure = cut->second.failure;
        } else {
          data.resize(static_cast<size_t>(cut->second.at));
        }
      }
      return std::make_shared<media::testing::memorySource>(std::move(data), opts);
    };
    f.openDecoder = media::openFFmpeg;
    f.newOutput = output::openOutput;
    f.newMixer = [](const std::string&) { return base::hardwareVolumePtr(); };
    return f;
  }

  // Plays `url` to its end on the recording output; gives the run's end
  // record and what was recorded.
  std::pair<base::endInfoPtr, bytes> playToTheEnd(const std::string& url) {
    const auto recording = dir_ / "rec.pcm";
    auto engine = newPlayer("file:" + recording.string(), 1.0, real());
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    engine->bindCallbacks(
        [&] {
          const bool end = engine->Playback().Ended;
          std::lock_guard lock(mu);
          ended = ended || end;
          cv.notify_all();
        },
        nullptr);
    if (!engine->Start(base::Context::background())) return {};
    if (auto st = engine->Load(url, 0, true, {}, false); !st) {
      ADD_FAILURE() << st.error().text();
      return {};
    }
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return ended; }));
    }
    auto end = engine->LastEnd();
    engine.reset();
    return {end, media::testing::readFile(recording)};
  }

  // A track's bytes end at `at`: with a failure there (a download cut off),
  // or cleanly without one.
  struct cut {
    int64_t at;
    base::Error failure;
  };

  std::filesystem::path dir_;
  std::map<std::string, std::filesystem::path> urls_;
  std::map<std::string, cut> cuts_;
};

TEST_F(PlayerMediaTest, LosslessTracksJoinSampleExact) {
  struct {
    const char* name;
    bool gapless;
    std::vector<trackSpec> tracks;
  } cases[] = {
      {"gapless, one format", true, {{"a", 44100, 2, 0.37}, {"b", 44100, 2, 0.5}, {"c", 44100, 2, 0.29}}},
      {"not gapless", false, {{"d", 44100, 2, 0.31}, {"e", 44100, 2, 0.23}}},
      {"gapless, the format changes", true, {{"f", 44100, 2, 0.33}, {"g", 48000, 1, 0.41}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes want;
    std::vector<base::queuedStream> queued;
    for (size_t i = 0; i < c.tracks.size(); ++i) {
      bytes pcm = make(c.tracks[i], static_cast<uint32_t>(i + 1));
      ASSERT_FALSE(pcm.empty());
      want.insert(want.end(), pcm.begin(), pcm.end());
      if (i > 0) queued.push_back({static_cast<int64_t>(i), "http://t/" + std::string(c.tracks[i].name)});
    }
    const auto recording = dir_ / "rec.pcm";
    auto engine = newPlayer("file:" + recording.string(), 1.0, real());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<base::queuedStream> crossed;
    bool ended = false;
    engine->bindCallbacks(
        [&] {
          const bool end = engine->Playback().Ended;
          std::lock_guard lock(mu);
          ended = ended || end;
          cv.notify_all();
        },
        [&](const base::queuedStream& s) {
          engine->AdoptTransition(0);
          std::lock_guard lock(mu);
          crossed.push_back(s);
        });
    ASSERT_TRUE(engine->Start(base::Context::background()));
    ASSERT_TRUE(engine->Load("http://t/" + std::string(c.tracks[0].name), 0, true, queued, c.gapless));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ended; }));
      EXPECT_EQ(crossed, queued);
    }
    auto end = engine->LastEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Reason, "eof");
    EXPECT_NEAR(end->Position, c.tracks.back().seconds, 1e-6);
    engine.reset();
    bytes got = media::testing::readFile(recording);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the recording differs from the tracks' PCM";
  }
}

// A download that fails part way plays every sample that arrived before the
// failure, as the same bytes ending cleanly would, and its end is recorded
// there. Disabled while the decode glue returns the source's failure at once
// and gives up the packets FFmpeg already holds (about a second of audio
// here, all read while the stream was probed).
TEST_F(PlayerMediaTest, DISABLED_FailedDownloadPlaysWhatArrivedBeforeTheFailure) {
  bytes pcm = make({"cut", 44100, 2, 5.0}, 9);
  ASSERT_FALSE(pcm.empty());
  const int64_t at = static_cast<int64_t>(std::filesystem::file_size(urls_.at("http://t/cut")) * 3 / 10);
  urls_["http://t/clean"] = urls_.at("http://t/cut");
  cuts_["http://t/clean"] = {at, {}};
  cuts_["http://t/cut"] = {at, base::Error::New("the media server answered 404")};

  auto [cleanEnd, clean] = playToTheEnd("http://t/clean");
  ASSERT_TRUE(cleanEnd);
  ASSERT_EQ(cleanEnd->Reason, "eof");
  ASSERT_GT(clean.size(), pcm.size() / 5) << "the bytes before the cut hold over a second";
  EXPECT_TRUE(std::equal(clean.begin(), clean.end(), pcm.begin()));

  auto [cutEnd, played] = playToTheEnd("http://t/cut");
  ASSERT_TRUE(cutEnd);
  EXPECT_EQ(cutEnd->Reason, "error");
  EXPECT_EQ(cutEnd->Error, "the media server answered 404");
  EXPECT_EQ(played.size(), clean.size());
  EXPECT_TRUE(played == clean) << "the failed download played other samples than the clean one";
  EXPECT_DOUBLE_EQ(cutEnd->Position, cleanEnd->Position);
}

}  // namespace
}  // namespace player
