// The platform output against real ALSA devices made of ALSA's own plugins:
// no sound card is needed. A test home directory's .asoundrc redirects the
// default device into a FIFO (file plugin over the null plugin) and defines
// two named devices, one of them mono into a second FIFO. A reader thread
// drains each FIFO at twice real time, so the device runs at that pace, and
// keeps what it read for the checks; it can stop reading to play a device
// that stops taking frames. Two more devices are the tests' ALSA plugin
// (tests/paced_alsa_device.c) behind ALSA's plug plugin: as a card's driver,
// playing from a buffer of its own at real-time pace, and as a plugin that
// sends every frame on as soon as it gets it, as a Bluetooth plugin does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "output/lv_output.h"
#include "output/output.h"
#include "output/output_other.h"

// LeakSanitizer (of g++ 12, with this glibc) at times crashes while it scans
// the thread-local storage of libraries loaded at run time, among them
// libasound, which miniaudio loads and which keeps a thread-local error
// handler: this binary's leak check leaves thread-local storage out.
extern "C" const char* __lsan_default_options() {
  return "use_tls=0";
}

namespace {

using namespace std::chrono_literals;
using base::outputFormat;
using base::sampleFormat;
using testing::ElementsAre;
using testing::IsSupersetOf;

constexpr int deviceRate = 48000;  // what miniaudio picks when the device takes any rate

std::filesystem::path& homeDir() {
  static std::filesystem::path dir;
  return dir;
}
std::filesystem::path defaultFifo() {
  return homeDir() / "default.fifo";
}
std::filesystem::path monoFifo() {
  return homeDir() / "mono.fifo";
}
// Where the ALSA "hw" device of the card "Device" plays.
std::filesystem::path cardFifo() {
  return homeDir() / "card-Device.fifo";
}
// Where the paced card plays, and where the relaying plugin sends.
std::filesystem::path pacedFifo() {
  return homeDir() / "paced.fifo";
}
std::filesystem::path relayFifo() {
  return homeDir() / "relay.fifo";
}
// While this file exists, the paced card stops playing, as a card whose
// stream stalls does.
std::filesystem::path cardWedge() {
  return homeDir() / "card.wedge";
}
// Where the devices without a description of their own play.
std::filesystem::path bareFifo() {
  return homeDir() / "bare.fifo";
}
std::filesystem::path twinFifo() {
  return homeDir() / "twin.fifo";
}

// Makes the test home once per process, before any thread or ALSA call.
class alsaHome : public testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/lv-alsa-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    homeDir() = pattern;
    ASSERT_EQ(mkfifo(defaultFifo().c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(monoFifo().c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(cardFifo().c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(pacedFifo().c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(relayFifo().c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(bareFifo().c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(twinFifo().c_str(), 0600), 0);
    std::ofstream rc(homeDir() / ".asoundrc");
    rc << "pcm.!default { type file slave.pcm \"null\" file \"" << defaultFifo().string() << "\" format \"raw\" }\n"
       << "pcm.lvtest_one {\n"
       << "  type file file \"" << monoFifo().string() << "\" format \"raw\"\n"
       << "  slave.pcm { type multi slaves.a.pcm \"null\" slaves.a.channels 1 bindings.0 { slave a channel 0 } }\n"
       << "  hint { show on description \"Test Speaker One\" }\n"
       << "}\n"
       << "pcm.lvtest_two { type null hint { show on description \"Test Speaker Two\" } }\n"
       // Listed by their ALSA names: one has no description, the other
       // the description of a device listed before it.
       << "pcm.lvtest_bare { type file file \"" << bareFifo().string() << "\" format \"raw\" slave.pcm \"null\" }\n"
       << "pcm.lvtest_twin { type file file \"" << twinFifo().string() << "\" format \"raw\" slave.pcm \"null\"\n"
       << "  hint { show on description \"Test Speaker Two\" } }\n"
       // A sound card's hardware device, as a USB card would offer it: each
       // card identifier plays into a FIFO of its own.
       << "pcm.!hw {\n"
       << "  @args [ CARD DEV ]\n"
       << "  @args.CARD { type string }\n"
       << "  @args.DEV { type integer }\n"
       << "  type file format \"raw\" slave.pcm \"null\"\n"
       << "  file { @func concat strings [ \"" << homeDir().string() << "/card-\" $CARD \".fifo\" ] }\n"
       << "}\n"
       // The tests' plugin stands in for a card's driver, which ALSA opens
       // for the hardware devices that configurations name.
       << "pcm_type.hw { lib \"" LV_PACED_CARD "\" open \"_snd_pcm_lvtest_paced_open\" }\n"
       << "pcm.lvtest_card { type plug slave.pcm { type hw file \"" << pacedFifo().string() << "\" wedge \""
       << cardWedge().string() << "\" }\n"
       << "  hint { show on description \"Test Card\" } }\n"
       << "pcm_type.lvtest_relay { lib \"" LV_PACED_CARD "\" open \"_snd_pcm_lvtest_paced_open\" }\n"
       << "pcm.lvtest_relay { type plug slave.pcm { type lvtest_relay file \"" << relayFifo().string()
       << "\" relay true }\n"
       << "  hint { show on description \"Test Relay\" } }\n"
       // The card further down a chain of ALSA's own plugins, by the names
       // a configuration gives them; and behind one that splits its frames.
       << "pcm.lvtest_chain { type asym playback.pcm \"lvtest_hooked\" }\n"
       << "pcm.lvtest_hooked { type hooks slave \"lvtest_card_slave\" }\n"
       << "pcm_slave.lvtest_card_slave { pcm \"lvtest_card\" }\n"
       << "pcm.lvtest_split { type multi slaves.a.pcm \"lvtest_card\" slaves.a.channels 2\n"
       << "  bindings.0 { slave a channel 0 } bindings.1 { slave a channel 1 } }\n"
       // ALSA's own file plugin in front of the relaying plugin: what the
       // relaying plugin took is gone, whatever the file plugin holds.
       << "pcm.lvtest_filed_relay { type file file \"/dev/null\" format \"raw\"\n"
       << "  slave.pcm { type lvtest_relay file \"" << relayFifo().string() << "\" relay true } }\n";
    rc.close();
    setenv("HOME", homeDir().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // Keep any sound server of the machine out of the test.
    setenv("PULSE_SERVER", (homeDir() / "no-pulse").c_str(), 1);
    setenv("JACK_DEFAULT_SERVER", "lv-test-no-jack", 1);
    // A FIFO whose reader went away must fail the write, not end the test.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(homeDir(), ec);
  }
};
[[maybe_unused]] testing::Environment* const home = testing::AddGlobalTestEnvironment(new alsaHome);

// Drains a FIFO at a steady byte rate and keeps everything it read.
class fifoReader {
 public:
  fifoReader(const std::filesystem::path& path, size_t bytesPerSecond) : rate_(bytesPerSecond) {
    // Non-blocking: opening does not wait for the device, and the device's
    // open does not wait for a reader.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~fifoReader() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  fifoReader(const fifoReader&) = delete;
  fifoReader& operator=(const fifoReader&) = delete;

  // Stops reading (a device that stops taking frames) or reads again.
  void hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    changed_.notify_all();
  }

  std::vector<float> samples() {
    std::lock_guard lock(mu_);
    return samplesLocked();
  }

  // Waits until what was read satisfies `done`, at most `limit`. `done` is
  // asked about a copy of what was read, without the reader's lock, so that
  // the reader, and so the device, goes on meanwhile; and at most every
  // 20 ms, since each look goes through everything read so far, which on a
  // loaded machine would otherwise take the time the device needs.
  template <typename F>
  bool waitUntil(F done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t looked = SIZE_MAX;  // the size of the reading last asked about
    for (;;) {
      std::vector<float> reading;
      {
        std::unique_lock lock(mu_);
        if (!changed_.wait_until(lock, deadline, [&] { return data_.size() != looked; })) return false;
        looked = data_.size();
        reading = samplesLocked();
      }
      const auto lookedAt = std::chrono::steady_clock::now();
      if (done(reading)) return true;
      std::this_thread::sleep_until(std::min(deadline, lookedAt + 20ms));
    }
  }

 private:
  std::vector<float> samplesLocked() const {
    std::vector<float> out(data_.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), data_.data(), out.size() * 4);
    return out;
  }

  void loop(std::stop_token stop) {
    auto start = std::chrono::steady_clock::now();
    size_t allowed = 0;
    std::vector<std::byte> chunk(16384);
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      changed_.wait_for(lock, stop, 5ms, [] { return false; });
      auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      size_t budget = size_t(elapsed * double(rate_));
      if (held_) {
        allowed = budget;  // no catching up after a hold
        continue;
      }
      while (allowed < budget) {
        size_t want = std::min(chunk.size(), budget - allowed);
        lock.unlock();
        ssize_t n = read(fd_, chunk.data(), want);
        lock.lock();
        if (n <= 0) break;  // empty, or no device has it open
        data_.insert(data_.end(), chunk.begin(), chunk.begin() + n);
        allowed += size_t(n);
        changed_.notify_all();
      }
      allowed = std::max(allowed, budget > rate_ / 10 ? budget - rate_ / 10 : 0);  // stay near the pace
    }
  }

  const size_t rate_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool held_ = false;
  std::vector<std::byte> data_;
  std::jthread thread_;
};

// Test frames carry their block and index in every sample (channel c holds
// the code times c + 1), exactly representable in float and never zero, so
// the silence a device plays between them is easy to drop.
std::vector<float> block(int id, int frames, int channels) {
  std::vector<float> out;
  out.reserve(size_t(frames * channels));
  for (int i = 0; i < frames; i++) {
    for (int c = 0; c < channels; c++) out.push_back(float((id << 18) + i + 1) * float(c + 1) / float(1 << 24));
  }
  return out;
}

struct frameId {
  int block;
  int index;
  bool operator==(const frameId&) const = default;
};
void PrintTo(const frameId& f, std::ostream* os) {
  *os << f.block << ":" << f.index;
}

// The test frames among what the device played, in order; a frame whose
// channels disagree counts as block -1.
std::vector<frameId> frames(const std::vector<float>& samples, int channels) {
  std::vector<frameId> out;
  for (size_t f = 0; f + size_t(channels) <= samples.size(); f += size_t(channels)) {
    if (samples[f] == 0) continue;
    int code = int(samples[f] * float(1 << 24));
    bool whole = true;
    for (int c = 1; c < channels; c++) whole = whole && samples[f + size_t(c)] == samples[f] * float(c + 1);
    out.push_back(whole ? frameId{code >> 18, (code & ((1 << 18) - 1)) - 1} : frameId{-1, 0});
  }
  return out;
}

std::vector<frameId> ids(int id, int from, int to) {
  std::vector<frameId> out;
  for (int i = from; i < to; i++) out.push_back({id, i});
  return out;
}

std::span<const std::byte> bytesOf(const std::vector<float>& v) {
  return std::as_bytes(std::span(v));
}

// Writes in the engine's 20 ms chunks, reading the generation before each;
// `written` is called after each chunk.
base::Status writeAll(base::audioOutput& out, const std::vector<float>& data, int channels,
                      const std::function<void()>& written = {}) {
  auto all = bytesOf(data);
  size_t chunk = size_t(deviceRate / 50 * channels * 4);
  for (size_t at = 0; at < all.size(); at += chunk) {
    if (auto st = out.Write(all.subspan(at, std::min(chunk, all.size() - at)), out.Generation()); !st) return st;
    if (written) written();
  }
  return {};
}

base::audioOutputPtr platform(const std::string& device) {
  auto out = output::openPlatformOutput(device);
  EXPECT_TRUE(out) << device;
  return out ? *out : nullptr;
}

constexpr size_t stereoRate = deviceRate * 2 * 4;  // bytes per second

// Waits until the output's delay reads `frames`, at most `limit`.
bool delayReaches(base::audioOutput& out, int64_t frames, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.Delay() != frames) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Devices that hold frames of their own, and whether each can give back
// what it took but has not begun to play: the card can, and so can the file
// plugin over the null plugin, drained at real-time pace so that it holds
// frames (it gives back what it has not written yet); the relaying plugin,
// which has sent them on, cannot. The card takes a period at a time: only
// once it has played some is its buffer full of frames it has not played.
struct heldDevice {
  const char* device;
  std::filesystem::path (*fifo)();
  size_t readRate;  // bytes per second its FIFO is drained at
  bool takesBack;
  bool fillsAsItPlays;
};
const heldDevice heldDevices[] = {
    {"auto", defaultFifo, stereoRate, true, false},
    {"system/Test Card", pacedFifo, stereoRate * 2, true, true},
    {"system/Test Relay", relayFifo, stereoRate * 2, false, false},
};

TEST(PlatformOutputStrings, OnlyAutoSystemNamesAndCardDevicesAreAccepted) {
  struct {
    std::string device;
    std::string error;
  } cases[] = {
      {"auto", ""},
      {"system/", ""},
      {"system/Test Speaker One", ""},
      {"system/no such device", ""},  // fails only when it opens
      {"alsa/hw:CARD=Device,DEV=0", ""},
      {"alsa/hw:CARD=USB_Audio_2,DEV=0", ""},
      {"alsa/hw:CARD=Dev ice,DEV=0", "unknown audio device \"alsa/hw:CARD=Dev ice,DEV=0\"; see --list-audio-devices"},
      {"alsa/hw:CARD=,DEV=0", "unknown audio device \"alsa/hw:CARD=,DEV=0\"; see --list-audio-devices"},
      {"alsa/hw:CARD=A,B,DEV=0", "unknown audio device \"alsa/hw:CARD=A,B,DEV=0\"; see --list-audio-devices"},
      {"alsa/hw:CARD=Device,DEV=1", "unknown audio device \"alsa/hw:CARD=Device,DEV=1\"; see --list-audio-devices"},
      {"alsa/hw:CARD=Device,DEV=0 ", "unknown audio device \"alsa/hw:CARD=Device,DEV=0 \"; see --list-audio-devices"},
      {"alsa/hw:0,0", "unknown audio device \"alsa/hw:0,0\"; see --list-audio-devices"},
      {"alsa/default", "unknown audio device \"alsa/default\"; see --list-audio-devices"},
      {"AUTO", "unknown audio device \"AUTO\"; see --list-audio-devices"},
      {"System/x", "unknown audio device \"System/x\"; see --list-audio-devices"},
      {"", "unknown audio device \"\"; see --list-audio-devices"},
      {"a\"b\n", "unknown audio device \"a\\\"b\\n\"; see --list-audio-devices"},
  };
  for (const auto& c : cases) {
    auto out = output::openPlatformOutput(c.device);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.device;
      EXPECT_EQ((*out)->Delay(), 0) << "nothing opens before first use";
    } else {
      ASSERT_FALSE(out) << c.device;
      EXPECT_EQ(out.error().text(), c.error);
    }
  }
  EXPECT_EQ(output::openHardwareVolume("auto"), nullptr);
  EXPECT_EQ(output::openHardwareVolume("system/Test Speaker One"), nullptr);
}

TEST(PlatformOutputDevices, ListedNamesOpenThoseDevices) {
  auto devices = output::listAudioDevices();
  // A device without a description, and one whose description an earlier
  // device is listed by, are listed by their ALSA names.
  EXPECT_THAT(devices, IsSupersetOf({"system/Test Speaker One", "system/Test Speaker Two", "system/lvtest_bare",
                                     "system/lvtest_twin"}));
  for (const auto& d : devices) EXPECT_TRUE(d.starts_with("system/") && d.size() > 7) << d;
  EXPECT_EQ(std::set(devices.begin(), devices.end()).size(), devices.size()) << testing::PrintToString(devices);
  for (const auto& [device, fifo] : {std::pair{"system/lvtest_bare", bareFifo()}, {"system/lvtest_twin", twinFifo()}}) {
    SCOPED_TRACE(device);
    fifoReader speaker(fifo, stereoRate * 2);
    auto out = platform(device);
    ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
    ASSERT_TRUE(writeAll(*out, block(1, 1000, 2), 2));
    EXPECT_TRUE(speaker.waitUntil([](const auto& s) { return frames(s, 2).size() >= 1000; }));
    EXPECT_EQ(frames(speaker.samples(), 2), ids(1, 0, 1000));
    out->Close();
  }

  fifoReader mono(monoFifo(), deviceRate * 4 * 2);
  auto one = platform("system/Test Speaker One");
  auto two = platform("system/Test Speaker Two");
  // Each opens its own device: one has a single channel, the other the
  // usual two.
  EXPECT_EQ(one->Resolve({44100, 2, sampleFormat::s32}), (outputFormat{deviceRate, 1, sampleFormat::f32}));
  EXPECT_EQ(two->Resolve({44100, 2, sampleFormat::s32}), (outputFormat{deviceRate, 2, sampleFormat::f32}));
  two->Close();
  ASSERT_TRUE(one->Configure({deviceRate, 1, sampleFormat::f32}));
  auto sent = block(1, 1000, 1);
  ASSERT_TRUE(writeAll(*one, sent, 1));
  EXPECT_TRUE(mono.waitUntil([](const auto& s) { return frames(s, 1).size() >= 1000; }));
  EXPECT_EQ(frames(mono.samples(), 1), ids(1, 0, 1000));
  one->Close();
}

TEST(PlatformOutputDevices, UnknownNameFailsAtFirstUseWithoutFallingBack) {
  fifoReader speaker(defaultFifo(), stereoRate * 2);
  for (std::string name : {"system/Test Speaker", "system/test speaker one", "system/Test Speaker One ",
                           "system/Test Speaker One\n", "system/Discard all samples"}) {
    auto out = platform(name);
    auto resolved = out->Resolve({44100, 2, sampleFormat::s32});
    ASSERT_FALSE(resolved) << name;
    EXPECT_EQ(resolved.error().text(), "the system audio output would not open");
    auto configured = out->Configure({44100, 2, sampleFormat::s32});
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().text(), "the system audio output would not open");
    EXPECT_EQ(out->Delay(), 0);
    // Not open: a write is turned away as after a close.
    auto st = out->Write(bytesOf(block(1, 10, 2)), out->Generation());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::errOutputFlushed()));
  }
}

