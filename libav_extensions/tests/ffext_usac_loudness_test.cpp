// Loudness normalisation of the AAC decoder for xHE-AAC (USAC): which
// measurement a configuration's loudness information yields, the gain each
// frame gets for a target, and that other AAC streams are left alone. No
// USAC encoder exists here, so configurations and frames are built bit by
// bit.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ffext_support.h"

namespace ffext::testing {
namespace {

constexpr const char* kWarning =
    "target_level set but no program/anchor loudness measurement available; normalization skipped\n";

struct measurement {
  int method;  // methodDefinition
  int value;   // bsMethodValue, as wide as the method defines
};

struct entry {
  int drcSetId = 0;
  int eqSetId = 0;  // written only in the second form
  int downmixId = 0;
  std::vector<measurement> measurements;
};

struct loudnessSet {
  std::vector<entry> album = {}, info = {};
  // The second form, carried in the equalisation extension.
  std::vector<entry> albumV1 = {}, infoV1 = {};
  bool unknownExtension = false;  // one of another type before it, skipped by its size
  int eqBitSizeShortBy = 0;       // declare the equalisation extension this many bits short
};

int methodValueBits(int method) {
  return method == 7 ? 5 : method == 8 ? 2 : 8;
}

void putEntry(bitWriter& w, const entry& e, bool v1) {
  w.put(e.drcSetId, 6);
  if (v1) w.put(e.eqSetId, 6);
  w.put(e.downmixId, 7);
  w.put(1, 1);  // samplePeakLevelPresent
  w.put(0x123, 12);
  w.put(1, 1);  // truePeakLevelPresent
  w.put(0x456, 12);
  w.put(2, 4);
  w.put(1, 2);
  w.put(static_cast<uint32_t>(e.measurements.size()), 4);
  for (const auto& m : e.measurements) {
    w.put(m.method, 4);
    w.put(m.value, methodValueBits(m.method));
    w.put(1, 4);  // measurementSystem
    w.put(3, 2);  // reliability
  }
}

void putExtension(bitWriter& w, int type, const bitWriter& body, int declaredShortBy = 0) {
  w.put(type, 4);
  w.put(16 - 4, 4);  // bitSizeLen: 16 bits
  w.put(body.size() - declaredShortBy - 1, 16);
  w.append(body);
}

bitWriter loudnessInfoSet(const loudnessSet& s) {
  bitWriter w;
  w.put(static_cast<uint32_t>(s.album.size()), 6);
  w.put(static_cast<uint32_t>(s.info.size()), 6);
  for (const auto& e : s.album) putEntry(w, e, false);
  for (const auto& e : s.info) putEntry(w, e, false);
  const bool v1 = !s.albumV1.empty() || !s.infoV1.empty();
  w.put(v1 || s.unknownExtension, 1);
  if (v1 || s.unknownExtension) {
    if (s.unknownExtension) {
      bitWriter other;
      other.put(0x2A5, 11);
      putExtension(w, 5, other);
    }
    if (v1) {
      bitWriter eq;
      eq.put(static_cast<uint32_t>(s.albumV1.size()), 6);
      eq.put(static_cast<uint32_t>(s.infoV1.size()), 6);
      for (const auto& e : s.albumV1) putEntry(eq, e, true);
      for (const auto& e : s.infoV1) putEntry(eq, e, true);
      putExtension(w, 1, eq, s.eqBitSizeShortBy);
    }
    w.put(0, 4);  // UNIDRCLOUDEXT_TERM
  }
  return w;
}

// An AudioSpecificConfig for USAC: 48 kHz mono, 1024-sample frames without
// SBR, one single-channel element, and a configuration extension holding
// the loudness information when there is one.
bytes usacConfig(const std::optional<loudnessSet>& loudness) {
  bitWriter w;
  w.put(31, 5);  // audioObjectType: escape
  w.put(42 - 32, 6);
  w.put(3, 4);                // samplingFrequencyIndex
  w.put(1, 4);                // channelConfiguration
  w.put(3, 5);                // usacSamplingFrequencyIndex
  w.put(1, 3);                // coreSbrFrameLengthIndex
  w.put(1, 5);                // channelConfigurationIndex
  w.putEscaped(0, 4, 8, 16);  // numElements - 1
  w.put(0, 2);                // ID_USAC_SCE
  w.put(0, 1);                // tw_mdct
  w.put(0, 1);                // noiseFilling
  w.put(loudness.has_value(), 1);
  if (loudness) {
    auto set = loudnessInfoSet(*loudness);
    w.putEscaped(0, 2, 4, 8);   // numConfigExtensions - 1
    w.putEscaped(2, 4, 8, 16);  // ID_CONFIG_EXT_LOUDNESS_INFO
    w.putEscaped(static_cast<uint32_t>((set.size() + 7) / 8), 4, 8, 16);
    w.append(set);
  }
  return w.data();
}

// One independent USAC access unit: a long frequency-domain frame of the
// given global gain with flat scale factors, whose arithmetic-coded
// spectrum is seeded noise. Whatever the noise decodes to scales with the
// global gain. The noise is short enough for the spectrum to run to the
// end of the packet: bytes left over would be decoded as a further frame,
// which noise may make one the decoder does not fill.
bytes usacFrame(unsigned seed, int globalGain) {
  bitWriter w;
  w.put(1, 1);  // usacIndependencyFlag
  w.put(0, 1);  // core_mode: frequency domain
  w.put(0, 1);  // tns_data_present
  w.put(globalGain, 8);
  w.put(0, 2);  // ONLY_LONG_SEQUENCE
  w.put(0, 1);  // window_shape
  const int maxSfb = 20;
  w.put(maxSfb, 6);
  for (int i = 1; i < maxSfb; ++i) w.put(0, 1);  // scale factor difference 0
  std::mt19937 rng(seed);
  for (int i = 0; i < 16; ++i) w.put(rng() & 0xFF, 8);
  return w.data();
}

struct decoder {
  int openResult = 0;
  codecContext ctx;
};

decoder openUsac(const bytes& config, int targetLevel) {
  decoder d;
  const AVCodec* codec = avcodec_find_decoder_by_name("aac");
  d.ctx.reset(avcodec_alloc_context3(codec));
  d.ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(d.ctx->extradata, config.data(), config.size());
  d.ctx->extradata_size = static_cast<int>(config.size());
  AVDictionary* opts = nullptr;
  if (targetLevel) av_dict_set_int(&opts, "target_level", targetLevel, 0);
  d.openResult = avcodec_open2(d.ctx.get(), codec, &opts);
  EXPECT_EQ(av_dict_count(opts), 0) << "an option was not taken";
  av_dict_free(&opts);
  return d;
}

// The samples of every frame a packet gives (the decoder hands the bytes
// that a frame leaves over to the next one); empty on failure, which
// `quiet` leaves unreported.
std::vector<float> decodePacket(AVCodecContext* ctx, const bytes& data, bool quiet = false) {
  packet pkt(av_packet_alloc());
  frame fr(av_frame_alloc());
  if (av_new_packet(pkt.get(), static_cast<int>(data.size())) < 0) return {};
  std::memcpy(pkt->data, data.data(), data.size());
  int r = avcodec_send_packet(ctx, pkt.get());
  std::vector<float> out;
  while (r >= 0) {
    r = avcodec_receive_frame(ctx, fr.get());
    if (r < 0) break;
    if (fr->format != AV_SAMPLE_FMT_FLTP || fr->ch_layout.nb_channels != 1) {
      ADD_FAILURE() << "unexpected frame format";
      return {};
    }
    const auto* s = reinterpret_cast<const float*>(fr->extended_data[0]);
    out.insert(out.end(), s, s + fr->nb_samples);
  }
  if (r != AVERROR(EAGAIN) || out.empty()) {
    if (!quiet) ADD_FAILURE() << "decoding failed: " << errorText(r);
    return {};
  }
  return out;
}

float peak(const std::vector<float>& s) {
  float p = 0;
  for (float v : s) p = std::max(p, std::fabs(v));
  return p;
}

// The gain as the decoder computes it, in single precision.
float expectedGain(int value, int target) {
  return std::pow(10.0f, (static_cast<float>(value) * -0.25f + 57.75f + static_cast<float>(target)) / 20.0f);
}

entry program(int value) {
  return {0, 0, 0, {{1, value}}};
}

// Seeds of packets that decode to one whole frame peaking between a
// quarter and nearly full scale, so that a gain of about 5 must take some
// samples beyond ±1.
const std::vector<unsigned>& loudSeeds() {
  static const std::vector<unsigned> seeds = [] {
    std::vector<unsigned> found;
    auto config = usacConfig(std::nullopt);
    for (unsigned s = 0; s < 300 && found.size() < 2; ++s) {
      auto d = openUsac(config, 0);
      if (d.openResult < 0) break;
      auto samples = decodePacket(d.ctx.get(), usacFrame(s, 170), true);
      if (float p = peak(samples); samples.size() == 1024 && p > 0.25f && p < 0.95f) found.push_back(s);
    }
    return found;
  }();
  EXPECT_EQ(seeds.size(), 2u) << "too few seeded frames decode to a usable level";
  return seeds;
}

bytes loudFrame(size_t which = 0) {
  const auto& seeds = loudSeeds();
  return usacFrame(which < seeds.size() ? seeds[which] : 0, 170);
}

TEST(UsacLoudness, SelectionFromTheConfiguration) {
  struct row {
    const char* name;
    loudnessSet set;
    int value;  // -1: no measurement
  };
  const std::vector<row> rows = {
      {"program loudness", {.info = {program(139)}}, 139},
      {"anchor loudness", {.info = {{0, 0, 0, {{2, 120}}}}}, 120},
      {"anchor listed before program", {.info = {{0, 0, 0, {{2, 120}, {1, 139}}}}}, 120},
      {"program listed before anchor", {.info = {{0, 0, 0, {{1, 139}, {2, 120}}}}}, 139},
      {"narrower values read at their width first", {.info = {{0, 0, 0, {{7, 31}, {8, 3}, {3, 200}, {1, 101}}}}}, 101},
      {"only a downmix", {.info = {{0, 0, 1, {{1, 139}}}}}, -1},
      {"only with dynamic range control", {.info = {{1, 0, 0, {{1, 139}}}}}, -1},
      {"only other methods", {.info = {{0, 0, 0, {{3, 139}, {4, 100}, {9, 90}}}}}, -1},
      {"only album entries", {.album = {program(139)}}, -1},
      {"no entries", {}, -1},
      {"album entries are not looked at", {.album = {program(50)}, .info = {program(139)}}, 139},
      {"first eligible entry wins",
       {.info = {{0, 0, 2, {{1, 10}}}, {0, 0, 0, {{3, 20}}}, program(139), program(77)}},
       139},
      {"second form, eqSetId 0", {.infoV1 = {{0, 0, 0, {{1, 130}}}}}, 130},
      {"second form, eqSetId 3", {.infoV1 = {{0, 3, 0, {{1, 130}}}}}, -1},
      {"first form before second", {.info = {program(90)}, .infoV1 = {program(130)}}, 90},
      {"second form after an ineligible first", {.info = {{0, 0, 0, {{3, 90}}}}, .infoV1 = {program(130)}}, 130},
      {"second-form album entries are not looked at", {.albumV1 = {program(130)}}, -1},
      {"unknown extension skipped by its size", {.infoV1 = {program(130)}, .unknownExtension = true}, 130},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    logCapture log;
    auto d = openUsac(usacConfig(r.set), 0);
    ASSERT_EQ(d.openResult, 0) << errorText(d.openResult);
    EXPECT_EQ(d.ctx->profile, AV_PROFILE_AAC_USAC);
    if (r.value < 0) {
      EXPECT_EQ(log.count(AV_LOG_VERBOSE, "USAC input loudness"), 0);
    } else {
      char line[128];
      std::snprintf(line, sizeof line, "USAC input loudness: %.2f LKFS (bsMethodValue=%d)\n", 0.25 * r.value - 57.75,
                    r.value);
      EXPECT_EQ(log.count(AV_LOG_VERBOSE, line), 1) << line;
    }
  }
}

TEST(UsacLoudness, LogLineForTheCommonReference) {
  logCapture log;
  auto d = openUsac(usacConfig(loudnessSet{.info = {program(139)}}), -23);
  ASSERT_EQ(d.openResult, 0) << errorText(d.openResult);
  EXPECT_EQ(log.count(AV_LOG_VERBOSE, "USAC input loudness: -23.00 LKFS (bsMethodValue=139)\n"), 1);
}

TEST(UsacLoudness, ExtensionReadPastItsSizeIsInvalid) {
  loudnessSet set{.infoV1 = {program(130)}, .eqBitSizeShortBy = 1};
  auto d = openUsac(usacConfig(set), 0);
  EXPECT_EQ(d.openResult, AVERROR_INVALIDDATA) << errorText(d.openResult);
}

TEST(UsacLoudness, GainMeetsTheTarget) {
  const auto frameData = loudFrame();
  auto reference = openUsac(usacConfig(loudnessSet{.info = {program(111)}}), 0);
  ASSERT_EQ(reference.openResult, 0);
  const auto plain = decodePacket(reference.ctx.get(), frameData);
  ASSERT_FALSE(plain.empty());

  struct row {
    int value, target;
    float gain;
  };
  for (const row& r : std::vector<row>{{139, -23, 1.0f}, {111, -16, 5.0119f}, {139, -70, 0.0044668f}}) {
    SCOPED_TRACE(::testing::Message() << r.value << " at " << r.target);
    const float gain = expectedGain(r.value, r.target);
    EXPECT_NEAR(gain, r.gain, r.gain * 1e-4f);
    logCapture log;
    auto d = openUsac(usacConfig(loudnessSet{.info = {program(r.value)}}), r.target);
    ASSERT_EQ(d.openResult, 0);
    const auto scaled = decodePacket(d.ctx.get(), frameData);
    ASSERT_EQ(scaled.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(scaled[i], plain[i] * gain) << "sample " << i;
    EXPECT_EQ(log.count(AV_LOG_WARNING, "target_level"), 0);
  }
  // Nothing limits or clips the louder result.
  EXPECT_GT(peak(plain) * expectedGain(111, -16), 1.0f);
}

TEST(UsacLoudness, TargetChangesTakeEffectAtTheNextFrame) {
  const auto config = usacConfig(loudnessSet{.info = {program(111)}});
  const auto first = loudFrame(0), second = loudFrame(1);
  auto reference = openUsac(config, 0);
  auto changed = openUsac(config, 0);
  ASSERT_EQ(reference.openResult, 0);
  ASSERT_EQ(changed.openResult, 0);
  EXPECT_EQ(decodePacket(changed.ctx.get(), first), decodePacket(reference.ctx.get(), first));
  ASSERT_EQ(av_opt_set_int(changed.ctx.get(), "target_level", -16, AV_OPT_SEARCH_CHILDREN), 0);
  const auto plain = decodePacket(reference.ctx.get(), second);
  const auto scaled = decodePacket(changed.ctx.get(), second);
  ASSERT_EQ(scaled.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(scaled[i], plain[i] * expectedGain(111, -16)) << i;
}

TEST(UsacLoudness, NoMeasurementWarnsOnceAndLeavesFramesAlone) {
  struct row {
    const char* name;
    std::optional<loudnessSet> set;
    int target;
    int warnings;
  };
  const std::vector<row> rows = {
      {"downmix only, target set", loudnessSet{.info = {{0, 0, 1, {{1, 139}}}}}, -16, 1},
      {"album only, target set", loudnessSet{.album = {program(139)}}, -16, 1},
      {"no loudness information, target set", std::nullopt, -31, 1},
      {"no loudness information, no target", std::nullopt, 0, 0},
  };
  const auto frameData = loudFrame();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto reference = openUsac(usacConfig(r.set), 0);
    logCapture log;
    auto d = openUsac(usacConfig(r.set), r.target);
    ASSERT_EQ(d.openResult, 0);
    // The configuration is read at the open; the warning waits for a frame.
    EXPECT_EQ(log.count(AV_LOG_WARNING, kWarning), 0);
    for (int i = 0; i < 3; ++i) {
      const auto samples = decodePacket(d.ctx.get(), frameData);
      ASSERT_FALSE(samples.empty());
      EXPECT_EQ(samples, decodePacket(reference.ctx.get(), frameData)) << "frame " << i;
      EXPECT_EQ(log.count(AV_LOG_WARNING, kWarning), r.warnings) << "after frame " << i;
    }
  }
}

TEST(UsacLoudness, OtherAacStreamsAreNotTouched) {
  const auto path =
      fixtures::get().path("lc.m4a",
                           "-f lavfi -i sine=frequency=440:duration=1 -f lavfi -i sine=frequency=660:duration=1 "
                           "-filter_complex amerge -c:a aac -b:a 128k");
  ASSERT_FALSE(path.empty());
  // Every decoded sample, with or without a target.
  auto decodeAll = [&](int target, logCapture& log) {
    std::vector<float> out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
      ADD_FAILURE() << "cannot open " << path;
      return out;
    }
    formatContext fmt(raw);
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    codecContext ctx(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), fmt->streams[0]->codecpar);
    AVDictionary* opts = nullptr;
    if (target) av_dict_set_int(&opts, "target_level", target, 0);
    EXPECT_EQ(avcodec_open2(ctx.get(), codec, &opts), 0);
    av_dict_free(&opts);
    packet pkt(av_packet_alloc());
    frame fr(av_frame_alloc());
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
      EXPECT_EQ(avcodec_send_packet(ctx.get(), pkt.get()), 0);
      av_packet_unref(pkt.get());
      while (avcodec_receive_frame(ctx.get(), fr.get()) == 0) {
        for (int c = 0; c < fr->ch_layout.nb_channels; ++c) {
          const auto* s = reinterpret_cast<const float*>(fr->extended_data[c]);
          out.insert(out.end(), s, s + fr->nb_samples);
        }
      }
    }
    EXPECT_EQ(ctx->profile, AV_PROFILE_AAC_LOW);
    (void)log;
    return out;
  };
  logCapture plainLog;
  const auto plain = decodeAll(0, plainLog);
  logCapture targetLog;
  const auto withTarget = decodeAll(-16, targetLog);
  ASSERT_GT(plain.size(), 44100u);
  EXPECT_EQ(std::memcmp(plain.data(), withTarget.data(), plain.size() * sizeof(float)), 0);
  EXPECT_EQ(plain.size(), withTarget.size());
  EXPECT_EQ(targetLog.count(AV_LOG_WARNING, "target_level"), 0);
  EXPECT_EQ(targetLog.count(AV_LOG_VERBOSE, "USAC"), 0);
}

TEST(UsacLoudness, OptionRow) {
  const AVCodec* codec = avcodec_find_decoder_by_name("aac");
  ASSERT_NE(codec, nullptr);
  const AVClass* cls = codec->priv_class;
  const AVOption* o = av_opt_find(&cls, "target_level", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->help, "Target output loudness in dBFS for xHE-AAC normalization (0 = disabled)");
  EXPECT_EQ(o->type, AV_OPT_TYPE_INT);
  EXPECT_EQ(o->default_val.i64, 0);
  EXPECT_EQ(o->min, -70);
  EXPECT_EQ(o->max, 0);
  EXPECT_EQ(o->flags, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
  EXPECT_EQ(o->unit, nullptr);
  // Outside its range the option is refused.
  auto d = openUsac(usacConfig(std::nullopt), 0);
  ASSERT_EQ(d.openResult, 0);
  EXPECT_LT(av_opt_set_int(d.ctx.get(), "target_level", 1, AV_OPT_SEARCH_CHILDREN), 0);
  EXPECT_LT(av_opt_set_int(d.ctx.get(), "target_level", -71, AV_OPT_SEARCH_CHILDREN), 0);
}

}  // namespace
}  // namespace ffext::testing
