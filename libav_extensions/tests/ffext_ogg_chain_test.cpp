// Chained Ogg Vorbis through the patched Ogg reader: links of different rates
// and channel counts concatenated byte for byte, read as one stream with a
// link table, a nanosecond timeline and seeks by link; and the files the link
// scan cannot take, which open as the plain reader opens them.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/vorbis_parser.h>
#include <libavutil/base64.h>
#include <libavutil/crc.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "counted_open.h"
#include "ffext_support.h"

namespace ffext::testing {
namespace {

constexpr int64_t kNs = 1000000000;

// One link: noise at the top quality keeps the bit rate up, so that a few
// seconds pass the 65,307-byte window that decides between bisection and the
// forward walk; pages of 0.1 s give a seek pages to choose from.
std::filesystem::path link(const std::string& name, int rate, int channels, double seconds, int serial, bool noise,
                           int pageUs = 100000) {
  std::string src = noise ? "anoisesrc=seed=7:amplitude=0.5:sample_rate=" + std::to_string(rate)
                          : "sine=frequency=440:sample_rate=" + std::to_string(rate);
  return fixtures::get().path(name, "-f lavfi -i " + src + ":duration=" + std::to_string(seconds) + " -ac " +
                                        std::to_string(channels) + " -c:a libvorbis -q:a 10 -page_duration " +
                                        std::to_string(pageUs) + " -serial_offset " + std::to_string(serial) +
                                        " -fflags +bitexact -metadata title=" + name);
}

std::filesystem::path longStereo() {
  return link("a44.ogg", 44100, 2, 3, 1000, true);
}
std::filesystem::path shortMono() {
  return link("b48.ogg", 48000, 1, 2, 2000, false);
}
std::filesystem::path shortStereo() {
  return link("c44.ogg", 44100, 2, 1, 3000, false);
}

std::filesystem::path concat(const std::string& name, const std::vector<std::filesystem::path>& parts,
                             const bytes& tail = {}) {
  bytes all;
  for (const auto& p : parts) {
    bytes b = readFile(p);
    all.insert(all.end(), b.begin(), b.end());
  }
  all.insert(all.end(), tail.begin(), tail.end());
  auto path = fixtures::get().scratch("-" + name);
  writeFile(path, all);
  return path;
}

// Offset of the last page that begins in the file, found by its capture
// pattern; granule of that page.
size_t lastPageOffset(const bytes& b) {
  for (size_t i = b.size() - 27; i > 0; --i) {
    if (std::memcmp(&b[i], "OggS", 4) == 0) return i;
  }
  return 0;
}
int64_t lastGranule(const std::filesystem::path& p) {
  bytes b = readFile(p);
  int64_t g = 0;
  std::memcpy(&g, &b[lastPageOffset(b) + 6], 8);
  return g;
}
int64_t linkNs(const std::filesystem::path& p, int rate) {
  return av_rescale_rnd(lastGranule(p), kNs, rate, AV_ROUND_NEAR_INF);
}
int64_t samplesNs(int64_t samples, int rate) {
  return av_rescale_rnd(samples, kNs, rate, AV_ROUND_NEAR_INF);
}

// Reads a byte vector through a custom I/O context; without a seek callback
// when the input must not seek.
struct memoryInput {
  bytes data;
  size_t pos = 0;
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<memoryInput*>(opaque);
    size_t n = std::min(static_cast<size_t>(size), in->data.size() - in->pos);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, in->data.data() + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
  }
};

struct opened {
  int result = 0;
  formatContext fmt;
  AVIOContext* io = nullptr;
  std::unique_ptr<memoryInput> input;
  opened() = default;
  opened(opened&&) = default;
  ~opened() {
    fmt.reset();
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

opened openFile(const std::filesystem::path& path) {
  opened o;
  AVFormatContext* raw = nullptr;
  o.result = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (o.result >= 0) o.fmt.reset(raw);
  return o;
}

opened openUnseekable(const std::filesystem::path& path) {
  opened o;
  o.input = std::make_unique<memoryInput>();
  o.input->data = readFile(path);
  auto* buf = static_cast<uint8_t*>(av_malloc(4096));
  o.io = avio_alloc_context(buf, 4096, 0, o.input.get(), &memoryInput::read, nullptr, nullptr);
  AVFormatContext* raw = avformat_alloc_context();
  raw->pb = o.io;
  o.result = avformat_open_input(&raw, nullptr, av_find_input_format("ogg"), nullptr);
  if (o.result >= 0) o.fmt.reset(raw);
  return o;
}

struct packetInfo {
  int64_t pts, dts, duration, pos;
  bool newExtradata;
  uint32_t skipStart, skipEnd;
};

// Every packet to the end of the file; the result of the last read.
std::vector<packetInfo> readAll(AVFormatContext* fmt, int* last = nullptr, size_t limit = 1 << 20) {
  std::vector<packetInfo> out;
  packet pkt(av_packet_alloc());
  int r;
  while (out.size() < limit && (r = av_read_frame(fmt, pkt.get())) >= 0) {
    packetInfo p{pkt->pts, pkt->dts, pkt->duration, pkt->pos, false, 0, 0};
    size_t size = 0;
    p.newExtradata = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, &size) != nullptr;
    if (const uint8_t* skip = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_SKIP_SAMPLES, &size)) {
      std::memcpy(&p.skipStart, skip, 4);
      std::memcpy(&p.skipEnd, skip + 4, 4);
    }
    out.push_back(p);
    av_packet_unref(pkt.get());
  }
  if (last) *last = out.size() < limit ? r : 0;
  return out;
}

// Link table, keys and summed duration of the files the scan takes.
TEST(OggChain, LinkScanGivesKeysAndSummedDuration) {
  struct testCase {
    std::string name;
    std::function<std::filesystem::path()> file;
    std::string links, channels, rate;
    std::function<int64_t()> duration;
  };
  const std::vector<testCase> cases = {
      {"single link", [] { return longStereo(); }, "1", "2", "44100", [] { return linkNs(longStereo(), 44100); }},
      {"stereo 44.1 kHz then mono 48 kHz, boundary found by bisection",
       [] {
         return concat("ab.ogg", {longStereo(), shortMono()});
       },
       "2", "2", "48000", [] { return linkNs(longStereo(), 44100) + linkNs(shortMono(), 48000); }},
      {"mono 48 kHz then stereo 44.1 kHz, boundary found by the walk",
       [] {
         return concat("bc.ogg", {shortMono(), shortStereo()});
       },
       "2", "2", "48000", [] { return linkNs(shortMono(), 48000) + linkNs(shortStereo(), 44100); }},
      {"three links",
       [] {
         return concat("bca.ogg", {shortMono(), shortStereo(), longStereo()});
       },
       "3", "2", "48000",
       [] { return linkNs(shortMono(), 48000) + linkNs(shortStereo(), 44100) + linkNs(longStereo(), 44100); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = openFile(c.file());
    ASSERT_GE(o.result, 0) << errorText(o.result);
    ASSERT_EQ(o.fmt->nb_streams, 1u);
    const AVStream* st = o.fmt->streams[0];
    EXPECT_EQ(metadataValue(st, "brevundale_ogg_links"), c.links);
    EXPECT_EQ(metadataValue(st, "brevundale_ogg_channels"), c.channels);
    EXPECT_EQ(metadataValue(st, "brevundale_ogg_sample_rate"), c.rate);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, kNs);
    EXPECT_EQ(st->start_time, 0);
    EXPECT_EQ(st->duration, c.duration());
    int last = 0;
    auto packets = readAll(o.fmt.get(), &last);
    EXPECT_EQ(last, AVERROR_EOF);
    EXPECT_GT(packets.size(), 10u);
  }
}

// Files the link scan cannot take get no summary keys. Where each link can
// still be measured (bytes after the last page, a page cut off, a link
// without its end-of-stream page) each gets its place on the timeline, and
// the duration is what plays. A file whose first link cannot be measured (a
// damaged link boundary, another codec after it) and two multiplexed
// streams get the plain reader's duration; input that cannot seek none.
// Packets read to the end where the plain reader reads them to the end.
TEST(OggChain, FilesTheScanCannotTakeGetNoKeys) {
  enum class length { playing, none, given };
  struct testCase {
    std::string name;
    std::function<opened()> open;
    length duration;
    bool readsToEnd;
    int64_t given = 0;
  };
  auto edited = [](const std::string& name, const std::function<void(bytes&)>& edit) {
    bytes b = readFile(concat(name + "-whole", {longStereo(), shortMono()}));
    edit(b);
    auto p = fixtures::get().scratch("-" + name);
    writeFile(p, b);
    return p;
  };
  const size_t firstLink = readFile(longStereo()).size();
  const std::vector<testCase> cases = {
      {"ten bytes of junk after the last page",
       [] {
         return openFile(concat("junk.ogg", {longStereo(), shortMono()}, bytes(10, 0x5a)));
       },
       length::playing, true},
      {"cut off mid-page", [&] { return openFile(edited("cut.ogg", [](bytes& b) { b.resize(b.size() - 100); })); },
       length::playing, true},
      {"end-of-stream page dropped",
       [&] {
         bytes mono = readFile(shortMono());
         size_t drop = mono.size() - lastPageOffset(mono);
         return openFile(edited("noeos.ogg", [&](bytes& b) { b.resize(b.size() - drop); }));
       },
       length::playing, true},
      {"damaged beginning of the second link",
       [&] { return openFile(edited("damaged.ogg", [&](bytes& b) { b[firstLink + 40] ^= 0xff; })); }, length::given,
       false, linkNs(longStereo(), 44100)},
      {"an Opus link after the Vorbis one",
       [] {
         auto opus = fixtures::get().path("opus.ogg", "-f lavfi -i sine=duration=1 -c:a libopus -serial_offset 4000");
         return openFile(concat("opus-chain.ogg", {longStereo(), opus}));
       },
       length::given, false, linkNs(longStereo(), 44100)},
      {"two multiplexed Vorbis streams",
       [] {
         return openFile(fixtures::get().path("two.ogg",
                                              "-f lavfi -i sine=sample_rate=48000:duration=2 -f lavfi -i "
                                              "sine=sample_rate=44100:duration=2 -map 0 -map 1 -c:a libvorbis"));
       },
       length::given, true, 2 * kNs},
      {"input without a seek callback",
       [] {
         return openUnseekable(concat("ns.ogg", {longStereo(), shortMono()}));
       },
       length::none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = c.open();
    ASSERT_GE(o.result, 0) << errorText(o.result);
    const AVStream* st = o.fmt->streams[0];
    EXPECT_EQ(metadataValue(st, "brevundale_ogg_links"), "(none)");
    EXPECT_EQ(metadataValue(st, "brevundale_ogg_channels"), "(none)");
    EXPECT_EQ(metadataValue(st, "brevundale_ogg_sample_rate"), "(none)");
    EXPECT_EQ(st->time_base.den, kNs);
    const int64_t opened = st->duration;
    if (c.duration == length::none) {
      EXPECT_EQ(opened, AV_NOPTS_VALUE);
    } else if (c.duration == length::given) {
      EXPECT_NEAR(opened, c.given, kNs / 100);
    }
    int last = 0;
    auto packets = readAll(o.fmt.get(), &last);
    if (c.readsToEnd) {
      EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
    }
    ASSERT_GT(packets.size(), 10u);
    if (c.duration == length::playing) {
      const auto& end = packets.back();
      EXPECT_NEAR(opened, end.pts + end.duration - samplesNs(end.skipEnd, 48000), 2);
    }
  }
}

// Where each link of a chain begins on the timeline and in the file.
struct chainLink {
  std::filesystem::path file;
  int rate;
};
struct chain {
  std::filesystem::path path;
  std::vector<int64_t> startNs;  // one more: the end of the last link
  std::vector<int> rates;
};
chain makeChain(const std::string& name, const std::vector<chainLink>& links) {
  chain c;
  std::vector<std::filesystem::path> files;
  int64_t t = 0;
  for (const auto& l : links) {
    files.push_back(l.file);
    c.startNs.push_back(t);
    c.rates.push_back(l.rate);
    t += linkNs(l.file, l.rate);
  }
  c.startNs.push_back(t);
  c.path = concat(name, files);
  return c;
}

// Packet times run on across links: within a link each packet starts where
// the one before ends; the first packet of a link (which gives no samples)
// ends where the link starts; the last ends, less its trimming, where the
// next link starts. Durations are nanoseconds of each link's own rate.
void expectContinuousTimeline(const std::vector<packetInfo>& packets, const chain& c) {
  constexpr int64_t slack = 2;  // rounding of each time to whole nanoseconds
  size_t link = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    SCOPED_TRACE("packet " + std::to_string(i) + " of link " + std::to_string(link));
    ASSERT_NE(p.pts, AV_NOPTS_VALUE);
    bool first = i == 0 || p.newExtradata;
    if (first && i > 0) {
      const auto& last = packets[i - 1];
      EXPECT_GT(last.skipEnd, 0u) << "the link's end is trimmed";
      EXPECT_NEAR(last.pts + last.duration - samplesNs(last.skipEnd, c.rates[link]), c.startNs[link + 1], slack);
      ++link;
      ASSERT_LT(link, c.rates.size());
    }
    if (first) {
      EXPECT_NEAR(p.pts + p.duration, c.startNs[link], slack);
    } else {
      EXPECT_NEAR(p.pts, packets[i - 1].pts + packets[i - 1].duration, slack);
    }
    // A whole number of the link's samples (Vorbis blocks are multiples of 32).
    int64_t samples = av_rescale_rnd(p.duration, c.rates[link], kNs, AV_ROUND_NEAR_INF);
    EXPECT_NEAR(samplesNs(samples, c.rates[link]), p.duration, 1);
    EXPECT_EQ(samples % 32, 0);
  }
  EXPECT_EQ(link + 1, c.rates.size());
  const auto& end = packets.back();
  EXPECT_NEAR(end.pts + end.duration - samplesNs(end.skipEnd, c.rates.back()), c.startNs.back(), slack);
}

TEST(OggChain, PacketTimesRunOnAcrossLinks) {
  auto c = makeChain("timeline.ogg", {{shortMono(), 48000}, {longStereo(), 44100}, {shortStereo(), 44100}});
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "without a seek callback");
    auto o = seekable ? openFile(c.path) : openUnseekable(c.path);
    ASSERT_GE(o.result, 0) << errorText(o.result);
    int last = 0;
    auto packets = readAll(o.fmt.get(), &last);
    EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
    ASSERT_GT(packets.size(), 10u);
    expectContinuousTimeline(packets, c);
  }
}

