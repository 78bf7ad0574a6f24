/*
 * Test support for the media decoder: an in-memory byte source that can be made to block,
 * interrupt or fail at chosen offsets, shell recipes that build audio and video fixtures in a
 * temporary directory when first asked for, and helpers that open a fixture with openFFmpeg and
 * drain a decoder. A fixture path is built recursively: path() first builds each fixture its
 * recipe needs, then runs the recipe's command, and caches the result. Every memorySource method
 * but the constructor holds one mutex. Its condition variable wakes a blocked Read on Interrupt or
 * Close and lets a test wait until a Read has blocked.
 */
#include "media/media_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "media/media.h"

namespace media::testing {

// Reads the file whole in binary mode. A file that cannot be opened yields no characters, so the
// result is an empty vector; the memcpy is skipped then, since an empty vector's data() may be
// null.
std::vector<std::byte> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

memorySource::memorySource(std::vector<std::byte> data, options opts) : data_(std::move(data)), opts_(opts) {}

void memorySource::ClearInterrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = false;
}

// Closing is permanent: it wakes a Read waiting at blockAt, and every later Read returns
// errReadInterrupted.
void memorySource::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

base::Error memorySource::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

// The flag stays set until one Read consumes it or ClearInterrupt resets it, so an Interrupt sent
// between reads still stops the next one.
void memorySource::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  changed_.notify_all();
}

// Checks run in a fixed order: the one-shot block, the interrupt flag, closed, the one-shot
// interruptAt, the lasting failAt, and only then the copy.
base::readResult memorySource::Read(std::span<std::byte> p) {
  std::unique_lock lock(mu_);
  if (opts_.blockAt >= 0 && position_ >= opts_.blockAt) {
    // Disarming before waiting makes the block happen once; blocked_ lets waitUntilBlocked see it,
    // and the wait ends only on Interrupt or Close.
    opts_.blockAt = -1;
    blocked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return interrupted_ || closed_; });
  }
  // An Interrupt that ended the block is consumed here, so the next Read carries on from the same
  // position.
  if (interrupted_) {
    interrupted_ = false;
    return {0, base::errReadInterrupted()};
  }
  if (closed_) return {0, base::errReadInterrupted()};
  if (opts_.interruptAt >= 0 && position_ >= opts_.interruptAt) {
    // interruptAt fires once, so a retry at the same position reads on.
    opts_.interruptAt = -1;
    return {0, base::errReadInterrupted()};
  }
  // failAt is not cleared: each Read at or past it fails again, and err_ keeps the error for
  // Err().
  if (opts_.failAt >= 0 && position_ >= opts_.failAt) {
    err_ = opts_.failure;
    return {0, err_};
  }
  // Each trigger still armed lies beyond position_, so end stops a read exactly at the next one.
  // With 1000 bytes, interruptAt 600, position 500 and a 4096-byte buffer, n is 100 and the
  // following Read hits the interrupt at 600.
  int64_t end = static_cast<int64_t>(data_.size());
  if (opts_.interruptAt >= 0) end = std::min(end, opts_.interruptAt);
  if (opts_.failAt >= 0) end = std::min(end, opts_.failAt);
  if (opts_.blockAt >= 0) end = std::min(end, opts_.blockAt);
  // Measured against the data size, so a seek past the end gives errEndOfStream rather than a
  // negative count.
  if (position_ >= static_cast<int64_t>(data_.size())) return {0, base::errEndOfStream()};
  size_t n = std::min<size_t>(p.size(), static_cast<size_t>(end - position_));
  // A positive maxRead forces short reads even when the buffer and data allow more.
  if (opts_.maxRead > 0) n = std::min(n, opts_.maxRead);
  std::memcpy(p.data(), data_.data() + position_, n);
  position_ += static_cast<int64_t>(n);
  return {n, {}};
}

