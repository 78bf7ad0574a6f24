// Opens each Ogg file given through a counting I/O context and prints what
// the open cost: the seeks that reached the input and the bytes read, and
// whether the duration is known then; then the same for one seek to a far
// time (the file's real length less 30 s, given as FILE=SECONDS), and
// whether the duration is known after it;
// last, in a read in order from the start after the stream discovery (as
// the decoder opens a file), the time at which the container's duration,
// estimated until then, first is the given length to the millisecond, and
// the time at which it becomes known.
//
//   ogg_open_cost FILE[=SECONDS]...
//   <file> open seeks <n> bytes <n> duration <s|unknown> | far-seek <s> seeks <n> bytes <n> duration <s|unknown>
//     | in order: right at <s|never> known at <s>
#include <cmath>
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
  // the stream discovery's note that it estimates the duration is expected here
  av_log_set_level(AV_LOG_ERROR);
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
      // In order from the start: when the duration is right, and when it
      // becomes known.
      ffext::countedOpen o(arg.c_str());
      AVFormatContext* fmt = o.fmt();
      if (o.result() < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
        std::fprintf(stderr, "%s: stream discovery failed\n", arg.c_str());
        return 1;
      }
      const AVStream* st = fmt->streams[0];
      auto right = [&] {
        return length > 0 && fmt->duration != AV_NOPTS_VALUE &&
               std::fabs(static_cast<double>(fmt->duration) / AV_TIME_BASE - length) < 0.001;
      };
      AVPacket* pkt = av_packet_alloc();
      double rightAt = right() ? 0 : -1, known = -1;
      while (known < 0 && av_read_frame(fmt, pkt) >= 0) {
        const double at = pkt->pts == AV_NOPTS_VALUE ? -1 : static_cast<double>(pkt->pts) * av_q2d(st->time_base);
        if (rightAt < 0 && at >= 0 && right()) rightAt = at;
        if (fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && at >= 0) known = at;
        av_packet_unref(pkt);
      }
      if (known < 0 && fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) known = length;
      if (rightAt < 0 && right()) rightAt = length;
      av_packet_free(&pkt);
      std::printf(" | in order: right at ");
      if (rightAt < 0) {
        std::printf("never");
      } else {
        std::printf("%.3f", rightAt);
      }
      std::printf(" known at %.3f\n", known);
    }
  }
  return 0;
}
