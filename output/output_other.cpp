// The platform output over the output glue: the device opens on first use at
// its own rate and channel count in 32-bit float, and the engine decodes to
// exactly that.
#include "output/output_other.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/tasks.h"
#include "base/text.h"
#include "output/lv_output.h"

namespace output {

namespace {

using std::chrono::steady_clock;

constexpr std::string_view systemPrefix = "system/";
// The form USB detection gives a card: its first playback device, by the
// card's identifier.
constexpr std::string_view alsaCardPrefix = "alsa/hw:CARD=";
constexpr std::string_view alsaCardSuffix = ",DEV=0";
// A device that takes no frame for this long while it should be playing has
// stopped: Write reports the output failed instead of waiting for ever.
constexpr auto stallLimit = std::chrono::seconds(2);
// A paused device rests (stops) once it has played out what it held and the
// pause has lasted this much longer, so that the pause of a load, undone at
// once, does not stop and start the device.
constexpr auto restAfter = std::chrono::milliseconds(500);

class miniaudioOutput final : public base::audioOutput {
 public:
  // `alsa`: `device` is an ALSA device name opened as it is, not a name
  // from the listing.
  explicit miniaudioOutput(std::string device, bool alsa = false) : device_(std::move(device)), alsa_(alsa) {}
  ~miniaudioOutput() override {
    settleRest();
    lv_output_close(stream_);
  }
  miniaudioOutput(const miniaudioOutput&) = delete;
  miniaudioOutput& operator=(const miniaudioOutput&) = delete;

  // Any thread but the pump; stops the device and joins its thread, which a
  // device that stopped taking frames may never let go.
  void Close() override {
    std::lock_guard lock(mu_);
    settleRest();
    if (lv_output* closing = setStream(nullptr)) lv_output_close(closing);
    flushes_++;
    changed_.notify_all();
    wakeWriter();
  }

  // The loading task; may block while the device opens.
  base::Status Configure(base::outputFormat) override {
    std::lock_guard lock(mu_);
    if (auto st = ensureOpen(); !st) return st;
    // A device opened while the engine is paused must not take frames.
    if (paused_) pauseDevice();
    return {};
  }

  // Any thread; quick, even while another call waits on the device: the
  // engine asks under its own lock, which a stuck device must not hold.
  // Counts what the device took but has not played too, so that a run's end
  // closes the device only once its last frame has played.
  int64_t Delay() override {
    std::lock_guard lock(streamMu_);
    return stream_ == nullptr ? 0 : int64_t{lv_output_unplayed(stream_)};
  }

  // Any thread; waits at most two device periods for the device to give
  // back what it has not begun to play. What it keeps still sounds and
  // stays in the delay until it has played.
  int64_t Flush() override {
    std::lock_guard lock(mu_);
    int64_t discarded = stream_ != nullptr ? int64_t{lv_output_flush(stream_)} : 0;
    flushes_++;
    changed_.notify_all();
    wakeWriter();
    return discarded;
  }

  // Any thread; quick.
  uint64_t Generation() override {
    std::lock_guard lock(mu_);
    return flushes_;
  }

  // The loading task; may block while the device opens. Gives the device's
  // own format whatever was wanted: the decoder converts to it.
  base::Result<base::outputFormat> Resolve(base::outputFormat) override {
    std::lock_guard lock(mu_);
    if (auto st = ensureOpen(); !st) return base::fail(st.error());
    return format_;
  }

  // Any thread. A pause is quick: the device stops taking frames, plays
  // out what it holds (a device that can take it back keeps only its next
  // 10 ms, waiting for its thread as a flush does), then rests (stops) on a
  // task of its own, since stopping a device waits for its thread, which a
  // stuck device never lets go. A resume wakes a resting device: it waits for a rest under way for
  // at most the stall limit, and a device still not at rest by then has
  // stopped taking frames, which the next Write reports.
  void SetPaused(bool paused) override {
    std::unique_lock lock(mu_);
    if (paused) {
      paused_ = true;
      if (stream_ != nullptr) pauseDevice();
    } else {
      if (std::shared_ptr<resting> r = rest_) {
        r->cancel();
        // Writers stay held meanwhile (paused_ is still set), so that none
        // finds the device stopped.
        lock.unlock();
        const bool returned = r->task.waitUntil(base::clock::now() + stallLimit);
        lock.lock();
        if (returned && rest_ == r) {
          if (r->state->stopped && stream_ == r->stream) lv_output_wake(stream_);
          rest_.reset();
        }
      }
      paused_ = false;
      if (stream_ != nullptr) lv_output_pause(stream_, 0);
    }
    changed_.notify_all();
    wakeWriter();
  }

  void Start() override {}

