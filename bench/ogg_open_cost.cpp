// Opens each Ogg file given through a counting I/O context and prints what
// the open cost: the seeks that reached the input and the bytes read, and
// whether the duration is known then; then the same for one seek to a far
// time (the file's real length less 30 s, given as FILE=SECONDS), and
// whether the duration is known after it;
// last, in a read in order from the start, the time at which it becomes
// known.
//
//   ogg_open_cost FILE[=SECONDS]...
//   <file> open seeks <n> bytes <n> duration <s|unknown> | far-seek <s> seeks <n> bytes <n> duration <s|unknown>
//     | in order: known at <s>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libav_extensions/tests/counted_open.h"

namespace {

std::string seconds(const AVStream* st) {
  if (st->duration == AV_NOPTS_VALUE) return "unknown";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(st->duration) * av_q2d(st->time_base));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    double length = -1;
    if (auto eq = arg.rfind('='); eq != std::string::npos) {
      length = std::strtod(arg.c_str() + eq + 1, nullptr);
      arg.resize(eq);
    }
    {
      ffext::countedOpen o(arg.c_str());
      if (o.result() < 0) {
        std::fprintf(stderr, "%s: open failed (%d)\n", arg.c_str(), o.result());
        return 1;
      }
      const AVStream* st = o.fmt()->streams[0];
      std::printf("%s open seeks %d bytes %lld duration %s", arg.c_str(), o.seeks(),
                  static_cast<long long>(o.bytesRead()), seconds(st).c_str());
      const int seeks = o.seeks();
      const int64_t bytes = o.bytesRead();
      double far = length > 30 ? length - 30 : -1;
      if (far > 0 && av_seek_frame(o.fmt(), 0, static_cast<int64_t>(far * 1e9), 0) >= 0) {
        std::printf(" | far-seek %.0f seeks %d bytes %lld duration %s", far, o.seeks() - seeks,
                    static_cast<long long>(o.bytesRead() - bytes), seconds(st).c_str());
      }
    }
    {
      // In order from the start: when the duration becomes known.
      ffext::countedOpen o(arg.c_str());
      AVPacket* pkt = av_packet_alloc();
      double known = -1;
      while (known < 0 && av_read_frame(o.fmt(), pkt) >= 0) {
        if (o.fmt()->streams[0]->duration != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE)
          known = static_cast<double>(pkt->pts) * av_q2d(o.fmt()->streams[0]->time_base);
        av_packet_unref(pkt);
      }
      if (known < 0 && o.fmt()->streams[0]->duration != AV_NOPTS_VALUE) known = length;
      av_packet_free(&pkt);
      std::printf(" | in order: known at %.3f\n", known);
    }
  }
  return 0;
}
