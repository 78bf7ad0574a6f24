// Helpers for the tests of the project's FFmpeg changes: fixtures made on
// demand with Debian's ffmpeg command, a capture of FFmpeg's log, a bit
// writer for hand-built bitstreams, and owners for FFmpeg's objects.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/temp_dir.h"

namespace ffext::testing {

using bytes = std::vector<uint8_t>;

bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const bytes& data);

// Fixtures made once per process in a temporary directory removed at exit.
class fixtures {
 public:
  static fixtures& get();
  // The named fixture, made on first use with the command given for it;
  // fails the calling test and gives an empty path when the command fails.
  std::filesystem::path path(const std::string& name, const std::string& command);
  // A fresh file name in the fixture directory, for files the tests write.
  std::filesystem::path scratch(const std::string& suffix);

 private:
  fixtures();
  ~fixtures();
  base::tempDir tmp_;
  std::filesystem::path dir_;
  std::map<std::string, std::filesystem::path> made_;
  int scratch_ = 0;
};

// Every line FFmpeg logs while the capture lives, whatever the log level.
class logCapture {
 public:
  struct line {
    int level;
    std::string text;
  };
  logCapture();
  ~logCapture();
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  std::vector<line> lines();
  // How many lines at exactly this level hold `text`.
  int count(int level, const std::string& text);

 private:
  static void callback(void* avcl, int level, const char* fmt, va_list vl);
  static std::mutex mu_;
  static logCapture* current_;
  std::vector<line> lines_;
};

// Writes bits most significant first, as FFmpeg's bit reader reads them.
class bitWriter {
 public:
  void put(uint32_t value, int bits);
  void append(const bitWriter& other);
  // MPEG-4 audio's escaped value of up to three fields.
  void putEscaped(uint32_t value, int n1, int n2, int n3);
  int size() const { return bits_; }
  const bytes& data() const { return data_; }

 private:
  bytes data_;
  int bits_ = 0;
};

struct formatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using formatContext = std::unique_ptr<AVFormatContext, formatCloser>;
struct codecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using codecContext = std::unique_ptr<AVCodecContext, codecFreer>;
struct frameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using frame = std::unique_ptr<AVFrame, frameFreer>;
struct packetFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using packet = std::unique_ptr<AVPacket, packetFreer>;
struct dictFreer {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

// The value of a stream's metadata entry, or "(none)".
std::string metadataValue(const AVStream* st, const char* key);

// FFmpeg's error text of a result code.
std::string errorText(int code);

}  // namespace ffext::testing
