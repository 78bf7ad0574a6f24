// The coded bit rate and object-coding complexity that the MP4 reader takes
// from 'dac3' and 'dec3' boxes: files made by Debian's ffmpeg, then their
// boxes rewritten byte by byte.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
// Internal to the libraries (no installed header), but linked in from the
// static libavcodec.
int ff_ac3_coded_bit_rate(unsigned code);
}

#include <string>
#include <utility>
#include <vector>

#include "ffext_support.h"

namespace ffext::testing {
namespace {

uint32_t rb32(const bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void wb32(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Where the children of a box begin, for the boxes on the way from the top
// of the file to a sample entry's codec configuration box; 0 for a box that
// is not searched.
size_t childrenOffset(const std::string& type) {
  if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") return 8;
  if (type == "stsd") return 16;                    // version, flags and entry count
  if (type == "ac-3" || type == "ec-3") return 36;  // the 28 bytes of a version 0 audio sample entry
  return 0;
}

// The offsets of every box from the top down to the first box of `type`
// (which is last); empty when there is none.
std::vector<size_t> findBox(const bytes& file, size_t begin, size_t end, const std::string& type) {
  for (size_t at = begin; at + 8 <= end;) {
    uint32_t size = rb32(file, at);
    if (size < 8 || at + size > end) return {};
    std::string t(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8);
    if (t == type) return {at};
    if (size_t off = childrenOffset(t); off && off <= size) {
      auto inner = findBox(file, at + off, at + size, type);
      if (!inner.empty()) {
        inner.insert(inner.begin(), at);
        return inner;
      }
    }
    at += size;
  }
  return {};
}

bytes box(const std::string& type, const bytes& payload) {
  const auto size = static_cast<uint32_t>(payload.size() + 8);
  // Appended byte by byte: g++ 12 at -O3 reports bogus overflows for the
  // inserts into this short vector.
  bytes b;
  b.reserve(size);
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(size >> shift));
  for (char c : type) b.push_back(static_cast<uint8_t>(c));
  for (uint8_t v : payload) b.push_back(v);
  return b;
}

bytes twoBoxes(const std::string& type, const bytes& first, const bytes& second) {
  bytes b = box(type, first);
  auto next = box(type, second);
  b.insert(b.end(), next.begin(), next.end());
  return b;
}

// Replaces the box of `type` by `replacement` (one or more whole boxes) and
// mends the sizes of the boxes around it. The files put their media data
// before the movie box, so no chunk offset moves.
bytes replaceBox(bytes file, const std::string& type, const bytes& replacement) {
  auto path = findBox(file, 0, file.size(), type);
  if (path.empty()) {
    ADD_FAILURE() << "no '" << type << "' box";
    return file;
  }
  const size_t at = path.back();
  const uint32_t oldSize = rb32(file, at);
  const auto delta = static_cast<int64_t>(replacement.size()) - oldSize;
  EXPECT_LT(findBox(file, 0, file.size(), "mdat").front(), path.front()) << "media data must come first";
  path.pop_back();
  for (size_t parent : path) wb32(file, parent, static_cast<uint32_t>(rb32(file, parent) + delta));
  file.erase(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + oldSize));
  file.insert(file.begin() + static_cast<long>(at), replacement.begin(), replacement.end());
  return file;
}

struct opened {
  int result = 0;
  std::string bitRate, complexity;
  uint64_t layout = 0;
  int serviceType = -1;
};

// Reads the header only: what the box readers set is not overwritten by
// decoding.
opened openFile(const bytes& file) {
  auto path = fixtures::get().scratch(".mp4");
  writeFile(path, file);
  opened o;
  AVFormatContext* raw = nullptr;
  o.result = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (o.result < 0) return o;
  formatContext ctx(raw);
  if (ctx->nb_streams != 1) {
    ADD_FAILURE() << "expected one stream, got " << ctx->nb_streams;
    return o;
  }
  const AVStream* st = ctx->streams[0];
  o.bitRate = metadataValue(st, "lorvantine_coded_bit_rate");
  o.complexity = metadataValue(st, "lorvantine_joc_complexity");
  if (st->codecpar->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) o.layout = st->codecpar->ch_layout.u.mask;
  if (const AVPacketSideData* sd = av_packet_side_data_get(
          st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data, AV_PKT_DATA_AUDIO_SERVICE_TYPE)) {
    o.serviceType = *reinterpret_cast<const int*>(sd->data);
  }
  return o;
}

bytes ac3File() {
  return readFile(
      fixtures::get().path("ac3.mp4", "-f lavfi -i sine=frequency=440:duration=1 -ac 2 -c:a ac3 -b:a 192k"));
}
bytes eac3File() {
  return readFile(
      fixtures::get().path("eac3.mp4", "-f lavfi -i sine=frequency=440:duration=1 -ac 2 -c:a eac3 -b:a 192k"));
}

// The 24-bit 'dac3' payload.
bytes dac3(int bitRateCode, int acmod, int lfeon, int bsmod = 0) {
  const uint32_t v = 0u << 22 | 8u << 17 | uint32_t(bsmod) << 14 | uint32_t(acmod) << 11 | uint32_t(lfeon) << 10 |
                     uint32_t(bitRateCode) << 5;
  return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

struct substream {
  int acmod = 2, lfeon = 0, bsmod = 0, numDepSub = 0;
};

// A 'dec3' payload: the header, each independent substream (with the
// chan_loc byte when it has dependent ones), then `tail` as it is.
bytes dec3(int dataRate, const std::vector<substream>& subs, const bytes& tail, int numIndSub = -1) {
  if (numIndSub < 0) numIndSub = static_cast<int>(subs.size()) - 1;
  const uint32_t header = uint32_t(dataRate) << 3 | uint32_t(numIndSub);
  bytes b{uint8_t(header >> 8), uint8_t(header)};
  for (const auto& s : subs) {
    const uint32_t v = 0u << 22 | 16u << 17 | uint32_t(s.bsmod) << 12 | uint32_t(s.acmod) << 9 |
                       uint32_t(s.lfeon) << 8 | uint32_t(s.numDepSub) << 1;
    b.insert(b.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    if (s.numDepSub) b.push_back(0x02);
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(Ac3BitRate, CodesMapToTheNominalRates) {
  const int expected[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  for (unsigned code = 0; code < 19; ++code) EXPECT_EQ(ff_ac3_coded_bit_rate(code), expected[code] * 1000) << code;
  for (unsigned code : {19u, 31u, 32u, 0xFFFFFFFFu}) EXPECT_EQ(ff_ac3_coded_bit_rate(code), 0) << code;
}

TEST(Mp4Ac3, FilesMadeByAnEncoderCarryTheirBitRate) {
  for (const auto& [name, file] : {std::pair{"AC-3", ac3File()}, std::pair{"E-AC-3", eac3File()}}) {
    SCOPED_TRACE(name);
    auto o = openFile(file);
    ASSERT_EQ(o.result, 0) << errorText(o.result);
    EXPECT_EQ(o.bitRate, "192000");
    EXPECT_EQ(o.complexity, "(none)");
    EXPECT_EQ(o.layout, AV_CH_LAYOUT_STEREO);
  }
}

TEST(Mp4Ac3, BitRateCodes) {
  struct row {
    int code;
    std::string bitRate;
  };
  for (const row& r : std::vector<row>{{0, "32000"}, {18, "640000"}, {19, "(none)"}, {31, "(none)"}}) {
    SCOPED_TRACE(r.code);
    // 3/2 with LFE, so that the layout shows it came from this box.
    auto o = openFile(replaceBox(ac3File(), "dac3", box("dac3", dac3(r.code, 7, 1, 2))));
    ASSERT_EQ(o.result, 0) << errorText(o.result);
    EXPECT_EQ(o.bitRate, r.bitRate);
    EXPECT_EQ(o.layout, AV_CH_LAYOUT_5POINT1);
    EXPECT_EQ(o.serviceType, 2);
  }
}

TEST(Mp4Ac3, SecondBoxReplacesTheBitRate) {
  auto o = openFile(replaceBox(ac3File(), "dac3", twoBoxes("dac3", dac3(0, 2, 0), dac3(18, 2, 0))));
  ASSERT_EQ(o.result, 0) << errorText(o.result);
  EXPECT_EQ(o.bitRate, "640000");
}

TEST(Mp4Eac3, BoxContents) {
  const substream stereo{};
  const substream withDependent{2, 0, 0, 1};
  const substream surround{7, 1, 2, 0};
  struct row {
    const char* name;
    bytes payload;
    std::string bitRate, complexity;
    uint64_t layout = AV_CH_LAYOUT_STEREO;
    int serviceType = 0;
  };
  const std::vector<row> rows = {
      {"data_rate 0, 5 bytes", dec3(0, {stereo}, {}), "0", "(none)"},
      {"data_rate 6144", dec3(6144, {stereo}, {}), "6144000", "(none)"},
      {"largest data_rate", dec3(8191, {stereo}, {}), "8191000", "(none)"},
      {"extension, complexity 16", dec3(640, {stereo}, {0x01, 16}), "640000", "16"},
      {"extension, complexity 1", dec3(640, {stereo}, {0x01, 1}), "640000", "1"},
      {"extension, complexity 0", dec3(640, {stereo}, {0x01, 0}), "640000", "(none)"},
      {"extension, complexity 17", dec3(640, {stereo}, {0x01, 17}), "640000", "(none)"},
      {"extension flag clear", dec3(640, {stereo}, {0x00, 16}), "640000", "(none)"},
      {"reserved bits only", dec3(640, {stereo}, {0xFE, 16}), "640000", "(none)"},
      {"one byte left, 6 bytes", dec3(640, {stereo}, {0x01}), "640000", "(none)"},
      {"three bytes left, 8 bytes", dec3(640, {stereo}, {0x01, 16, 0}), "640000", "(none)"},
      {"dependent substream's byte, then the extension", dec3(640, {withDependent}, {0x01, 16}), "640000", "16"},
      // Without that byte the extension is one byte short.
      {"dependent substream and one byte", dec3(640, {withDependent}, {0x01}), "640000", "(none)"},
      {"two independent substreams, layout from the first", dec3(1024, {surround, stereo}, {0x01, 5}), "1024000", "5",
       AV_CH_LAYOUT_5POINT1, 2},
      {"two independent substreams filling the box", dec3(1024, {stereo, stereo}, {}), "1024000", "(none)"},
      {"second independent substream with a dependent one", dec3(1024, {stereo, withDependent}, {0x01, 9}), "1024000",
       "9"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto o = openFile(replaceBox(eac3File(), "dec3", box("dec3", r.payload)));
    ASSERT_EQ(o.result, 0) << errorText(o.result);
    EXPECT_EQ(o.bitRate, r.bitRate);
    EXPECT_EQ(o.complexity, r.complexity);
    EXPECT_EQ(o.layout, r.layout);
    EXPECT_EQ(o.serviceType, r.serviceType);
  }
}

TEST(Mp4Eac3, MoreSubstreamsAnnouncedThanHeldIsInvalid) {
  const substream stereo{};
  struct row {
    const char* name;
    bytes payload;
  };
  for (const row& r : std::vector<row>{
           {"second substream missing, extension bytes only", dec3(640, {stereo}, {0x01, 16}, 1)},
           {"second substream two bytes short", dec3(640, {stereo}, {0x00}, 1)},
           {"four announced, two held", dec3(640, {stereo, stereo}, {}, 3)},
       }) {
    SCOPED_TRACE(r.name);
    auto o = openFile(replaceBox(eac3File(), "dec3", box("dec3", r.payload)));
    EXPECT_EQ(o.result, AVERROR_INVALIDDATA) << errorText(o.result);
  }
}

TEST(Mp4Eac3, SecondBoxReplacesTheValues) {
  const substream stereo{};
  auto o = openFile(
      replaceBox(eac3File(), "dec3", twoBoxes("dec3", dec3(100, {stereo}, {0x01, 5}), dec3(200, {stereo}, {0x01, 9}))));
  ASSERT_EQ(o.result, 0) << errorText(o.result);
  EXPECT_EQ(o.bitRate, "200000");
  EXPECT_EQ(o.complexity, "9");
}

}  // namespace
}  // namespace ffext::testing
