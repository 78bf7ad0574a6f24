// The descriptive-metadata snapshot of the patched demuxing library: real
// files (made here with Debian's ffmpeg command, or by the small writers
// beside this file where ffmpeg cannot write the case) opened through
// avformat_open_input, and the exact text it stores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "libav_extensions/tests/fixture_writers.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>

// The collector is internal to the library; the static build lets a test
// reach it for the limit that no reader can reach through a file.
void ff_metadata_snapshot_add(AVFormatContext* s, const char* name, const char* value, const char* scope,
                              uint64_t target_type, uint64_t target_uid, const char* language, int is_default,
                              const char* const* path, unsigned path_len);
void ff_metadata_snapshot_finish(AVFormatContext* s);
}

namespace libav_ext::testing {
namespace {

constexpr const char* kTags = "lorvantine_tags";
constexpr const char* kError = "lorvantine_metadata_error";
constexpr const char* kErrorText = "Descriptive metadata exceeds snapshot limits";
constexpr size_t kMiB = 1 << 20;

// A temporary folder for one test binary's fixtures, removed at exit.
class fixtureDir {
 public:
  static fixtureDir& get() {
    static fixtureDir d;
    return d;
  }
  std::filesystem::path dir() const { return dir_; }

  // The named file written from bytes.
  std::filesystem::path write(const std::string& name, const bytes& data) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return p;
  }

  // The named file made once by a shell command run in the folder.
  std::filesystem::path make(const std::string& name, const std::string& command) {
    auto p = dir_ / name;
    if (!std::filesystem::exists(p)) {
      std::string full = "cd '" + dir_.string() + "' && " + command;
      if (std::system(full.c_str()) != 0 || !std::filesystem::exists(p)) {
        ADD_FAILURE() << "could not make " << name << " with: " << command;
      }
    }
    return p;
  }

  bytes read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fixtureDir() : tmp_("lv-libav-test"), dir_(tmp_.path()) {}
  base::tempDir tmp_;
  std::filesystem::path dir_;
};

const std::string kFF = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

std::filesystem::path toneWav() {
  return fixtureDir::get().make("tone.wav", "sox -D -n -r 8000 -c 1 -b 16 tone.wav synth 0.2 sine 440");
}

// ffmpeg output in bit-exact mode, so that no version string of the fixture
// maker lands in the tags.
std::filesystem::path ffmpegFile(const std::string& name, const std::string& args) {
  toneWav();
  return fixtureDir::get().make(name, kFF + "-i tone.wav -fflags +bitexact -flags:a +bitexact " + args + " " + name);
}

bytes plainFlac() {
  return fixtureDir::get().read(ffmpegFile("plain.flac", "-c:a flac"));
}

using dict = std::map<std::string, std::string>;

dict toMap(const AVDictionary* d) {
  dict out;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_iterate(d, e))) out[e->key] = e->value;
  return out;
}

struct opened {
  int ret = 0;
  dict container;
  std::vector<dict> streams;
};

opened open(const std::filesystem::path& p) {
  opened o;
  AVFormatContext* ctx = nullptr;
  o.ret = avformat_open_input(&ctx, p.c_str(), nullptr, nullptr);
  if (o.ret < 0) return o;
  o.container = toMap(ctx->metadata);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) o.streams.push_back(toMap(ctx->streams[i]->metadata));
  avformat_close_input(&ctx);
  return o;
}

// One entry as the snapshot writes it, for the cases whose text is too big
// to spell out; the texts given must need no escapes.
std::string entry(const std::string& name, const std::string& value, const std::string& scope = "comment",
                  uint64_t type = 0, const std::string& language = "und") {
  return "{\"name\":\"" + name + "\",\"value\":\"" + value + "\",\"scope\":\"" + scope +
         "\",\"target_type\":" + std::to_string(type) + ",\"language\":\"" + language +
         "\",\"default\":true,\"path\":[]}";
}

std::string wavEntry(const std::string& code, const std::string& value) {
  return entry(code, value, "file");
}