  // The pump; blocks while paused or until the ring has room for the whole
  // of `data` (up to half the ring at a time), then takes it and returns
  // at once, so that the frames count as taken when the call returns. Fails
  // with errOutputFlushed after a flush or close (or before the device
  // opened), and with an error of its own when the device stopped taking
  // frames.
  base::Status Write(std::span<const std::byte> data, uint64_t generation) override {
    std::unique_lock lock(mu_);
    bool full = false;  // the ring lacked room at the last try
    steady_clock::time_point fullSince;
    uint32_t takenThen = 0;
    while (!data.empty()) {
      while (paused_ && generation == flushes_ && stream_ != nullptr) {
        changed_.wait(lock);
        full = false;  // a pause is not a stall
      }
      if (generation != flushes_ || stream_ == nullptr) return base::fail(base::errOutputFlushed());
      if (lv_output_stopped(stream_)) return base::fail(stoppedError());
      const size_t frameBytes = size_t(format_.frameBytes());
      const size_t frames = data.size() / frameBytes;
      if (frames == 0) return {};  // a trailing partial frame is dropped
      const uint32_t capacity = lv_output_capacity(stream_);
      const uint32_t low = capacity / 2;
      const uint32_t need = uint32_t(std::min<size_t>(frames, std::max<uint32_t>(capacity - low, 1)));
      // What a pause took back from the device waits in the ring beside
      // what the writer put there, so the ring may hold more than its
      // capacity: that is no room, however long the device takes to play
      // it again.
      const uint32_t waiting = lv_output_delay(stream_);
      const uint32_t room = waiting < capacity ? capacity - waiting : 0;
      bool refused = false;  // the ring took nothing though it seemed to have room
      if (room >= need) {
        // Two calls when the free room wraps round the end of the ring.
        uint32_t left = need;
        while (left > 0) {
          uint32_t taken = lv_output_write(stream_, data.data(), left);
          if (taken == 0) break;
          data = data.subspan(taken * frameBytes);
          left -= taken;
        }
        if (left < need) {
          full = false;
          continue;
        }
        // Nothing taken after all: waited for as a full ring is, never
        // tried again at once with the lock held.
        refused = true;
      }
      // Too full: the device's callback wakes this writer once the ring is
      // down to its low-water mark, half of it, so that one wake-up refills
      // it by many blocks. A device that takes nothing meanwhile has
      // stopped, after a resume as at any other time.
      auto now = steady_clock::now();
      uint32_t takenNow = lv_output_taken(stream_);
      if (!full || takenNow != takenThen) {
        full = true;
        fullSince = now;
        takenThen = takenNow;
      } else if (now - fullSince >= stallLimit) {
        return base::fail(stoppedError());
      }
      uint64_t seen;
      {
        std::lock_guard wake(wakeMu_);
        seen = wakes_;
      }
      // Already down to the low-water mark: the room is there (capacity -
      // low is at least `need`), and the next round takes it.
      if (lv_output_want_room(stream_, low) && !refused) continue;
      lock.unlock();
      {
        std::unique_lock wake(wakeMu_);
        wake_.wait_until(wake, fullSince + stallLimit, [&] { return wakes_ != seen; });
      }
      lock.lock();
    }
    return {};
  }

 private:
  static base::Error stoppedError() { return base::Error::New("the system audio output stopped playing"); }

  // What a rest task shares with the output: it may be left behind.
  struct restState {
    std::mutex mu;
    std::condition_variable changed;
    bool cancelled = false;  // a resume or a close came first
    bool stopped = false;    // the device was stopped
  };
  struct resting {
    std::shared_ptr<restState> state;
    lv_output* stream;
    base::boundedTask task;

    void cancel() {
      {
        std::lock_guard lock(state->mu);
        state->cancelled = true;
      }
      state->changed.notify_all();
    }
  };

  // Under mu_, with a stream: stops the device taking frames and starts the
  // task that lets it rest once it has played out what it held. Without a
  // thread to be had, the device keeps running on silence.
  void pauseDevice() {
    lv_output_pause(stream_, 1);
    if (rest_) return;
    auto state = std::make_shared<restState>();
    lv_output* out = stream_;
    const int rate = std::max(format_.rate, 1);
    try {
      // The task uses the stream, which Close and the destructor free only
      // once the task has returned.
      rest_.reset(new resting{state, out, base::boundedTask([state, out, rate] { rest(*state, out, rate); })});
    } catch (const std::system_error&) {
    }
  }

