#include "output/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "output/output_other.h"

namespace output {

namespace {

constexpr std::string_view filePrefix = "file:";

// Recording is best effort: a full disk must not stop playback.
void writeAll(int fd, std::span<const std::byte> data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data = data.subspan(static_cast<size_t>(n));
  }
}

// Frames played in `elapsed` at `rate`, truncated, without overflow for
// uptimes of years.
int64_t framesIn(base::duration elapsed, int64_t rate) noexcept {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  constexpr int64_t perSecond = 1'000'000'000;
  return ns / perSecond * rate + ns % perSecond * rate / perSecond;
}

// Truncation toward zero into 32 bits; a product outside the range (only
// possible with a gain above 1) saturates instead of being undefined, and a
// non-number gives 0.
inline int32_t toInt32(double v) noexcept {
  constexpr double lo = -2147483648.0;
  constexpr double hi = 2147483647.0;
  v = v > lo ? v : (v == v ? lo : 0.0);
  v = v < hi ? v : hi;
  return static_cast<int32_t>(v);
}

inline uint32_t load32(const std::byte* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void store32(std::byte* p, uint32_t v) noexcept {
  p[0] = static_cast<std::byte>(v);
  p[1] = static_cast<std::byte>(v >> 8);
  p[2] = static_cast<std::byte>(v >> 16);
  p[3] = static_cast<std::byte>(v >> 24);
}

void gain16(std::span<std::byte> data, double gain) noexcept {
  const size_t n = data.size() / 2;
  std::byte* p = data.data();
  for (size_t i = 0; i < n; ++i, p += 2) {
    auto s =
        static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(p[0]) | static_cast<uint16_t>(p[1]) << 8));
    auto v = static_cast<uint32_t>(toInt32(s * gain));
    p[0] = static_cast<std::byte>(v);
    p[1] = static_cast<std::byte>(v >> 8);
  }
}

void gain32(std::span<std::byte> data, double gain) noexcept {
  const size_t n = data.size() / 4;
  std::byte* p = data.data();
  for (size_t i = 0; i < n; ++i, p += 4) {
    auto s = static_cast<int32_t>(load32(p));
    store32(p, static_cast<uint32_t>(toInt32(s * gain)));
  }
}

void gainFloat(std::span<std::byte> data, double gain) noexcept {
  const size_t n = data.size() / 4;
  std::byte* p = data.data();
  for (size_t i = 0; i < n; ++i, p += 4) {
    auto f = std::bit_cast<float>(load32(p));
    store32(p, std::bit_cast<uint32_t>(static_cast<float>(f * gain)));
  }
}

}  // namespace

base::Result<base::audioOutputPtr> openOutput(const std::string& device) {
  if (device == "null") return std::make_shared<timedOutput>();
  if (device.starts_with(filePrefix)) {
    std::string path = device.substr(filePrefix.size());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return base::fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    return std::make_shared<timedOutput>(base::fileDescriptor(fd));
  }
  return openPlatformOutput(device);
}

std::span<std::byte> prepareSamples(std::span<std::byte> data, base::sampleFormat sample,
                                    std::vector<std::byte>& scratch, double gain) noexcept {
  using base::sampleFormat;
  if (gain != 1.0) {
    switch (sample) {
      case sampleFormat::s16: gain16(data, gain); break;
      case sampleFormat::s32:
      case sampleFormat::s24packed:
      case sampleFormat::s24in32: gain32(data, gain); break;
      case sampleFormat::f32: gainFloat(data, gain); break;
      default: break;
    }
  }
  if (sample == sampleFormat::s24in32) {
    const size_t n = data.size() / 4;
    std::byte* p = data.data();
    for (size_t i = 0; i < n; ++i, p += 4) {
      store32(p, static_cast<uint32_t>(static_cast<int32_t>(load32(p)) >> 8));
    }
    return data;
  }
  if (sample == sampleFormat::s24packed) {
    const size_t n = data.size() / 4;
    const size_t need = n * 3;
    if (scratch.size() < need) {
      // Grows only when a block is larger than any before it; the engine
      // keeps the buffer for the whole run.
      try {
        scratch = std::vector<std::byte>(need);
      } catch (...) {
        return {};
      }
    }
    const std::byte* in = data.data();
    std::byte* out = scratch.data();
    for (size_t i = 0; i < n; ++i, in += 4, out += 3) {
      out[0] = in[1];
      out[1] = in[2];
      out[2] = in[3];
    }
    return std::span<std::byte>(scratch.data(), need);
  }
  return data;
}

