// Opens one stream URL through the receiver's HTTP source and decoder, reads
// its first block, then seeks to each time given and reads the first block
// there. Prints one line per step, with the wall-clock instants around it
// (seconds since the epoch, so a server's log can be matched to the steps):
//
//   open_and_seek URL SECONDS...
//   step <name> start <epoch s> end <epoch s> ms <elapsed> position <s>
//
// bench/chained_ogg_seek.py runs it against nginx and counts the requests of
// each step in the access log.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "media/media.h"
#include "media/source.h"

namespace {

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void report(const std::string& step, double start, std::chrono::steady_clock::time_point began, double position) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  std::printf("step %s start %.6f end %.6f ms %.3f position %.6f\n", step.c_str(), start, epochSeconds(), ms, position);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [SECONDS...]\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  double start = epochSeconds();
  auto began = std::chrono::steady_clock::now();
  auto source = media::openHTTPSource(base::Context::background(), argv[1]);
  if (!source) {
    std::fprintf(stderr, "open: %s\n", source.error().text().c_str());
    return 1;
  }
  auto decoder = media::openFFmpeg(*source);
  if (!decoder) {
    std::fprintf(stderr, "decoder: %s\n", decoder.error().text().c_str());
    (*source)->Close();
    return 1;
  }
  auto& d = **decoder;
  auto native = d.Native();
  if (auto set = d.SetOutput({native.rate, native.channels, base::sampleFormat::s16}); !set) {
    std::fprintf(stderr, "output: %s\n", set.error().text().c_str());
    return 1;
  }
  if (auto block = d.Read(); !block) {
    std::fprintf(stderr, "read: %s\n", block.error().text().c_str());
    return 1;
  }
  report("open", start, began, d.Position());
  for (int i = 2; i < argc; ++i) {
    double target = std::strtod(argv[i], nullptr);
    start = epochSeconds();
    began = std::chrono::steady_clock::now();
    if (auto sought = d.Seek(target); !sought) {
      std::fprintf(stderr, "seek %s: %s\n", argv[i], sought.error().text().c_str());
      return 1;
    }
    if (auto block = d.Read(); !block) {
      std::fprintf(stderr, "read after seek %s: %s\n", argv[i], block.error().text().c_str());
      return 1;
    }
    report(std::string("seek-") + argv[i], start, began, d.Position());
  }
  d.Close();
  return 0;
}