// whence 0 is absolute, 1 relative to the position, 2 relative to the size. The counter rises on
// every call, failed ones included. A target past the end is accepted; the next Read reports end
// of stream.
base::Result<int64_t> memorySource::Seek(int64_t offset, int whence) {
  std::lock_guard lock(mu_);
  ++seeks_;
  if (opts_.failSeeks) return base::fail("the media server refused the range");
  int64_t target = offset;
  if (whence == 1) target = position_ + offset;
  if (whence == 2) {
    if (!opts_.knownSize) return base::fail("the stream has no known size");
    target = static_cast<int64_t>(data_.size()) + offset;
  }
  if (whence < 0 || whence > 2) return base::fail("bad whence");
  if (target < 0) return base::fail("the seek is before the start");
  position_ = target;
  return target;
}

int64_t memorySource::Size() {
  std::lock_guard lock(mu_);
  ++sizeQueries_;
  // -1 stands for an unknown size when knownSize is off.
  return opts_.knownSize ? static_cast<int64_t>(data_.size()) : -1;
}

bool memorySource::RunsAhead() {
  std::lock_guard lock(mu_);
  return opts_.runsAhead;
}

// Offsets take effect on the next Read; a negative offset disarms the trigger.
void memorySource::interruptAt(int64_t offset) {
  std::lock_guard lock(mu_);
  opts_.interruptAt = offset;
}

void memorySource::failAt(int64_t offset, base::Error failure) {
  std::lock_guard lock(mu_);
  opts_.failAt = offset;
  opts_.failure = std::move(failure);
}

// Arming again after a block has fired sets up another block, but blocked_ is never cleared here,
// so waitUntilBlocked then returns true at once.
void memorySource::blockAt(int64_t offset) {
  std::lock_guard lock(mu_);
  opts_.blockAt = offset;
}

void memorySource::failSeeks(bool fail) {
  std::lock_guard lock(mu_);
  opts_.failSeeks = fail;
}

// Returns false if no Read reaches blockAt within 10 seconds, so a test fails instead of hanging.
bool memorySource::waitUntilBlocked() {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_; });
}

bool memorySource::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

int memorySource::seeks() {
  std::lock_guard lock(mu_);
  return seeks_;
}

int memorySource::sizeQueries() {
  std::lock_guard lock(mu_);
  return sizeQueries_;
}

