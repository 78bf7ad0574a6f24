// Stream discovery limited to the streams a caller keeps, and the packet
// side-data type added to the list.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/opt.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "ffext_support.h"

namespace ffext::testing {
namespace {

// Audio first, then a video stream whose frame rate the container does not
// state, so that stock discovery reads on to find it. The build has no video
// decoder at all.
std::filesystem::path audioVideoFile() {
  return fixtures::get().path("av.mkv",
                              "-f lavfi -i sine=frequency=440:duration=8 -f lavfi "
                              "-i testsrc=size=320x240:rate=25:duration=8 -map 0:a -map 1:v "
                              "-c:a flac -c:v mpeg4 -q:v 2 -vsync vfr -fflags +bitexact");
}

// Two audio streams whose decoders this build has.
std::filesystem::path twoAudioFile() {
  return fixtures::get().path("aa.mkv",
                              "-f lavfi -i sine=frequency=440:duration=2 -f lavfi -i sine=frequency=660:duration=2 "
                              "-map 0:a -map 1:a -c:a flac");
}

struct discovery {
  int result = 0;
  int64_t bytesRead = 0;  // where discovery left the input
  bool allInfoFound = false;
  std::vector<AVCodecParameters> params;
  std::vector<std::vector<std::string>> optionsLeft;  // per stream, the entries the call left
};

// Opens the file, sets the discard levels, runs discovery with an options
// dictionary per stream and reports what it did.
discovery discover(const std::filesystem::path& path, bool selected, const std::vector<AVDiscard>& discard) {
  discovery d;
  logCapture log;
  AVFormatContext* raw = nullptr;
  AVDictionary* opts = nullptr;
  if (selected) av_dict_set(&opts, "lorvantine_selected_stream_info", "1", 0);
  int r = avformat_open_input(&raw, path.c_str(), nullptr, &opts);
  EXPECT_EQ(av_dict_count(opts), 0) << "an option was not taken";
  av_dict_free(&opts);
  if (r < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << errorText(r);
    d.result = r;
    return d;
  }
  formatContext fmt(raw);
  EXPECT_EQ(fmt->selected_stream_info, selected ? 1 : 0);
  EXPECT_EQ(fmt->nb_streams, discard.size());
  for (unsigned i = 0; i < fmt->nb_streams && i < discard.size(); ++i) fmt->streams[i]->discard = discard[i];
  std::vector<AVDictionary*> perStream(fmt->nb_streams, nullptr);
  d.result = avformat_find_stream_info(fmt.get(), perStream.data());
  d.bytesRead = avio_tell(fmt->pb);
  d.allInfoFound = log.count(AV_LOG_DEBUG, "All info found") > 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    d.params.push_back(*fmt->streams[i]->codecpar);
    std::vector<std::string> left;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_iterate(perStream[i], e))) left.push_back(e->key);
    d.optionsLeft.push_back(left);
    av_dict_free(&perStream[i]);
  }
  return d;
}

void expectSameParameters(const AVCodecParameters& a, const AVCodecParameters& b) {
  EXPECT_EQ(a.codec_id, b.codec_id);
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.sample_rate, b.sample_rate);
  EXPECT_EQ(a.ch_layout.nb_channels, b.ch_layout.nb_channels);
  EXPECT_EQ(a.frame_size, b.frame_size);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
}

TEST(SelectedStreamInfo, WithoutDiscardedStreamsTheOptionChangesNothing) {
  const auto path = audioVideoFile();
  ASSERT_FALSE(path.empty());
  const auto stock = discover(path, false, {AVDISCARD_DEFAULT, AVDISCARD_DEFAULT});
  const auto selected = discover(path, true, {AVDISCARD_DEFAULT, AVDISCARD_DEFAULT});
  ASSERT_GE(stock.result, 0);
  ASSERT_GE(selected.result, 0);
  EXPECT_EQ(selected.bytesRead, stock.bytesRead);
  EXPECT_EQ(selected.allInfoFound, stock.allInfoFound);
  ASSERT_EQ(selected.params.size(), 2u);
  for (size_t i = 0; i < 2; ++i) expectSameParameters(selected.params[i], stock.params[i]);
}

