// The Vorbis decoder at a new link of a chained stream, without the Ogg
// reader's link handling: packets of two separately encoded files, read
// through the demuxer one file at a time, go into one decoder, the second
// file's first packet carrying that file's headers as new extradata.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/media_test_support.h"

namespace media {
namespace {

struct packetFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using packetPtr = std::unique_ptr<AVPacket, packetFree>;

// One file's audio packets and the headers its decoder is opened with.
struct link {
  std::vector<uint8_t> extradata;
  int rate = 0;
  int channels = 0;
  std::vector<packetPtr> packets;
};

link readLink(const std::string& name) {
  link l;
  av_log_set_level(AV_LOG_QUIET);
  auto file = testing::fixtures::get().path(name);
  if (file.empty()) return l;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << name;
    return l;
  }
  if (avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams == 1) {
    const AVCodecParameters* par = fmt->streams[0]->codecpar;
    l.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    l.rate = par->sample_rate;
    l.channels = par->ch_layout.nb_channels;
    for (;;) {
      packetPtr p(av_packet_alloc());
      if (!p || av_read_frame(fmt, p.get()) < 0) break;
      l.packets.push_back(std::move(p));
    }
  }
  avformat_close_input(&fmt);
  EXPECT_FALSE(l.packets.empty()) << name;
  return l;
}

// A copy of the packet; with `headers`, it carries them as new extradata.
packetPtr copyOf(const AVPacket* from, const std::vector<uint8_t>* headers) {
  packetPtr p(av_packet_clone(from));
  if (p && headers) {
    auto* data = static_cast<uint8_t*>(av_malloc(headers->size()));
    if (!data) return nullptr;
    std::memcpy(data, headers->data(), headers->size());
    if (av_packet_add_side_data(p.get(), AV_PKT_DATA_NEW_EXTRADATA, data, headers->size()) < 0) {
      av_free(data);
      return nullptr;
    }
  }
  return p;
}

// What one decoder made of a packet sequence: interleaved samples, each
// frame's rate and channel count, and the packets it refused.
struct output {
  std::vector<float> samples;
  struct format {
    int rate;
    int channels;
    size_t frames;
  };
  std::vector<format> formats;  // runs of frames of one format
  int refused = 0;
};

void take(AVCodecContext* ctx, AVFrame* frame, output& out) {
  while (avcodec_receive_frame(ctx, frame) == 0) {
    const int channels = frame->ch_layout.nb_channels;
    if (out.formats.empty() || out.formats.back().rate != frame->sample_rate ||
        out.formats.back().channels != channels) {
      out.formats.push_back({frame->sample_rate, channels, 0});
    }
    out.formats.back().frames += static_cast<size_t>(frame->nb_samples);
    for (int i = 0; i < frame->nb_samples; ++i) {
      for (int c = 0; c < channels; ++c) {
        out.samples.push_back(reinterpret_cast<const float*>(frame->extended_data[c])[i]);
      }
    }
    av_frame_unref(frame);
  }
}

output decode(const std::vector<uint8_t>& extradata, const std::vector<packetPtr>& packets) {
  output out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_VORBIS);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  if (!ctx || !frame) {
    ADD_FAILURE() << "out of memory";
  } else {
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata) {
      std::memcpy(ctx->extradata, extradata.data(), extradata.size());
      ctx->extradata_size = static_cast<int>(extradata.size());
    }
    int opened = avcodec_open2(ctx, codec, nullptr);
    EXPECT_EQ(opened, 0);
    if (opened == 0) {
      for (const auto& p : packets) {
        if (avcodec_send_packet(ctx, p.get()) < 0) ++out.refused;
        take(ctx, frame, out);
      }
      avcodec_send_packet(ctx, nullptr);
      take(ctx, frame, out);
    }
  }
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

// The packets of the links one after another; `headers[i]`, when set, rides
// on the first packet of link i.
std::vector<packetPtr> join(const std::vector<const link*>& links,
                            const std::vector<const std::vector<uint8_t>*>& headers) {
  std::vector<packetPtr> all;
  for (size_t i = 0; i < links.size(); ++i) {
    for (size_t k = 0; k < links[i]->packets.size(); ++k) {
      all.push_back(copyOf(links[i]->packets[k].get(), k == 0 ? headers[i] : nullptr));
    }
  }
  return all;
}