namespace {

// needs lists fixture names that path() builds before running command.
struct recipe {
  std::vector<std::string> needs;
  std::string command;  // run in the fixture directory
};

const std::map<std::string, recipe>& recipes() {
  const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  // Built once. The commands need sox, ffmpeg, flac and common shell tools on PATH. In joined.mp3,
  // tail -c +1002 keeps the file from its 1002nd byte, dropping the first 1001.
  static const std::map<std::string, recipe> r = {
      // 3 s of stereo noise: every sample differs, so an offset by one
      // frame shows.
      {"noise.raw",
       {{}, "sox -D -n -r 44100 -c 2 -b 16 -e signed-integer -t raw noise.raw synth 3 whitenoise vol 0.5"}},
      {"noise.wav", {{"noise.raw"}, "sox -r 44100 -c 2 -b 16 -e signed-integer -t raw noise.raw noise.wav"}},
      {"noise.flac", {{"noise.wav"}, ff + "-i noise.wav -c:a flac noise.flac"}},
      // The reference encoder's layout, as most FLAC files have it: blocks
      // of 4,096 frames and a seek table.
      {"noise-enc.flac", {{"noise.wav"}, "flac -s -f -o noise-enc.flac noise.wav"}},
      {"tone.wav", {{}, "sox -D -n -r 44100 -c 2 -b 16 tone.wav synth 3 sine 440 sine 660 vol 0.5"}},
      {"tone.mp3", {{"tone.wav"}, ff + "-i tone.wav -c:a libmp3lame -b:a 128k tone.mp3"}},
      {"tone.aac", {{"tone.wav"}, ff + "-i tone.wav -c:a aac -b:a 128k -f adts tone.aac"}},
      {"tone.m4a", {{"tone.wav"}, ff + "-i tone.wav -c:a aac -b:a 128k tone.m4a"}},
      {"tone.ogg", {{"tone.wav"}, ff + "-i tone.wav -c:a libvorbis -q:a 4 tone.ogg"}},
      {"tone.opus", {{"tone.wav"}, ff + "-i tone.wav -c:a libopus -b:a 96k tone.opus"}},
      {"tone.ac3", {{"tone.wav"}, ff + "-i tone.wav -c:a ac3 -b:a 192k tone.ac3"}},
      {"av.mp4",
       {{"tone.wav"},
        ff + "-f lavfi -i testsrc=size=64x48:rate=10:duration=3 -i tone.wav -map 0:v -map 1:a -c:v mpeg4 "
             "-c:a aac -b:a 128k av.mp4"}},
      {"video.mp4", {{}, ff + "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 video.mp4"}},
      {"adpcm.wav", {{"tone.wav"}, ff + "-i tone.wav -c:a adpcm_ms adpcm.wav"}},
      {"garbage.bin", {{}, "yes 'not a media file' | head -c 65536 > garbage.bin"}},
      {"same.wav", {{}, "sox -D -n -r 44100 -c 2 -b 16 same.wav synth 3 sine 440 vol 0.5"}},
      // Two MP3 files of different rates and channel counts, joined. The
      // parts carry no tags or gapless header, so that the joined file
      // decodes to exactly the frames of its parts.
      {"chainm1.mp3",
       {{},
        "sox -D -n -r 44100 -c 2 -b 16 chainm1.wav synth 2 sine 440 sine 550 vol 0.5 && " + ff +
            "-i chainm1.wav -c:a libmp3lame -id3v2_version 0 -write_xing 0 chainm1.mp3"}},
      {"chainm2.mp3",
       {{},
        "sox -D -n -r 22050 -c 1 -b 16 chainm2.wav synth 2 sine 330 vol 0.5 && " + ff +
            "-i chainm2.wav -c:a libmp3lame -id3v2_version 0 -write_xing 0 chainm2.mp3"}},
      {"chain.mp3", {{"chainm1.mp3", "chainm2.mp3"}, "cat chainm1.mp3 chainm2.mp3 > chain.mp3"}},
      // 20 s of MP3 radio as a listener who joins it gets it: from the
      // middle of a frame, without tags.
      {"joined.mp3",
       {{},
        "sox -D -n -r 44100 -c 2 -b 16 joined.wav synth 20 sine 440 sine 550 vol 0.5 && " + ff +
            "-i joined.wav -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 whole.mp3 && "
            "tail -c +1002 whole.mp3 > joined.mp3"}},
      // The same first part, then one of its rate in mono.
      {"chainm3.mp3",
       {{},
        "sox -D -n -r 44100 -c 1 -b 16 chainm3.wav synth 2 sine 330 vol 0.5 && " + ff +
            "-i chainm3.wav -c:a libmp3lame -id3v2_version 0 -write_xing 0 chainm3.mp3"}},
      {"mono.mp3", {{"chainm1.mp3", "chainm3.mp3"}, "cat chainm1.mp3 chainm3.mp3 > mono.mp3"}},
      // Ogg Vorbis links of different rates and channel counts, each with
      // its own serial number, chained byte for byte.
      {"chain1.ogg",
       {{},
        "sox -D -n -r 44100 -c 2 -b 16 chain1.wav synth 2 sine 440 sine 550 vol 0.5 && " + ff +
            "-i chain1.wav -c:a libvorbis -fflags +bitexact -serial_offset 101 chain1.ogg"}},
      {"chain2.ogg",
       {{},
        "sox -D -n -r 48000 -c 1 -b 16 chain2.wav synth 2 sine 330 vol 0.5 && " + ff +
            "-i chain2.wav -c:a libvorbis -fflags +bitexact -serial_offset 202 chain2.ogg"}},
      {"chain.ogg", {{"chain1.ogg", "chain2.ogg"}, "cat chain1.ogg chain2.ogg > chain.ogg"}},
      // Eight links too long to be measured all at the open: three of a
      // tone (a low byte rate) and then five of noise (a high one), 66 s.
      {"longchain.ogg",
       {{},
        "for i in 0 1 2; do " + ff +
            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=12 -ac 2 -c:a libvorbis -q:a 10 "
            "-fflags +bitexact -serial_offset 30$i lc$i.ogg || exit 1; done && for i in 3 4 5 6 7; do " +
            ff +
            "-f lavfi -i anoisesrc=seed=$i:amplitude=0.5:sample_rate=48000:duration=6 -ac 2 -c:a libvorbis "
            "-q:a 10 -fflags +bitexact -serial_offset 30$i lc$i.ogg || exit 1; done && "
            "cat lc0.ogg lc1.ogg lc2.ogg lc3.ogg lc4.ogg lc5.ogg lc6.ogg lc7.ogg > longchain.ogg"}},
  };
  return r;
}

}  // namespace

