#include "media/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "base/sync.h"

#include "media/media_test_support.h"

namespace media {
namespace {

using base::outputFormat;
using base::sampleFormat;
using namespace media::testing;

constexpr int64_t noiseFrames = 132300;  // 3 s at 44.1 kHz

std::vector<int16_t> asS16(const std::vector<std::byte>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Transitions between clearly positive and clearly negative samples of one
// channel per second: twice the frequency of a sine, whatever the rate.
double crossingsPerSecond(const std::vector<int16_t>& s, int channels, int channel, int rate, double from, double to) {
  int64_t first = static_cast<int64_t>(from * rate);
  int64_t last = std::min<int64_t>(static_cast<int64_t>(to * rate), static_cast<int64_t>(s.size()) / channels);
  int sign = 0;
  int count = 0;
  for (int64_t i = first; i < last; ++i) {
    int16_t v = s[i * channels + channel];
    int now = v > 1000 ? 1 : v < -1000 ? -1 : 0;
    if (now != 0 && sign != 0 && now != sign) ++count;
    if (now != 0) sign = now;
  }
  return count / (static_cast<double>(last - first) / rate);
}

// Opens a fixture at its native rate and channel count as signed 16-bit.
opened openNative(const std::string& name, memorySource::options opts = {}) {
  opened o = openFixture(name, opts);
  if (!o.decoder) return o;
  auto n = o.decoder->Native();
  auto set = o.decoder->SetOutput({n.rate, n.channels, sampleFormat::s16});
  if (!set) {
    ADD_FAILURE() << "SetOutput: " << set.error().text();
    o.decoder.reset();
  }
  return o;
}

struct fixtureCase {
  const char* name;
  int rate;
  int channels;
  int64_t frames;
  int64_t tolerance;       // frames; codecs without gapless information round up to whole codec frames
  bool estimated = false;  // the container guesses the duration from the bit rate
};

TEST(Decoder, FixturesDecodeToTheirLengthAndSignal) {
  const fixtureCase cases[] = {
      {"noise.wav", 44100, 2, noiseFrames, 0}, {"noise.flac", 44100, 2, noiseFrames, 0},
      {"tone.mp3", 44100, 2, 132300, 0},       {"tone.aac", 44100, 2, 132300, 2048, true},
      {"tone.m4a", 44100, 2, 132300, 0},       {"tone.ogg", 44100, 2, 132300, 0},
      {"tone.opus", 48000, 2, 144000, 0},      {"tone.ac3", 44100, 2, 132300, 2 * 1536, true},
      {"av.mp4", 44100, 2, 132300, 0},  // a video stream beside the audio
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = openNative(c.name);
    ASSERT_TRUE(o.decoder);
    auto native = o.decoder->Native();
    EXPECT_EQ(native.rate, c.rate);
    EXPECT_EQ(native.channels, c.channels);
    // A guess from the bit rate is given as one, never as the duration.
    EXPECT_NEAR(c.estimated ? native.estimate : native.duration, 3.0, 0.1);
    EXPECT_EQ(c.estimated ? native.duration : native.estimate, 0);
    auto d = readAll(*o.decoder);
    EXPECT_TRUE(d.end.Is(base::errEndOfStream())) << d.end.text();
    ASSERT_EQ(d.bytes.size() % (2 * c.channels), 0u);
    int64_t frames = static_cast<int64_t>(d.bytes.size()) / (2 * c.channels);
    EXPECT_NEAR(frames, c.frames, c.tolerance);
    if (std::string(c.name).rfind("tone", 0) == 0 || std::string(c.name) == "av.mp4") {
      // Left 440 Hz, right 660 Hz: the right signal in the right channel at
      // the right speed.
      auto s = asS16(d.bytes);
      EXPECT_NEAR(crossingsPerSecond(s, 2, 0, c.rate, 1, 2), 880, 20);
      EXPECT_NEAR(crossingsPerSecond(s, 2, 1, c.rate, 1, 2), 1320, 20);
    }
    EXPECT_NEAR(o.decoder->Position(), 3.0, 0.1);
    o.decoder->Close();
    EXPECT_TRUE(o.source->closed());
  }
}

TEST(Decoder, LosslessFormatsAreSampleExact) {
  const auto& pcm = fixtures::get().noisePCM();
  ASSERT_EQ(pcm.size(), static_cast<size_t>(noiseFrames * 2));
  struct lossless {
    const char* name;
    memorySource::options opts;
  };
  memorySource::options unknownSize;
  unknownSize.knownSize = false;
  unknownSize.maxRead = 1000;
  const lossless cases[] = {
      {"noise.wav", {}}, {"noise.flac", {}}, {"noise.wav", unknownSize}, {"noise.flac", unknownSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.opts.knownSize ? "" : " of unknown size"));
    auto o = openNative(c.name, c.opts);
    ASSERT_TRUE(o.decoder);
    auto d = readAll(*o.decoder);
    EXPECT_TRUE(d.end.Is(base::errEndOfStream())) << d.end.text();
    EXPECT_TRUE(asS16(d.bytes) == pcm);
    if (!c.opts.knownSize) {
      EXPECT_EQ(o.source->seeks(), 0);  // FFmpeg was given no way to seek
    }
  }
}

TEST(Decoder, ReadGivesAViewIntoItsOwnBuffer) {
  auto o = openNative("noise.wav");
  ASSERT_TRUE(o.decoder);
  auto first = o.decoder->Read();
  ASSERT_TRUE(first);
  std::vector<std::byte> copy(first->begin(), first->end());
  ASSERT_TRUE(o.decoder->Read());
  EXPECT_NE(std::memcmp(first->data(), copy.data(), copy.size()), 0);
}

TEST(Decoder, SeekStartsAtTheTargetSample) {
  const auto& pcm = fixtures::get().noisePCM();
  // The last quarter second holds the container's last seek points: a
  // search there can fail where one elsewhere lands.
  const double targets[] = {0.5, 1.2345, 2.99, 0.0001, 0, 2.72, 2.7548, 2.76, 2.8, 2.85, 2.9, 2.9999};
  // A stream of unknown size cannot seek: it decodes on to a later target
  // and reads the stream again from its start for an earlier one.
  memorySource::options unknownSize;
  unknownSize.knownSize = false;
  unknownSize.maxRead = 4000;
  for (const auto& [name, opts] :
       std::vector<std::pair<const char*, memorySource::options>>{{"noise.wav", {}},
                                                                  {"noise.flac", {}},
                                                                  {"noise-enc.flac", {}},
                                                                  {"noise.wav", unknownSize},
                                                                  {"noise.flac", unknownSize}}) {
    SCOPED_TRACE(opts.knownSize ? "" : "of unknown size");
    auto o = openNative(name, opts);
    ASSERT_TRUE(o.decoder);
    ASSERT_TRUE(o.decoder->Read());
    for (double t : targets) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(t));
      ASSERT_TRUE(o.decoder->Seek(t));
      EXPECT_DOUBLE_EQ(o.decoder->Position(), t);
      auto d = readAll(*o.decoder);
      EXPECT_TRUE(d.end.Is(base::errEndOfStream())) << d.end.text();
      auto first = static_cast<size_t>(std::llround(t * 44100)) * 2;
      std::vector<int16_t> expected(pcm.begin() + static_cast<ptrdiff_t>(first), pcm.end());
      EXPECT_TRUE(asS16(d.bytes) == expected) << asS16(d.bytes).size() << " samples, wanted " << expected.size();
    }
    // Before the start means the start; past the end means the end, and a
    // later seek still works.
    ASSERT_TRUE(o.decoder->Seek(-3));
    EXPECT_TRUE(asS16(readAll(*o.decoder).bytes) == pcm);
    ASSERT_TRUE(o.decoder->Seek(10));
    auto past = o.decoder->Read();
    ASSERT_FALSE(past);
    EXPECT_TRUE(past.error().Is(base::errEndOfStream()));
    ASSERT_TRUE(o.decoder->Seek(2.5));
    auto tail = readAll(*o.decoder);
    EXPECT_EQ(tail.bytes.size(), static_cast<size_t>(noiseFrames - 110250) * 4);
  }
}

