// The end of a track: telling a real end from a stream that broke off, the
// crossing into the next queued stream, the advance after a run ended, the
// loss of the output, and the one way an unplanned end of a session is
// announced.
#include <cmath>

#include <fmt/format.h>

#include "base/tasks.h"
#include "base/text.h"
#include "receiver/receiver.h"

namespace receiver {

bool isPrematureEnd(double position, double duration) noexcept {
  if (!std::isfinite(position) || !std::isfinite(duration) || position < 0 || duration <= 0) return false;
  const double margin = std::max(minEarlyEndMargin, std::min(maxEarlyEndMargin, earlyEndShare * duration));
  return position < duration - margin;
}

std::optional<double> Receiver::prematureEnd() {
  const base::endInfoPtr e = engine_->LastEnd();
  if (!e || (e->Reason != "eof" && e->Reason != "error")) return std::nullopt;
  const double duration = e->Duration == 0 ? duration_ : e->Duration;
  if (!isPrematureEnd(e->Position, duration)) return std::nullopt;
  if (lastFailure_ && lastFailure_->index == currentIndex_ &&
      std::fabs(lastFailure_->position - e->Position) < earlyEndTolerance) {
    // The second early end at the same point: this is where the track ends.
    lastFailure_.reset();
    return std::nullopt;
  }
  return e->Position;
}

void Receiver::failStream(double position) {
  failure_ = streamFailure{position, "Playback ended before this track finished. Press Play to retry."};
  lastFailure_ = failurePoint{currentIndex_, position};
  log(fmt::format("The stream ended early at {}; waiting for Play.", base::formatTime(position)));
}

void Receiver::transitioned(const base::queuedStream& s) {
  std::lock_guard lock(mu_);
  // Without a session, or while a failure or a transport stop holds the
  // speaker, the current index does not follow the engine.
  if (!hasSession() || failure_ || transportStopped_) return;
  // A report from a run that a command is replacing, or one naming a stream
  // that the queue no longer holds there, describes a list of following
  // streams that is gone.
  if (reloading_ || s.QueueIndex < 0 || static_cast<size_t>(s.QueueIndex) >= streamURLs_->size() ||
      (*streamURLs_)[static_cast<size_t>(s.QueueIndex)] != s.URL) {
    return;
  }
  if (auto at = prematureEnd()) {
    failStream(*at);
    wake();
    // The engine is stopped on a task of its own: this callback may run on
    // the play run's pump, which stopping the engine waits for.
    const std::string id = *sessionID_;
    (void)startTask([this, id] {
      base::setThreadName("halt");
      haltFailedStream(id);
    });
    return;
  }
  currentIndex_ = s.QueueIndex;
  lastFailure_.reset();
  duration_ = (*queue_)[static_cast<size_t>(s.QueueIndex)].duration;
  engine_->AdoptTransition(duration_);
  stopped_ = false;
  wake();
}

void Receiver::haltFailedStream(const std::string& id) {
  std::lock_guard command(commandMu_);
  std::lock_guard lock(mu_);
  if (!sessionID_ || *sessionID_ != id || !failure_) return;
  (void)await([&] { return engine_->Stop(); });
  wake();
}

void Receiver::advanceAfterEnd() {
  std::lock_guard command(commandMu_);
  std::lock_guard lock(mu_);
  // A command may have run since the broadcast that started this task.
  if (stopping_ || !hasSession() || !engine_->Playback().Ended || stopped_ || transportStopped_ || failure_) return;

  if (!engine_->OutputAvailable()) {
    const std::string reason = engine_->UnavailableReason();
    engine_->MarkUnavailable(reason);
    terminateSession(reason);
    return;
  }
  if (const base::endInfoPtr e = engine_->LastEnd(); e && e->Error == outputFailureText) {
    terminateSession(std::string(outputOpenSentence));
    return;
  }
  if (auto at = prematureEnd()) {
    failStream(*at);
    (void)await([&] { return engine_->Stop(); });
    wake();
    return;
  }
  auto moved = selectTrack("next", 0, true);
  if (!moved) return;  // the selection has ended the session
  if (*moved) {
    wake();
  } else {
    terminateSession(std::nullopt);
  }
}

void Receiver::terminateSession(const std::optional<std::string>& reason) {
  if (!hasSession()) return;
  loading_ = false;
  stopped_ = true;
  transportStopped_ = false;
  failure_.reset();
  wireMessage m;
  m.State = state();
  m.State->Ended = true;
  m.State->Error = reason;
  m.SessionID = m.State->SessionID;
  broadcast(std::move(m));
  log(reason ? fmt::format("Playback ended: {}", *reason) : std::string("The queue finished."));
  clearSession();
  // The next broadcast shows the session gone.
  wake();
}

void Receiver::outputLost(const std::string& reason) {
  std::lock_guard command(commandMu_);
  std::lock_guard lock(mu_);
  terminateSession(reason);
  wake();
}

}  // namespace receiver