// A seek goes straight to the link that holds the time, on a page whose
// packets begin at or before it, with the link's headers as new extradata;
// the times from there are those of a read from the start.
TEST(OggChain, SeeksLandInTheRightLink) {
  auto c = makeChain("seek.ogg", {{shortMono(), 48000}, {longStereo(), 44100}});
  auto whole = openFile(c.path);
  ASSERT_GE(whole.result, 0) << errorText(whole.result);
  auto linear = readAll(whole.fmt.get());
  ASSERT_GT(linear.size(), 10u);
  // The first audio packet of the second link, as a read from the start meets it.
  auto secondLink = std::find_if(linear.begin() + 1, linear.end(), [](const packetInfo& p) { return p.newExtradata; });
  ASSERT_NE(secondLink, linear.end());

  struct testCase {
    std::string name;
    int64_t target;
    size_t link;
    bool fromLinkStart;           // read from the link's first page on
    bool readIntoSecond = false;  // read past the first link before the seek
  };
  const int64_t second = c.startNs[1], end = c.startNs[2];
  const std::vector<testCase> cases = {
      {"middle of the second link", second + (end - second) / 2, 1, false},
      {"before the second link's first data page", second + 1000000, 1, true},
      {"middle of the first link", second / 2, 0, false},
      {"start", 0, 0, true},
      {"past the end", end + 5 * kNs, 1, false},
      {"back into the first link from the second", second / 2, 0, false, true},
  };
  const size_t intoSecond = static_cast<size_t>(secondLink - linear.begin()) + 3;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto o = openFile(c.path);
    ASSERT_GE(o.result, 0) << errorText(o.result);
    // The reader starts in the first link; a seek that stays in the link
    // being read keeps the decoder's headers, one into another link hands
    // that link's headers on.
    size_t reading = 0;
    if (t.readIntoSecond) {
      ASSERT_EQ(readAll(o.fmt.get(), nullptr, intoSecond).size(), intoSecond);
      reading = 1;
    }
    ASSERT_GE(av_seek_frame(o.fmt.get(), 0, t.target, 0), 0);
    int last = 0;
    auto after = readAll(o.fmt.get(), &last);
    EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
    ASSERT_FALSE(after.empty());
    const auto& p = after.front();
    EXPECT_EQ(p.newExtradata, t.link != reading) << "the link's headers go with the first packet of another link";
    EXPECT_LE(p.pts, t.target);
    EXPECT_GE(p.pts + p.duration, c.startNs[t.link]);
    if (t.link + 1 < c.rates.size()) {
      EXPECT_LT(p.pts, c.startNs[t.link + 1]);
    }
    if (!t.fromLinkStart) {
      EXPECT_GT(p.pts, c.startNs[t.link] + p.duration) << "a page inside the link";
    } else {
      const auto& want = t.link == 0 ? linear.front() : *secondLink;
      EXPECT_EQ(p.pos, want.pos);
      EXPECT_EQ(p.pts, want.pts);
    }
    // The same packets, times and trimming as the read from the start.
    auto same = std::find_if(linear.begin(), linear.end(), [&](const packetInfo& l) { return l.pts == p.pts; });
    ASSERT_NE(same, linear.end()) << "pts " << p.pts << " is not one of the read from the start";
    size_t offset = static_cast<size_t>(same - linear.begin());
    ASSERT_EQ(after.size(), linear.size() - offset);
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].pts, linear[offset + i].pts) << "packet " << i;
      EXPECT_EQ(after[i].duration, linear[offset + i].duration) << "packet " << i;
      EXPECT_EQ(after[i].skipEnd, linear[offset + i].skipEnd) << "packet " << i;
    }
  }
}