TEST(PlatformOutputDevices, NameWithZeroByteDoesNotOpenAShorterName) {
  auto out = output::openPlatformOutput(std::string("system/Test Speaker Two\0", 24) + "x");
  ASSERT_TRUE(out);
  auto resolved = (*out)->Resolve({44100, 2, sampleFormat::s32});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().text(), "the system audio output would not open");
}

// "auto" and "system/" alone both play on the default device, in the
// device's own format, every sample exactly as written.
TEST(PlatformOutputPlay, DefaultDeviceGetsTheFramesAsWritten) {
  for (const char* device : {"auto", "system/"}) {
    SCOPED_TRACE(device);
    fifoReader speaker(defaultFifo(), stereoRate * 2);
    auto out = platform(device);
    auto format = out->Resolve({44100, 6, sampleFormat::s16});
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, (outputFormat{deviceRate, 2, sampleFormat::f32}));
    ASSERT_TRUE(out->Configure(*format));
    // More than the ring holds, so Write waits for the device on the way.
    // The frames a write left in the ring count in the delay; a look long
    // after the last write (a loaded machine) may find them all played, so
    // the largest delay seen right after a write is what shows it.
    auto sent = block(1, deviceRate, 2);
    int64_t largestDelay = 0;
    ASSERT_TRUE(writeAll(*out, sent, 2, [&] { largestDelay = std::max(largestDelay, out->Delay()); }));
    EXPECT_GT(largestDelay, 0);
    EXPECT_TRUE(speaker.waitUntil([](const auto& s) { return frames(s, 2).size() >= size_t(deviceRate); }));
    EXPECT_EQ(frames(speaker.samples(), 2), ids(1, 0, deviceRate));
    EXPECT_TRUE(delayReaches(*out, 0));
    out->Close();
  }
}

