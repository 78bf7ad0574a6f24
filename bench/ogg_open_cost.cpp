// Opens each Ogg file given through a counting I/O context and prints what
// the open cost: the seeks that reached the input and the bytes read, then
// the same for one seek to the middle of the file's duration.
//
//   ogg_open_cost FILE...
//   <file> open seeks <n> bytes <n> duration <s> | mid-seek seeks <n> bytes <n>
#include <cstdio>

#include "libav_extensions/tests/counted_open.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    ffext::countedOpen o(argv[i]);
    if (o.result() < 0) {
      std::fprintf(stderr, "%s: open failed (%d)\n", argv[i], o.result());
      return 1;
    }
    const AVStream* st = o.fmt()->streams[0];
    double duration = st->duration == AV_NOPTS_VALUE ? -1 : static_cast<double>(st->duration) * av_q2d(st->time_base);
    std::printf("%s open seeks %d bytes %lld duration %.3f", argv[i], o.seeks(), static_cast<long long>(o.bytesRead()),
                duration);
    int seeks = o.seeks();
    int64_t bytes = o.bytesRead();
    if (duration > 0 && av_seek_frame(o.fmt(), 0, st->duration / 2, 0) >= 0) {
      std::printf(" | mid-seek seeks %d bytes %lld", o.seeks() - seeks, static_cast<long long>(o.bytesRead() - bytes));
    }
    std::printf("\n");
  }
  return 0;
}