TEST(SelectedStreamInfo, DiscardedVideoNoLongerHoldsDiscoveryUp) {
  const auto path = audioVideoFile();
  ASSERT_FALSE(path.empty());
  const std::vector<AVDiscard> videoDiscarded = {AVDISCARD_DEFAULT, AVDISCARD_ALL};
  // Unset, the option leaves the stock course: the discarded video stream
  // never completes, so discovery reads on until its limits.
  const auto stock = discover(path, false, videoDiscarded);
  const auto selected = discover(path, true, videoDiscarded);
  ASSERT_GE(stock.result, 0);
  ASSERT_GE(selected.result, 0);
  EXPECT_FALSE(stock.allInfoFound);
  EXPECT_TRUE(selected.allInfoFound);
  EXPECT_LT(selected.bytesRead * 4, stock.bytesRead);
  // The kept audio stream is complete either way.
  ASSERT_EQ(selected.params.size(), 2u);
  expectSameParameters(selected.params[0], stock.params[0]);
  EXPECT_EQ(selected.params[0].format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(selected.params[0].sample_rate, 44100);
}

TEST(SelectedStreamInfo, DiscardedStreamsDecoderIsNotOpened) {
  const auto path = twoAudioFile();
  ASSERT_FALSE(path.empty());
  // Opening a decoder takes the "threads" and "lowres" entries that
  // discovery puts in each stream's options; a stream whose decoder was never
  // opened keeps them.
  const std::vector<AVDiscard> secondDiscarded = {AVDISCARD_DEFAULT, AVDISCARD_ALL};
  const auto stock = discover(path, false, secondDiscarded);
  const auto selected = discover(path, true, secondDiscarded);
  ASSERT_GE(stock.result, 0);
  ASSERT_GE(selected.result, 0);
  ASSERT_EQ(selected.optionsLeft.size(), 2u);
  EXPECT_TRUE(stock.optionsLeft[1].empty());
  EXPECT_EQ(selected.optionsLeft[1], (std::vector<std::string>{"threads", "lowres"}));
  EXPECT_TRUE(selected.optionsLeft[0].empty());
  EXPECT_TRUE(selected.allInfoFound);
  // Lower discard levels are not skipped.
  const auto nonKey = discover(path, true, {AVDISCARD_DEFAULT, AVDISCARD_NONKEY});
  ASSERT_GE(nonKey.result, 0);
  EXPECT_TRUE(nonKey.optionsLeft[1].empty());
}

TEST(SelectedStreamInfo, OptionRow) {
  AVFormatContext* ctx = avformat_alloc_context();
  ASSERT_NE(ctx, nullptr);
  const AVOption* o = av_opt_find(ctx, "lorvantine_selected_stream_info", nullptr, 0, 0);
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->help, "discover only non-discarded streams");
  EXPECT_EQ(o->type, AV_OPT_TYPE_BOOL);
  EXPECT_EQ(o->default_val.i64, 0);
  EXPECT_EQ(o->min, 0);
  EXPECT_EQ(o->max, 1);
  EXPECT_EQ(o->flags, AV_OPT_FLAG_DECODING_PARAM);
  EXPECT_EQ(o->offset, static_cast<int>(offsetof(AVFormatContext, selected_stream_info)));
  EXPECT_EQ(ctx->selected_stream_info, 0);
  // Placed between its neighbours in the table.
  const AVOption* prev = av_opt_find(ctx, "skip_estimate_duration_from_pts", nullptr, 0, 0);
  const AVOption* next = av_opt_find(ctx, "max_probe_packets", nullptr, 0, 0);
  ASSERT_NE(prev, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(prev + 1, o);
  EXPECT_EQ(o + 1, next);
  avformat_free_context(ctx);
}

TEST(PacketSideData, JitRenditionType) {
  static_assert(AV_PKT_DATA_JIT_RENDITION == 43);
  static_assert(AV_PKT_DATA_NB == 44);
  EXPECT_STREQ(av_packet_side_data_name(static_cast<AVPacketSideDataType>(42)),
               "HEVC enhancement-layer decoder configuration");
  EXPECT_STREQ(av_packet_side_data_name(AV_PKT_DATA_JIT_RENDITION), "Lorvantine JIT rendition");
  EXPECT_EQ(av_packet_side_data_name(static_cast<AVPacketSideDataType>(44)), nullptr);
  EXPECT_EQ(av_packet_side_data_name(static_cast<AVPacketSideDataType>(-1)), nullptr);
}

TEST(PacketSideData, JitRenditionIsCopiedAndFreedLikeAnyType) {
  packet pkt(av_packet_alloc());
  uint8_t* data = av_packet_new_side_data(pkt.get(), AV_PKT_DATA_JIT_RENDITION, 5);
  ASSERT_NE(data, nullptr);
  std::memcpy(data, "abcde", 5);
  packet copy(av_packet_alloc());
  ASSERT_EQ(av_packet_ref(copy.get(), pkt.get()), 0);
  size_t size = 0;
  const uint8_t* copied = av_packet_get_side_data(copy.get(), AV_PKT_DATA_JIT_RENDITION, &size);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(copied, "abcde", 5), 0);
  EXPECT_NE(copied, data);
}

}  // namespace
}  // namespace ffext::testing
