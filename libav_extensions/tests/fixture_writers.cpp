/*
 * Builds test container files in memory as byte strings: WAV files with RIFF INFO chunks, FLAC
 * files with a replaced Vorbis comment block, MP4 files with one box added, and small Matroska
 * files. The little-endian helpers write RIFF and Vorbis comment fields. The big-endian writer
 * serves FLAC block headers, MP4 box sizes and EBML. Each container is built inside out, so every
 * length is known before its header is written. mp4AppendBox instead edits an existing file in
 * place and then patches the sizes of the boxes that enclose the change.
 */
#include "libav_extensions/tests/fixture_writers.h"

#include <cstring>
#include <stdexcept>

namespace libav_ext::testing {

namespace {

// Writes the low byte first; for example 0x1234 gives 0x34 then 0x12.
void le16(bytes& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void le32(bytes& out, uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}

// Writes the low n bytes of v, most significant first; bytes above n are not written, so
// 0x01000000 with n=3 gives 00 00 00.
void be(bytes& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t readBE32(const bytes& in, size_t at) {
  if (at + 4 > in.size()) throw std::runtime_error("box header past the end");
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

void writeBE32(bytes& in, size_t at, uint32_t v) {
  // Overwrites four existing bytes in place; the caller keeps at+4 within the string.
  for (size_t i = 0; i < 4; ++i) in[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
}

bytes riffChunk(const std::string& code, const bytes& payload) {
  bytes out = code;
  // The size counts only the payload, never the pad byte added below.
  le32(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  // An odd payload gets one pad byte so the next chunk starts on an even offset; "Band" needs
  // none, "Bands" gets one.
  if (payload.size() & 1) out.push_back('\0');
  return out;
}

}  // namespace

bytes wavWithInfo(const std::vector<std::pair<std::string, std::string>>& info, bool withFormat) {
  bytes fmt;
  le16(fmt, 1);      // PCM
  le16(fmt, 1);      // mono
  le32(fmt, 8000);   // rate
  // 8000 samples per second times 2 bytes per mono 16-bit sample.
  le32(fmt, 16000);  // bytes per second
  le16(fmt, 2);      // block align
  le16(fmt, 16);     // bits
  bytes list = "INFO";
  for (const auto& [code, text] : info) list += riffChunk(code, text);
  bytes body = "WAVE";
  if (withFormat) body += riffChunk("fmt ", fmt);
  body += riffChunk("LIST", list);
  // 1600 zero bytes are 800 samples, a tenth of a second at 8000 Hz.
  body += riffChunk("data", bytes(1600, '\0'));
  return riffChunk("RIFF", body);
}

bytes flacWithComments(const bytes& flac, const std::vector<std::string>& comments) {
  if (flac.size() < 8 || flac.compare(0, 4, "fLaC") != 0) throw std::runtime_error("not a FLAC file");
  size_t at = 4;
  bytes streaminfo;
  bool last = false;
  while (!last) {
    if (at + 4 > flac.size()) throw std::runtime_error("FLAC metadata past the end");
    auto header = static_cast<unsigned char>(flac[at]);
    // In each block header the top bit marks the last block, the low 7 bits give the type (0 is
    // STREAMINFO) and the next three bytes give a big-endian length.
    last = header & 0x80;
    size_t len = (static_cast<size_t>(static_cast<unsigned char>(flac[at + 1])) << 16) |
                 (static_cast<size_t>(static_cast<unsigned char>(flac[at + 2])) << 8) |
                 static_cast<unsigned char>(flac[at + 3]);
    if ((header & 0x7f) == 0) streaminfo = flac.substr(at + 4, len);
    // After the last block, `at` points at the first audio frame; every block except STREAMINFO is
    // dropped.
    at += 4 + len;
  }
  bytes block;
  const std::string vendor = "lorvantine test";
  // Vorbis comment lengths are little-endian, unlike the FLAC block header around them.
  le32(block, static_cast<uint32_t>(vendor.size()));
  block += vendor;
  le32(block, static_cast<uint32_t>(comments.size()));
  for (const auto& c : comments) {
    le32(block, static_cast<uint32_t>(c.size()));
    block += c;
  }
  // The block header stores the length in 24 bits, so a block of 2^24 bytes or more cannot be
  // described.
  if (block.size() >= (1u << 24)) throw std::runtime_error("comment block too large for FLAC");
  bytes out = "fLaC";
  out.push_back('\0');  // STREAMINFO, not last
  be(out, streaminfo.size(), 3);
  out += streaminfo;
  // 0x84 is the last-block flag 0x80 plus type 4.
  out.push_back(static_cast<char>(0x84));  // VORBIS_COMMENT, last
  be(out, block.size(), 3);
  out += block;
  out += flac.substr(at);
  return out;
}

bytes mp4Box(const std::string& type, const bytes& payload) {
  bytes out;
  // The size includes the 8-byte header, so an empty payload gives 8.
  be(out, 8 + payload.size(), 4);
  out += type;
  out += payload;
  return out;
}

bytes mp4UserDataString(const std::string& type, const std::string& language, const std::string& text) {
  bytes payload;
  be(payload, text.size(), 2);
  uint32_t packed = 0;
  // Each letter minus 0x60 fills 5 bits; "eng" packs e=5, n=14, g=7 into (5<<10)|(14<<5)|7 =
  // 0x15C7.
  for (char c : language) packed = (packed << 5) | static_cast<uint32_t>((c - 0x60) & 0x1f);
  be(payload, packed, 2);
  payload += text;
  return mp4Box(type, payload);
}

bytes mp4AppendBox(const bytes& mp4, const std::vector<std::string>& path, const bytes& box) {
  bytes out = mp4;
  size_t begin = 0, end = out.size();
  std::vector<size_t> sizes;  // offsets of the enclosing boxes' size fields
  for (const auto& type : path) {
    size_t at = begin;
    bool found = false;
    // Each path step searches only between begin and end of the box found by the previous step,
    // and takes the first box of that type.
    while (at + 8 <= end) {
      uint32_t size = readBE32(out, at);
      if (size < 8 || at + size > end) throw std::runtime_error("bad MP4 box size");
      if (out.compare(at + 4, 4, type) == 0) {
        sizes.push_back(at);
        // After its 8-byte header, meta carries 4 bytes of version and flags before its children.
        begin = at + 8 + (type == "meta" ? 4 : 0);  // meta is a full box
        end = at + size;
        found = true;
        break;
      }
      at += size;
    }
    if (!found) throw std::runtime_error("no MP4 box " + type);
  }
  // The box goes at the end of the innermost box, after its last child.
  out.insert(end, box);
  // Every recorded size field lies before the insertion point, so the insert does not move it.
  for (size_t at : sizes) writeBE32(out, at, readBE32(out, at) + static_cast<uint32_t>(box.size()));
  return out;
}

bytes ebml(uint32_t id, const bytes& payload) {
  bytes out;
  // The ID already carries its length marker bits, so its magnitude alone gives the byte count;
  // 0x4286 takes 2 bytes and 0x1A45DFA3 takes 4.
  int idBytes = id > 0xffffff ? 4 : id > 0xffff ? 3 : id > 0xff ? 2 : 1;
  be(out, id, idBytes);
  // The 0x01 marker byte followed by 7 bytes forms an eight-byte size, whatever the payload
  // length.
  out.push_back(0x01);  // eight-byte size
  be(out, payload.size(), 7);
  out += payload;
  return out;
}

bytes ebmlUint(uint32_t id, uint64_t value) {
  bytes payload;
  be(payload, value, 8);
  return ebml(id, payload);
}

bytes ebmlString(uint32_t id, const std::string& value) {
  return ebml(id, value);
}

namespace {

bytes simpleTagElement(const simpleTag& t) {
  bytes body;
  if (!t.name.empty()) body += ebmlString(0x45A3, t.name);
  if (!t.language.empty()) body += ebmlString(0x447A, t.language);
  if (!t.bcp47.empty()) body += ebmlString(0x447B, t.bcp47);
  if (t.tagDefault >= 0) body += ebmlUint(0x4484, static_cast<uint64_t>(t.tagDefault));
  if (t.hasString) body += ebmlString(0x4487, t.string);
  // Nested SimpleTags go inside their parent, after the parent's own elements.
  for (const auto& n : t.nested) body += simpleTagElement(n);
  return ebml(0x67C8, body);
}

bytes flacCodecPrivate(const std::vector<std::string>& comments) {
  bytes info;
  be(info, 4096, 2);  // min block size
  be(info, 4096, 2);  // max block size
  be(info, 0, 3);     // min frame size
  be(info, 0, 3);     // max frame size
  // rate 8000 (20 bits), channels - 1 (3 bits), bits - 1 (5 bits), 36 bits of samples
  uint64_t packed = (uint64_t{8000} << 44) | (uint64_t{0} << 41) | (uint64_t{15} << 36) | 8000;
  be(info, packed, 8);
  // The STREAMINFO body is 2+2+3+3+8+16 = 34 bytes.
  info += bytes(16, '\0');  // MD5
  bytes flac = "fLaC";
  flac.push_back('\0');
  be(flac, info.size(), 3);
  flac += info;
  bytes block;
  le32(block, 4);
  block += "test";
  le32(block, static_cast<uint32_t>(comments.size()));
  for (const auto& c : comments) {
    le32(block, static_cast<uint32_t>(c.size()));
    block += c;
  }
  flac.push_back(static_cast<char>(0x84));
  be(flac, block.size(), 3);
  flac += block;
  return flac;
}

}  // namespace

bytes writeMatroska(const matroskaFile& file) {
  bytes header = ebmlUint(0x4286, 1) + ebmlUint(0x42F7, 1) + ebmlUint(0x42F2, 4) + ebmlUint(0x42F3, 8) +
                 ebmlString(0x4282, "matroska") + ebmlUint(0x4287, 4) + ebmlUint(0x4285, 2);
  bytes info = ebmlUint(0x2AD7B1, 1000000) + ebmlString(0x4D80, "writer") + ebmlString(0x5741, "writer");
  if (!file.title.empty()) info += ebmlString(0x7BA9, file.title);

  bytes tracks;
  uint64_t number = 1;
  for (const auto& t : file.tracks) {
    bytes rate;
    double hz = 8000.0;
    uint64_t bits;
    // The sampling frequency is a float element, so the raw IEEE double bits are copied and
    // written big-endian.
    std::memcpy(&bits, &hz, sizeof bits);
    be(rate, bits, 8);
    bytes audio = ebml(0xB5, rate) + ebmlUint(0x9F, 1) + ebmlUint(0x6264, 16);
    // Tracks are numbered from 1 in list order; type 2 marks audio.
    bytes entry = ebmlUint(0xD7, number++) + ebmlUint(0x73C5, t.uid) + ebmlUint(0x83, 2);
    if (t.flac) {
      entry += ebmlString(0x86, "A_FLAC") + ebml(0x63A2, flacCodecPrivate(t.flacComments));
    } else {
      entry += ebmlString(0x86, "A_PCM/INT/LIT");
    }
    entry += ebml(0xE1, audio);
    tracks += ebml(0xAE, entry);
  }

  bytes tags;
  for (const auto& t : file.tags) {
    bytes targets;
    if (t.targetTypeValue >= 0) targets += ebmlUint(0x68CA, static_cast<uint64_t>(t.targetTypeValue));
    for (auto uid : t.trackUIDs) targets += ebmlUint(0x63C5, uid);
    for (auto uid : t.chapterUIDs) targets += ebmlUint(0x63C4, uid);
    for (auto uid : t.attachmentUIDs) targets += ebmlUint(0x63C6, uid);
    // The Targets element is written even when it is empty.
    bytes body = ebml(0x63C0, targets);
    for (const auto& s : t.simpleTags) body += simpleTagElement(s);
    tags += ebml(0x7373, body);
  }

  // One cluster with one silent block, so the file has media after its header.
  bytes block;
  // 0x81 is track number 1 written as a one-byte size-coded integer, so the block always belongs
  // to the first track.
  block.push_back(static_cast<char>(0x81));  // track 1
  be(block, 0, 2);                           // relative timestamp
  block.push_back(static_cast<char>(0x80));  // key frame
  block += bytes(160, '\0');
  bytes cluster = ebmlUint(0xE7, 0) + ebml(0xA3, block);

  bytes segment = ebml(0x1549A966, info) + ebml(0x1654AE6B, tracks);
  // The Tags element is left out entirely when there are no tags.
  if (!tags.empty()) segment += ebml(0x1254C367, tags);
  segment += ebml(0x1F43B675, cluster);
  return ebml(0x1A45DFA3, header) + ebml(0x18538067, segment);
}

}  // namespace libav_ext::testing