std::vector<packetPtr> copies(const link& l) {
  return join({&l}, {nullptr});
}

// Each link decodes exactly as it does alone: its own rate, channel count
// and codebooks, and its first packet only primes the decoder, as at open.
TEST(VorbisLinks, NewExtradataSetsTheDecoderUpForTheNextLink) {
  const link first = readLink("chain1.ogg");
  const link second = readLink("chain2.ogg");
  ASSERT_EQ(first.rate, 44100);
  ASSERT_EQ(first.channels, 2);
  ASSERT_EQ(second.rate, 48000);
  ASSERT_EQ(second.channels, 1);
  const output a = decode(first.extradata, copies(first));
  const output b = decode(second.extradata, copies(second));
  ASSERT_EQ(a.formats.size(), 1u);
  ASSERT_EQ(b.formats.size(), 1u);

  // A, B, then A again: a change of rate and channels each way, and the
  // same headers as at open once more.
  const output chained =
      decode(first.extradata, join({&first, &second, &first}, {nullptr, &second.extradata, &first.extradata}));
  EXPECT_EQ(chained.refused, 0);
  ASSERT_EQ(chained.formats.size(), 3u);
  EXPECT_EQ(chained.formats[0].rate, 44100);
  EXPECT_EQ(chained.formats[0].channels, 2);
  EXPECT_EQ(chained.formats[0].frames, a.formats[0].frames);
  EXPECT_EQ(chained.formats[1].rate, 48000);
  EXPECT_EQ(chained.formats[1].channels, 1);
  EXPECT_EQ(chained.formats[1].frames, b.formats[0].frames);
  EXPECT_EQ(chained.formats[2].frames, a.formats[0].frames);
  std::vector<float> expected = a.samples;
  expected.insert(expected.end(), b.samples.begin(), b.samples.end());
  expected.insert(expected.end(), a.samples.begin(), a.samples.end());
  EXPECT_TRUE(chained.samples == expected) << chained.samples.size() << " samples, wanted " << expected.size();
}

// Headers that cannot be parsed fail that packet and leave the decoder
// refusing audio (never decoding it with the old link's codebooks) until
// headers that parse arrive; then it decodes that link exactly.
TEST(VorbisLinks, BrokenNewExtradataRefusesTheLinkUntilGoodHeaders) {
  const link first = readLink("chain1.ogg");
  const link second = readLink("chain2.ogg");
  ASSERT_FALSE(first.packets.empty());
  ASSERT_FALSE(second.packets.empty());
  const output a = decode(first.extradata, copies(first));
  struct brokenCase {
    const char* what;
    std::vector<uint8_t> headers;
  };
  std::vector<uint8_t> cut(second.extradata.begin(), second.extradata.begin() + second.extradata.size() / 2);
  // The block is the byte 2, the Xiph-laced sizes of the first two
  // headers, then the headers: the third one's type byte follows them.
  std::vector<uint8_t> noSetup = second.extradata;
  size_t at = 1;
  size_t sizes = 0;
  for (int header = 0; header < 2; ++header) {
    while (at < noSetup.size() && noSetup[at] == 255) sizes += noSetup[at++];
    if (at < noSetup.size()) sizes += noSetup[at++];
  }
  ASSERT_LT(at + sizes, noSetup.size());
  ASSERT_EQ(noSetup[at + sizes], 5);
  noSetup[at + sizes] = 4;
  std::vector<uint8_t> badId = second.extradata;
  badId[3] = 'X';  // inside the identification header's "vorbis"
  const brokenCase cases[] = {{"cut short", cut}, {"no setup header", noSetup}, {"bad identification", badId}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const output out =
        decode(first.extradata, join({&first, &second, &first}, {nullptr, &c.headers, &first.extradata}));
    EXPECT_GE(out.refused, 1);
    ASSERT_FALSE(out.formats.empty());
    // Whatever the broken link gave, the last link is whole and exact.
    const size_t tail = a.samples.size();
    ASSERT_GE(out.samples.size(), 2 * tail);
    EXPECT_TRUE(std::equal(a.samples.begin(), a.samples.end(), out.samples.begin()));
    EXPECT_TRUE(std::equal(a.samples.begin(), a.samples.end(), out.samples.end() - static_cast<ptrdiff_t>(tail)));
  }
}

}  // namespace
}  // namespace media