timedOutput::timedOutput(base::fileDescriptor file) noexcept : file_(std::move(file)), started_(base::clock::now()) {}

int64_t timedOutput::heardLocked(base::clock::time_point now) const noexcept {
  if (paused_ || format_.rate <= 0) return played_;
  int64_t heard = played_ + framesIn(now - started_, format_.rate);
  return heard < frames_ ? heard : frames_;
}

void timedOutput::Close() {
  Flush();
  std::lock_guard lock(mu_);
  file_.reset();
}

base::Status timedOutput::Configure(base::outputFormat format) {
  std::lock_guard lock(mu_);
  format_ = format;
  frames_ = 0;
  played_ = 0;
  started_ = base::clock::now();
  return {};
}

int64_t timedOutput::Delay() {
  std::lock_guard lock(mu_);
  if (format_.rate <= 0) return 0;
  return frames_ - heardLocked(base::clock::now());
}

int64_t timedOutput::Flush() {
  int64_t discarded = 0;
  {
    std::lock_guard lock(mu_);
    if (format_.rate > 0) discarded = frames_ - heardLocked(base::clock::now());
    frames_ = 0;
    played_ = 0;
    started_ = base::clock::now();
    ++flushes_;
  }
  changed_.notify_all();
  return discarded;
}

uint64_t timedOutput::Generation() {
  std::lock_guard lock(mu_);
  return flushes_;
}

base::Result<base::outputFormat> timedOutput::Resolve(base::outputFormat wanted) {
  return base::outputFormat{wanted.rate, wanted.channels, base::sampleFormat::s16};
}

void timedOutput::SetPaused(bool paused) {
  {
    std::lock_guard lock(mu_);
    if (paused == paused_) return;
    if (format_.rate > 0) {
      auto now = base::clock::now();
      if (paused) {
        played_ = heardLocked(now);
      } else {
        started_ = now;
      }
    }
    paused_ = paused;
  }
  changed_.notify_all();
}

base::Status timedOutput::Write(std::span<const std::byte> data, uint64_t generation) {
  std::unique_lock lock(mu_);
  const int frameBytes = format_.frameBytes();
  const int64_t count = frameBytes > 0 ? static_cast<int64_t>(data.size() / static_cast<size_t>(frameBytes)) : 0;
  const int64_t lead = framesIn(timedLead, format_.rate);
  // Once the writer is a lead ahead it waits until the clock has played a
  // refill's worth, then writes that much at once: one wake-up per refill,
  // not per block.
  const int64_t resume = std::max<int64_t>(0, std::min(lead - count, lead - framesIn(timedRefill, format_.rate)));
  for (;;) {
    changed_.wait(lock, [&] { return !paused_ || generation != flushes_; });
    if (generation != flushes_) return base::fail(base::errOutputFlushed());
    if (format_.rate <= 0 || frameBytes <= 0) return base::fail("the output is not configured");
    auto now = base::clock::now();
    const int64_t heard = heardLocked(now);
    // The clock caught up with everything written (first write or
    // underrun): the silence before this write is no played time.
    if (heard >= frames_) {
      played_ = frames_;
      started_ = now;
      break;
    }
    const int64_t ahead = frames_ - heard;
    if (ahead + count <= lead) break;
    // A flush, a pause or a close ends the wait at once.
    auto due = started_ + std::chrono::duration_cast<base::duration>(std::chrono::duration<double>(
                              static_cast<double>(frames_ - resume - played_) / format_.rate));
    changed_.wait_until(lock, due);
  }
  // The frames count as taken from here on, and the call returns at once:
  // whoever counts what this output accepted counts it when it is heard
  // from.
  frames_ += count;
  if (file_) writeAll(file_.get(), data);
  return {};
}

}  // namespace output