// A USB card's device string plays on that card's hardware device, through
// ALSA under exactly that name.
TEST(PlatformOutputPlay, CardDeviceGetsTheFramesAsWritten) {
  fifoReader card(cardFifo(), stereoRate * 2);
  auto out = platform("alsa/hw:CARD=Device,DEV=0");
  auto format = out->Resolve({44100, 2, sampleFormat::s32});
  ASSERT_TRUE(format) << format.error().text();
  EXPECT_EQ(*format, (outputFormat{deviceRate, 2, sampleFormat::f32}));
  ASSERT_TRUE(out->Configure(*format));
  auto sent = block(2, deviceRate / 2, 2);
  ASSERT_TRUE(writeAll(*out, sent, 2));
  EXPECT_TRUE(card.waitUntil([](const auto& s) { return frames(s, 2).size() >= size_t(deviceRate / 2); }));
  EXPECT_EQ(frames(card.samples(), 2), ids(2, 0, deviceRate / 2));
  out->Close();
}

// The engine's path: the volume applied as a gain on the float samples,
// which the device then receives unchanged.
TEST(PlatformOutputPlay, DeviceGetsTheSamplesAfterTheGain) {
  fifoReader speaker(defaultFifo(), stereoRate * 2);
  auto out = platform("auto");
  auto format = out->Resolve({44100, 2, sampleFormat::s32});
  ASSERT_TRUE(format);
  ASSERT_TRUE(out->Configure(*format));
  auto samples = block(1, 2000, 2);
  std::vector<float> expected;
  for (float f : samples) expected.push_back(float(double(f) * 0.3));
  std::vector<std::byte> scratch;
  auto bytes = std::as_writable_bytes(std::span(samples));
  auto prepared = output::prepareSamples(bytes, format->sample, scratch, 0.3);
  ASSERT_TRUE(out->Write(prepared, out->Generation()));
  auto nonzero = [](const std::vector<float>& s) {
    std::vector<float> out;
    for (float f : s)
      if (f != 0) out.push_back(f);
    return out;
  };
  EXPECT_TRUE(speaker.waitUntil([&](const auto& s) { return nonzero(s).size() >= expected.size(); }));
  EXPECT_EQ(nonzero(speaker.samples()), expected);
  out->Close();
}

