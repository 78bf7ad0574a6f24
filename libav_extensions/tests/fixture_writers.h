// Small writers of container files for the library-addition tests: the
// cases that Debian's ffmpeg command cannot write (nested Matroska tags,
// several targets, a track-level MP4 title, repeated or huge comments).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace libav_ext::testing {

using bytes = std::string;

// --- WAV ---
// A short mono 16-bit WAV file whose LIST INFO chunk holds the given
// chunks in order (code, text). Without a format chunk the WAV reader
// fails after it has read the INFO chunk.
bytes wavWithInfo(const std::vector<std::pair<std::string, std::string>>& info, bool withFormat = true);

// --- FLAC ---
// The FLAC file with its metadata blocks replaced by its STREAMINFO and one
// Vorbis comment block holding the comments ("NAME=value") in order.
bytes flacWithComments(const bytes& flac, const std::vector<std::string>& comments);

// --- MP4 ---
// The MP4 file with a box appended inside the container reached by the
// path of box types (such as {"moov", "trak"}; the first of each type),
// every enclosing size adjusted. Only valid while no chunk offset points
// behind the change, which holds when the movie box comes after the media
// data, as ffmpeg writes it by default.
bytes mp4AppendBox(const bytes& mp4, const std::vector<std::string>& path, const bytes& box);
// A box of the given four-character type (a leading "\xa9" for the
// copyright-sign types) around the payload.
bytes mp4Box(const std::string& type, const bytes& payload);
// A user-data string item: 16-bit length, packed ISO 639-2 language, text.
bytes mp4UserDataString(const std::string& type, const std::string& language, const std::string& text);

// --- Matroska ---
// One EBML element: its ID, an eight-byte size and the payload.
bytes ebml(uint32_t id, const bytes& payload);
bytes ebmlUint(uint32_t id, uint64_t value);
bytes ebmlString(uint32_t id, const std::string& value);

struct simpleTag {
  simpleTag(std::string n, std::string s, std::vector<simpleTag> sub = {})
      : name(std::move(n)), string(std::move(s)), nested(std::move(sub)) {}
  simpleTag& withLanguage(std::string l) { return language = std::move(l), *this; }
  simpleTag& withBCP47(std::string l) { return bcp47 = std::move(l), *this; }
  simpleTag& withDefault(int d) { return tagDefault = d, *this; }
  simpleTag& withoutString() { return hasString = false, *this; }

  std::string name;  // empty: no TagName element
  std::string string;
  std::vector<simpleTag> nested;
  bool hasString = true;
  std::string language;  // empty: no TagLanguage element
  std::string bcp47;     // empty: no TagLanguageBCP47 element
  int tagDefault = -1;   // -1: no TagDefault element
};

struct tag {
  int64_t targetTypeValue = -1;  // -1: no TargetTypeValue element
  std::vector<uint64_t> trackUIDs, chapterUIDs, attachmentUIDs;
  std::vector<simpleTag> simpleTags;
};

struct matroskaFile {
  std::string title;  // empty: no segment title
  // Each track is one mono PCM track, or FLAC when flacComments is set
  // (those comments then sit in its codec data).
  struct track {
    uint64_t uid;
    std::vector<std::string> flacComments;
    bool flac = false;
  };
  std::vector<track> tracks{{1, {}, false}};
  std::vector<tag> tags;
};

bytes writeMatroska(const matroskaFile& file);

}  // namespace libav_ext::testing
