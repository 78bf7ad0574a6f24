// An Ogg file opened through an I/O context that counts what the reader
// costs: the seeks that reach the input and the bytes read. Shared by the
// tests of the link scan and the benchmark of the open.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstdio>

namespace ffext {

class countedOpen {
 public:
  // Opens path as Ogg; result() is the open's result.
  explicit countedOpen(const char* path) {
    file_ = std::fopen(path, "rb");
    if (!file_) return;
    auto* buf = static_cast<uint8_t*>(av_malloc(32768));
    io_ = avio_alloc_context(buf, 32768, 0, this, &countedOpen::read, nullptr, &countedOpen::seek);
    fmt_ = avformat_alloc_context();
    fmt_->pb = io_;
    result_ = avformat_open_input(&fmt_, nullptr, av_find_input_format("ogg"), nullptr);
  }
  ~countedOpen() {
    avformat_close_input(&fmt_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (file_) std::fclose(file_);
  }
  countedOpen(const countedOpen&) = delete;
  countedOpen& operator=(const countedOpen&) = delete;

  int result() const { return result_; }
  AVFormatContext* fmt() const { return fmt_; }
  int64_t bytesRead() const { return bytes_; }
  int seeks() const { return seeks_; }

 private:
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<countedOpen*>(opaque);
    size_t n = std::fread(buf, 1, static_cast<size_t>(size), in->file_);
    in->bytes_ += static_cast<int64_t>(n);
    return n ? static_cast<int>(n) : AVERROR_EOF;
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<countedOpen*>(opaque);
    if (whence == AVSEEK_SIZE) {
      long at = std::ftell(in->file_);
      std::fseek(in->file_, 0, SEEK_END);
      long size = std::ftell(in->file_);
      std::fseek(in->file_, at, SEEK_SET);
      return size;
    }
    ++in->seeks_;
    return std::fseek(in->file_, offset, whence & ~AVSEEK_FORCE) == 0 ? std::ftell(in->file_) : -1;
  }

  FILE* file_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
  int result_ = AVERROR(ENOENT);
  int64_t bytes_ = 0;
  int seeks_ = 0;
};

}  // namespace ffext
