// How promptly the outputs pace a writer, in wall-clock time: the figures
// that the unit tests leave to the machine, since a loaded one stretches
// them. One run prints a table; it asserts nothing.
//
//   output_pacing [ROUNDS]
//
// The clock-paced output ("null", "file:") at 48 kHz stereo in the engine's
// 20 ms chunks; then the platform output on an ALSA device made of ALSA's
// own plugins (the default device of a private HOME, written by the file
// plugin into a FIFO that a thread here drains at real-time pace), as the
// unit tests make it: no sound card is needed.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "output/lv_output.h"
#include "output/output.h"
#include "output/output_other.h"

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr int rate = 48000;
constexpr int chunkFrames = rate / 50;

double msSince(clock::time_point t) {
  return std::chrono::duration<double, std::milli>(clock::now() - t).count();
}
double framesMs(int64_t frames) {
  return static_cast<double>(frames) * 1000.0 / rate;
}

// One figure over the rounds: least, median, most.
struct figure {
  std::string name;
  std::string reference;
  std::vector<double> values;
};

void print(const std::vector<figure>& figures) {
  std::printf("%-64s %9s %9s %9s  %s\n", "figure (ms)", "least", "median", "most", "reference");
  for (auto f : figures) {
    if (f.values.empty()) {
      std::printf("%-64s %9s %9s %9s  %s\n", f.name.c_str(), "-", "-", "-", f.reference.c_str());
      continue;
    }
    std::sort(f.values.begin(), f.values.end());
    std::printf("%-64s %9.1f %9.1f %9.1f  %s\n", f.name.c_str(), f.values.front(), f.values[f.values.size() / 2],
                f.values.back(), f.reference.c_str());
  }
  std::fflush(stdout);
}

// ---- the clock-paced output ----

void timedRound(figure& lead, figure& second, figure& least, figure& most, figure& idle, figure& flushWake) {
  output::timedOutput out;
  if (!out.Configure({rate, 2, base::sampleFormat::s16})) return;
  std::vector<std::byte> chunk(chunkFrames * 4);
  const auto t0 = clock::now();
  int64_t lowest = INT64_MAX, highest = 0;
  for (int i = 0; i < 50; ++i) {
    if (!out.Write(chunk, out.Generation())) return;
    if (i == 9) lead.values.push_back(msSince(t0));
    // Once the lead is written, the delay each write leaves behind.
    if (i >= 15) {
      const int64_t d = out.Delay();
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
  }
  second.values.push_back(msSince(t0));
  least.values.push_back(framesMs(lowest));
  most.values.push_back(framesMs(highest));

  std::this_thread::sleep_for(500ms);
  std::vector<std::byte> quarter(rate / 4 * 4);
  const auto t1 = clock::now();
  if (!out.Write(quarter, out.Generation())) return;
  idle.values.push_back(msSince(t1));

  // A writer that waits for the clock, and the flush that ends its wait.
  out.Flush();
  for (int i = 0; i < 15; ++i) (void)out.Write(chunk, out.Generation());
  std::vector<std::byte> block(rate / 5 * 4);  // 200 ms: waits
  auto writer = std::async(std::launch::async, [&] {
    (void)out.Write(block, out.Generation());
    return clock::now();
  });
  std::this_thread::sleep_for(50ms);
  const auto flushed = clock::now();
  out.Flush();
  const auto returned = writer.get();
  flushWake.values.push_back(std::chrono::duration<double, std::milli>(returned - flushed).count());
}

// ---- the platform output ----

// Drains a FIFO at real-time pace, or holds it.
class drain {
 public:
  explicit drain(const std::filesystem::path& path, size_t bytesPerSecond) : rate_(bytesPerSecond) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~drain() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  drain(const drain&) = delete;
  drain& operator=(const drain&) = delete;
  bool ok() const { return fd_ >= 0; }
  void hold(bool held) { held_ = held; }

 private:
  void loop(std::stop_token stop) {
    const auto start = clock::now();
    size_t allowed = 0;
    std::vector<std::byte> buf(16384);
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(5ms);
      const auto budget = static_cast<size_t>(std::chrono::duration<double>(clock::now() - start).count() * rate_);
      if (held_) {
        allowed = budget;
        continue;
      }
      while (allowed < budget) {
        const ssize_t n = ::read(fd_, buf.data(), std::min(buf.size(), budget - allowed));
        if (n <= 0) break;
        allowed += static_cast<size_t>(n);
      }
      allowed = std::max(allowed, budget > rate_ / 10 ? budget - rate_ / 10 : 0);
    }
  }

  const size_t rate_;
  int fd_ = -1;
  std::atomic<bool> held_{false};
  std::jthread thread_;
};