  // The rest task's body: waits until the device has played out what it
  // held, and restAfter more, then stops it.
  static void rest(restState& state, lv_output* out, int rate) {
    base::setThreadName("out-rest");
    std::unique_lock lock(state.mu);
    auto settledAt = steady_clock::time_point::max();
    for (;;) {
      if (state.cancelled) return;
      const auto now = steady_clock::now();
      const uint32_t held = lv_output_held(out);
      if (held > 0) {
        settledAt = steady_clock::time_point::max();
        // The share shrinks as the device asks for more; a stuck device
        // never does, and the wait goes on until a resume or a close.
        state.changed.wait_for(lock, std::chrono::milliseconds(int64_t{held} * 1000 / rate + 10));
        continue;
      }
      if (settledAt == steady_clock::time_point::max()) settledAt = now;
      if (now - settledAt >= restAfter) break;
      state.changed.wait_until(lock, settledAt + restAfter);
    }
    lock.unlock();
    const bool stopped = lv_output_rest(out) == 0;
    lock.lock();
    state.stopped = stopped;
  }

  // Under mu_: ends the rest task, waiting for as long as the device takes
  // to come back from a stop under way, before the stream goes away.
  void settleRest() {
    if (!rest_) return;
    rest_->cancel();
    while (!rest_->task.waitUntil(base::clock::now() + std::chrono::hours(1))) {
    }
    rest_.reset();
  }

  // Any thread, also the device's: ends a writer's wait for room.
  void wakeWriter() {
    std::lock_guard wake(wakeMu_);
    ++wakes_;
    wake_.notify_all();
  }
  static void roomCallback(void* self) { static_cast<miniaudioOutput*>(self)->wakeWriter(); }

  // Under mu_.
  base::Status ensureOpen() {
    if (stream_ != nullptr) return {};
    // A name with a zero byte would open some other device under a shorter
    // name; no device has such a name.
    if (device_.find('\0') != std::string::npos) return base::fail("the system audio output would not open");
    uint32_t rate = 0, channels = 0;
    lv_output* opened = alsa_ ? lv_output_open_alsa(device_.c_str(), &rate, &channels)
                              : lv_output_open(device_.c_str(), &rate, &channels);
    if (opened == nullptr) return base::fail("the system audio output would not open");
    format_ = {int(rate), int(channels), base::sampleFormat::f32};
    lv_output_on_room(opened, roomCallback, this);
    setStream(opened);
    return {};
  }

  // Under mu_. Replaces the stream and gives the one it had; nothing reads
  // the one given after this returns, so it may be closed.
  lv_output* setStream(lv_output* stream) {
    std::lock_guard lock(streamMu_);
    return std::exchange(stream_, stream);
  }

  const std::string device_;  // empty for the default device
  const bool alsa_;
  std::mutex mu_;  // guards everything below; held across every glue call but the delay
  std::condition_variable changed_;
  // Guards only the value of stream_, never held across a call that may
  // block: stream_ changes under both mutexes, so it may be read under
  // either.
  std::mutex streamMu_;
  lv_output* stream_ = nullptr;
  // A writer waiting for room sleeps on wake_ until wakes_ moves: the
  // device's callback (which never takes mu_), a flush, a pause or a close
  // moves it. Taken after mu_, never held across anything else.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  uint64_t wakes_ = 0;
  base::outputFormat format_;
  bool paused_ = false;
  uint64_t flushes_ = 0;
  // The task that lets a paused device rest, while there is one.
  std::shared_ptr<resting> rest_;
};

}  // namespace

std::optional<std::string> alsaCardDevice(std::string_view device) {
  if (!device.starts_with(alsaCardPrefix) || !device.ends_with(alsaCardSuffix)) return std::nullopt;
  std::string_view id = device.substr(alsaCardPrefix.size());
  if (id.size() < alsaCardSuffix.size()) return std::nullopt;
  id.remove_suffix(alsaCardSuffix.size());
  // Card identifiers are letters, digits and underscores; anything else
  // (a comma, a quote, a plugin's arguments) would make ALSA open some other
  // device or parse a configuration.
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      })) {
    return std::nullopt;
  }
  return std::string(device.substr(std::string_view("alsa/").size()));
}

base::Result<base::audioOutputPtr> openPlatformOutput(const std::string& device) {
  if (device == "auto") return std::make_shared<miniaudioOutput>(std::string());
  if (auto alsa = alsaCardDevice(device)) return std::make_shared<miniaudioOutput>(std::move(*alsa), true);
  if (device.starts_with(systemPrefix)) return std::make_shared<miniaudioOutput>(device.substr(systemPrefix.size()));
  return base::fail(fmt::format("unknown audio device {}; see --list-audio-devices", base::quote(device)));
}

base::hardwareVolumePtr openHardwareVolume(const std::string&) {
  return nullptr;
}

std::vector<std::string> listAudioDevices() {
  std::vector<std::string> devices;
  char name[256];
  for (int index = 0; lv_output_device_name(index, name, sizeof name) == 0; index++) {
    devices.push_back(std::string(systemPrefix) + name);
  }
  return devices;
}

}  // namespace output