// The open reads the first link's headers a second time to start at the
// link; its comments still reach the snapshot once, and the stream keeps
// the link keys beside the comments.
TEST(OggChain, CommentsReachTheSnapshotOnce) {
  auto o = openFile(concat("tags.ogg", {shortMono(), shortStereo()}));
  ASSERT_GE(o.result, 0) << errorText(o.result);
  const AVDictionaryEntry* tags = av_dict_get(o.fmt->metadata, "lorvantine_tags", nullptr, AV_DICT_MATCH_CASE);
  ASSERT_NE(tags, nullptr);
  std::string text = tags->value;
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"name\":\"title\""), 1) << text;
  EXPECT_EQ(count("\"value\":\"b48.ogg\""), 1) << text;
  EXPECT_EQ(count("\"name\":\"encoder\""), 1) << text;
  EXPECT_EQ(metadataValue(o.fmt->streams[0], "title"), "b48.ogg");
  EXPECT_EQ(metadataValue(o.fmt->streams[0], "brevundale_ogg_links"), "2");
}

// --- Files as they come from libraries, relays and recorders ---

// The pages of an Ogg file, and the means to edit one in place.
struct oggPage {
  size_t offset, size;
};
std::vector<oggPage> pagesOf(const bytes& b) {
  std::vector<oggPage> out;
  for (size_t at = 0; at + 27 <= b.size();) {
    size_t size = 27 + b[at + 26];
    for (int i = 0; i < b[at + 26]; ++i) size += b[at + 27 + i];
    out.push_back({at, size});
    at += size;
  }
  return out;
}
int64_t granuleOf(const bytes& b, const oggPage& p) {
  return static_cast<int64_t>(AV_RL64(&b[p.offset + 6]));
}
void sealPage(bytes& b, const oggPage& p) {
  AV_WB32(&b[p.offset + 22], 0);
  AV_WB32(&b[p.offset + 22], av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, &b[p.offset], p.size));
}

// A link as a relay or a recording joined mid-way gives it: its granules
// run on from `offset` samples, and (unless `keepEnd`) its end-of-stream
// page is missing.
bytes joinedMidway(const bytes& link, int64_t offset, bool keepEnd = false) {
  bytes b = link;
  auto pages = pagesOf(b);
  if (!keepEnd) {
    b.resize(pages.back().offset);
    pages.pop_back();
  }
  for (const auto& p : pages) {
    int64_t g = granuleOf(b, p);
    if (g <= 0) continue;  // headers, and pages on which no packet ends
    AV_WL64(&b[p.offset + 6], static_cast<uint64_t>(g + offset));
    sealPage(b, p);
  }
  return b;
}

// The link with every page given another serial number.
bytes withSerial(const bytes& link, uint32_t serial) {
  bytes b = link;
  for (const auto& p : pagesOf(b)) {
    AV_WL32(&b[p.offset + 14], serial);
    sealPage(b, p);
  }
  return b;
}

// The link with one packet of no bytes between the first two packets that
// end on the first page past `granule` holding two or more.
bytes withEmptyPacket(const bytes& link, int64_t granule) {
  for (const auto& p : pagesOf(link)) {
    int nsegs = link[p.offset + 26];
    const uint8_t* lacing = &link[p.offset + 27];
    int ends = 0, first = -1;
    for (int i = 0; i < nsegs; ++i) {
      if (lacing[i] < 255 && ends++ == 0) first = i;
    }
    if (granuleOf(link, p) < granule || ends < 2 || nsegs == 255) continue;
    bytes b(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(p.offset + 27 + first + 1));
    b.push_back(0);
    b.insert(b.end(), link.begin() + static_cast<std::ptrdiff_t>(p.offset + 27 + first + 1), link.end());
    b[p.offset + 26] = static_cast<uint8_t>(nsegs + 1);
    sealPage(b, {p.offset, p.size + 1});
    return b;
  }
  ADD_FAILURE() << "no page to hold an empty packet";
  return link;
}

// Every packet of the file, opened with or without a seek callback; fails
// the test when the file does not open or does not read to its end.
std::vector<packetInfo> readThrough(const std::filesystem::path& path, bool seekable) {
  auto o = seekable ? openFile(path) : openUnseekable(path);
  if (o.result < 0) {
    ADD_FAILURE() << "the file does not open: " << errorText(o.result);
    return {};
  }
  int last = 0;
  auto packets = readAll(o.fmt.get(), &last);
  EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
  return packets;
}

std::filesystem::path written(const std::string& name, const bytes& b) {
  auto path = fixtures::get().scratch("-" + name);
  writeFile(path, b);
  return path;
}

