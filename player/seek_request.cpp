/*
 * Implements a run's seek hand-off: a caller stores and arms the newest request, and the pump
 * takes it as the applied one and ends it as landed, failed or given way. Frames that flushes took
 * back pass to the newer request until the clock restarts.
 */
#include "player/seek_request.h"

#include <utility>

namespace player {

seekHandOff::requestPtr seekHandOff::store(double target, seekAnswer answer) {
  auto request = std::make_shared<seekRequest>();
  request->target = target;
  request->answer = std::move(answer);
  // The replaced request is dropped unanswered, and the new one inherits its requeue and its
  // discarded count.
  if (pending_) {
    request->requeue = std::move(pending_->requeue);
    request->discarded = pending_->discarded;
  }
  pending_ = request;
  return request;
}

void seekHandOff::tookBack(int64_t frames) noexcept {
  if (pending_) {
    pending_->discarded += frames;
  } else if (applying()) {
    applied_->discarded += frames;
  }
}

bool seekHandOff::arm(const requestPtr& request) noexcept {
  if (!pending_ || pending_ != request) return false;
  pending_->at = phase::armed;
  return true;
}

void seekHandOff::withdraw(const requestPtr& request) noexcept {
  if (pending_ == request) {
    pending_->answer.reset();
  } else if (applied_ == request && applying()) {
    applied_->answer.reset();
    // A reopening request keeps its phase and only loses its answer.
    if (applied_->at == phase::searching) applied_->at = phase::withdrawn;
  }
}

void seekHandOff::abandon(const requestPtr& request) noexcept {
  if (pending_ == request || (applied_ == request && applying())) request->announce = true;
}

const seekHandOff::requestPtr& seekHandOff::take(bool reopen) {
  applied_ = std::exchange(pending_, nullptr);
  applied_->at = reopen ? phase::reopening : phase::searching;
  return applied_;
}

void seekHandOff::end(phase outcome, const base::Error& answer) {
  applied_->at = outcome;
  tell(answer);
  applied_->answer.reset();
}

void seekHandOff::giveWay(const base::Error& answer, bool stopped) {
  // For example, 120 frames here plus 7 from the newer request's flush leave it 127.
  if (pending_) pending_->discarded += applied_->discarded;
  applied_->at = phase::givenWay;
  if (!stopped) tell(answer);
  applied_->answer.reset();
}

void seekHandOff::tell(const base::Error& answer) {
  if (applied_->answer) applied_->answer->tryPut(answer);
}

void seekHandOff::clockRestarted() noexcept {
  if (pending_) pending_->discarded = 0;
  if (applied_) applied_->discarded = 0;
}

}  // namespace player
