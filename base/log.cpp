#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace base {
namespace {

std::mutex sinkMu;
std::function<void(std::string_view)> sinkForTest;  // guarded by sinkMu

}  // namespace

void logLine(std::string_view line) noexcept {
  {
    std::lock_guard lock(sinkMu);
    if (sinkForTest) {
      try {
        sinkForTest(line);
      } catch (...) {
      }
      return;
    }
  }
  // One buffer and one fwrite: stdio locks the stream per call, so the line
  // and its line feed can never be split by another thread's line.
  char small[512];
  if (line.size() < sizeof small) {
    line.copy(small, line.size());
    small[line.size()] = '\n';
    std::fwrite(small, 1, line.size() + 1, stdout);
  } else {
    try {
      std::string whole;
      whole.reserve(line.size() + 1);
      whole.append(line);
      whole.push_back('\n');
      std::fwrite(whole.data(), 1, whole.size(), stdout);
    } catch (...) {
      // Out of memory: write it in two calls under the stream's own lock.
      flockfile(stdout);
      fwrite_unlocked(line.data(), 1, line.size(), stdout);
      fputc_unlocked('\n', stdout);
      funlockfile(stdout);
    }
  }
  std::fflush(stdout);
}

void setLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMu);
  sinkForTest = std::move(sink);
}

}  // namespace base