std::vector<std::string> numberedComments(int n) {
  std::vector<std::string> c;
  for (int i = 0; i < n; ++i) c.push_back("K" + std::to_string(i) + "=v");
  return c;
}

std::string numberedEntries(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + entry("K" + std::to_string(i), "v");
  return s + "]";
}

// A chain of SimpleTags nested to the given number of levels.
simpleTag chain(int levels) {
  simpleTag t("L" + std::to_string(levels), "v");
  if (levels > 1) t.nested.push_back(chain(levels - 1));
  return t;
}

// Two comments whose snapshot text, closing bracket included, is the
// largest allowed text plus the given number of characters.
std::vector<std::string> commentsFillingText(int beyond) {
  const std::string first(kMiB, 'a');
  const size_t fixed = 1 + entry("A", first).size() + 1 + entry("B", "").size() + 1;
  const size_t largest = 2 * kMiB - 1;  // 2 MiB with the terminating zero
  return {"A=" + first, "B=" + std::string(largest + beyond - fixed, 'b')};
}

std::string expectedFillingText() {
  auto c = commentsFillingText(0);
  return "[" + entry("A", c[0].substr(2)) + "," + entry("B", c[1].substr(2)) + "]";
}

// The expected text of a chain of SimpleTags nested to the given depth.
std::string deepChainText(int levels) {
  std::string s = "[";
  std::string path;
  for (int i = 0; i < levels; ++i) {
    std::string name = "L" + std::to_string(levels - i);
    path += (i ? "," : "") + ("\"" + name + "\"");
    s += (i ? "," : "") + ("{\"name\":\"" + name +
                           "\",\"value\":\"v\",\"scope\":\"file\",\"target_type\":50,\"language\":\"und\","
                           "\"default\":true,\"path\":[" +
                           path + "]}");
  }
  return s + "]";
}

struct snapshotCase {
  std::string name;
  std::function<std::filesystem::path()> file;
  // The exact lorvantine_tags text, or nullopt when the error is expected.
  std::optional<std::string> tags;
};