TEST(Decoder, StreamOfUnknownSizeSeeksOnlyWhileItsServerRunsAhead) {
  struct refusalCase {
    bool knownSize;
    bool runsAhead;
    bool refused;
  };
  for (auto c : {refusalCase{true, false, false}, refusalCase{false, true, false}, refusalCase{false, false, true}}) {
    SCOPED_TRACE(std::string(c.knownSize ? "known size" : "unknown size") + (c.runsAhead ? ", runs ahead" : ""));
    memorySource::options opts;
    opts.knownSize = c.knownSize;
    opts.runsAhead = c.runsAhead;
    auto o = openNative("noise.flac", opts);
    ASSERT_TRUE(o.decoder);
    ASSERT_TRUE(o.decoder->Read());
    const int seeks = o.source->seeks();
    base::Error refusal = o.decoder->SeekRefusal();
    EXPECT_EQ(refusal ? refusal.text() : "", c.refused ? "this stream cannot seek" : "");
    // The answer reads nothing and moves nothing.
    EXPECT_EQ(o.source->seeks(), seeks);
  }
}

TEST(Decoder, SeekBackOnAStreamOfUnknownSizeThatFailsGoesOnWhereItWas) {
  const auto& pcm = fixtures::get().noisePCM();
  memorySource::options opts;
  opts.knownSize = false;
  opts.maxRead = 4000;
  auto o = openNative("noise.flac", opts);
  ASSERT_TRUE(o.decoder);
  ASSERT_TRUE(o.decoder->Seek(2.0));
  auto first = o.decoder->Read();
  ASSERT_TRUE(first);
  std::vector<std::byte> got(first->begin(), first->end());
  // The stream's start cannot be had again: the seek back fails, and the
  // stream goes on after the block handed out last.
  o.source->failSeeks(true);
  EXPECT_FALSE(o.decoder->Seek(0.5));
  o.source->failSeeks(false);
  auto rest = readAll(*o.decoder);
  EXPECT_TRUE(rest.end.Is(base::errEndOfStream())) << rest.end.text();
  got.insert(got.end(), rest.bytes.begin(), rest.bytes.end());
  std::vector<int16_t> expected(pcm.begin() + 2 * 88200, pcm.end());
  EXPECT_TRUE(asS16(got) == expected) << asS16(got).size() << " samples, wanted " << expected.size();
}