// A function-local static, so all tests in the process share one temporary directory and one cache
// of built fixtures.
fixtures& fixtures::get() {
  static fixtures f;
  return f;
}

// dir_ reads tmp_.path(), so tmp_ must be declared before dir_ in the class.
fixtures::fixtures() : tmp_("lv-media-test"), dir_(tmp_.path()) {}

fixtures::~fixtures() = default;

// Failures add a non-fatal gtest failure and return an empty path. They are not cached, so a later
// call tries again.
std::filesystem::path fixtures::path(const std::string& name) {
  auto done = made_.find(name);
  if (done != made_.end()) return done->second;
  auto it = recipes().find(name);
  // An empty dir_ means the temporary directory could not be made.
  if (dir_.empty() || it == recipes().end()) {
    ADD_FAILURE() << "no fixture " << name;
    return {};
  }
  for (const auto& need : it->second.needs) {
    if (path(need).empty()) return {};
  }
  // The directory is single-quoted for the shell, and the command runs inside it, so recipes use
  // bare file names.
  std::string command = "cd '" + dir_.string() + "' && " + it->second.command;
  // Success needs both a zero exit status and the named file to exist, since a pipeline can exit
  // zero without writing it.
  if (std::system(command.c_str()) != 0 || !std::filesystem::exists(dir_ / name)) {
    ADD_FAILURE() << "could not make fixture " << name << " with: " << it->second.command;
    return {};
  }
  made_[name] = dir_ / name;
  return dir_ / name;
}

// Reads noise.raw as interleaved stereo signed 16-bit little-endian samples, 3 s at 44100 Hz times
// 2 channels giving 264600 values. The result is cached; if the file is missing it stays empty and
// is read again on the next call.
const std::vector<int16_t>& fixtures::noisePCM() {
  if (noise_.empty()) {
    auto bytes = readFile(path("noise.raw"));
    noise_.resize(bytes.size() / 2);
    for (size_t i = 0; i < noise_.size(); ++i) {
      auto lo = static_cast<uint16_t>(bytes[2 * i]);
      auto hi = static_cast<uint16_t>(bytes[2 * i + 1]);
      // Going through uint16_t makes values from 0x8000 up negative: bytes 0xFF, 0xFF give -1, and
      // 0x34, 0x12 give 0x1234 = 4660.
      noise_[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
  }
  return noise_;
}

// On any failure the result keeps whatever is set so far, the source possibly without a decoder.
// The source is shared so the test can keep arming triggers on it while the decoder reads.
opened openFixture(const std::string& name, memorySource::options opts) {
  opened o;
  auto file = fixtures::get().path(name);
  if (file.empty()) return o;
  o.source = std::make_shared<memorySource>(readFile(file), opts);
  auto d = openFFmpeg(o.source);
  if (!d) {
    ADD_FAILURE() << "open " << name << ": " << d.error().text();
    return o;
  }
  o.decoder = *d;
  return o;
}

// Appends each Read's bytes until Read returns an error; that error, normal end of stream
// included, is kept in out.end.
decoded readAll(base::decoder& d) {
  decoded out;
  // Far more reads than any fixture needs: a decoder that never ends fails
  // the test instead of hanging it.
  for (int i = 0; i < 200000; ++i) {
    auto r = d.Read();
    if (!r) {
      out.end = r.error();
      return out;
    }
    // An empty read without an error is reported but the loop goes on, so the test still sees how
    // the stream ends.
    if (r->empty()) {
      ADD_FAILURE() << "Read gave no bytes and no error";
      continue;
    }
    out.bytes.insert(out.bytes.end(), r->begin(), r->end());
  }
  ADD_FAILURE() << "the decoder never ended";
  return out;
}

}  // namespace media::testing
