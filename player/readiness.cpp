// The engine's output readiness: starting and closing it for the audio
// supervisor, whether an output may be used, why not, and waiting for it.
#include <chrono>

#include "base/text.h"
#include "player/player.h"
#include "player/run.h"

namespace player {

using namespace std::chrono_literals;
using detail::errEngineClosed;

namespace {

constexpr auto usbPoll = 2s;

}  // namespace

bool Player::usbMode() const noexcept {
  return audioDevice_ == "auto-usb" && factories_.usbProbe && factories_.usbMessage && factories_.usbWait;
}

std::string Player::probeUSB() const {
  return factories_.usbProbe(soundPath_);
}

std::string Player::usbMessage() const {
  return factories_.usbMessage(usbPath_);
}

base::Status Player::Start(const base::ContextPtr& ctx) {
  std::string device = audioDevice_;
  if (usbMode()) {
    auto found = factories_.usbWait(
        ctx, [this] { return probeUSB(); }, [this] { return usbMessage(); }, usbPoll,
        [this](const std::string& reason) {
          {
            std::lock_guard lock(mu_);
            outputError_ = reason;
          }
          changed_();
        });
    if (!found) return base::fail(found.error());
    device = *found;
  }
  base::hardwareVolumePtr mixer = factories_.newMixer ? factories_.newMixer(device) : nullptr;
  double volume;
  {
    std::lock_guard lock(mu_);
    volume = volume_;
  }
  double gain = volume;
  if (mixer) {
    if (auto set = mixer->setVolume(volume)) {
      volume = base::clamp01(*set);
      gain = volume != 0 ? 1 : 0;
    } else {
      mixer.reset();
    }
  }
  {
    std::lock_guard lock(mu_);
    activeDevice_ = device;
    mixer_ = mixer;
    volume_ = volume;
    gain_ = gain;
    exited_ = std::make_shared<base::Event>();
    ready_ = true;
    closed_ = false;
    outputError_.clear();
    readyChannel_->fire();
  }
  changed_();
  return {};
}

void Player::Close() {
  std::vector<base::ContextPtr> openings;
  {
    std::lock_guard lock(mu_);
    ++closes_;
    closed_ = true;
    openings = openings_;
  }
  for (const auto& opening : openings) opening->cancel(errEngineClosed());
  {
    std::unique_lock lock(mu_);
    loadsIdle_.wait(lock, [&] { return loadsInFlight_ == 0; });
  }
  stopRun();
  base::audioOutputPtr out;
  {
    std::lock_guard lock(mu_);
    out = std::move(output_);
    activeDevice_.clear();
    mixer_.reset();
    ready_ = false;
    if (readyChannel_->fired()) readyChannel_ = std::make_shared<base::Event>();
  }
  if (out) closeOutput(std::move(out));
  // Each close within its limit: a device that does not come back is left
  // behind, and the next Start opens a new output beside it.
  (void)waitForCloses(base::clock::time_point::max());
  tasks_.joinAll();
}

std::shared_ptr<base::Event> Player::Exited() {
  std::lock_guard lock(mu_);
  return exited_;
}

std::string Player::AudioDevice() {
  return audioDevice_;
}

std::string Player::ActiveDevice() {
  std::lock_guard lock(mu_);
  return activeDevice_;
}

bool Player::OutputAvailable() {
  bool ready;
  std::string active;
  {
    std::lock_guard lock(mu_);
    ready = ready_;
    active = activeDevice_;
  }
  if (!ready || !usbMode()) return ready;
  // A card unplugged or replaced makes the output unavailable at once.
  return probeUSB() == active;
}

std::string Player::UnavailableReason() {
  if (usbMode()) return usbMessage();
  std::lock_guard lock(mu_);
  return outputError_.empty() ? "The audio output is unavailable." : outputError_;
}

void Player::MarkUnavailable(const std::string& reason) {
  bool report;
  {
    std::lock_guard lock(mu_);
    report = ready_ || outputError_ != reason;
    if (ready_) readyChannel_ = std::make_shared<base::Event>();
    ready_ = false;
    outputError_ = reason;
  }
  if (report) changed_();
}

bool Player::WaitForOutputRecovery(std::chrono::milliseconds longest) {
  if (OutputAvailable()) return true;
  std::shared_ptr<base::Event> channel;
  {
    std::lock_guard lock(mu_);
    channel = readyChannel_;
  }
  bool closed = longest > 0ms ? channel->waitFor(longest) : channel->fired();
  return closed && OutputAvailable();
}

}  // namespace player