// Live radio arrives at the pace it plays once the server's first burst of
// about 64 KiB is in: an MP3 station joined in the middle of a frame opens
// from what that burst holds, without waiting for more.
TEST(Decoder, RadioJoinedMidFrameOpensFromTheServersFirstBurst) {
  memorySource::options burst;
  burst.knownSize = false;
  // A read past the burst would have to wait for the programme to play.
  burst.failAt = 60000;
  burst.failure = base::Error::New("waited for the live programme");
  auto o = openNative("joined.mp3", burst);
  ASSERT_TRUE(o.decoder);
  auto n = o.decoder->Native();
  EXPECT_EQ(n.rate, 44100);
  EXPECT_EQ(n.channels, 2);
  EXPECT_TRUE(o.decoder->Read());
}

TEST(Decoder, SeekInLossyFormatsMovesThePosition) {
  for (const char* name : {"tone.mp3", "tone.m4a", "tone.ogg", "tone.opus", "tone.aac", "tone.ac3"}) {
    SCOPED_TRACE(name);
    auto o = openNative(name);
    ASSERT_TRUE(o.decoder);
    int rate = o.decoder->Native().rate;
    auto seek = o.decoder->Seek(1.5);
    ASSERT_TRUE(seek) << seek.error().text();
    auto block = o.decoder->Read();
    ASSERT_TRUE(block);
    EXPECT_NEAR(o.decoder->Position(), 1.5, 0.001);
    auto d = readAll(*o.decoder);
    int64_t frames = static_cast<int64_t>(block->size() + d.bytes.size()) / 4;
    EXPECT_NEAR(frames, 1.5 * rate, 0.05 * rate);
  }
}

TEST(Decoder, ConvertsRateAndChannels) {
  {
    SCOPED_TRACE("44.1 kHz to 48 kHz");
    auto o = openFixture("tone.wav");
    ASSERT_TRUE(o.decoder);
    ASSERT_TRUE(o.decoder->SetOutput({48000, 2, sampleFormat::s16}));
    auto d = readAll(*o.decoder);
    EXPECT_TRUE(d.end.Is(base::errEndOfStream()));
    EXPECT_NEAR(static_cast<double>(d.bytes.size()) / 4, 144000, 4);
    auto s = asS16(d.bytes);
    EXPECT_NEAR(crossingsPerSecond(s, 2, 0, 48000, 1, 2), 880, 4);
    EXPECT_NEAR(crossingsPerSecond(s, 2, 1, 48000, 1, 2), 1320, 4);
  }
  {
    SCOPED_TRACE("stereo to mono");
    auto o = openFixture("same.wav");
    ASSERT_TRUE(o.decoder);
    ASSERT_TRUE(o.decoder->SetOutput({44100, 1, sampleFormat::s16}));
    auto d = readAll(*o.decoder);
    EXPECT_EQ(d.bytes.size(), 132300u * 2);
    auto s = asS16(d.bytes);
    EXPECT_NEAR(crossingsPerSecond(s, 1, 0, 44100, 0.5, 2.5), 880, 4);
  }
}

TEST(Decoder, DeliversEveryOutputSampleFormat) {
  const auto& pcm = fixtures::get().noisePCM();
  struct formatCase {
    int sample;  // the sampleFormat value asked for
    size_t bytes;
    int kind;  // 0 signed 16-bit, 1 signed 32-bit, 2 float
  };
  const formatCase cases[] = {{0, 2, 0}, {1, 4, 1}, {2, 4, 2}, {3, 4, 1}, {4, 4, 1}, {9, 4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("sample format " + std::to_string(c.sample));
    auto o = openFixture("noise.wav");
    ASSERT_TRUE(o.decoder);
    ASSERT_TRUE(o.decoder->SetOutput({44100, 2, static_cast<sampleFormat>(c.sample)}));
    auto d = readAll(*o.decoder);
    ASSERT_EQ(d.bytes.size(), pcm.size() * c.bytes);
    size_t wrong = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
      const std::byte* at = d.bytes.data() + i * c.bytes;
      if (c.kind == 0) {
        int16_t v;
        std::memcpy(&v, at, 2);
        wrong += v != pcm[i];
      } else if (c.kind == 1) {
        int32_t v;
        std::memcpy(&v, at, 4);
        wrong += v != static_cast<int32_t>(static_cast<uint32_t>(pcm[i]) << 16);
      } else {
        float v;
        std::memcpy(&v, at, 4);
        wrong += v != pcm[i] / 32768.0f;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(Decoder, OpenFailuresSayWhy) {
  struct failureCase {
    const char* name;
    const char* text;
  };
  const failureCase cases[] = {
      {"garbage.bin", "Invalid data found when processing input"},
      {"video.mp4", "Stream not found"},
      {"adpcm.wav", "Decoder not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<memorySource>(readFile(fixtures::get().path(c.name)), memorySource::options{});
    auto d = openFFmpeg(source);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.text);
    EXPECT_FALSE(source->closed());  // the caller closes it
  }
  auto empty = std::make_shared<memorySource>(std::vector<std::byte>{}, memorySource::options{});
  EXPECT_FALSE(openFFmpeg(empty));

  // A source that is interrupted or fails while FFmpeg probes it explains
  // the failure itself.
  auto wav = readFile(fixtures::get().path("noise.wav"));
  memorySource::options interrupted;
  interrupted.interruptAt = 20;
  auto d = openFFmpeg(std::make_shared<memorySource>(wav, interrupted));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::errReadInterrupted())) << d.error().text();
  memorySource::options failing;
  failing.failAt = 20;
  failing.failure = base::Error::New("the media server answered 404");
  d = openFFmpeg(std::make_shared<memorySource>(wav, failing));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(failing.failure)) << d.error().text();
}

TEST(Decoder, InterruptedReadResumesAtTheNextSample) {
  const auto& pcm = fixtures::get().noisePCM();
  struct interruptCase {
    const char* name;
    bool knownSize;
    int64_t tolerance;  // frames lost or repeated; 0: sample-exact
  };
  const interruptCase cases[] = {
      {"noise.wav", true, 0},   {"noise.flac", true, 0}, {"noise.wav", false, 0},
      {"tone.mp3", true, 1152}, {"tone.ogg", true, 0},   {"tone.m4a", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.knownSize ? "" : " of unknown size"));
    memorySource::options opts;
    opts.knownSize = c.knownSize;
    opts.maxRead = 3001;  // odd sizes, so the interrupt cuts packets anywhere
    auto size = static_cast<int64_t>(readFile(fixtures::get().path(c.name)).size());
    auto o = openNative(c.name, opts);
    ASSERT_TRUE(o.decoder);
    o.source->interruptAt(size / 2);
    auto first = readAll(*o.decoder);
    ASSERT_TRUE(first.end.Is(base::errReadInterrupted())) << first.end.text();
    EXPECT_GT(first.bytes.size(), 0u);
    o.source->ClearInterrupt();
    auto rest = readAll(*o.decoder);
    EXPECT_TRUE(rest.end.Is(base::errEndOfStream())) << rest.end.text();
    auto all = first.bytes;
    all.insert(all.end(), rest.bytes.begin(), rest.bytes.end());
    if (std::string(c.name).rfind("noise", 0) == 0) {
      EXPECT_TRUE(asS16(all) == pcm) << all.size() / 4 << " frames";
    } else {
      EXPECT_NEAR(static_cast<int64_t>(all.size()) / 4, 132300, c.tolerance);
    }
  }
}