// The run's end closes the device once the delay reads 0: by then every
// frame has played, none is left in the device to be dropped by the close.
TEST(PlatformOutputPlay, DelayEndsOnlyOnceTheDeviceHasPlayedTheLastFrame) {
  for (int sent : {deviceRate / 10, deviceRate / 10 + 1234}) {
    SCOPED_TRACE(sent);
    fifoReader speaker(defaultFifo(), stereoRate * 2);
    auto out = platform("auto");
    ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
    ASSERT_TRUE(writeAll(*out, block(1, sent, 2), 2));
    EXPECT_TRUE(delayReaches(*out, 0));
    out->Close();
    EXPECT_TRUE(speaker.waitUntil([&](const auto& s) { return frames(s, 2).size() >= size_t(sent); }));
    EXPECT_EQ(frames(speaker.samples(), 2), ids(1, 0, sent));
  }
}

// A pause holds what waits in the ring. A card plays on only its next few
// milliseconds: the pause takes back the rest of what it took, and that
// waits in the ring too; other devices play out what they took.
TEST(PlatformOutputPlay, PauseHoldsTheRingAndFlushDropsIt) {
  for (const auto& d : heldDevices) {
    SCOPED_TRACE(d.device);
    constexpr int held = deviceRate * 4 / 10;  // 0.4 s, less than the ring
    std::optional<fifoReader> speaker;
    base::audioOutputPtr out;
    int64_t unplayed = 0;
    int64_t waiting = -1;
    size_t playedWhilePaused = 0;
    // A loaded machine may run this thread so late that the device has
    // played everything before the pause comes: such a round shows nothing
    // (nothing waits), and the next one tries again.
    for (int round = 0; round < 5 && waiting <= 0; ++round) {
      SCOPED_TRACE(round);
      if (out) out->Close();
      speaker.reset();
      speaker.emplace(d.fifo(), d.readRate);  // the ring drains at real time
      out = platform(d.device);
      ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
      ASSERT_TRUE(writeAll(*out, block(1, held, 2), 2));
      if (d.fillsAsItPlays) {
        EXPECT_TRUE(speaker->waitUntil([](const auto& s) { return frames(s, 2).size() >= deviceRate / 10; }));
      }
      out->SetPaused(true);
      unplayed = out->Delay();
      // The device plays out what it kept, then nothing moves any more:
      // every frame has either played or still waits in the ring. Two quiet
      // looks in a row, so that a device and reader that a loaded machine
      // held back for one look are not taken for a settled pause.
      waiting = -1;
      int quiet = 0;
      for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        int64_t before = out->Delay();
        size_t played = frames(speaker->samples(), 2).size();
        std::this_thread::sleep_for(300ms);
        if (out->Delay() == before && frames(speaker->samples(), 2).size() == played &&
            int64_t(played) + before == held) {
          if (++quiet < 2) continue;
          waiting = before;
          playedWhilePaused = played;
          break;
        }
        quiet = 0;
      }
      // Never settled: the pause lost frames, which no round mends.
      if (waiting < 0) break;
    }
    ASSERT_GT(waiting, 0) << "the pause lost what the device took, or the paused device took more";
    if (d.takesBack) {
      EXPECT_LT(unplayed - waiting, deviceRate / 20) << "the card played out what it held";
    }

    // A paused output accepts no data: the write waits for the resume.
    auto writer = std::async(std::launch::async, [&] { return writeAll(*out, block(2, 100, 2), 2); });
    EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(out->Delay(), waiting);
    out->Flush();
    auto st = writer.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::errOutputFlushed()));
    EXPECT_EQ(out->Delay(), 0);

    auto resumed = std::async(std::launch::async, [&] { return writeAll(*out, block(3, 2000, 2), 2); });
    EXPECT_EQ(resumed.wait_for(200ms), std::future_status::timeout);
    out->SetPaused(false);
    ASSERT_TRUE(resumed.get());
    EXPECT_TRUE(speaker->waitUntil([](const auto& s) {
      return !frames(s, 2).empty() && frames(s, 2).back() == frameId{3, 1999};
    }));
    // What the device took before the pause plays; nothing flushed from the
    // ring does, and the frames after the flush all arrive.
    auto got = frames(speaker->samples(), 2);
    ASSERT_GE(got.size(), 2000u);
    size_t firstOfBlock3 = got.size() - 2000;
    EXPECT_EQ(firstOfBlock3, playedWhilePaused);
    auto expected = ids(1, 0, int(firstOfBlock3));
    auto tail = ids(3, 0, 2000);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, expected);
    out->Close();
  }
}