// A FLAC picture block (as METADATA_BLOCK_PICTURE carries it, base64) of
// `size` bytes of PNG-labelled data.
std::string pictureComment(size_t size) {
  bytes block;
  auto be32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<uint8_t>(v >> shift));
  };
  const std::string mime = "image/png", description = "cover";
  be32(3);  // front cover
  be32(static_cast<uint32_t>(mime.size()));
  block.insert(block.end(), mime.begin(), mime.end());
  be32(static_cast<uint32_t>(description.size()));
  block.insert(block.end(), description.begin(), description.end());
  for (uint32_t v : {64u, 64u, 24u, 0u}) be32(v);
  be32(static_cast<uint32_t>(size));
  const uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (size_t i = 0; i < size; ++i) block.push_back(i < 8 ? png[i] : static_cast<uint8_t>((i * 2654435761u) >> 13));
  std::string out(AV_BASE64_SIZE(block.size()), '\0');
  av_base64_encode(out.data(), static_cast<int>(out.size()), block.data(), static_cast<int>(block.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A plain file whose comment header carries cover art of `size` bytes (a
// comment header a third larger).
std::filesystem::path withCoverArt(const std::string& name, int rate, int channels, int serial, size_t size,
                                   int pageUs = 1000000) {
  auto b64 = fixtures::get().scratch(".b64");
  std::string text = pictureComment(size);
  writeFile(b64, bytes(text.begin(), text.end()));
  return fixtures::get().path(
      name, "-f lavfi -i sine=frequency=330:sample_rate=" + std::to_string(rate) + ":duration=2 -ac " +
                std::to_string(channels) + " -c:a libvorbis -page_duration " + std::to_string(pageUs) +
                " -serial_offset " + std::to_string(serial) +
                " -fflags +bitexact -metadata METADATA_BLOCK_PICTURE=\"$(cat '" + b64.string() + "')\"");
}

size_t attachedPictures(const AVFormatContext* fmt) {
  size_t n = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) ++n;
  }
  return n;
}

// Decodes every audio packet, new headers included; the decoder's first
// error, or 0.
int decodeAll(AVFormatContext* fmt) {
  const AVCodec* codec = avcodec_find_decoder(fmt->streams[0]->codecpar->codec_id);
  codecContext dec(avcodec_alloc_context3(codec));
  if (avcodec_parameters_to_context(dec.get(), fmt->streams[0]->codecpar) < 0) return AVERROR_BUG;
  int r = avcodec_open2(dec.get(), codec, nullptr);
  if (r < 0) return r;
  packet pkt(av_packet_alloc());
  frame f(av_frame_alloc());
  while (av_read_frame(fmt, pkt.get()) >= 0) {
    if (pkt->stream_index == 0) {
      r = avcodec_send_packet(dec.get(), pkt.get());
      while (r >= 0) r = avcodec_receive_frame(dec.get(), f.get());
      if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) return r;
    }
    av_packet_unref(pkt.get());
  }
  return 0;
}

// Cover art of 64 KiB and more opens and seeks, in a plain file and in a
// chain. A picture makes one attached-picture stream when its comment
// header is read in order, as stock makes it; headers read again by a seek
// make none.
TEST(OggRealWorld, LargeCoverArtOpensSeeksAndStaysOnePicture) {
  // 60,000 bytes of art pass what 16-bit sizes can hold; 30,000 do not.
  auto art = withCoverArt("cover.ogg", 44100, 2, 500, 60000);
  auto smallArt = withCoverArt("small-cover.ogg", 44100, 2, 600, 30000);
  ASSERT_GT(readFile(art).size(), 80000u);
  auto chainPath = concat("cover-chain.ogg", {shortMono(), art});
  const int64_t second = linkNs(shortMono(), 48000);
  struct testCase {
    std::string name;
    std::filesystem::path file;
    unsigned streams;  // audio, and the picture of the first link if any
    std::vector<int64_t> seeks;
  };
  const std::vector<testCase> cases = {
      {"plain file, art under 64 KiB", smallArt, 2, {kNs, 0, kNs / 2, 0}},
      {"plain file", art, 2, {kNs, 0, kNs / 2, 0}},
      {"second link of a chain", chainPath, 1, {second + kNs, 0, second + kNs / 2, second}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = openFile(c.file);
    ASSERT_GE(o.result, 0) << errorText(o.result);
    EXPECT_EQ(o.fmt->nb_streams, c.streams);
    ASSERT_GE(avformat_find_stream_info(o.fmt.get(), nullptr), 0);
    EXPECT_EQ(o.fmt->nb_streams, c.streams);
    for (int64_t t : c.seeks) {
      SCOPED_TRACE("seek to " + std::to_string(t));
      ASSERT_GE(av_seek_frame(o.fmt.get(), 0, t, 0), 0);
      int last = 0;
      auto packets = readAll(o.fmt.get(), &last, 20);
      EXPECT_EQ(packets.size(), 20u) << errorText(last);
      EXPECT_EQ(o.fmt->nb_streams, c.streams);
    }
    int last = 0;
    readAll(o.fmt.get(), &last);
    EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
    EXPECT_EQ(o.fmt->nb_streams, c.streams);
  }
  {
    SCOPED_TRACE("the chain read in order");
    auto o = openFile(chainPath);
    ASSERT_GE(o.result, 0) << errorText(o.result);
    int last = 0;
    readAll(o.fmt.get(), &last);
    EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
    EXPECT_EQ(o.fmt->nb_streams, 2u);
    EXPECT_EQ(attachedPictures(o.fmt.get()), 1u);
  }
  {
    // The new headers of a seek into the art's link decode as the ones at open.
    SCOPED_TRACE("decoding after a seek into the art's link");
    auto o = openFile(chainPath);
    ASSERT_GE(o.result, 0) << errorText(o.result);
    ASSERT_GE(av_seek_frame(o.fmt.get(), 0, second + kNs / 2, 0), 0);
    EXPECT_EQ(decodeAll(o.fmt.get()), 0);
  }
}

// A plain file opens as stock opens it: its first packet carries no new
// headers (the decoder is set up once), and its times are those of its
// granules.
TEST(OggRealWorld, PlainFileIsNotReadTwiceAtOpen) {
  auto o = openFile(longStereo());
  ASSERT_GE(o.result, 0) << errorText(o.result);
  auto packets = readAll(o.fmt.get());
  ASSERT_GT(packets.size(), 10u);
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_FALSE(packets[i].newExtradata) << "packet " << i;
  EXPECT_EQ(packets.front().pts + packets.front().duration, 0);
}

// Recordings and relays joined mid-way: granules that start above 0 and no
// end-of-stream page. Stock plays them to the end, with a start and a
// duration that agree with the packet times.
TEST(OggRealWorld, StreamsJoinedMidwayPlayToTheEnd) {
  const bytes a = readFile(longStereo()), b = readFile(shortMono());
  const int64_t offset = 405279;  // 9.19 s at 44.1 kHz
  {
    SCOPED_TRACE("a single link: start, duration and times agree");
    auto o = openFile(written("midway.ogg", joinedMidway(a, offset)));
    ASSERT_GE(o.result, 0) << errorText(o.result);
    const AVStream* st = o.fmt->streams[0];
    ASSERT_NE(st->start_time, AV_NOPTS_VALUE);
    ASSERT_NE(st->duration, AV_NOPTS_VALUE);
    // Stock gives the same length: the last granule less the first.
    const auto pages = pagesOf(a);
    const int64_t want = samplesNs(granuleOf(a, pages[pages.size() - 2]), 44100);
    EXPECT_NEAR(st->duration, want, kNs / 1000);
    int last = 0;
    auto packets = readAll(o.fmt.get(), &last);
    EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
    ASSERT_GT(packets.size(), 10u);
    EXPECT_NEAR(packets.front().pts + packets.front().duration, st->start_time, kNs / 1000);
    EXPECT_NEAR(packets.back().pts + packets.back().duration, st->start_time + st->duration, kNs / 100);
  }
  const bytes spliced = joinedMidway(a, offset);
  const bytes joined = [&] {
    bytes all = spliced;
    all.insert(all.end(), b.begin(), b.end());
    return all;
  }();
  auto path = written("spliced.ogg", joined);
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "a splice, seekable" : "a splice, without a seek callback");
    auto packets = readThrough(path, seekable);
    ASSERT_FALSE(packets.empty());
    auto next = std::find_if(packets.begin() + 1, packets.end(), [](const packetInfo& p) { return p.newExtradata; });
    ASSERT_NE(next, packets.end()) << "the second link is read";
    // The first link ends at the last granule it gave.
    const auto& pages = pagesOf(spliced);
    const int64_t firstEnd = samplesNs(granuleOf(spliced, pages.back()) - offset, 44100);
    EXPECT_NEAR(next->pts + next->duration, firstEnd, 2);
    EXPECT_GT(packets.back().pts, firstEnd);
  }
}