std::vector<snapshotCase> cases() {
  auto& fx = fixtureDir::get();
  const std::string u64max = "18446744073709551615";
  return {
      {"WAV INFO chunks in chunk order, with an empty value",
       [&] {
         return fx.write("info.wav", wavWithInfo({{"INAM", "Song"}, {"IART", "Band"}, {"ICMT", ""}}));
       },
       "[{\"name\":\"INAM\",\"value\":\"Song\",\"scope\":\"file\",\"target_type\":0,\"language\":\"und\","
       "\"default\":true,\"path\":[]},"
       "{\"name\":\"IART\",\"value\":\"Band\",\"scope\":\"file\",\"target_type\":0,\"language\":\"und\","
       "\"default\":true,\"path\":[]},"
       "{\"name\":\"ICMT\",\"value\":\"\",\"scope\":\"file\",\"target_type\":0,\"language\":\"und\","
       "\"default\":true,\"path\":[]}]"},
      {"escapes: control bytes as \\u00xx, quotation mark and backslash, UTF-8 and 0x7F unchanged",
       [&] {
         return fx.write("escapes.wav", wavWithInfo({{"INAM", "a\tb\nc\"d\\e\x01\x7f\xc3\xa9"}}));
       },
       "[" + wavEntry("INAM", "a\\u0009b\\u000ac\\\"d\\\\e\\u0001\x7f\xc3\xa9") + "]"},
      {"a file without descriptive tags", [&] { return fx.write("bare.wav", wavWithInfo({})); }, "[]"},
      {"ID3v2 tags reach only the dictionary",
       [] { return ffmpegFile("id3.mp3", "-c:a libmp3lame -metadata title=T"); }, "[]"},
      {"FLAC: a repeated field reports each occurrence; empty names and values and the library's own keys "
       "report nothing",
       [&] {
         return fx.write("comments.flac",
                         flacWithComments(plainFlac(), {"ARTIST=A", "lorvantine_tags=forged", "ARTIST=B",
                                                        "EMPTY=", "=nameless", "lorvantine_metadata_error=forged"}));
       },
       "[" + entry("ARTIST", "A") + "," + entry("ARTIST", "B") + "]"},
      {"Ogg Vorbis comments", [] { return ffmpegFile("comments.ogg", "-c:a libvorbis -metadata title=T"); },
       "[" + entry("encoder", "Lavc libvorbis") + "," + entry("title", "T") + "]"},
      // ffmpeg writes the title and author into both objects; the dictionary
      // keeps the last of each under its generic key.
      {"ASF content description and extended content",
       [] { return ffmpegFile("tags.wma", "-c:a wmav2 -metadata title=T -metadata artist=A -metadata album=Al"); },
       "[" + entry("title", "T", "file") + "," + entry("author", "A", "file") + "," + entry("title", "T", "file") +
           "," + entry("Author", "A", "file") + "," + entry("WM/AlbumTitle", "Al", "file") + "]"},
      {"MP4: a track's user-data title, then the movie's items; integer items report nothing",
       [&] {
         auto base = fx.read(ffmpegFile("items.m4a",
                                        "-c:a aac -metadata title=T -metadata track=3/12 -metadata disc=1 "
                                        "-metadata compilation=1 -metadata gapless_playback=1"));
         auto withTitle =
             mp4AppendBox(base, {"moov", "trak"}, mp4Box("udta", mp4UserDataString("\xa9nam", "eng", "Track")));
         bytes genre;
         genre += std::string("\0\0\0\0\0\0\0\0\0\x11", 10);  // type, locale, then genre code 17, one-based
         auto withGenre =
             mp4AppendBox(withTitle, {"moov", "udta", "meta", "ilst"}, mp4Box("gnre", mp4Box("data", genre)));
         return fx.write("items-edited.m4a", withGenre);
       },
       "[{\"name\":\"title\",\"value\":\"Track\",\"scope\":\"stream\",\"target_type\":0,\"target_uid\":\"1\","
       "\"language\":\"eng\",\"default\":true,\"path\":[]}," +
           entry("title", "T", "file", 0, "") + "," + entry("track", "3/12", "file") + "," +
           entry("disc", "1", "file") + "," + entry("genre", "Reggae", "file") + "]"},
      {"Matroska: title, FLAC codec-data comments, then each Tag's SimpleTags per target, depth first",
       [&] {
         matroskaFile f;
         f.title = "Segment";
         f.tracks = {{1, {}, false}, {2, {"C=1"}, true}};
         // Two tracks targeted: one entry per UID; language and default from
         // the element defaults.
         f.tags.push_back({30, {1, 2}, {}, {}, {simpleTag("A", "a").withLanguage("ger")}});
         // No targets: file scope, target type 50; BCP47 over TagLanguage,
         // TagDefault 0, a nested tag with its path.
         f.tags.push_back(
             {-1,
              {},
              {},
              {},
              {simpleTag("ARTIST", "x", {{"SORT", "y"}}).withLanguage("eng").withBCP47("en-GB").withDefault(0)}});
         // Only a zero UID: file scope. A SimpleTag without a string still
         // names its nested tags' paths; one without a name is skipped with
         // everything in it.
         f.tags.push_back(
             {20,
              {0},
              {},
              {},
              {simpleTag("P", "", {{"Q", "q"}}).withoutString(), simpleTag("", "nameless", {{"R", "r"}})}});
         // Chapter, then attachment entries; the largest identifier.
         f.tags.push_back({50, {}, {7}, {std::numeric_limits<uint64_t>::max()}, {{"N", "n"}}});
         return fx.write("tags.mkv", writeMatroska(f));
       },
       "[{\"name\":\"TITLE\",\"value\":\"Segment\",\"scope\":\"file\",\"target_type\":50,\"language\":\"und\","
       "\"default\":true,\"path\":[]}," +
           entry("C", "1") +
           ",{\"name\":\"A\",\"value\":\"a\",\"scope\":\"stream\",\"target_type\":30,\"target_uid\":\"1\","
           "\"language\":\"ger\",\"default\":true,\"path\":[\"A\"]}"
           ",{\"name\":\"A\",\"value\":\"a\",\"scope\":\"stream\",\"target_type\":30,\"target_uid\":\"2\","
           "\"language\":\"ger\",\"default\":true,\"path\":[\"A\"]}"
           ",{\"name\":\"ARTIST\",\"value\":\"x\",\"scope\":\"file\",\"target_type\":50,\"language\":\"en-GB\","
           "\"default\":false,\"path\":[\"ARTIST\"]}"
           ",{\"name\":\"SORT\",\"value\":\"y\",\"scope\":\"file\",\"target_type\":50,\"language\":\"und\","
           "\"default\":true,\"path\":[\"ARTIST\",\"SORT\"]}"
           ",{\"name\":\"Q\",\"value\":\"q\",\"scope\":\"file\",\"target_type\":20,\"language\":\"und\","
           "\"default\":true,\"path\":[\"P\",\"Q\"]}"
           ",{\"name\":\"N\",\"value\":\"n\",\"scope\":\"chapter\",\"target_type\":50,\"target_uid\":\"7\","
           "\"language\":\"und\",\"default\":true,\"path\":[\"N\"]}"
           ",{\"name\":\"N\",\"value\":\"n\",\"scope\":\"attachment\",\"target_type\":50,\"target_uid\":\"" +
           u64max + "\",\"language\":\"und\",\"default\":true,\"path\":[\"N\"]}]"},
      // Limits.
      {"4096 entries, and a library key that does not count",
       [&] {
         auto c = numberedComments(4096);
         c.push_back("lorvantine_extra=x");
         return fx.write("4096.flac", flacWithComments(plainFlac(), c));
       },
       numberedEntries(4096)},
      {"4097 entries", [&] { return fx.write("4097.flac", flacWithComments(plainFlac(), numberedComments(4097))); },
       std::nullopt},
      {"a value of exactly 1 MiB",
       [&] { return fx.write("1mib.flac", flacWithComments(plainFlac(), {"BIG=" + std::string(kMiB, 'p')})); },
       "[" + entry("BIG", std::string(kMiB, 'p')) + "]"},
      {"a value of 1 MiB and one byte, the only tag",
       [&] { return fx.write("1mib1.flac", flacWithComments(plainFlac(), {"BIG=" + std::string(kMiB + 1, 'p')})); },
       std::nullopt},
      {"a text of the largest size",
       [&] { return fx.write("full.flac", flacWithComments(plainFlac(), commentsFillingText(0))); },
       expectedFillingText()},
      {"a text exactly full before its closing bracket",
       [&] { return fx.write("full1.flac", flacWithComments(plainFlac(), commentsFillingText(1))); }, std::nullopt},
      {"entries that pass the text size",
       [&] { return fx.write("full2.flac", flacWithComments(plainFlac(), commentsFillingText(2))); }, std::nullopt},
      // The reader parses EBML no deeper than 16 levels, so a SimpleTag
      // chain stops well before the snapshot's 32 path names.
      {"Matroska tags nested as deep as the reader goes",
       [&] {
         matroskaFile f;
         f.tags.push_back({50, {}, {}, {}, {chain(12)}});
         return fx.write("deep.mkv", writeMatroska(f));
       },
       deepChainText(12)},
  };
}