// A writer facing a full ring sleeps until the device's callback has
// drained the ring to half, then takes its whole chunk at once and returns:
// one wake-up refills the ring by many chunks, and the frames of a write are
// in Delay exactly from its return.
// The frames a playing device holds, which the delay counts beside the
// ring's: its whole buffer while every call of its callback finds frames in
// the ring. Read from a device opened as the platform output opens it.
int64_t deviceShare() {
  uint32_t rate = 0, channels = 0;
  lv_output* probe = lv_output_open("", &rate, &channels);
  EXPECT_NE(probe, nullptr);
  if (probe == nullptr) return 0;
  int64_t frames = lv_output_device_frames(probe);
  lv_output_close(probe);
  return frames;
}

// The state of thread `tid` of this process, as the kernel shows it: 'R'
// running, 'S' asleep...
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name = line.rfind(')');
  return name == std::string::npos || name + 2 >= line.size() ? '?' : line[name + 2];
}

TEST(PlatformOutputPlay, WriterOnAFullRingWakesAtTheLowWaterMark) {
  fifoReader speaker(defaultFifo(), stereoRate);  // real time
  auto out = platform("auto");
  ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
  const int64_t capacity = deviceRate / 2;
  const int refill = deviceRate / 50;
  // More than the device takes (in bites of a few hundred frames) between
  // the refill and the write, so that the writer meets a full ring.
  const int chunk = deviceRate / 10;
  const int64_t share = deviceShare();
  auto ring = [&] { return out->Delay() - share; };
  ASSERT_TRUE(writeAll(*out, block(1, int(capacity), 2), 2));
  // A writer that a loaded machine starts late finds room at once and never
  // waits: only a round whose writer was seen asleep in its wait counts.
  int waited = 0;
  for (int round = 0; round < 20 && waited < 3; round++) {
    SCOPED_TRACE(round);
    auto sent = block(2 + round, chunk, 2);
    std::atomic<pid_t> writerThread{0};
    auto writer = std::async(std::launch::async, [&] {
      writerThread = gettid();
      return out->Write(bytesOf(sent), out->Generation());
    });
    bool asleep = false;
    while (!asleep && writer.wait_for(1ms) == std::future_status::timeout) {
      asleep = writerThread != 0 && threadState(writerThread) == 'S';
    }
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(writer.get());
    if (asleep) {
      ++waited;
      // Read after the writer returned, the ring only holds less: a late
      // look cannot make it too full. How much is left when the writer
      // wakes is a matter of how soon a loaded machine runs it:
      // bench/output_pacing measures it.
      EXPECT_LE(ring(), capacity / 2 + chunk) << "the writer took its chunk before the ring was down to half";
    }
    // Refill to full, as the pump does after its wake-up.
    while (ring() + refill <= capacity) ASSERT_TRUE(writeAll(*out, block(9, refill, 2), 2));
  }
  EXPECT_EQ(waited, 3) << "no writer met a full ring";
  out->Close();
}