// A packet of no bytes is dropped, as the decoder would drop it; reading
// goes on to the end.
TEST(OggRealWorld, EmptyPacketIsSkipped) {
  const bytes a = readFile(longStereo());
  auto path = written("empty-packet.ogg", withEmptyPacket(a, 44100));
  auto plain = openFile(longStereo());
  ASSERT_GE(plain.result, 0);
  auto want = readAll(plain.fmt.get());
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "without a seek callback");
    auto packets = readThrough(path, seekable);
    ASSERT_EQ(packets.size(), want.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].pts, want[i].pts) << "packet " << i;
      EXPECT_EQ(packets[i].duration, want[i].duration) << "packet " << i;
    }
  }
}

// The link scan of a file of a thousand short links reads the file about
// once: no probe of its rest per link, no seek per byte of resync.
TEST(OggRealWorld, ManyLinksOpenReadingTheFileAboutOnce) {
  const bytes one = readFile(fixtures::get().path(
      "tiny.ogg", "-f lavfi -i sine=sample_rate=8000:duration=0.25 -ac 1 -c:a libvorbis -fflags +bitexact"));
  constexpr int kLinks = 1000;
  bytes all;
  for (int i = 0; i < kLinks; ++i) {
    bytes link = withSerial(one, 7000 + static_cast<uint32_t>(i));
    all.insert(all.end(), link.begin(), link.end());
  }
  auto path = written("thousand.ogg", all);

  countedOpen o(path.c_str());
  ASSERT_GE(o.result(), 0) << errorText(o.result());
  AVFormatContext* fmt = o.fmt();
  std::printf("open of %d links, %zu bytes: read %lld bytes, %d seeks\n", kLinks, all.size(),
              static_cast<long long>(o.bytesRead()), o.seeks());
  EXPECT_EQ(metadataValue(fmt->streams[0], "brevundale_ogg_links"), std::to_string(kLinks));
  EXPECT_EQ(fmt->streams[0]->duration, kLinks * samplesNs(lastGranule(fixtures::get().path("tiny.ogg", "")), 8000));
  EXPECT_LE(o.bytesRead(), 2 * static_cast<int64_t>(all.size()));
  EXPECT_LE(o.seeks(), 8);
}

// --- Seeks checked against the audio of a read in order ---

// A decoded frame: its time, format and a digest of its samples.
struct pcmFrame {
  int64_t pts = 0;
  int rate = 0, channels = 0, samples = 0;
  uint64_t digest = 0;
  bool linkStart = false;  // the first frame of the file, or of another format
};

// A reader and a decoder as a player holds them: every packet read is
// decoded, new headers included, and a seek flushes the decoder.
struct player {
  opened in;
  codecContext dec;
  packet pkt{av_packet_alloc()};
  frame f{av_frame_alloc()};
  bool draining = false;
  int64_t lastPts = 0;  // of the last frame decoded
  std::string error;    // the first read or decode error

  explicit player(const std::filesystem::path& path) : in(openFile(path)) {
    if (in.result < 0) {
      error = "open: " + errorText(in.result);
      return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_VORBIS);
    dec.reset(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), in.fmt->streams[0]->codecpar);
    dec->pkt_timebase = in.fmt->streams[0]->time_base;
    if (int r = avcodec_open2(dec.get(), codec, nullptr); r < 0) error = "decoder: " + errorText(r);
  }
  AVFormatContext* fmt() const { return in.fmt.get(); }

  // The next frame; none at the end of the file or after an error.
  std::optional<pcmFrame> next() {
    while (error.empty()) {
      int r = avcodec_receive_frame(dec.get(), f.get());
      if (r >= 0) {
        pcmFrame out{f->pts, f->sample_rate, f->ch_layout.nb_channels, f->nb_samples, 1469598103934665603ull};
        for (int c = 0; c < out.channels; ++c) {
          const auto* b = reinterpret_cast<const uint8_t*>(f->extended_data[c]);
          for (size_t i = 0; i < sizeof(float) * static_cast<size_t>(f->nb_samples); ++i)
            out.digest = (out.digest ^ b[i]) * 1099511628211ull;
        }
        av_frame_unref(f.get());
        lastPts = out.pts;
        return out;
      }
      if (r != AVERROR(EAGAIN)) {
        if (r != AVERROR_EOF) error = "decode: " + errorText(r);
        return std::nullopt;
      }
      if (draining) return std::nullopt;
      r = av_read_frame(fmt(), pkt.get());
      if (r < 0) {
        if (r != AVERROR_EOF) error = "read: " + errorText(r);
        draining = true;
        avcodec_send_packet(dec.get(), nullptr);
        continue;
      }
      if (pkt->stream_index == 0 && (r = avcodec_send_packet(dec.get(), pkt.get())) < 0)
        error = "send: " + errorText(r);
      av_packet_unref(pkt.get());
    }
    return std::nullopt;
  }
  bool seek(int64_t t) {
    int r = av_seek_frame(fmt(), 0, t, 0);
    if (r < 0) error = "seek to " + std::to_string(t) + ": " + errorText(r);
    avcodec_flush_buffers(dec.get());
    draining = false;
    return r >= 0;
  }
};

// Every frame of a read in order from the start, by time; the read must
// reach the end without an error.
std::map<int64_t, pcmFrame> inOrder(const std::filesystem::path& path) {
  player p(path);
  std::map<int64_t, pcmFrame> out;
  const pcmFrame* last = nullptr;
  while (auto f = p.next()) {
    f->linkStart = !last || last->rate != f->rate || last->channels != f->channels;
    last = &(out[f->pts] = *f);
  }
  EXPECT_EQ(p.error, "") << "the read in order of " << path;
  return out;
}

int64_t endOf(const std::map<int64_t, pcmFrame>& frames) {
  const auto& last = frames.rbegin()->second;
  return last.pts + samplesNs(last.samples, last.rate);
}

// The frame of the read in order at pts: times are rounded to whole
// nanoseconds, and a time counted on from a page's granule may round the
// other way than one counted from the page before.
std::map<int64_t, pcmFrame>::const_iterator frameAt(const std::map<int64_t, pcmFrame>& want, int64_t pts) {
  auto it = want.lower_bound(pts - 2);
  return it != want.end() && it->first <= pts + 2 ? it : want.end();
}

// What is wrong with the first frame after a seek to target: it must begin
// at or less than 0.1 s before the target (or at the start of the file or
// of a link of another format, for a target before its first data page,
// unless strict) and be the frame of the read in order at that time, in
// that link's format, with the same samples; and the seek adds no stream.
// Empty when all is right. early, when given, takes how far before the
// target the frame begins.
std::string landingFault(player& p, const std::map<int64_t, pcmFrame>& want, int64_t target, unsigned streams,
                         bool strict = false, int64_t* early = nullptr) {
  auto f = p.next();
  std::string at = "target " + std::to_string(target) + ": ";
  if (!f) return at + "no frame (" + p.error + ")";
  if (early) *early = target - f->pts;
  auto same = frameAt(want, f->pts);
  if (same == want.end()) return at + "first frame at " + std::to_string(f->pts) + " is not one of the read in order";
  const auto& w = same->second;
  if (f->pts > target || (f->pts <= target - kNs / 10 && (strict || !w.linkStart)))
    return at + "first frame at " + std::to_string(f->pts);
  if (f->rate != w.rate || f->channels != w.channels)
    return at + "format " + std::to_string(f->rate) + " Hz x" + std::to_string(f->channels) + ", want " +
           std::to_string(w.rate) + " Hz x" + std::to_string(w.channels);
  if (f->samples != w.samples || f->digest != w.digest) return at + "samples differ from the read in order";
  if (p.fmt()->nb_streams != streams) return at + std::to_string(p.fmt()->nb_streams) + " streams";
  return "";
}

// Reads in order until a frame at or past t, each frame checked against
// the read from the start.
std::string readTo(player& p, const std::map<int64_t, pcmFrame>& want, int64_t t) {
  while (auto f = p.next()) {
    auto same = frameAt(want, f->pts);
    if (same == want.end() || same->second.digest != f->digest)
      return "reading on: frame at " + std::to_string(f->pts) + " differs from the read in order";
    if (f->pts >= t) return "";
  }
  return "reading on to " + std::to_string(t) + ": " + (p.error.empty() ? "end of file" : p.error);
}