TEST(MetadataSnapshot, EachFileStoresItsExactSnapshotOrTheError) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto path = c.file();
    auto o = open(path);
    ASSERT_EQ(o.ret, 0) << path;
    if (c.tags) {
      EXPECT_EQ(o.container.count(kError), 0u) << o.container[kError];
      ASSERT_EQ(o.container.count(kTags), 1u);
      EXPECT_EQ(o.container[kTags], *c.tags);
    } else {
      EXPECT_EQ(o.container.count(kTags), 0u);
      EXPECT_EQ(o.container[kError], kErrorText);
    }
  }
}

// The readers' dictionaries are as the stock library makes them: the
// snapshot only adds its one key.
TEST(MetadataSnapshot, DictionariesStayAsTheReadersMakeThem) {
  auto& fx = fixtureDir::get();

  auto wav = open(fx.write("dict.wav", wavWithInfo({{"INAM", "Song"}, {"IART", "Band"}})));
  ASSERT_EQ(wav.ret, 0);
  EXPECT_EQ(wav.container, (dict{{"title", "Song"}, {"artist", "Band"}, {kTags, wav.container[kTags]}}));

  // A repeated comment is joined; a forged library key is replaced.
  auto flac = open(fx.write("dict.flac", flacWithComments(plainFlac(), {"ARTIST=A", "ARTIST=B", "lorvantine_tags=x"})));
  ASSERT_EQ(flac.ret, 0);
  EXPECT_EQ(flac.container["ARTIST"], "A;B");
  EXPECT_EQ(flac.container[kTags], "[" + entry("ARTIST", "A") + "," + entry("ARTIST", "B") + "]");

  // Two track targets: the dictionary holds the tag on the first track only.
  matroskaFile f;
  f.tracks = {{1, {}, false}, {2, {}, false}};
  f.tags.push_back({30, {1, 2}, {}, {}, {{"A", "a"}}});
  auto mkv = open(fx.write("dict.mkv", writeMatroska(f)));
  ASSERT_EQ(mkv.ret, 0);
  ASSERT_EQ(mkv.streams.size(), 2u);
  EXPECT_EQ(mkv.streams[0]["A"], "a");
  EXPECT_EQ(mkv.streams[1].count("A"), 0u);

  // A track's user-data string: its value, and again under its language.
  auto base = fx.read(ffmpegFile("dict.m4a", "-c:a aac"));
  auto m4a =
      open(fx.write("dict-edited.m4a", mp4AppendBox(base, {"moov", "trak"},
                                                    mp4Box("udta", mp4UserDataString("\xa9nam", "eng", "Track")))));
  ASSERT_EQ(m4a.ret, 0);
  ASSERT_EQ(m4a.streams.size(), 1u);
  EXPECT_EQ(m4a.streams[0]["title"], "Track");
  EXPECT_EQ(m4a.streams[0]["title-eng"], "Track");
}