// A seek that finds no point at all fails and leaves the stream where it
// stood: reading goes on at the sample after the last one handed out, not
// wherever the searches left the demuxer.
TEST(Decoder, FailedSeekLeavesTheStreamWhereItWas) {
  const auto& pcm = fixtures::get().noisePCM();
  for (const char* name : {"noise.wav", "noise.flac", "noise-enc.flac"}) {
    SCOPED_TRACE(name);
    auto o = openNative(name);
    ASSERT_TRUE(o.decoder);
    std::vector<std::byte> all;
    for (int i = 0; i < 3; ++i) {
      auto block = o.decoder->Read();
      ASSERT_TRUE(block);
      all.insert(all.end(), block->begin(), block->end());
    }
    double at = o.decoder->Position();
    o.source->failSeeks(true);
    for (double target : {2.0, 0.0, 2.76}) {
      auto seek = o.decoder->Seek(target);
      EXPECT_FALSE(seek) << target;
      EXPECT_DOUBLE_EQ(o.decoder->Position(), at);
    }
    o.source->failSeeks(false);
    auto rest = readAll(*o.decoder);
    EXPECT_TRUE(rest.end.Is(base::errEndOfStream())) << rest.end.text();
    all.insert(all.end(), rest.bytes.begin(), rest.bytes.end());
    EXPECT_TRUE(asS16(all) == pcm) << all.size() / 4 << " frames";
  }
}

TEST(Decoder, SourceFailureMidStreamKeepsItsText) {
  const auto failure = base::Error::New("the media server answered 404");
  for (const char* name : {"noise.wav", "noise.flac", "tone.mp3", "tone.ogg", "tone.m4a", "tone.aac"}) {
    for (bool knownSize : {true, false}) {
      // This MP4 keeps its index at the end: without seeking it cannot play.
      if (!knownSize && std::string(name) == "tone.m4a") continue;
      SCOPED_TRACE(std::string(name) + (knownSize ? "" : " of unknown size"));
      memorySource::options opts;
      opts.knownSize = knownSize;
      auto o = openNative(name, opts);
      ASSERT_TRUE(o.decoder);
      o.source->failAt(static_cast<int64_t>(readFile(fixtures::get().path(name)).size()) / 2, failure);
      auto d = readAll(*o.decoder);
      EXPECT_TRUE(d.end.Is(failure)) << d.end.text();
      EXPECT_EQ(d.end.text(), "the media server answered 404");
      EXPECT_GT(d.bytes.size(), 0u);
      // Reading on gives at most what the decoder still held, then the
      // failure again: never a clean end.
      auto again = readAll(*o.decoder);
      EXPECT_TRUE(again.end.Is(failure)) << again.end.text();
    }
  }
}

// Forwards to a memory source; counts the reads that come after it
// answered one as interrupted, and throws from Read and Seek on demand.
class watchedSource final : public base::mediaSource {
 public:
  explicit watchedSource(std::shared_ptr<memorySource> inner) : inner_(std::move(inner)) {}
  void ClearInterrupt() override { inner_->ClearInterrupt(); }
  void Close() override { inner_->Close(); }
  base::Error Err() override { return inner_->Err(); }
  void Interrupt() override { inner_->Interrupt(); }
  base::readResult Read(std::span<std::byte> p) override {
    if (throwing) throw std::bad_alloc();
    if (interrupted) ++readsAfter;
    auto r = inner_->Read(p);
    if (r.err.Is(base::errReadInterrupted())) interrupted = true;
    if (r.err && !r.err.Is(base::errEndOfStream())) failed = true;
    return r;
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (throwing) throw std::bad_alloc();
    if (failed) ++seeksAfter;
    return inner_->Seek(offset, whence);
  }
  int64_t Size() override { return inner_->Size(); }
  bool interrupted = false;
  bool failed = false;  // a read failed or was interrupted
  int readsAfter = 0;
  int seeksAfter = 0;  // source seeks after that
  bool throwing = false;