// Random seeks, single and double, with and without reading in order
// before them, each landing checked as landingFault checks it. Targets
// lie below `limit`. Prints how far before their targets they landed.
void expectRandomSeeksLand(const std::filesystem::path& path, int seeks, int64_t limit = INT64_MAX,
                           bool strict = false) {
  const auto want = inOrder(path);
  ASSERT_FALSE(want.empty());
  const int64_t end = std::min(endOf(want), limit);
  player p(path);
  ASSERT_EQ(p.error, "");
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<int64_t> anywhere(0, end - kNs / 20);
  std::vector<std::string> faults;
  int made = 0, doubles = 0;
  int64_t earliest = 0, total = 0;
  for (int i = 0; i < seeks && p.error.empty(); ++i) {
    ++made;
    const unsigned streams = p.fmt()->nb_streams;
    const int mode = static_cast<int>(rng() % 4);
    std::string fault;
    if (mode >= 2) fault = readTo(p, want, std::min(p.lastPts + static_cast<int64_t>(rng() % kNs), end - kNs / 10));
    int64_t target = anywhere(rng);
    p.seek(target);
    if (mode % 2 == 1) {
      target = anywhere(rng);
      p.seek(target);
      ++doubles;
    }
    int64_t early = 0;
    if (fault.empty()) fault = landingFault(p, want, target, streams, strict, &early);
    earliest = std::max(earliest, early);
    total += early;
    if (!fault.empty()) faults.push_back(std::to_string(i) + (mode % 2 ? " (double) " : " ") + fault);
    if (!p.error.empty()) break;
  }
  std::printf("%s: %d seeks (%d double) landed on average %.1f ms and at most %.1f ms before the target\n",
              path.filename().c_str(), made, doubles, static_cast<double>(total) / made / 1e6,
              static_cast<double>(earliest) / 1e6);
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << made << " seeks land wrong; first: " << faults.front()
                              << (faults.size() > 1 ? "; " + faults[1] : "");
}

// Five links of rates 8 to 96 kHz and 1 to 8 channels, 3 s each, with
// pages of 40 ms.
std::filesystem::path fiveLinks() {
  static const struct { int rate, channels; } formats[] = {{44100, 2}, {22050, 1}, {48000, 6}, {96000, 8}, {8000, 1}};
  std::vector<std::filesystem::path> parts;
  for (int i = 0; i < 5; ++i) {
    parts.push_back(
        link("five" + std::to_string(i) + ".ogg", formats[i].rate, formats[i].channels, 3, 100 + i, true, 40000));
  }
  return concat("five.ogg", parts);
}

// The same link twice with another between them (A B A).
std::filesystem::path repeatedLink() {
  auto a = link("jingle.ogg", 44100, 2, 4, 900, true, 40000);
  auto b = link("between.ogg", 48000, 1, 3, 901, true, 40000);
  return concat("aba.ogg", {a, b, a});
}

// Thirty links of about 370 KB, too long to be read through: one encoding,
// each copy with a serial of its own.
std::filesystem::path thirtyLongLinks() {
  const bytes one = readFile(link("long.ogg", 48000, 2, 6, 0, true, 40000));
  bytes all;
  for (uint32_t i = 0; i < 30; ++i) {
    bytes l = withSerial(one, 5000 + i);
    all.insert(all.end(), l.begin(), l.end());
  }
  return written("thirty.ogg", all);
}

// Three links and a 128-byte tag block after the last page: the link scan
// cannot take it (no keys), but each link is measured all the same.
std::vector<std::filesystem::path> threeTagLinks() {
  return {link("tag-a.ogg", 44100, 2, 5, 910, true, 40000), link("tag-b.ogg", 48000, 1, 5, 911, true, 40000),
          link("tag-c.ogg", 44100, 2, 5, 912, true, 40000)};
}
std::filesystem::path taggedChain() {
  bytes tag(128, ' ');
  std::memcpy(tag.data(), "TAGchain", 8);
  return concat("tagged.ogg", threeTagLinks(), tag);
}

// The same three links, cut off in the middle of a page of the third (a
// recording or a download that broke off): its last link has no end.
std::filesystem::path cutChain() {
  bytes b = readFile(concat("cut-whole.ogg", threeTagLinks()));
  const size_t third = readFile(threeTagLinks()[0]).size() + readFile(threeTagLinks()[1]).size();
  size_t at = third + (b.size() - third) * 3 / 5;
  while (std::memcmp(&b[at], "OggS", 4) != 0) ++at;
  b.resize(at + 100);
  return written("cut-chain.ogg", b);
}

// Cover art in the first link, none in the second.
std::filesystem::path artChain() {
  return concat("art-chain.ogg", {withCoverArt("art-first.ogg", 44100, 2, 920, 30000, 40000),
                                  link("art-second.ogg", 48000, 1, 3, 921, true, 40000)});
}

// 96 kHz, 8 channels at the top quality, each audio page split in two in
// the middle of the first packet that begins on it: its first half then
// ends no packet, or only the one continued from the page before, and
// packets span pages of a few KB.
std::filesystem::path splitPages() {
  const bytes b = readFile(link("dense.ogg", 96000, 8, 3, 930, true, 20000));
  bytes out;
  uint32_t sequence = 0;
  for (const auto& p : pagesOf(b)) {
    const int nsegs = b[p.offset + 26];
    const uint8_t* lacing = &b[p.offset + 27];
    const uint8_t flags = b[p.offset + 5];
    // the segments of the packet continued from the page before, then the
    // first that begins here: split after that one's first segment
    int first = 0;
    if (flags & 1) {
      while (first < nsegs && lacing[first] == 255) ++first;
      ++first;
    }
    const bool split = granuleOf(b, p) > 0 && !(flags & 4) && first < nsegs && lacing[first] == 255;
    std::vector<std::pair<int, int>> ranges = {{0, nsegs}};
    if (split) ranges = {{0, first + 1}, {first + 1, nsegs}};
    size_t body = p.offset + 27 + static_cast<size_t>(nsegs);
    for (size_t r = 0; r < ranges.size(); ++r) {
      auto [from, to] = ranges[r];
      size_t size = 0;
      for (int i = from; i < to; ++i) size += lacing[i];
      // One allocation up front; growing from the bare header also trips a
      // false array-bounds warning of g++ 12 at -O2.
      bytes page;
      page.reserve(27 + static_cast<size_t>(to - from) + size);
      page.insert(page.end(), b.begin() + static_cast<std::ptrdiff_t>(p.offset),
                  b.begin() + static_cast<std::ptrdiff_t>(p.offset) + 27);
      page[26] = static_cast<uint8_t>(to - from);
      page.insert(page.end(), lacing + from, lacing + to);
      page.insert(page.end(), b.begin() + static_cast<std::ptrdiff_t>(body),
                  b.begin() + static_cast<std::ptrdiff_t>(body + size));
      body += size;
      if (split && r == 0) {
        // ends only the continued packet, if any: the granule of the page before
        int64_t before = -1;
        if (flags & 1) {
          for (const auto& q : pagesOf(b)) {
            if (q.offset >= p.offset) break;
            before = granuleOf(b, q);
          }
        }
        AV_WL64(&page[6], static_cast<uint64_t>(before));
      }
      if (split && r == 1) page[5] = static_cast<uint8_t>(flags | 1);
      AV_WL32(&page[18], sequence++);
      sealPage(page, {0, page.size()});
      out.insert(out.end(), page.begin(), page.end());
    }
  }
  return written("split-pages.ogg", out);
}

