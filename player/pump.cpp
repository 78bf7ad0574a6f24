// The pump, the only task that writes a run's audio: it gives a pending seek
// and the next track's opening their turns, reads the run's decoder, applies
// the gain and hands the samples to the output in chunks of 20 ms; and the
// drain that lets the output play out what it holds.
#include <algorithm>
#include <chrono>

#include "base/tasks.h"
#include "output/output.h"
#include "player/player.h"
#include "player/run.h"

namespace player {

using base::Error;
using base::Status;
using detail::drainPoll;
using detail::pausedDrainPoll;

namespace {

using namespace std::chrono_literals;

// An output that plays nothing of what it holds for this long while it
// should is taken for stopped, in a drain as the platform output takes it in
// a write: a device that wedged after the last frames were written is
// reported like any other failed output.
constexpr auto stallLimit = 2s;

}  // namespace

void Player::pump(const runPtr& run, const base::audioOutputPtr& out) {
  base::setThreadName("pump");
  std::vector<std::byte> scratch;
  while (!run->isCancelled()) {
    if (!applySeek(run, out)) break;
    // A stop that came during a seek ends the run here: the seek's reads may
    // have taken its interrupt, and a read now would search on its own.
    if (run->isCancelled()) break;
    prepareNext(run);
    trackPtr track;
    {
      std::lock_guard lock(mu_);
      track = run->track;
      run->waitingSince = base::clock::now();
    }
    if (!track) break;
    auto block = track->decoder->Read();
    double gain;
    {
      std::lock_guard lock(mu_);
      run->waitingSince.reset();
      gain = gain_;
    }
    redate(run, track);
    if (!block) {
      if (block.error().Is(base::errReadInterrupted())) {
        track->source->ClearInterrupt();
        continue;
      }
      if (!nextTrack(run, out, block.error())) break;
      continue;
    }
    auto data = output::prepareSamples(*block, run->format.sample, scratch, gain);
    if (!write(run, out, data)) break;
  }
  run->finished.fire();
}

bool Player::write(const runPtr& run, const base::audioOutputPtr& out, std::span<const std::byte> data) {
  const auto frameBytes = static_cast<size_t>(run->format.frameBytes());
  if (frameBytes == 0) {
    outputFailed(run, Error::New("the output format has no frames"));
    return false;
  }
  const size_t chunkFrames = static_cast<size_t>(std::max(run->format.rate / 50, 1));
  const size_t chunkBytes = chunkFrames * frameBytes;
  while (!data.empty()) {
    const uint64_t generation = out->Generation();
    {
      std::lock_guard lock(mu_);
      if (run->interrupted()) return true;
      run->handing = true;
    }
    auto chunk = data.first(std::min(chunkBytes, data.size()));
    Status st = out->Write(chunk, generation);
    {
      std::lock_guard lock(mu_);
      run->handing = false;
      if (st) run->clock.advance(static_cast<int64_t>(chunk.size() / frameBytes));
      // A position shown meanwhile may be a chunk early, and may stand for
      // long (a pause shows no progress): it is shown right now.
      if (run->shownWhileHanding && run_ == run) updatePosition();
    }
    if (!st) {
      if (st.error().Is(base::errOutputFlushed())) return true;
      outputFailed(run, st.error());
      return false;
    }
    data = data.subspan(chunk.size());
  }
  return true;
}

bool Player::interrupted(const runPtr& run) {
  if (run->isCancelled()) return true;
  std::lock_guard lock(mu_);
  return run->interrupted();
}

bool Player::drain(const runPtr& run, const base::audioOutputPtr& out, bool untilResumed) {
  out->Start();
  int64_t left = out->Delay();
  auto since = base::clock::now();
  auto poll = std::chrono::duration_cast<base::duration>(drainPoll);
  bool paused;
  {
    std::lock_guard lock(mu_);
    paused = paused_;
  }
  while ((left > 0 || (untilResumed && paused)) && !interrupted(run)) {
    {
      // A resume, a seek or a queue edit wakes the wait (the watch's wake
      // serves all of them), and a stop ends it. Paused with everything
      // played, only they can end it.
      std::unique_lock lock(mu_);
      const bool wasPaused = paused_;
      const uint64_t pokes = run->watchPokes;
      auto woken = [&] { return paused_ != wasPaused || run->watchPokes != pokes; };
      if (left > 0) {
        run->watchWake.wait_for(lock, run->cancelled.token(), poll, woken);
      } else if (paused_) {
        run->watchWake.wait(lock, run->cancelled.token(), woken);
      }
      if (run->isCancelled()) return true;
      paused = paused_;
    }
    const int64_t now = out->Delay();
    const auto at = base::clock::now();
    // A pause is no stall: the limit counts from the last frame played or
    // the end of the pause.
    if (now < left || paused) {
      since = at;
    } else if (at - since >= stallLimit) {
      return false;
    }
    // Paused with nothing moving, the device has played out what it took
    // (or rests): looking every 10 ms would keep the service busy for as
    // long as the pause lasts.
    poll = paused && now == left ? std::min<base::duration>(poll * 2, pausedDrainPoll) : drainPoll;
    left = now;
  }
  return true;
}

}  // namespace player