 private:
  std::shared_ptr<memorySource> inner_;
};

// A decoder over a watched memory source of the fixture `name`, read in
// pieces of at most 3001 bytes, set up to give 16-bit samples.
struct watchedDecoder {
  std::vector<std::byte> bytes;
  std::shared_ptr<memorySource> inner;
  std::shared_ptr<watchedSource> source;
  base::decoderPtr decoder;
  base::nativeInfo native;
};

watchedDecoder openWatched(const char* name, bool knownSize = true) {
  watchedDecoder w;
  w.bytes = readFile(fixtures::get().path(name));
  memorySource::options opts;
  opts.knownSize = knownSize;
  opts.maxRead = 3001;
  w.inner = std::make_shared<memorySource>(w.bytes, opts);
  w.source = std::make_shared<watchedSource>(w.inner);
  auto d = openFFmpeg(w.source);
  if (!d) ADD_FAILURE() << d.error().text();
  if (!d) return w;
  w.decoder = std::move(*d);
  w.native = w.decoder->Native();
  if (!w.decoder->SetOutput({w.native.rate, w.native.channels, sampleFormat::s16})) ADD_FAILURE() << "SetOutput";
  return w;
}

// An interrupted read ends the call at once: the source is not read again
// in it, even by a demuxer that reads on after a failed read (a real
// source would block there until the next bytes arrive).
TEST(Decoder, InterruptEndsTheCallWithoutAnotherRead) {
  for (const char* name : {"noise.wav", "noise.flac", "tone.mp3", "tone.ogg", "tone.aac", "tone.ac3"}) {
    for (bool knownSize : {true, false}) {
      SCOPED_TRACE(std::string(name) + (knownSize ? "" : " of unknown size"));
      auto w = openWatched(name, knownSize);
      ASSERT_TRUE(w.decoder);
      w.inner->interruptAt(static_cast<int64_t>(w.bytes.size()) / 2);
      auto got = readAll(*w.decoder);
      EXPECT_TRUE(got.end.Is(base::errReadInterrupted())) << got.end.text();
      EXPECT_TRUE(w.source->interrupted);
      EXPECT_EQ(w.source->readsAfter, 0) << "the call read on after the interrupt";
      w.decoder->Close();
    }
  }
}

// A seek whose reads fail, or are interrupted, ends there: the call moves the
// source no further (an HTTP source would start a request for every move,
// and a new request clears the failure it reports), so the source's error
// afterwards is the one that failed the seek.
TEST(Decoder, SeekEndsAtItsFirstFailedRead) {
  const auto failure = base::Error::New("the media server answered 500");
  for (const char* name : {"noise.flac", "noise-enc.flac", "tone.mp3", "tone.ogg"}) {
    for (bool interrupt : {false, true}) {
      SCOPED_TRACE(std::string(name) + (interrupt ? ", interrupted" : ", failing"));
      auto w = openWatched(name);
      ASSERT_TRUE(w.decoder);
      ASSERT_TRUE(w.decoder->Read());
      const auto half = static_cast<int64_t>(w.bytes.size()) / 2;
      if (interrupt) {
        w.inner->interruptAt(half);
      } else {
        w.inner->failAt(half, failure);
      }
      auto seek = w.decoder->Seek(w.native.duration * 0.9);
      ASSERT_FALSE(seek);
      if (interrupt) {
        EXPECT_TRUE(seek.error().Is(base::errReadInterrupted())) << seek.error().text();
      } else {
        EXPECT_TRUE(seek.error().Is(failure)) << seek.error().text();
      }
      EXPECT_TRUE(w.source->failed);
      EXPECT_EQ(w.source->seeksAfter, 0) << "the seek moved the source after a read failed";
      w.decoder->Close();
    }
  }
}

// A decoder that reports nothing but damaged frames ends the read with an
// error instead of going through the whole stream without a sample.
TEST(Decoder, LongRunOfDamagedFramesEndsTheReadWithAnError) {
  auto bytes = readFile(fixtures::get().path("tone.aac"));
  ASSERT_GT(bytes.size(), 1000u);
  // ADTS frames: the first few stay whole, the payload of every later one
  // becomes noise while its header (and so the framing) stays.
  uint32_t x = 7;
  size_t frame = 0;
  for (size_t at = 0; at + 7 <= bytes.size(); ++frame) {
    auto b = [&](size_t i) { return std::to_integer<unsigned>(bytes[at + i]); };
    ASSERT_EQ(b(0), 0xffu);
    size_t length = ((b(3) & 3u) << 11) | (b(4) << 3) | (b(5) >> 5);
    ASSERT_GE(length, 7u);
    if (frame >= 8) {
      for (size_t i = at + 7; i < std::min(at + length, bytes.size()); ++i) {
        x = x * 1664525 + 1013904223;
        bytes[i] = static_cast<std::byte>(x >> 24);
      }
    }
    at += length;
  }
  ASSERT_GT(frame, 100u);
  auto source = std::make_shared<memorySource>(std::move(bytes), memorySource::options{});
  auto d = openFFmpeg(source);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->SetOutput({44100, 2, sampleFormat::s16}));
  auto got = readAll(**d);
  EXPECT_GT(got.bytes.size(), 0u);
  EXPECT_FALSE(got.end.Is(base::errEndOfStream())) << "the damage was read through to the end";
  EXPECT_FALSE(got.end.Is(base::errReadInterrupted()));
  EXPECT_TRUE(got.end);
}