base::Status writeFrames(base::audioOutput& out, int64_t frames) {
  std::vector<float> chunk(chunkFrames * 2, 0.25f);
  for (int64_t at = 0; at < frames; at += chunkFrames) {
    const auto n = static_cast<size_t>(std::min<int64_t>(chunkFrames, frames - at));
    if (auto st = out.Write(std::as_bytes(std::span(chunk).first(n * 2)), out.Generation()); !st) return st;
  }
  return {};
}

// The frames a playing device holds, which the delay counts beside the
// ring's, from a device opened as the platform output opens it.
int64_t deviceShare() {
  uint32_t r = 0, channels = 0;
  lv_output* probe = lv_output_open("", &r, &channels);
  if (probe == nullptr) return 0;
  const int64_t frames = lv_output_device_frames(probe);
  lv_output_close(probe);
  return frames;
}

// The ring when a writer that met a full ring returns (the device's own
// buffer is counted in the delay beside it), and how soon a flush wakes a
// writer on a full ring that the device no longer drains.
void platformRounds(const std::filesystem::path& fifo, int rounds, figure& ringAtWake, figure& flushWake) {
  constexpr size_t bytesPerSecond = rate * 2 * 4;
  const int64_t capacity = rate / 2;
  for (int round = 0; round < rounds; ++round) {
    drain speaker(fifo, bytesPerSecond);
    if (!speaker.ok()) return;
    const int64_t share = deviceShare();
    auto made = output::openPlatformOutput("auto");
    if (!made) return;
    auto out = *made;
    if (!out->Configure({rate, 2, base::sampleFormat::f32})) return;
    if (!writeFrames(*out, capacity)) return;
    // More than the device takes between two of its bites: the writer meets
    // a full ring and sleeps until the device drained it to half.
    std::vector<float> more(rate / 10 * 2, 0.25f);
    if (!out->Write(std::as_bytes(std::span(more)), out->Generation())) return;
    ringAtWake.values.push_back(framesMs(out->Delay() - share));

    speaker.hold(true);
    std::this_thread::sleep_for(300ms);  // the pipe fills, the device stops taking frames
    const auto generation = out->Generation();
    std::vector<float> tooMuch(rate * 2, 0.25f);  // more than the pipe and the ring hold
    auto writer = std::async(std::launch::async, [&] {
      (void)out->Write(std::as_bytes(std::span(tooMuch)), generation);
      return clock::now();
    });
    std::this_thread::sleep_for(300ms);
    // The flush waits for the stuck device to give frames back, at most
    // two of its periods, before it lets the writer go.
    out->Flush();
    const auto flushed = clock::now();
    const auto returned = writer.get();
    flushWake.values.push_back(std::chrono::duration<double, std::milli>(returned - flushed).count());
    speaker.hold(false);
    out->Close();
  }
}

// A private HOME whose default ALSA device plays into a FIFO; before any
// ALSA call.
std::filesystem::path makeHome() {
  char pattern[] = "/tmp/lv-bench-alsa-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  const std::filesystem::path home = pattern;
  const auto fifo = home / "default.fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return {};
  std::ofstream(home / ".asoundrc") << "pcm.!default { type file slave.pcm \"null\" file \"" << fifo.string()
                                    << "\" format \"raw\" }\n";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("PULSE_SERVER", (home / "no-pulse").c_str(), 1);
  ::setenv("JACK_DEFAULT_SERVER", "lv-bench-no-jack", 1);
  ::signal(SIGPIPE, SIG_IGN);
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto home = makeHome();

  figure lead{"clock-paced: first 200 ms of chunks written in", "0 (within the lead)", {}};
  figure second{"clock-paced: 1 s of chunks written in", "700 (1 s less the lead)", {}};
  figure least{"clock-paced: least delay after a write, once led", "200 (the refill mark)", {}};
  figure most{"clock-paced: most delay after a write, once led", "300 (the lead)", {}};
  figure idle{"clock-paced: 250 ms written after an idle gap in", "0", {}};
  figure timedFlush{"clock-paced: writer waiting on the lead returns after a flush", "0", {}};
  for (int i = 0; i < rounds; ++i) timedRound(lead, second, least, most, idle, timedFlush);

  figure ring{"platform: ring when a writer that met a full ring returns", "350 (half the ring and a chunk)", {}};
  figure platformFlush{"platform: writer on a full ring returns after the flush returned", "0", {}};
  if (!home.empty()) platformRounds(home / "default.fifo", rounds, ring, platformFlush);

  print({lead, second, least, most, idle, timedFlush, ring, platformFlush});
  if (!home.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return 0;
}