TEST(PlatformOutputPlay, FlushWakesAWriterOnAFullRing) {
  fifoReader speaker(defaultFifo(), stereoRate * 2);
  const int64_t share = deviceShare();
  auto out = platform("auto");
  ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
  speaker.hold(true);
  auto sent = block(1, deviceRate * 2, 2);  // more than the pipe and the ring hold
  auto generation = out->Generation();
  struct written {
    base::Status st;
    std::chrono::steady_clock::duration took;
  };
  auto writer = std::async(std::launch::async, [&] {
    const auto began = std::chrono::steady_clock::now();
    auto st = out->Write(bytesOf(sent), generation);
    return written{st, std::chrono::steady_clock::now() - began};
  });
  EXPECT_EQ(writer.wait_for(500ms), std::future_status::timeout);
  EXPECT_GE(out->Delay(), deviceRate / 2) << "the ring is full";
  out->Flush();
  // The ring is empty; the device keeps what it took, since a device stuck
  // in its write cannot give frames back, and the delay counts that.
  EXPECT_LE(out->Delay(), share) << "the flush left frames in the ring";
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  auto [st, took] = writer.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::errOutputFlushed()));
  // A writer the flush did not wake sees it only when its wait for room
  // ends, at the stall limit from when it met the full ring, after it
  // began.
  EXPECT_LT(took, 2s) << "the flush did not wake the writer";
  EXPECT_EQ(out->Generation(), generation + 1);
  speaker.hold(false);
  out->Close();
}

TEST(PlatformOutputPlay, CloseTurnsWritersAwayAndTheNextResolveReopens) {
  fifoReader speaker(defaultFifo(), stereoRate * 2);
  auto out = platform("auto");
  ASSERT_TRUE(out->Resolve({44100, 2, sampleFormat::s32}));
  ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
  ASSERT_TRUE(writeAll(*out, block(1, 500, 2), 2));
  auto generation = out->Generation();
  out->Close();
  EXPECT_EQ(out->Delay(), 0);
  auto st = out->Write(bytesOf(block(2, 10, 2)), generation);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::errOutputFlushed()));
  st = out->Write(bytesOf(block(2, 10, 2)), out->Generation());
  ASSERT_FALSE(st) << "closed: nothing to write to";
  EXPECT_TRUE(st.error().Is(base::errOutputFlushed()));

  // The pause survives the close and applies to the reopened device.
  out->SetPaused(true);
  ASSERT_TRUE(out->Resolve({44100, 2, sampleFormat::s32}));
  ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
  auto writer = std::async(std::launch::async, [&] { return writeAll(*out, block(3, 500, 2), 2); });
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  out->SetPaused(false);
  ASSERT_TRUE(writer.get());
  EXPECT_TRUE(speaker.waitUntil([](const auto& s) {
    auto got = frames(s, 2);
    return !got.empty() && got.back() == frameId{3, 499};
  }));
  auto got = frames(speaker.samples(), 2);
  // The close discarded what block 1 had left in the ring; block 3 is whole.
  ASSERT_GE(got.size(), 500u);
  EXPECT_EQ(std::vector(got.end() - 500, got.end()), ids(3, 0, 500));
  out->Close();
}

TEST(PlatformOutputPlay, DeviceThatStopsTakingFramesFailsTheWrite) {
  fifoReader speaker(defaultFifo(), stereoRate * 2);
  auto out = platform("auto");
  ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
  ASSERT_TRUE(writeAll(*out, block(1, 1000, 2), 2));
  EXPECT_TRUE(speaker.waitUntil([](const auto& s) { return frames(s, 2).size() >= 1000; }));
  // The device stops taking frames while it should play.
  speaker.hold(true);
  auto start = std::chrono::steady_clock::now();
  base::Status st;
  for (int i = 0; st && i < 1000; i++) st = writeAll(*out, block(2, deviceRate / 10, 2), 2);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(base::errOutputFlushed()));
  EXPECT_EQ(st.error().text(), "the system audio output stopped playing");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  // Closing waits for the device's thread, which is stuck in its write
  // until the reader drains the FIFO again.
  speaker.hold(false);
  out->Close();
}

// A device stuck in its write holds its thread, and its close waits for
// that thread. No other call may wait for it: the engine pauses and resumes
// a new output opened beside a stuck one, and on a controller's command;
// and it asks for the delay under its own lock, also while the close waits.
TEST(PlatformOutputPlay, OnlyTheCloseWaitsForAStuckDevice) {
  fifoReader speaker(defaultFifo(), stereoRate * 2);
  auto out = platform("auto");
  ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
  speaker.hold(true);
  // More than the pipe and the ring hold: the write fails once the device
  // has taken nothing for a while, its thread stuck in the FIFO.
  auto st = out->Write(bytesOf(block(1, deviceRate * 2, 2)), out->Generation());
  ASSERT_FALSE(st);
  ASSERT_EQ(st.error().text(), "the system audio output stopped playing");
  ASSERT_GT(out->Delay(), 0);

  auto steer = std::async(std::launch::async, [&] {
    out->SetPaused(true);
    out->SetPaused(false);
  });
  bool steered = steer.wait_for(30s) == std::future_status::ready;
  auto closer = std::async(std::launch::async, [&] { out->Close(); });
  // The closed output has nothing waiting; asking must not wait for the
  // device to let go.
  auto asker = std::async(std::launch::async, [&] {
    while (out->Delay() != 0) std::this_thread::sleep_for(1ms);
  });
  bool answered = asker.wait_for(30s) == std::future_status::ready;
  bool closeStuck = closer.wait_for(0s) == std::future_status::timeout;
  speaker.hold(false);  // lets the device's thread, and so the close, finish
  steer.get();
  closer.get();
  asker.get();
  EXPECT_TRUE(steered) << "a pause waited for the stuck device";
  EXPECT_TRUE(answered) << "the delay waited behind the close";
  EXPECT_TRUE(closeStuck) << "the close did not wait for the device: nothing was shown";
}

