// Opens each Ogg file given through a counting I/O context and prints what
// the open cost: the seeks that reached the input and the bytes read, then
// the same after one seek to the middle of the file's duration.
//
//   ogg_open_cost FILE...
//   <file> size <bytes> open seeks <n> bytes <n> duration <s> | mid-seek seeks <n> bytes <n>
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstdio>

namespace {

struct countingInput {
  FILE* file = nullptr;
  long long bytes = 0;
  int seeks = 0;
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<countingInput*>(opaque);
    size_t n = std::fread(buf, 1, static_cast<size_t>(size), in->file);
    in->bytes += static_cast<long long>(n);
    return n ? static_cast<int>(n) : AVERROR_EOF;
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<countingInput*>(opaque);
    if (whence == AVSEEK_SIZE) {
      long at = std::ftell(in->file);
      std::fseek(in->file, 0, SEEK_END);
      long size = std::ftell(in->file);
      std::fseek(in->file, at, SEEK_SET);
      return size;
    }
    ++in->seeks;
    return std::fseek(in->file, offset, whence & ~AVSEEK_FORCE) == 0 ? std::ftell(in->file) : -1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    countingInput in;
    in.file = std::fopen(argv[i], "rb");
    if (!in.file) {
      std::fprintf(stderr, "%s: cannot open\n", argv[i]);
      return 1;
    }
    std::fseek(in.file, 0, SEEK_END);
    long size = std::ftell(in.file);
    std::fseek(in.file, 0, SEEK_SET);
    auto* buf = static_cast<uint8_t*>(av_malloc(32768));
    AVIOContext* io = avio_alloc_context(buf, 32768, 0, &in, &countingInput::read, nullptr, &countingInput::seek);
    AVFormatContext* fmt = avformat_alloc_context();
    fmt->pb = io;
    int r = avformat_open_input(&fmt, nullptr, av_find_input_format("ogg"), nullptr);
    if (r < 0) {
      std::fprintf(stderr, "%s: open failed (%d)\n", argv[i], r);
      return 1;
    }
    const AVStream* st = fmt->streams[0];
    double duration = st->duration == AV_NOPTS_VALUE ? -1 : static_cast<double>(st->duration) * av_q2d(st->time_base);
    std::printf("%s size %ld open seeks %d bytes %lld duration %.3f", argv[i], size, in.seeks, in.bytes, duration);
    int seeks = in.seeks;
    long long bytes = in.bytes;
    if (duration > 0) {
      av_seek_frame(fmt, 0, st->duration / 2, 0);
      std::printf(" | mid-seek seeks %d bytes %lld", in.seeks - seeks, in.bytes - bytes);
    }
    std::printf("\n");
    avformat_close_input(&fmt);
    av_freep(&io->buffer);
    avio_context_free(&io);
    std::fclose(in.file);
  }
  return 0;
}
