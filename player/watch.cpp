// The watch of a run: it sleeps until something is due, crosses the track
// boundaries that playback has reached, and shows the heard position and
// the progress.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/tasks.h"
#include "player/player.h"
#include "player/run.h"

namespace player {

using detail::drainPoll;
using detail::pausedDrainPoll;

namespace {

using namespace std::chrono_literals;

// The watch's first look after a run starts.
constexpr auto watchTick = 100ms;
constexpr auto progressEvery = 500ms;

}  // namespace

void Player::watch(const runPtr& run) {
  base::setThreadName("watch");
  // The first progress comes no sooner than a tick after the start: the
  // load reported the change itself.
  const auto firstDue = base::clock::now() + watchTick;
  // While paused, a device that cannot take back what it took plays it out,
  // and a boundary within that comes due: the watch looks again while the
  // frames before the boundary grow fewer, ever less often while they do
  // not, and no more once they stood still over a look of pausedDrainPoll.
  struct pausedLook {
    int64_t frames;
    base::duration every;
  };
  std::optional<pausedLook> look;
  std::unique_lock lock(mu_);
  for (;;) {
    if (run_ != run || !output_) return;
    base::audioOutputPtr out = output_;
    // What is due next: progress while playing, and the crossing of the
    // oldest boundary written once its first frame is heard.
    std::optional<base::clock::time_point> due;
    const auto now = base::clock::now();
    if (!paused_) due = std::max(lastProgress_ + progressEvery, firstDue);
    // A pending seek has flushed the output: nothing written is due then.
    std::optional<int64_t> frames;
    if (!run->seeks.pending()) frames = run->clock.framesToBoundary(out->Delay());
    if (!paused_ || !frames || *frames <= 0) look.reset();
    if (frames) {
      if (*frames <= 0) {
        due = now;
      } else if (run->clock.rate() > 0) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::chrono::duration<double>(static_cast<double>(*frames) / run->clock.rate()));
        if (!paused_) {
          due = std::min(*due, now + wait);
        } else if (!look || *frames < look->frames) {
          look = pausedLook{*frames, drainPoll};
          due = now + std::max<base::duration>(wait, look->every);
        } else if (look->every < pausedDrainPoll) {
          look->every = std::min<base::duration>(look->every * 2, pausedDrainPoll);
          due = now + std::max<base::duration>(wait, look->every);
        }
      }
    }
    const uint64_t seen = run->watchPokes;
    auto poked = [&] { return run->watchPokes != seen; };
    if (!due) {
      run->watchWake.wait(lock, run->cancelled.token(), poked);
    } else if (*due > now) {
      run->watchWake.wait_until(lock, run->cancelled.token(), *due, poked);
    }
    if (run->isCancelled()) return;
    if (poked()) continue;  // reckon again with what changed
    if (run_ != run || !output_) return;
    out = output_;
    lock.unlock();
    crossBoundaries(run, out, false);
    lock.lock();
    updatePosition();
    const auto at = base::clock::now();
    if (!paused_ && at - lastProgress_ >= progressEvery && at >= firstDue) {
      lastProgress_ = at;
      lock.unlock();
      changed_();
      lock.lock();
    }
  }
}

void Player::updatePosition() {
  if (!run_ || !output_ || run_->clock.rate() <= 0) return;
  // While a seek is under way the output was (or is about to be) flushed
  // under a counter that still counts the old track position: what is heard
  // is the position at the seek's request until the clock restarts.
  if (run_->seeks.holdsPosition()) return;
  showPosition(*run_, output_->Delay());
}

void Player::showPosition(playRun& run, int64_t delay) {
  const double heard = run.clock.heardPosition(delay);
  // A reading taken while the pump hands a chunk over may be up to the
  // chunk early, and the next one is right again: within one stretch it
  // never takes the position shown back. Any other reading is exact and
  // shown as it is, and so is the first of a new stretch, whichever way it
  // jumped (a seek, a crossing, a restart).
  const bool sameStretch = run.shownStretch == run.clock.stretch();
  timePos_ = run.handing && sameStretch ? std::max(timePos_, heard) : heard;
  run.shownStretch = run.clock.stretch();
  run.shownWhileHanding = run.handing;
}

}  // namespace player