// One link laid out again in pages of at most `bodyBytes` bytes of packet
// data, as a muxer that flushes small pages writes it: packets larger than
// that run over several pages, and a page's granule is the end of the last
// packet completed on it (-1 when none is). Packet ends come from the
// original pages' granules and the packets' durations.
bytes inSmallPages(const bytes& link, size_t bodyBytes) {
  std::vector<bytes> packets;
  std::vector<size_t> endedOn;  // the original page each packet ended on
  std::vector<int64_t> granules;
  std::vector<uint8_t> flags;
  bytes partial;
  const auto pages = pagesOf(link);
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    const int nsegs = link[p.offset + 26];
    size_t at = p.offset + 27 + static_cast<size_t>(nsegs);
    for (int k = 0; k < nsegs; ++k) {
      const uint8_t lace = link[p.offset + 27 + static_cast<size_t>(k)];
      partial.insert(partial.end(), link.begin() + static_cast<std::ptrdiff_t>(at),
                     link.begin() + static_cast<std::ptrdiff_t>(at + lace));
      at += lace;
      if (lace < 255) {
        packets.push_back(std::move(partial));
        partial.clear();
        endedOn.push_back(i);
      }
    }
    granules.push_back(granuleOf(link, p));
    flags.push_back(link[p.offset + 5]);
  }
  // Each packet's end: the page's granule for its last packet, the durations
  // of the packets after it back from there; the end-of-stream page's
  // granule may cut its last packet short, so its packets count on from the
  // page before.
  bytes extradata = {2};
  for (int h = 0; h < 2; ++h) {
    for (size_t n = packets[static_cast<size_t>(h)].size();; n -= 255) {
      extradata.push_back(static_cast<uint8_t>(std::min<size_t>(n, 255)));
      if (n < 255) break;
    }
  }
  for (int h = 0; h < 3; ++h)
    extradata.insert(extradata.end(), packets[static_cast<size_t>(h)].begin(), packets[static_cast<size_t>(h)].end());
  AVVorbisParseContext* vp = av_vorbis_parse_init(extradata.data(), static_cast<int>(extradata.size()));
  EXPECT_NE(vp, nullptr);
  if (!vp) return link;
  std::vector<int64_t> durations(packets.size(), 0), ends(packets.size(), 0);
  for (size_t k = 3; k < packets.size(); ++k) {
    durations[k] = av_vorbis_parse_frame(vp, packets[k].data(), static_cast<int>(packets[k].size()));
  }
  av_vorbis_parse_free(&vp);
  const size_t eosPage = pages.size() - 1;
  for (size_t k = packets.size(); k-- > 3;) {
    const bool lastOnPage = k + 1 == packets.size() || endedOn[k + 1] != endedOn[k];
    if (lastOnPage && endedOn[k] != eosPage) {
      ends[k] = granules[endedOn[k]];
    } else if (!lastOnPage && endedOn[k] != eosPage) {
      ends[k] = ends[k + 1] - durations[k + 1];
    }
  }
  for (size_t k = 3; k < packets.size(); ++k) {
    if (endedOn[k] == eosPage) ends[k] = k + 1 == packets.size() ? granules[eosPage] : ends[k - 1] + durations[k];
  }

  const uint32_t serial = AV_RL32(&link[14]);
  bytes out, body, lacing;
  uint32_t sequence = 0;
  int64_t granule = -1;
  bool continued = false;  // the page being filled begins in the middle of a packet
  auto flush = [&](bool last) {
    bytes page(27, 0);
    std::memcpy(page.data(), "OggS", 4);
    page[5] = static_cast<uint8_t>((continued ? 1 : 0) | (sequence == 0 ? 2 : 0) | (last ? 4 : 0));
    AV_WL64(&page[6], static_cast<uint64_t>(granule));
    AV_WL32(&page[14], serial);
    AV_WL32(&page[18], sequence++);
    page[26] = static_cast<uint8_t>(lacing.size());
    page.insert(page.end(), lacing.begin(), lacing.end());
    page.insert(page.end(), body.begin(), body.end());
    sealPage(page, {0, page.size()});
    out.insert(out.end(), page.begin(), page.end());
    body.clear();
    lacing.clear();
    granule = -1;
  };
  for (size_t k = 0; k < packets.size(); ++k) {
    const bytes& pkt = packets[k];
    // the identification header alone on the first page; audio from a page of its own
    if (k == 1 || k == 3) {
      flush(false);
      continued = false;
    }
    for (size_t done = 0;;) {
      const size_t lace = std::min<size_t>(pkt.size() - done, 255);
      if (lacing.size() == 255 || (!lacing.empty() && body.size() + lace > bodyBytes)) {
        flush(false);
        continued = done > 0;
      }
      lacing.push_back(static_cast<uint8_t>(lace));
      body.insert(body.end(), pkt.begin() + static_cast<std::ptrdiff_t>(done),
                  pkt.begin() + static_cast<std::ptrdiff_t>(done + lace));
      done += lace;
      if (lace < 255) break;
    }
    granule = k < 3 ? 0 : ends[k];
  }
  flush(true);
  return out;
}

// Three links of 48 kHz, 8 channels of noise each of its own at the top
// quality (about 270 KB/s: packets of about 6 KB), in pages of 4 KB: hardly
// a page on which a packet that begins on it also ends.
std::filesystem::path eightChannelSmallPages() {
  bytes all;
  for (int i = 0; i < 3; ++i) {
    std::string graph, pads;
    for (int c = 0; c < 8; ++c) {
      graph += "anoisesrc=seed=" + std::to_string(10 * i + c + 1) + ":amplitude=0.5:sample_rate=48000:duration=4[c" +
               std::to_string(c) + "];";
      pads += "[c" + std::to_string(c) + "]";
    }
    const auto encoded = fixtures::get().path("eight" + std::to_string(i) + ".ogg",
                                              "-f lavfi -i '" + graph + pads +
                                                  "amerge=inputs=8' -c:a libvorbis -q:a 10 -serial_offset " +
                                                  std::to_string(940 + i) + " -fflags +bitexact");
    bytes l = inSmallPages(readFile(encoded), 4096);
    all.insert(all.end(), l.begin(), l.end());
  }
  return written("eight-small-pages.ogg", all);
}