// No reader nests deeper than 16 levels, so the path limit is reached only
// through the collector itself: 32 names are written, 33 spoil the snapshot.
TEST(MetadataSnapshot, PathsUpTo32NamesAreKept) {
  std::vector<std::string> names;
  for (int i = 0; i < 33; ++i) names.push_back("n" + std::to_string(i));
  std::vector<const char*> path;
  for (const auto& n : names) path.push_back(n.c_str());

  for (unsigned length : {0u, 2u, 32u, 33u}) {
    SCOPED_TRACE(length);
    AVFormatContext* ctx = avformat_alloc_context();
    ASSERT_NE(ctx, nullptr);
    ff_metadata_snapshot_add(ctx, "k", "v", "file", 0, 0, "und", 0, path.data(), length);
    ff_metadata_snapshot_finish(ctx);
    auto stored = toMap(ctx->metadata);
    avformat_free_context(ctx);
    if (length > 32) {
      EXPECT_EQ(stored, (dict{{kError, kErrorText}}));
      continue;
    }
    std::string expected =
        "[{\"name\":\"k\",\"value\":\"v\",\"scope\":\"file\",\"target_type\":0,"
        "\"language\":\"und\",\"default\":false,\"path\":[";
    for (unsigned i = 0; i < length; ++i) expected += (i ? ",\"" : "\"") + names[i] + "\"";
    EXPECT_EQ(stored, (dict{{kTags, expected + "]}]"}}));
  }
}

// A file whose reader reported tags and then failed leaves no snapshot text
// behind: the sanitizer's and valgrind's leak checks see to that.
TEST(MetadataSnapshot, AFailedOpenLeavesNothingBehind) {
  auto& fx = fixtureDir::get();
  AVFormatContext* ctx = nullptr;
  auto path = fx.write("no-format.wav", wavWithInfo({{"INAM", "Song"}}, false));
  EXPECT_LT(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace
}  // namespace libav_ext::testing
