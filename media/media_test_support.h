// Test helpers for the decoder: a file-backed media source with injectable
// interrupts and failures, and audio fixtures made on demand with Debian's
// ffmpeg and sox commands.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/temp_dir.h"
#include "base/types.h"

namespace media::testing {

// Reads a whole file; empty on failure.
std::vector<std::byte> readFile(const std::filesystem::path& path);

// A media source over bytes in memory, behaving like the HTTP source where
// the decoder can tell: one-shot interrupts, failures reported by Read and
// Err, errReadInterrupted after Close.
class memorySource final : public base::mediaSource {
 public:
  struct options {
    bool knownSize = true;
    size_t maxRead = 0;        // most bytes one Read gives; 0 for no limit
    int64_t interruptAt = -1;  // the first Read at or past this offset fails once as interrupted
    int64_t failAt = -1;       // every Read at or past this offset fails with `failure`
    base::Error failure;
    int64_t blockAt = -1;    // the first Read at or past this offset waits for Interrupt or Close
    bool failSeeks = false;  // every Seek fails, as a server that stopped answering ranges
    bool runsAhead = false;  // what RunsAhead says
  };

  memorySource(std::vector<std::byte> data, options opts);

  void ClearInterrupt() override;
  void Close() override;
  base::Error Err() override;
  void Interrupt() override;
  base::readResult Read(std::span<std::byte> p) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  int64_t Size() override;
  bool RunsAhead() override;

  // Arms a trigger of the options after the open, which may read anywhere.
  void interruptAt(int64_t offset);
  void failAt(int64_t offset, base::Error failure);
  void blockAt(int64_t offset);
  void failSeeks(bool fail);
  // Blocks until a Read waits at blockAt; false after 10 s without one.
  bool waitUntilBlocked();
  bool closed();
  int seeks();
  int sizeQueries();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  const std::vector<std::byte> data_;
  options opts_;
  int64_t position_ = 0;
  bool interrupted_ = false;
  bool closed_ = false;
  bool blocked_ = false;
  base::Error err_;
  int seeks_ = 0;
  int sizeQueries_ = 0;
};

// Fixtures made once per process in a temporary directory that is removed
// at exit.
class fixtures {
 public:
  static fixtures& get();
  // The path of the named fixture, made on first use; fails the calling
  // test (and gives an empty path) when the tools fail.
  std::filesystem::path path(const std::string& name);
  // The raw signed 16-bit little-endian stereo 44.1 kHz PCM inside
  // "noise.wav" and "noise.flac".
  const std::vector<int16_t>& noisePCM();
  std::filesystem::path dir() const { return dir_; }

  fixtures(const fixtures&) = delete;
  fixtures& operator=(const fixtures&) = delete;
  ~fixtures();

 private:
  fixtures();
  base::tempDir tmp_;
  std::filesystem::path dir_;
  std::map<std::string, std::filesystem::path> made_;
  std::vector<int16_t> noise_;
};

// Opens a decoder on a memory source over the named fixture.
struct opened {
  std::shared_ptr<memorySource> source;
  base::decoderPtr decoder;
};
opened openFixture(const std::string& name, memorySource::options opts = {});

// Reads until an error; gives all bytes and the error that ended it.
struct decoded {
  std::vector<std::byte> bytes;
  base::Error end;
};
decoded readAll(base::decoder& d);

}  // namespace media::testing