// A later SetOutput with larger frames gets a conversion buffer counted in
// those frames (AddressSanitizer sees the overflow otherwise).
TEST(Decoder, SetOutputAgainWithLargerFramesGetsABufferOfTheirSize) {
  auto o = openFixture("noise.wav");
  ASSERT_TRUE(o.decoder);
  ASSERT_TRUE(o.decoder->SetOutput({44100, 1, sampleFormat::s16}));
  auto first = o.decoder->Read();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(o.decoder->SetOutput({44100, 8, sampleFormat::f32}));
  for (int i = 0; i < 5; ++i) {
    auto r = o.decoder->Read();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size() % 32, 0u);
  }
}

// A source that throws inside FFmpeg's read callback fails the read; the
// exception never unwinds through FFmpeg.
TEST(Decoder, ThrowingSourceFailsTheRead) {
  memorySource::options opts;
  opts.maxRead = 4096;
  auto source = std::make_shared<watchedSource>(
      std::make_shared<memorySource>(readFile(fixtures::get().path("noise.wav")), opts));
  auto d = openFFmpeg(source);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->SetOutput({44100, 2, sampleFormat::s16}));
  ASSERT_TRUE((*d)->Read());
  source->throwing = true;
  auto got = readAll(**d);
  EXPECT_EQ(got.end.text(), "the media source failed");
  EXPECT_FALSE((*d)->Seek(1.0));
  (*d)->Close();
}

TEST(Decoder, TruncatedFileEndsWithEndOfStream) {
  for (const char* name : {"noise.wav", "noise.flac", "tone.mp3", "tone.ogg", "tone.aac", "tone.opus", "tone.ac3"}) {
    SCOPED_TRACE(name);
    auto bytes = readFile(fixtures::get().path(name));
    bytes.resize(bytes.size() * 6 / 10 + 7);
    auto source = std::make_shared<memorySource>(bytes, memorySource::options{});
    auto d = openFFmpeg(source);
    ASSERT_TRUE(d) << d.error().text();
    auto n = (*d)->Native();
    ASSERT_TRUE((*d)->SetOutput({n.rate, n.channels, sampleFormat::s16}));
    auto all = readAll(**d);
    EXPECT_TRUE(all.end.Is(base::errEndOfStream())) << all.end.text();
    double seconds = static_cast<double>(all.bytes.size()) / 4 / n.rate;
    // Whatever lies in whole pages or frames before the cut; an Ogg page
    // holds about a second here.
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, 2.0);
  }
}

// Joined files whose second part has another rate and channel count (44.1
// kHz stereo 440 Hz, then 330 Hz mono at 22.05 kHz for MP3, 48 kHz for Ogg):
// each part keeps its own speed in the output.
void expectChainedConversion(const char* name) {
  auto o = openFixture(name);
  ASSERT_TRUE(o.decoder);
  ASSERT_TRUE(o.decoder->SetOutput({48000, 2, sampleFormat::s16}));
  auto d = readAll(*o.decoder);
  auto s = asS16(d.bytes);
  double seconds = static_cast<double>(s.size()) / 2 / 48000;
  EXPECT_NEAR(crossingsPerSecond(s, 2, 0, 48000, 0.5, 1.5), 880, 10);
  EXPECT_TRUE(d.end.Is(base::errEndOfStream())) << d.end.text();
  EXPECT_NEAR(seconds, 4, 0.1);
  EXPECT_NEAR(crossingsPerSecond(s, 2, 0, 48000, 2.5, 3.5), 660, 10);
  EXPECT_NEAR(crossingsPerSecond(s, 2, 1, 48000, 2.5, 3.5), 660, 10);
}

TEST(Decoder, ChainedMP3ConvertsEachPartAtItsOwnRate) {
  expectChainedConversion("chain.mp3");
}
TEST(Decoder, ChainedOggConvertsEachPartAtItsOwnRate) {
  expectChainedConversion("chain.ogg");
}

// Samples of a decoded block as numbers between -1 and 1.
std::vector<double> asUnit(const std::vector<std::byte>& bytes, sampleFormat format) {
  const size_t size = format == sampleFormat::s16 ? 2 : 4;
  std::vector<double> out(bytes.size() / size);
  for (size_t i = 0; i < out.size(); ++i) {
    const std::byte* at = bytes.data() + i * size;
    if (format == sampleFormat::s16) {
      int16_t v;
      std::memcpy(&v, at, 2);
      out[i] = v / 32768.0;
    } else if (format == sampleFormat::f32) {
      float v;
      std::memcpy(&v, at, 4);
      out[i] = v;
    } else {
      int32_t v;
      std::memcpy(&v, at, 4);
      out[i] = v / 2147483648.0;
    }
  }
  return out;
}

