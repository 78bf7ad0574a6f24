// Chained Ogg Vorbis through the patched Ogg reader: links of different rates
// and channel counts concatenated byte for byte, read as one stream with a
// link table, a nanosecond timeline and seeks by link; and the files the link
// scan cannot take, which open as the plain reader opens them.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ffext_support.h"

namespace ffext::testing {
namespace {

constexpr int64_t kNs = 1000000000;

// One link: noise at the top quality keeps the bit rate up, so that a few
// seconds pass the 65,307-byte window that decides between bisection and the
// forward walk; pages of 0.1 s give a seek pages to choose from.
std::filesystem::path link(const std::string& name, int rate, int channels, double seconds, int serial, bool noise) {
  std::string src = noise ? "anoisesrc=seed=7:amplitude=0.5:sample_rate=" + std::to_string(rate)
                          : "sine=frequency=440:sample_rate=" + std::to_string(rate);
  return fixtures::get().path(name, "-f lavfi -i " + src + ":duration=" + std::to_string(seconds) + " -ac " +
                                        std::to_string(channels) +
                                        " -c:a libvorbis -q:a 10 -page_duration 100000 -serial_offset " +
                                        std::to_string(serial) + " -fflags +bitexact -metadata title=" + name);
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

// Files the scan cannot take, and input it cannot scan, open as the plain
// reader opens them: no keys, the duration (if any) from the last granule in
// nanoseconds, and packets readable to the end where the plain reader reads
// them to the end.
TEST(OggChain, FilesTheScanCannotTakeOpenWithoutTable) {
  struct testCase {
    std::string name;
    std::function<opened()> open;
    bool hasDuration;
    bool readsToEnd;
    int64_t duration = -1;  // when known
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
       true, true},
      {"cut off mid-page", [&] { return openFile(edited("cut.ogg", [](bytes& b) { b.resize(b.size() - 100); })); },
       true, true},
      {"end-of-stream page dropped",
       [&] {
         bytes mono = readFile(shortMono());
         size_t drop = mono.size() - lastPageOffset(mono);
         return openFile(edited("noeos.ogg", [&](bytes& b) { b.resize(b.size() - drop); }));
       },
       true, true},
      {"damaged beginning of the second link",
       [&] { return openFile(edited("damaged.ogg", [&](bytes& b) { b[firstLink + 40] ^= 0xff; })); }, true, false},
      {"an Opus link after the Vorbis one",
       [] {
         auto opus = fixtures::get().path("opus.ogg", "-f lavfi -i sine=duration=1 -c:a libopus -serial_offset 4000");
         return openFile(concat("opus-chain.ogg", {longStereo(), opus}));
       },
       true, false},
      {"two multiplexed Vorbis streams",
       [] {
         return openFile(fixtures::get().path("two.ogg",
                                              "-f lavfi -i sine=sample_rate=48000:duration=2 -f lavfi -i "
                                              "sine=sample_rate=44100:duration=2 -map 0 -map 1 -c:a libvorbis"));
       },
       true, true, 2 * kNs},
      {"input without a seek callback",
       [] {
         return openUnseekable(concat("ns.ogg", {longStereo(), shortMono()}));
       },
       false, true},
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
    EXPECT_EQ(st->duration != AV_NOPTS_VALUE, c.hasDuration);
    if (c.duration >= 0) {
      EXPECT_NEAR(st->duration, c.duration, kNs / 100);
    }
    int last = 0;
    auto packets = readAll(o.fmt.get(), &last);
    if (c.readsToEnd) {
      EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
    }
    EXPECT_GT(packets.size(), 10u);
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

int64_t samplesNs(int64_t samples, int rate) {
  return av_rescale_rnd(samples, kNs, rate, AV_ROUND_NEAR_INF);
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
    bool fromLinkStart;  // read from the link's first page on
  };
  const int64_t second = c.startNs[1], end = c.startNs[2];
  const std::vector<testCase> cases = {
      {"middle of the second link", second + (end - second) / 2, 1, false},
      {"before the second link's first data page", second + 1000000, 1, true},
      {"middle of the first link", second / 2, 0, false},
      {"start", 0, 0, true},
      {"past the end", end + 5 * kNs, 1, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto o = openFile(c.path);
    ASSERT_GE(o.result, 0) << errorText(o.result);
    ASSERT_GE(av_seek_frame(o.fmt.get(), 0, t.target, 0), 0);
    int last = 0;
    auto after = readAll(o.fmt.get(), &last);
    EXPECT_EQ(last, AVERROR_EOF) << errorText(last);
    ASSERT_FALSE(after.empty());
    const auto& p = after.front();
    EXPECT_TRUE(p.newExtradata) << "the link's headers go with the first packet";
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

}  // namespace
}  // namespace ffext::testing