// A pause takes back from the card what it held and puts it in the ring
// beside what the writer had put there: more than the ring's capacity. A
// card that stalls during the pause takes none of it after the resume. The
// writer waits for it as on a full ring, without the lock, and reports it
// stopped within the stall limit; a pause, a flush and a close meanwhile
// are not held up.
TEST(PlatformOutputPlay, CardThatStallsDuringAPauseFailsTheWriteAfterTheResume) {
  fifoReader speaker(pacedFifo(), stereoRate * 2);
  auto out = platform("system/Test Card");
  ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
  struct wedge {
    ~wedge() { std::filesystem::remove(cardWedge()); }
  } unwedge;  // whatever happens, the card plays again at the end
  auto writer = std::async(std::launch::async, [&] { return writeAll(*out, block(1, deviceRate * 30, 2), 2); });
  ASSERT_TRUE(speaker.waitUntil([](const auto& s) { return frames(s, 2).size() >= deviceRate / 10; }));
  // The writer refills the ring once the card has drained it to half: a
  // pause takes back enough to fill it beyond its capacity only when it
  // comes while the ring is nearly full. Tried until one does.
  constexpr int64_t capacity = deviceRate / 2;
  bool over = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !over && std::chrono::steady_clock::now() < deadline;) {
    while (out->Delay() < capacity + deviceRate / 10 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    out->SetPaused(true);
    // Beyond what the card keeps to play on.
    over = out->Delay() > capacity + deviceRate / 50;
    if (!over) out->SetPaused(false);
  }
  ASSERT_TRUE(over) << "no pause filled the ring beyond its capacity";
  std::ofstream(cardWedge()).close();
  out->SetPaused(false);

  // Answered while the writer waits on the stalled card.
  auto steer = std::async(std::launch::async, [&] {
    out->SetPaused(true);
    out->SetPaused(false);
    return out->Generation();
  });
  const bool steered = steer.wait_for(10s) == std::future_status::ready;
  const bool failed = writer.wait_for(30s) == std::future_status::ready;
  // Lets a writer that held the lock go on, so that nothing is left hanging.
  std::filesystem::remove(cardWedge());
  EXPECT_TRUE(steered) << "a pause waited behind the writer";
  ASSERT_TRUE(failed) << "the writer never reported the stalled card";
  auto st = writer.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the system audio output stopped playing");
  steer.get();
  out->Close();
}

TEST(PlatformOutputPlay, PausedDeviceIsNotAStall) {
  fifoReader speaker(defaultFifo(), stereoRate * 2);
  auto out = platform("auto");
  ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
  out->SetPaused(true);
  auto writer = std::async(std::launch::async, [&] { return writeAll(*out, block(1, deviceRate, 2), 2); });
  EXPECT_EQ(writer.wait_for(2500ms), std::future_status::timeout);
  out->SetPaused(false);
  EXPECT_TRUE(writer.get());
  out->Close();
}

// A flush takes back what a card (or the file plugin over null) has not
// begun to play and counts it as discarded; a device that cannot give back
// what it took (a plugin that sent it on) keeps it all. What the device
// keeps still plays, the delay counts it until it has, and every frame the
// flush did not discard is heard, once and in order, before the first frame
// written after it.
TEST(PlatformOutputPlay, FlushKeepsWhatTheDeviceTookAndSaysWhatItDiscarded) {
  for (const auto& d : heldDevices) {
    SCOPED_TRACE(d.device);
    // What a card keeps plays out within moments, and it gives frames back
    // only if its thread answers within two of its periods. A loaded machine
    // may run this thread too late to see the kept frames in the delay, or
    // the card's too late to answer: such a round still shows every frame
    // in order, and the next round tries again.
    bool seen = false;
    std::vector<int64_t> delays;  // after the flush, in each round
    for (int round = 0; round < 10 && !seen; ++round) {
      SCOPED_TRACE(round);
      fifoReader speaker(d.fifo(), d.readRate);
      auto out = platform(d.device);
      ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
      constexpr int sent = deviceRate;  // more than the device and the ring hold
      ASSERT_TRUE(writeAll(*out, block(1, sent, 2), 2));
      EXPECT_TRUE(speaker.waitUntil([](const auto& s) { return !frames(s, 2).empty(); }));
      const int64_t discarded = out->Flush();
      const int64_t kept = out->Delay();
      delays.push_back(kept);
      EXPECT_LT(discarded, sent);
      // A card keeps only what it had begun to play; a device that cannot
      // give back what it took keeps it all, and discards only what the
      // ring held, which a late round may find gone.
      seen = discarded > 0 && kept > 0 && (d.takesBack ? kept < deviceRate / 20 : kept > deviceRate / 20);
      ASSERT_TRUE(writeAll(*out, block(2, 100, 2), 2));
      EXPECT_TRUE(delayReaches(*out, 0));
      EXPECT_TRUE(speaker.waitUntil([](const auto& s) {
        return frames(s, 2).size() >= 1 && frames(s, 2).back() == frameId{2, 99};
      }));
      auto expected = ids(1, 0, int(sent - discarded));
      auto after = ids(2, 0, 100);
      expected.insert(expected.end(), after.begin(), after.end());
      EXPECT_EQ(frames(speaker.samples(), 2), expected);
      out->Close();
    }
    EXPECT_TRUE(seen) << "what the device kept no longer counts, or it kept the wrong share of what it took: "
                      << testing::PrintToString(delays);
  }
}