// A stream whose format changes part-way decodes, converted, to the frames
// of its parts decoded alone and converted the same way: the converter's
// buffered tail at a change is neither dropped nor doubled.
//
// What is exact: the first part goes through the same decoder output and
// the same converter, flushed at its end, in both decodes, so it is
// bit-exact. A decoder that starts afresh at the joint (Vorbis, set up
// again from each link's own headers) makes every later part bit-exact too.
// The MP3 decoder carries its state across the joint (overlap, synthesis
// history), so a later MP3 part may differ for its first `settle` frames;
// after that it is bit-exact when the rate stays, since its fresh converter
// sees the same samples in both decodes. At a rate change the MP3 decoder
// also labels the first frame after the joint with the old rate, so that
// part's converter starts a frame later: its length may differ by `slack`
// frames and its content by less than an output sample's phase, compared
// aligned at its end.
TEST(Decoder, FormatChangeInsideAStreamLosesNoSamples) {
  struct chainCase {
    const char* chain;
    std::vector<const char*> parts;
    outputFormat format;
    size_t settle;  // output frames at the start of a later part left unchecked
    size_t slack;   // 0: lengths add up exactly; else the last part's length may differ by this
  };
  const chainCase cases[] = {
      {"mono.mp3", {"chainm1.mp3", "chainm3.mp3"}, {48000, 2, sampleFormat::s16}, 2048, 0},
      {"mono.mp3", {"chainm1.mp3", "chainm3.mp3"}, {32000, 1, sampleFormat::f32}, 2048, 0},
      {"chain.ogg", {"chain1.ogg", "chain2.ogg"}, {48000, 2, sampleFormat::s16}, 0, 0},
      {"chain.ogg", {"chain1.ogg", "chain2.ogg"}, {32000, 1, sampleFormat::f32}, 0, 0},
      {"chain.mp3", {"chainm1.mp3", "chainm2.mp3"}, {48000, 2, sampleFormat::s16}, 4096, 1254},
      {"chain.mp3", {"chainm1.mp3", "chainm2.mp3"}, {32000, 1, sampleFormat::s32}, 4096, 836},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chain) + " at " + std::to_string(c.format.rate) + " Hz, " +
                 std::to_string(c.format.channels) + " channels");
    const size_t frameBytes = static_cast<size_t>(c.format.channels) * (c.format.sample == sampleFormat::s16 ? 2 : 4);
    auto decode = [&](const char* name) {
      auto o = openFixture(name);
      if (!o.decoder) return decoded{};
      auto set = o.decoder->SetOutput(c.format);
      EXPECT_TRUE(set) << set.error().text();
      auto d = readAll(*o.decoder);
      EXPECT_TRUE(d.end.Is(base::errEndOfStream())) << name << ": " << d.end.text();
      return d;
    };
    auto whole = decode(c.chain);
    ASSERT_FALSE(whole.bytes.empty());
    auto bytesOf = [](const std::vector<std::byte>& v, size_t from, size_t size) {
      return std::vector<std::byte>(v.begin() + static_cast<ptrdiff_t>(from),
                                    v.begin() + static_cast<ptrdiff_t>(from + size));
    };
    size_t at = 0;  // where the part begins in the whole, in bytes
    for (size_t p = 0; p < c.parts.size(); ++p) {
      SCOPED_TRACE(c.parts[p]);
      auto alone = decode(c.parts[p]);
      const size_t skip = p == 0 ? 0 : c.settle * frameBytes;
      ASSERT_GT(alone.bytes.size(), skip);
      if (p == 0 || c.slack == 0) {
        ASSERT_LE(at + alone.bytes.size(), whole.bytes.size()) << "the whole is shorter than its parts";
        EXPECT_TRUE(bytesOf(whole.bytes, at + skip, alone.bytes.size() - skip) ==
                    bytesOf(alone.bytes, skip, alone.bytes.size() - skip))
            << "the part differs from its own decode";
        at += alone.bytes.size();
        continue;
      }
      ASSERT_EQ(p + 1, c.parts.size()) << "only the last part is compared from its end";
      const size_t rest = whole.bytes.size() - at;
      EXPECT_NEAR(static_cast<double>(rest / frameBytes), static_cast<double>(alone.bytes.size() / frameBytes),
                  static_cast<double>(c.slack));
      const size_t compared = std::min(rest, alone.bytes.size()) - skip;
      auto w = asUnit(bytesOf(whole.bytes, whole.bytes.size() - compared, compared), c.format.sample);
      auto a = asUnit(bytesOf(alone.bytes, alone.bytes.size() - compared, compared), c.format.sample);
      double worst = 0;
      for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - w[i]));
      EXPECT_LT(worst, 0.05) << "the part differs from its own decode";
      at = whole.bytes.size();
    }
    EXPECT_EQ(at, whole.bytes.size()) << "the whole is longer than its parts";
  }
}

// A chained Ogg file whose links the open cannot all measure has no known
// duration at first, only a guess; the duration the decoder gives becomes
// the links' sum as soon as the container knows it: after a seek that
// measured every link, or at the end of a read in order. The same sum both
// ways, and the length of what plays.
TEST(Decoder, ChainedOggDurationBecomesTheLinksSum) {
  auto sought = openFixture("longchain.ogg");
  ASSERT_TRUE(sought.decoder);
  auto native = sought.decoder->Native();
  EXPECT_EQ(native.duration, 0);
  EXPECT_GT(native.estimate, 70) << "the tone's byte rate makes the guess long";
  ASSERT_TRUE(sought.decoder->SetOutput({48000, 2, sampleFormat::s16}));
  ASSERT_TRUE(sought.decoder->Seek(65));
  native = sought.decoder->Native();
  EXPECT_NEAR(native.duration, 66, 0.05);
  EXPECT_EQ(native.estimate, 0);

  auto read = openFixture("longchain.ogg");
  ASSERT_TRUE(read.decoder);
  ASSERT_TRUE(read.decoder->SetOutput({48000, 2, sampleFormat::s16}));
  auto d = readAll(*read.decoder);
  EXPECT_TRUE(d.end.Is(base::errEndOfStream())) << d.end.text();
  EXPECT_EQ(read.decoder->Native().duration, native.duration);
  EXPECT_NEAR(static_cast<double>(d.bytes.size()) / 4 / 48000, native.duration, 0.001);
}