// Each fault as a player meets it: reads in order and seeks, then the
// landing of the last seek checked against the read in order.
TEST(OggSeek, LandsOnTheTargetAfterReadsAndSeeks) {
  struct step {
    bool seek;  // else read in order to the time
    int64_t t;
  };
  struct testCase {
    std::string name;
    std::function<std::filesystem::path()> file;
    std::vector<step> steps;
  };
  const int64_t s = kNs;
  const std::vector<testCase> cases = {
      {"a second seek before any packet is read", fiveLinks, {{true, 75 * s / 10}, {true, 105 * s / 10}}},
      {"a second seek within the link of the first", fiveLinks, {{true, 95 * s / 10}, {true, 115 * s / 10}}},
      // the second link's block sizes differ from the first's
      {"a seek inside the link being read, not the first", fiveLinks, {{false, 4 * s}, {true, 55 * s / 10}}},
      {"a seek back to the first link from the last", fiveLinks, {{false, 13 * s}, {true, 1 * s}}},
      {"a seek into the repeated link", repeatedLink, {{false, 2 * s}, {true, 9 * s}}},
      {"a seek back after the link change of a file read as it comes",
       taggedChain,
       {{false, 79 * s / 10}, {true, 2 * s}}},
      {"a seek back into the link with cover art", artChain, {{false, 3 * s}, {true, 1 * s}}},
      {"a seek into a long link not measured at open", thirtyLongLinks, {{true, 150 * s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.file();
    const auto want = inOrder(path);
    ASSERT_FALSE(want.empty());
    player p(path);
    ASSERT_EQ(p.error, "");
    const unsigned streams = p.fmt()->nb_streams;
    int64_t target = 0;
    for (const auto& st : c.steps) {
      if (st.seek) {
        p.seek(target = st.t);
      } else {
        ASSERT_EQ(readTo(p, want, st.t), "");
      }
    }
    EXPECT_EQ(landingFault(p, want, target, streams), "");
    // headers read again by a seek give neither a picture nor a tag
    EXPECT_TRUE(metadataValue(p.fmt()->streams[0], "METADATA_BLOCK_PICTURE") == "(none)") << "a picture became a tag";
  }
}

// Random seeks on each kind of file land as a read in order plays.
TEST(OggSeek, RandomSeeksLandOnTheTarget) {
  struct testCase {
    std::string name;
    std::function<std::filesystem::path()> file;
    int64_t limit = INT64_MAX;
    // Every landing within 0.1 s, in the first link too: where the links
    // share one format and pages are small, a link's first data page ends
    // a packet or two after its start, and no landing at the file's start
    // is excused.
    bool strict = false;
  };
  const std::vector<testCase> cases = {
      {"five links of 8 to 96 kHz, 1 to 8 channels", fiveLinks},
      {"the same link twice (A B A)", repeatedLink},
      {"thirty long links", thirtyLongLinks},
      // no chain the link scan takes, but one whose links are measured
      {"a trailing tag", taggedChain},
      {"cut off in the middle of a page", cutChain},
      {"cover art in the first link", artChain},
      {"packets spanning pages of a few KB", splitPages},
      {"packets larger than pages: 8 channels at the top quality in pages of 4 KB", eightChannelSmallPages, INT64_MAX,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRandomSeeksLand(c.file(), 500, c.limit, c.strict);
  }
}

// Links of two kinds: noise at the top quality (about 55 KB/s) and a tone
// (about 16 KB/s), each too long to be read through at the open, and each
// of another length than the one before, so that no link's end is where
// the one before it would put it: the open measures only the first few.
// With three links of the tone first, the rest of the file at the measured
// byte rate lasts far too long; with three of noise first, far too short.
struct mixedChain {
  std::filesystem::path path;
  int64_t exact = 0;  // the links' sum, nanoseconds
};
mixedChain mixedRates(bool toneFirst) {
  mixedChain c;
  bytes all;
  for (uint32_t i = 0; i < 15; ++i) {
    const bool tone = (i < 3) == toneFirst;
    const int seconds = (tone ? 10 : 5) + static_cast<int>(i * 3 % 5);
    const auto file =
        link((tone ? "tone" : "noise") + std::to_string(seconds) + ".ogg", 48000, 2, seconds, 0, !tone, 40000);
    bytes l = withSerial(readFile(file), 6000 + i);
    all.insert(all.end(), l.begin(), l.end());
    c.exact += linkNs(file, 48000);
  }
  c.path = written(toneFirst ? "tone-first.ogg" : "noise-first.ogg", all);
  return c;
}

// The duration a decoder takes from the container (after the stream
// discovery, as the decoder opens it) is the links' sum, or says it is an
// estimate: a guess from the byte rate never passes for where the file
// ends. Reading in order adds each link to the table as it ends, and a seek
// measures the links before its target: either way the sum is exact once
// the last link is known, and the container's duration says so.
TEST(OggDuration, LinksPastTheOpenGiveTheExactSum) {
  for (bool toneFirst : {true, false}) {
    SCOPED_TRACE(toneFirst ? "tone first: the byte rate's guess is long" : "noise first: the guess is short");
    const auto c = mixedRates(toneFirst);
    const int64_t exactUs = av_rescale_q(c.exact, {1, kNs}, AV_TIME_BASE_Q);
    auto discovered = [&] {
      auto o = openFile(c.path);
      if (o.result >= 0) o.result = avformat_find_stream_info(o.fmt.get(), nullptr);
      return o;
    };
    {
      SCOPED_TRACE("read in order");
      auto o = discovered();
      ASSERT_GE(o.result, 0) << errorText(o.result);
      AVFormatContext* fmt = o.fmt.get();
      EXPECT_EQ(fmt->duration_estimation_method, AVFMT_DURATION_FROM_BITRATE);
      if (toneFirst) {
        EXPECT_GT(fmt->duration, exactUs * 11 / 10) << "the fixture's guess is long";
      } else {
        EXPECT_LT(fmt->duration, exactUs * 9 / 10) << "the fixture's guess is short";
      }
      int last = 0;
      auto packets = readAll(fmt, &last);
      EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
      ASSERT_FALSE(packets.empty());
      EXPECT_EQ(fmt->duration_estimation_method, AVFMT_DURATION_FROM_STREAM);
      EXPECT_EQ(fmt->duration, exactUs);
      EXPECT_EQ(fmt->streams[0]->duration, c.exact);
      EXPECT_EQ(metadataValue(fmt->streams[0], "brevundale_ogg_links"), "15");
      const auto& end = packets.back();
      EXPECT_NEAR(end.pts + end.duration - samplesNs(end.skipEnd, 48000), c.exact, 2);
    }
    {
      SCOPED_TRACE("a seek to the last link");
      auto o = discovered();
      ASSERT_GE(o.result, 0) << errorText(o.result);
      AVFormatContext* fmt = o.fmt.get();
      ASSERT_GE(av_seek_frame(fmt, 0, c.exact - kNs, 0), 0);
      EXPECT_EQ(fmt->duration_estimation_method, AVFMT_DURATION_FROM_STREAM);
      EXPECT_EQ(fmt->duration, exactUs);
    }
    {
      // The links the read in order added to the table take seeks as
      // those the scan measured do.
      SCOPED_TRACE("seeks after a read in order");
      const auto want = inOrder(c.path);
      player p(c.path);
      while (p.next()) {
      }
      ASSERT_EQ(p.error, "");
      for (int64_t target = kNs / 2; target < c.exact; target += c.exact / 12) {
        p.seek(target);
        EXPECT_EQ(landingFault(p, want, target, 1), "");
      }
    }
  }
}

// A seek in a chain that is no chain the link scan takes reads a few pages
// around its target, never the file's other links.
TEST(OggDuration, SeekInAChainWithATagReadsAFewPages) {
  const auto path = taggedChain();
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  countedOpen o(path.c_str());
  ASSERT_GE(o.result(), 0) << errorText(o.result());
  const int64_t before = o.bytesRead();
  ASSERT_GE(av_seek_frame(o.fmt(), 0, 2 * kNs, 0), 0);
  EXPECT_EQ(readAll(o.fmt(), nullptr, 10).size(), 10u);
  std::printf("a seek into the first of three links of %lld bytes read %lld bytes\n", static_cast<long long>(size),
              static_cast<long long>(o.bytesRead() - before));
  EXPECT_LT(o.bytesRead() - before, size / 3);
}

// A chain of long links opens with a few tens of probes, however many links
// it has; until every link is measured it has no duration of its own, only
// the measured links' bit rate to estimate one from; the duration becomes
// the exact sum once a seek has measured every link.
TEST(OggSeek, LongLinksOpenWithFewSeeks) {
  const auto path = thirtyLongLinks();
  const int64_t exact = 30 * linkNs(link("long.ogg", 48000, 2, 6, 0, true, 40000), 48000);
  countedOpen o(path.c_str());
  ASSERT_GE(o.result(), 0) << errorText(o.result());
  AVFormatContext* fmt = o.fmt();
  std::printf("open of 30 long links, %lld bytes: read %lld bytes, %d seeks\n",
              static_cast<long long>(std::filesystem::file_size(path)), static_cast<long long>(o.bytesRead()),
              o.seeks());
  EXPECT_LE(o.seeks(), 40);
  EXPECT_LE(o.bytesRead(), 4 << 20);
  EXPECT_EQ(fmt->streams[0]->duration, AV_NOPTS_VALUE);
  ASSERT_GT(fmt->bit_rate, 0);
  EXPECT_NEAR(av_rescale(static_cast<int64_t>(std::filesystem::file_size(path)), 8 * kNs, fmt->bit_rate), exact,
              exact / 50);
  ASSERT_GE(av_seek_frame(fmt, 0, exact - kNs, 0), 0);
  EXPECT_EQ(fmt->streams[0]->duration, exact);
  EXPECT_EQ(metadataValue(fmt->streams[0], "brevundale_ogg_links"), "30");
}

}  // namespace
}  // namespace ffext::testing