// A pause lets the device play out what it kept, then stops it: nothing,
// not even silence, reaches the device while the pause lasts; the resume
// starts it again and goes on at the frame where the pause took effect,
// also on a card that gave back what it held.
TEST(PlatformOutputPlay, PausedDeviceRestsAndTheResumeGoesOnWhereItPaused) {
  for (const auto& d : heldDevices) {
    SCOPED_TRACE(d.device);
    fifoReader speaker(d.fifo(), stereoRate * 2);
    auto out = platform(d.device);
    ASSERT_TRUE(out->Configure({deviceRate, 2, sampleFormat::f32}));
    constexpr int sent = deviceRate * 4 / 10;
    ASSERT_TRUE(writeAll(*out, block(1, sent, 2), 2));
    if (d.fillsAsItPlays) {
      EXPECT_TRUE(speaker.waitUntil([](const auto& s) { return frames(s, 2).size() >= deviceRate / 10; }));
    }
    out->SetPaused(true);
    size_t still = 0;  // bytes read once nothing more arrives
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      size_t before = speaker.samples().size();
      std::this_thread::sleep_for(500ms);
      if (speaker.samples().size() == before) {
        still = before;
        break;
      }
    }
    ASSERT_GT(still, 0u) << "the paused device kept playing";
    const int64_t waiting = out->Delay();
    EXPECT_GT(waiting, 0);
    auto writer = std::async(std::launch::async, [&] { return writeAll(*out, block(2, 1000, 2), 2); });
    out->SetPaused(false);
    ASSERT_TRUE(writer.get());
    EXPECT_TRUE(speaker.waitUntil([](const auto& s) {
      return !frames(s, 2).empty() && frames(s, 2).back() == frameId{2, 999};
    }));
    auto expected = ids(1, 0, sent);
    auto after = ids(2, 0, 1000);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(frames(speaker.samples(), 2), expected);
    out->Close();
  }
}

// The glue on its own: the callback is the only reader of the ring and the
// flush never races it, whatever the writer does meanwhile.
TEST(OutputGlue, FlushAgainstTheRunningCallback) {
  fifoReader speaker(defaultFifo(), stereoRate * 4);
  uint32_t rate = 0, channels = 0;
  lv_output* out = lv_output_open("", &rate, &channels);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(channels, 2u);
  EXPECT_EQ(lv_output_delay(out), 0u);
  EXPECT_EQ(lv_output_stopped(out), 0);
  auto data = block(1, 4800, 2);
  uint32_t taken = 0;
  for (int round = 0; round < 200; round++) {
    taken = lv_output_write(out, data.data(), 4800);
    lv_output_flush(out);
    EXPECT_EQ(lv_output_delay(out), 0u);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(taken, 0u);
  EXPECT_EQ(lv_output_write(out, data.data(), 0), 0u);
  lv_output_pause(out, 1);
  EXPECT_EQ(lv_output_stopped(out), 0) << "a paused device keeps running";
  lv_output_pause(out, 0);
  EXPECT_EQ(lv_output_stopped(out), 0);
  lv_output_close(out);
  // Every frame that played is whole and in order within its round.
  for (const auto& f : frames(speaker.samples(), 2)) ASSERT_EQ(f.block, 1);
}

// What a flush takes back depends on the whole chain the device is made of,
// as its configuration names it: only ALSA's own plugins that hand frames
// on, in front of a card or of the null plugin; a plugin built outside ALSA
// anywhere in the chain has sent on what it took.
TEST(OutputGlue, TakesBackOnlyThroughALSAsOwnPluginsInFrontOfACard) {
  const struct {
    const char* pcm;
    std::filesystem::path (*fifo)();
    bool takesBack;
  } chains[] = {
      {"lvtest_card", pacedFifo, true},          // plug, the card
      {"lvtest_chain", pacedFifo, true},         // asym, hooks by a slave's name, plug, the card
      {"default", defaultFifo, true},            // the file plugin over null
      {"lvtest_relay", relayFifo, false},        // plug, a plugin built outside ALSA
      {"lvtest_split", pacedFifo, false},        // ALSA's multi, plug, the card
      {"lvtest_filed_relay", relayFifo, false},  // the file plugin over a plugin built outside ALSA
  };
  for (const auto& c : chains) {
    SCOPED_TRACE(c.pcm);
    fifoReader speaker(c.fifo(), stereoRate * 2);
    uint32_t rate = 0, channels = 0;
    lv_output* out = lv_output_open_alsa(c.pcm, &rate, &channels);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(channels, 2u);
    // The ring is kept full until the device has played some, and once
    // more right before the flush: however late a loaded machine runs this
    // thread, the device's buffer is then full of frames it has not played
    // and the ring has frames to discard.
    auto data = block(1, deviceRate / 2, 2);
    auto topUp = [&] {
      const uint32_t room = lv_output_capacity(out) - std::min(lv_output_capacity(out), lv_output_delay(out));
      for (uint32_t left = room; left > 0;) {
        const uint32_t taken = lv_output_write(out, data.data(), left);
        if (taken == 0) break;
        left -= taken;
      }
    };
    EXPECT_TRUE(speaker.waitUntil([&](const auto& s) {
      topUp();
      return frames(s, 2).size() >= deviceRate / 10;
    }));
    topUp();
    EXPECT_GT(lv_output_flush(out), 0u);
    if (c.takesBack) {
      EXPECT_LT(lv_output_unplayed(out), uint32_t(deviceRate / 20));
    } else {
      EXPECT_GT(lv_output_unplayed(out), uint32_t(deviceRate / 20));
    }
    lv_output_close(out);
  }
}

TEST(OutputGlue, DeviceNamesEndWithAnError) {
  char name[256];
  int count = 0;
  while (lv_output_device_name(count, name, sizeof name) == 0) count++;
  EXPECT_GE(count, 2);
  EXPECT_EQ(lv_output_device_name(-1, name, sizeof name), -1);
  char tiny[5];
  // Truncated, always terminated.
  for (int i = 0; i < count; i++) {
    ASSERT_EQ(lv_output_device_name(i, tiny, sizeof tiny), 0);
    EXPECT_LE(std::strlen(tiny), 4u);
  }
  uint32_t rate = 0, channels = 0;
  EXPECT_EQ(lv_output_open("Test Speaker Three", &rate, &channels), nullptr);
}

}  // namespace
