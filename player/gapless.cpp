// Gapless transitions: opening the next queued track ahead, the track change
// at the end of the decoded data, and the crossing of track boundaries once
// playback reaches them.
#include <chrono>
#include <utility>

#include "base/tasks.h"
#include "player/player.h"
#include "player/run.h"

namespace player {

using namespace std::chrono_literals;
using base::Error;
using detail::errOutputStalled;
using detail::makeEnd;

namespace {

// How much of the current track may remain when its successor is opened.
constexpr double prepareAhead = 10.0;

}  // namespace

void Player::prepareNext(const runPtr& run) {
  preparedPtr stale;
  {
    std::lock_guard lock(mu_);
    // Only URLs are compared: a queue edit that keeps the next URL keeps
    // what was opened for it.
    if (run->preparing && (queued_.empty() || queued_.front().URL != run->preparing->url)) {
      stale = std::move(run->preparing);
    }
    // `queued_` belongs to the current run only; a stopped run prepares
    // nothing.
    // A guess serves here: opened too early, the successor waits; too late,
    // it is opened when the data ends.
    const double duration = run->track ? std::max(run->track->duration, run->track->estimate) : 0;
    if (run_ == run && run->gapless && !run->preparing && !queued_.empty() && duration > 0) {
      const double position = run->track->decoder->Position();
      if (duration - position <= prepareAhead) run->preparing = prepare(queued_.front().URL);
    }
  }
  if (stale) discard(stale);
}

void Player::redate(const runPtr& run, const trackPtr& track) {
  const auto native = track->decoder->Native();
  {
    std::lock_guard lock(mu_);
    if (native.duration == track->duration && native.estimate == track->estimate) return;
    track->duration = native.duration;
    track->estimate = native.estimate;
    if (run_ != run || run->track != track) return;
    // Not yet heard: the change goes with its boundary.
    if (run->clock.pending()) {
      run->clock.redate(native.duration, native.estimate);
      return;
    }
    if (native.duration > 0) {
      duration_ = native.duration;
      streamDuration_ = native.duration;
    }
    estimate_ = native.estimate;
  }
  changed_();
}

Player::preparedPtr Player::prepare(const std::string& url) {
  auto prepared = std::make_shared<preparedTrack>();
  prepared->url = url;
  prepared->ready = std::make_shared<base::Mailbox<trackPtr>>();
  prepared->stop = base::Context::withTimeout(base::Context::background(), detail::openLimit);
  try {
    tasks_.start([this, prepared] {
      base::setThreadName("open-next");
      auto opened = open(prepared->stop, prepared->url);
      prepared->stop->cancel();
      trackPtr track = opened ? *opened : nullptr;
      {
        std::lock_guard lock(prepared->mu);
        if (!prepared->discarded) {
          prepared->ready->tryPut(std::move(track));
          return;
        }
      }
      if (track) track->close();
    });
  } catch (const std::exception&) {
    // No opener: the successor counts as one that could not be opened.
    prepared->ready->tryPut(nullptr);
  }
  return prepared;
}

void Player::discard(const preparedPtr& prepared) {
  prepared->stop->cancel();
  std::optional<trackPtr> opened;
  {
    std::lock_guard lock(prepared->mu);
    prepared->discarded = true;
    opened = prepared->ready->tryTake();
  }
  if (opened && *opened) (*opened)->close();
}

bool Player::nextTrack(const runPtr& run, const base::audioOutputPtr& out, const Error& err) {
  double endPosition;
  double endDuration;
  std::optional<base::queuedStream> successor;
  preparedPtr prepared;
  preparedPtr stale;
  {
    std::lock_guard lock(mu_);
    endPosition = run->clock.writtenPosition();
    endDuration = run->track ? run->track->duration : 0;
    // A seek that came during the tail is for the track that ends: it
    // applies before anything follows.
    if (err.Is(base::errEndOfStream()) && run->seeks.pending() && run_ == run) return true;
    if (err.Is(base::errEndOfStream()) && run_ == run && !run->isCancelled() && !queued_.empty()) {
      successor = queued_.front();
      queued_.erase(queued_.begin());
      run->taking.take(*successor);
      prepared = std::move(run->preparing);
      if (!prepared || prepared->url != successor->URL) {
        stale = std::move(prepared);
        prepared = prepare(successor->URL);
      }
    }
  }
  if (stale) discard(stale);
  if (!successor) return endOfData(run, out, err, endPosition, endDuration, false);
  auto forget = [&] {
    std::lock_guard lock(mu_);
    (void)run->taking.release();
  };

  // The output plays on what it holds while the successor finishes opening.
  auto value = prepared->ready->take(run->cancelled.token());
  if (!value) {
    discard(prepared);
    forget();
    return false;
  }
  prepared->stop->cancel();
  trackPtr next = std::move(*value);
  if (!next) {
    forget();
    return endOfData(run, out, base::errEndOfStream(), endPosition, endDuration, true);
  }
  next->stream = *successor;

  // Until its first frame is written the successor can still be withdrawn:
  // a seek that came meanwhile is for the ending track, and a queue edit may
  // have put another stream next. Under mu_.
  enum class withdrawn { no, forSeek, byEdit };
  auto withdrawal = [&] {
    if (run->taking.at() == takenSuccessor::state::dropped) {
      (void)run->taking.release();
      return withdrawn::byEdit;
    }
    if (!run->seeks.pending()) return withdrawn::no;
    // A rewind brings its own queue; a plain seek gets the successor back.
    auto taken = run->taking.release();
    if (taken && !run->seeks.requeues() && run_ == run) queued_.insert(queued_.begin(), *taken);
    return withdrawn::forSeek;
  };
  auto giveUp = [&](withdrawn why) {
    next->close();
    // The ending track's data is over: the next stream of the edited queue
    // follows it, or the seek goes back into it.
    return why == withdrawn::byEdit ? nextTrack(run, out, err) : true;
  };

  const auto native = next->decoder->Native();
  auto resolved = out->Resolve({native.rate, native.channels, base::sampleFormat::s32});
  if (resolved && (!run->gapless || *resolved != run->format)) {
    const bool played = drain(run, out);
    if (!played || run->isCancelled()) {
      next->close();
      forget();
      if (!played) outputFailed(run, errOutputStalled());
      return false;
    }
  }
  withdrawn why;
  {
    std::lock_guard lock(mu_);
    why = withdrawal();
  }
  if (why != withdrawn::no) return giveUp(why);
  auto configured = resolved ? configure(out, next, run->format) : base::fail(resolved.error());
  if (!configured) {
    next->close();
    forget();
    outputFailed(run, configured.error());
    return false;
  }
  const bool formatChanged = *configured != run->format;
  // The counter restarts for the new format: every change still pending is
  // reported first, so that no track that played goes unreported.
  if (formatChanged) crossBoundaries(run, out, true);
  trackPtr ending;
  {
    std::lock_guard lock(mu_);
    why = withdrawal();
    if (why == withdrawn::no) {
      if (formatChanged) run->clock.restart(configured->rate, 0);
      run->format = *configured;
      // A queue edit may have given the successor another entry meanwhile.
      if (auto taken = run->taking.release()) next->stream = *taken;
      ending = std::exchange(run->track, next);
      base::queuedStream endingEntry = ending ? ending->stream : base::queuedStream{};
      if (ending) endingEntry.URL = ending->url;
      run->clock.addBoundary(
          boundary{0, next->stream, next->duration, endPosition, endDuration, endingEntry, next->estimate});
      run->wakeWatch();
    }
  }
  if (why != withdrawn::no) {
    // The ending track goes on in the format it was written in.
    if (formatChanged) (void)out->Configure(run->format);
    return giveUp(why);
  }
  if (ending) ending->close();
  return true;
}

bool Player::endOfData(const runPtr& run, const base::audioOutputPtr& out, const Error& err, double endPosition,
                       double endDuration, bool tookSuccessor) {
  // A paused run ends only once play resumes: the device may play out its
  // last frames during the pause, but the session ends when it is heard to.
  if (!drain(run, out, true)) {
    outputFailed(run, errOutputStalled());
    return false;
  }
  if (run->isCancelled()) return false;
  if (!tookSuccessor && err.Is(base::errEndOfStream())) {
    std::lock_guard lock(mu_);
    // A seek that arrived during the tail applies to the ended track.
    if (run->seeks.pending()) return true;
  }
  finishRun(run, out, err, endPosition, endDuration);
  return false;
}

void Player::crossBoundaries(const runPtr& run, const base::audioOutputPtr& out, bool forced) {
  std::lock_guard order(crossMu_);
  crossHeld(run, out, forced);
}

void Player::crossHeld(const runPtr& run, const base::audioOutputPtr& out, bool forced) {
  for (;;) {
    boundary crossed;
    {
      std::lock_guard lock(mu_);
      if (run_ != run) return;
      if (!forced && !out) return;
      // A pending seek has flushed the output: what was written after the
      // heard track never plays.
      if (!forced && run->seeks.pending()) return;
      auto due = run->clock.cross(forced ? 0 : out->Delay(), forced);
      if (!due) return;
      crossed = std::move(*due);
      lastEnd_ = makeEnd("eof", crossed.endPosition, crossed.endDuration);
      streamDuration_ = crossed.duration;
      estimate_ = crossed.estimate;
    }
    transition_(crossed.stream);
    changed_();
  }
}

void Player::AdoptTransition(double duration) {
  std::lock_guard lock(mu_);
  timePos_ = 0;
  ended_ = false;
  duration_ = streamDuration_ > 0 ? streamDuration_ : duration;
}

}  // namespace player
