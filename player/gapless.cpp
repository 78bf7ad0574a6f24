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
    if (run_ == run && run->gapless && !run->preparing && !queued_.empty() && run->track && run->track->duration > 0) {
      const double position = run->track->decoder->Position();
      if (run->track->duration - position <= prepareAhead) run->preparing = prepare(queued_.front().URL);
    }
  }
  if (stale) discard(stale);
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
    if (err.Is(base::errEndOfStream()) && run_ == run && !run->isCancelled() && !queued_.empty()) {
      successor = queued_.front();
      queued_.erase(queued_.begin());
      prepared = std::move(run->preparing);
      if (!prepared || prepared->url != successor->URL) {
        stale = std::move(prepared);
        prepared = prepare(successor->URL);
      }
    }
  }
  if (stale) discard(stale);
  if (!successor) return endOfData(run, out, err, endPosition, endDuration, false);

  // The output plays on what it holds while the successor finishes opening.
  auto value = prepared->ready->take(run->cancelled.token());
  if (!value) {
    discard(prepared);
    return false;
  }
  prepared->stop->cancel();
  trackPtr next = std::move(*value);
  if (!next) return endOfData(run, out, base::errEndOfStream(), endPosition, endDuration, true);
  next->stream = *successor;

  const auto native = next->decoder->Native();
  auto resolved = out->Resolve({native.rate, native.channels, base::sampleFormat::s32});
  if (resolved && (!run->gapless || *resolved != run->format)) {
    drain(run, out);
    if (run->isCancelled()) {
      next->close();
      return false;
    }
  }
  auto configured = resolved ? configure(out, next, run->format) : base::fail(resolved.error());
  if (!configured) {
    next->close();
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
    if (formatChanged) run->clock.restart(configured->rate, 0);
    run->format = *configured;
    ending = std::exchange(run->track, next);
    run->clock.addBoundary(boundary{0, *successor, next->duration, endPosition, endDuration});
    run->wakeWatch();
  }
  if (ending) ending->close();
  return true;
}

bool Player::endOfData(const runPtr& run, const base::audioOutputPtr& out, const Error& err, double endPosition,
                       double endDuration, bool tookSuccessor) {
  drain(run, out);
  if (run->isCancelled()) return false;
  if (!tookSuccessor && err.Is(base::errEndOfStream())) {
    std::lock_guard lock(mu_);
    // A seek that arrived during the tail applies to the ended track.
    if (run->seekTarget) return true;
  }
  finishRun(run, out, err, endPosition, endDuration);
  return false;
}

void Player::crossBoundaries(const runPtr& run, const base::audioOutputPtr& out, bool forced) {
  std::lock_guard order(crossMu_);
  for (;;) {
    boundary crossed;
    {
      std::lock_guard lock(mu_);
      if (run_ != run) return;
      if (!forced && !out) return;
      auto due = run->clock.cross(forced ? 0 : out->Delay(), forced);
      if (!due) return;
      crossed = std::move(*due);
      lastEnd_ = makeEnd("eof", crossed.endPosition, crossed.endDuration);
      streamDuration_ = crossed.duration;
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

base::Status Player::ReplaceQueued(std::vector<base::queuedStream> queued) {
  std::lock_guard lock(mu_);
  queued_ = std::move(queued);
  return {};
}

}  // namespace player
