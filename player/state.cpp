// What the engine shows of its run (the heard position, whether it is
// paused or waits for its media, the volume, how the last run ended) and
// the two settings that change it from outside: pause and volume.
#include <chrono>

#include "base/text.h"
#include "player/player.h"
#include "player/run.h"

namespace player {

namespace {

using namespace std::chrono_literals;

// How long a read may wait with the output run dry before the engine shows
// that it is waiting for its media: long enough that a run's first read,
// made while the output is still empty, does not count.
constexpr auto starvedAfter = 250ms;

}  // namespace

base::Status Player::SetPaused(bool paused) {
  base::audioOutputPtr out;
  {
    std::lock_guard lock(mu_);
    out = output_;
    updatePosition();
    paused_ = paused;
    if (run_) run_->wakeWatch();
  }
  if (out) out->SetPaused(paused);
  if (paused && out) {
    // The output played on until it took the pause: the position it holds
    // at is the one shown while paused, and where a rewind goes on from.
    std::lock_guard lock(mu_);
    updatePosition();
  }
  return {};
}

base::Status Player::SetVolume(double level) {
  level = base::clamp01(level);
  base::hardwareVolumePtr mixer;
  {
    std::lock_guard lock(mu_);
    mixer = mixer_;
    if (!mixer) {
      volume_ = level;
      gain_ = level;
      return {};
    }
    if (level == 0) gain_ = 0;
  }
  auto set = mixer->setVolume(level);
  if (!set) return base::fail(set.error());
  std::lock_guard lock(mu_);
  volume_ = base::clamp01(*set);
  gain_ = volume_ != 0 ? 1 : 0;
  return {};
}

base::endInfoPtr Player::LastEnd() {
  std::lock_guard lock(mu_);
  return lastEnd_;
}

base::playback Player::Playback() {
  std::lock_guard lock(mu_);
  updatePosition();
  return base::playback{paused_, timePos_, duration_, ended_, buffering(), duration_ > 0 ? 0 : estimate_};
}

bool Player::buffering() {
  if (!run_) return false;
  if (run_->seeks.busy()) return true;
  // A read that waits while the output still plays what it holds is no
  // gap; one that waits since the output ran dry is silence.
  return !paused_ && run_->waitingSince && base::clock::now() - *run_->waitingSince >= starvedAfter && output_ &&
         output_->Delay() <= 0;
}

double Player::Volume() {
  std::lock_guard lock(mu_);
  return volume_;
}

}  // namespace player
