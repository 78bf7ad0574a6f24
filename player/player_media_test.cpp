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

  // What a run to its end left: its end record, the crossings it reported
  // and what the output recorded.
  struct played {
    base::endInfoPtr end;
    std::vector<base::queuedStream> crossed;
    bytes recording;
  };

  // Plays `url` and the queued streams to the run's end on the recording
  // output.
  played playToTheEnd(const std::string& url, std::vector<base::queuedStream> queued = {}, bool gapless = false) {
    const auto recording = dir_ / "rec.pcm";
    auto engine = newPlayer("file:" + recording.string(), 1.0, real());
    std::mutex mu;
    std::condition_variable cv;
    played out;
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
          out.crossed.push_back(s);
        });
    EXPECT_TRUE(engine->Start(base::Context::background()));
    if (auto st = engine->Load(url, 0, true, std::move(queued), gapless); !st) {
      ADD_FAILURE() << st.error().text();
      return out;
    }
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return ended; }));
    }
    out.end = engine->LastEnd();
    engine.reset();
    out.recording = media::testing::readFile(recording);
    return out;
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
    auto run = playToTheEnd("http://t/" + std::string(c.tracks[0].name), queued, c.gapless);
    EXPECT_EQ(run.crossed, queued);
    ASSERT_TRUE(run.end);
    EXPECT_EQ(run.end->Reason, "eof");
    EXPECT_NEAR(run.end->Position, c.tracks.back().seconds, 1e-6);
    const bytes& got = run.recording;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the recording differs from the tracks' PCM";
  }
}

// A download that fails part way plays every sample that arrived before the
// failure, as the same bytes ending cleanly would, and its end is recorded
// there. Disabled while the decode glue returns the source's failure at once
// and gives up the packets FFmpeg already holds (about a second of audio
// here, all read while the stream was probed).
TEST_F(PlayerMediaTest, FailedDownloadPlaysWhatArrivedBeforeTheFailure) {
  bytes pcm = make({"cut", 44100, 2, 5.0}, 9);
  ASSERT_FALSE(pcm.empty());
  const int64_t at = static_cast<int64_t>(std::filesystem::file_size(urls_.at("http://t/cut")) * 3 / 10);
  urls_["http://t/clean"] = urls_.at("http://t/cut");
  cuts_["http://t/clean"] = {at, {}};
  cuts_["http://t/cut"] = {at, base::Error::New("the media server answered 404")};

  auto clean = playToTheEnd("http://t/clean");
  ASSERT_TRUE(clean.end);
  ASSERT_EQ(clean.end->Reason, "eof");
  ASSERT_GT(clean.recording.size(), pcm.size() / 5) << "the bytes before the cut hold over a second";
  EXPECT_TRUE(clean.recording.size() <= pcm.size() &&
              std::equal(clean.recording.begin(), clean.recording.end(), pcm.begin()))
      << "the clean end plays the track's first samples";

  auto cut = playToTheEnd("http://t/cut");
  ASSERT_TRUE(cut.end);
  EXPECT_EQ(cut.end->Reason, "error");
  EXPECT_EQ(cut.end->Error, "the media server answered 404");
  EXPECT_EQ(cut.recording.size(), clean.recording.size());
  EXPECT_TRUE(cut.recording == clean.recording) << "the failed download played other samples than the clean one";
  EXPECT_DOUBLE_EQ(cut.end->Position, clean.end->Position);
}

}  // namespace
}  // namespace player