// Positions run on across a link of a chained Ogg file as through one
// stream: every block starts where the one before ended, to within a frame
// (the final tail after the end keeps the position of the block before it,
// so it is left out).
TEST(Decoder, ChainedOggPositionsAreContinuousAcrossLinks) {
  auto o = openFixture("chain.ogg");
  ASSERT_TRUE(o.decoder);
  EXPECT_NEAR(o.decoder->Native().duration, 4, 0.01);
  ASSERT_TRUE(o.decoder->SetOutput({32000, 1, sampleFormat::s16}));
  struct block {
    double position;
    size_t frames;
  };
  std::vector<block> blocks;
  int64_t frames = 0;
  for (;;) {
    auto r = o.decoder->Read();
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::errEndOfStream())) << r.error().text();
      break;
    }
    blocks.push_back({o.decoder->Position(), r->size() / 2});
    frames += static_cast<int64_t>(r->size() / 2);
  }
  EXPECT_EQ(frames, 4 * 32000);
  ASSERT_GT(blocks.size(), 2u);
  bool crossed = false;
  for (size_t i = 1; i + 1 < blocks.size(); ++i) {
    const double expected = blocks[i - 1].position + static_cast<double>(blocks[i - 1].frames) / 32000;
    EXPECT_NEAR(blocks[i].position, expected, 1.0 / 32000) << "block " << i;
    crossed = crossed || (blocks[i - 1].position < 2 && blocks[i].position >= 2);
  }
  EXPECT_TRUE(crossed);
}

// A seek into the second link lands there: the position it names, and from
// there the samples of that link alone sought to the same place.
TEST(Decoder, ChainedOggSeekLandsInTheLinkItNames) {
  const outputFormat formats[] = {{48000, 2, sampleFormat::s16}, {32000, 1, sampleFormat::s16}};
  for (const auto& format : formats) {
    for (double into : {0.5, 1.25, 0.01}) {
      SCOPED_TRACE(std::to_string(format.rate) + " Hz, " + std::to_string(into) + " s into the second link");
      auto whole = openFixture("chain.ogg");
      auto alone = openFixture("chain2.ogg");
      ASSERT_TRUE(whole.decoder && alone.decoder);
      ASSERT_TRUE(whole.decoder->SetOutput(format));
      ASSERT_TRUE(alone.decoder->SetOutput(format));
      ASSERT_TRUE(whole.decoder->Read());  // somewhere in the first link before the seek
      ASSERT_TRUE(whole.decoder->Seek(2 + into));
      ASSERT_TRUE(alone.decoder->Seek(into));
      auto first = whole.decoder->Read();
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_NEAR(whole.decoder->Position(), 2 + into, 0.001);
      std::vector<std::byte> fromWhole(first->begin(), first->end());
      auto rest = readAll(*whole.decoder);
      EXPECT_TRUE(rest.end.Is(base::errEndOfStream())) << rest.end.text();
      fromWhole.insert(fromWhole.end(), rest.bytes.begin(), rest.bytes.end());
      auto fromAlone = readAll(*alone.decoder);
      const size_t frameBytes = static_cast<size_t>(format.channels) * 2;
      EXPECT_EQ(fromWhole.size() / frameBytes, static_cast<size_t>(std::llround((2 - into) * format.rate)));
      EXPECT_TRUE(fromWhole == fromAlone.bytes)
          << fromWhole.size() << " bytes after the seek, the link alone gave " << fromAlone.bytes.size();
      auto s = asS16(fromWhole);
      EXPECT_NEAR(crossingsPerSecond(s, format.channels, 0, format.rate, 0.05, 1.95 - into), 660, 12);
    }
  }
}

TEST(Decoder, DecodersAreIndependentAndOwnTheirSource) {
  auto a = openNative("noise.wav");
  auto b = openNative("noise.flac");
  ASSERT_TRUE(a.decoder && b.decoder);
  std::vector<std::byte> fromA;
  std::vector<std::byte> fromB;
  // Interleaved reads: each decoder's callbacks reach its own source.
  for (bool aDone = false, bDone = false; !aDone || !bDone;) {
    if (!aDone) {
      auto r = a.decoder->Read();
      if (r) fromA.insert(fromA.end(), r->begin(), r->end());
      aDone = !r;
    }
    if (!bDone) {
      auto r = b.decoder->Read();
      if (r) fromB.insert(fromB.end(), r->begin(), r->end());
      bDone = !r;
    }
  }
  EXPECT_TRUE(fromA == fromB);
  a.decoder->Close();
  EXPECT_TRUE(a.source->closed());
  auto after = a.decoder->Read();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(base::errReadInterrupted()));
  // Dropped without Close: still released, source included.
  b.decoder.reset();
  EXPECT_TRUE(b.source->closed());
}

}  // namespace
}  // namespace media
