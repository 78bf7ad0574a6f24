// Steering a run: the seeks that controllers ask for and the rewinds that
// queue edits make, handed to the pump, which alone searches the run's
// decoder; their flushes; and their outcomes.
//
// One request (seekRequest, player/seek_request.h) and its phase are the
// whole hand-off between the task that asks and the pump. The run holds at
// most one pending request, the newest, and the one the pump took last,
// which keeps its outcome until the pump takes the next:
//
//         the caller                      the pump
//    (Seek, ReplaceQueued)               (applySeek)
//
//   store ─► stored ─arm─► armed ─take─┬─► searching ──it lands────────────► landed
//              ▲             │         │      │   └──it does not land──┐
//              └─────────────┘         │      │ withdraw               ├─► givenWay (to a stop,
//           a newer request            │      ▼ (the caller)           │   or a newer request)
//           replaces it (store)        │   withdrawn ──it never lands──┤
//                                      │                               └─► goingBack ─► failed
//                                      │                                       └──────► givenWay
//                                      └─► reopening ──the heard track opened ──► landed
//                                    (a change written     again and searched └─► failed
//                                     after the heard track)
//
//   transition                  made by                                 under
//   store, requeue              the caller of Seek or ReplaceQueued     crossMu_ and mu_
//   tookBack, arm               that caller, after it interrupted the   mu_
//                               source and flushed the output
//   withdraw, abandon           Seek's caller, done waiting             mu_
//   take                        the pump, after its own flush           mu_
//   goBack, land, fail,         the pump                                mu_
//   giveWay, tell
//   clockRestarted              the pump, with the run's clock          mu_
//
// - Stored and armed are pending: the pump writes nothing, the watch crosses
//   nothing, a search under way gives way, and the position shown is held
//   (also while searching and going back: the output was flushed under a
//   clock that still counts the old position).
// - A newer request replaces a pending one unanswered (its caller stopped
//   waiting) and takes over its queue and what its flushes took back; a
//   queue edit while one is pending only gives it the queue to follow.
// - withdraw ("the seek was cancelled"): a pending request loses its answer
//   and goes, as a rewind does, to where the heard audio ends; a searching
//   one never lands; the heard track being opened again goes on from where
//   the heard audio ends. abandon (after 15 s): a landing is announced. Both
//   by identity, so that they never touch another caller's request.
// - tell answers a caller at once when the run's end, which the pump starts
//   next, takes the request with it.
// - landed and failed restart the run's clock; givenWay leaves it to the
//   stop or to the newer request. No task interrupts, flushes or searches
//   while it holds mu_.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "player/player.h"
#include "player/run.h"

namespace player {

using namespace std::chrono_literals;
using base::Error;
using base::Status;
using detail::errSeekTimedOut;
using phase = seekRequest::phase;

namespace {

constexpr auto seekLimit = 15s;

}  // namespace

bool Player::applySeek(const runPtr& run, const base::audioOutputPtr& out) {
  // A seek that came while another searched goes next, before any read: a
  // read after an interrupted search would search again on its own, with no
  // interrupt left to end it.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!run->seeks.pending() || run->isCancelled()) return true;
    }
    if (!applyOneSeek(run, out)) return false;
  }
}

bool Player::applyOneSeek(const runPtr& run, const base::audioOutputPtr& out) {
  double target;
  trackPtr track;
  std::optional<boundary> heard;
  double heardEnd = 0;
  std::vector<base::queuedStream> following;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The caller arms the request within moments; the run is interrupted
      // meanwhile, so nothing is written while the pump waits.
      run->armedChanged.wait(lock, run->cancelled.token(), [&] { return !run->seeks.awaitingArm(); });
      if (!run->seeks.pending() || run->isCancelled()) return true;
    }
    // Anything the output took since the caller's flush is dropped before
    // the target is reckoned, and counted with what that flush took back:
    // when the output's recall for that flush came too late, this one takes
    // back frames that will never sound either.
    const int64_t recalled = out->Flush();
    std::lock_guard lock(mu_);
    run->seeks.tookBack(recalled);
    if (!run->seeks.pending() || run->isCancelled()) return true;
    if (run->seeks.awaitingArm()) continue;  // a newer request is being armed: its flush comes first
    // Nothing is crossed while a request is pending, so a pending change is
    // one that was never heard: the request is for the track before it,
    // which the controllers still see, and every track written after it
    // comes back into the queue.
    const auto& pending = run->clock.pendingBoundaries();
    const auto request = run->seeks.take(!pending.empty());
    target = request->target;
    track = run->track;
    // A queue edit goes on from where what the output kept ends: a device
    // plays out what it took before the flush, so that is heard too, and
    // going back further would play it twice.
    const bool answered = request->answer != nullptr;
    if (!answered) target = run->clock.heardPosition(request->discarded);
    if (!pending.empty()) {
      heard = pending.front();
      if (!request->requeue) {
        for (const auto& b : pending) following.push_back(b.stream);
        following.insert(following.end(), queued_.begin(), queued_.end());
      }
    }
    // The device already took the next track's first frames: the heard
    // track was handed on whole, and goes on from its end.
    if (heard && !answered) target = std::min(target, heard->endPosition);
    // Where a withdrawn seek in the heard track goes instead.
    if (heard) heardEnd = std::min(run->clock.heardPosition(request->discarded), heard->endPosition);
    if (heard) {
      // Dropped at once: the output has let go of them, and the watch must
      // not take them for heard while the heard track opens again.
      run->restartClock(run->format.rate, target, out->Delay());
      if (run_ == run) showPosition(*run, out->Delay());
    }
    const bool requeued = request->requeue.has_value();
    if (requeued) following = std::move(*std::exchange(request->requeue, std::nullopt));
    // Installed before the heard track opens again, which may take long: a
    // queue edit made meanwhile replaces this list, and the latest one wins.
    if ((heard || requeued) && run_ == run) queued_ = std::move(following);
    break;
  }
  if (heard) return rewind(run, out, *heard, target, heardEnd);
  Status st = track ? seekTrack(run, track, target) : base::fail("nothing is playing");
  // What the seek taught the decoder of its duration is shown with it.
  if (st && track) redate(run, track);
  bool landed = false;
  bool report = false;
  {
    std::lock_guard lock(mu_);
    const auto& request = run->seeks.applied();
    // Its caller was told that the seek was cancelled: it must not land,
    // and has no one to answer.
    landed = st && request->at != phase::withdrawn && !run->isCancelled();
    if (landed) {
      run->restartClock(run->format.rate, target, out->Delay());
      if (run_ == run) showPosition(*run, out->Delay());
      report = request->announce && request->answer && run_ == run;
      run->seeks.land(base::errorOf(st));
      run->wakeWatch();
    }
  }
  if (!landed) return goBack(run, out, track, st);
  if (report) {
    // Its caller gave up waiting; the seek is heard now all the same.
    seekLanded_(target);
    changed_();
  }
  return true;
}

bool Player::goBack(const runPtr& run, const base::audioOutputPtr& out, const trackPtr& track, const Status& st) {
  // Under mu_: whether the request gave way to a stop or to a newer one,
  // which take it from here.
  auto givenWay = [&] {
    if (!run->isCancelled() && !run->seeks.pending()) return false;
    // A stopped run answers its waiter by its end ("the song ended").
    run->seeks.giveWay(base::errorOf(st), run->isCancelled());
    run->wakeWatch();
    return true;
  };
  double back;
  {
    std::lock_guard lock(mu_);
    if (givenWay()) return true;
    run->seeks.goBack();
    // Where the audio that sounds ends: what was written less every frame
    // the flushes took back.
    back = run->clock.heardPosition(run->seeks.applied()->discarded);
  }
  // A source that gave up on its server failed the seek's reads: the stream
  // failed there, and is reported as one that fails. Otherwise playback goes
  // on from the frame heard last, so that nothing is skipped.
  Error failed = track ? track->source->Err() : Error{};
  if (!failed && track) {
    if (!seekTrack(run, track, back)) failed = track->source->Err();
  }
  {
    std::lock_guard lock(mu_);
    if (givenWay()) return true;
    // Also when the way back failed too: the decoder goes on from where it
    // stands, and the position shown from what was heard.
    run->restartClock(run->format.rate, back, out->Delay());
    if (run_ == run) showPosition(*run, out->Delay());
    run->seeks.fail(base::errorOf(st));
    run->wakeWatch();
    if (!failed) return true;
  }
  if (!drain(run, out)) {
    outputFailed(run, detail::errOutputStalled());
    return false;
  }
  if (run->isCancelled()) return false;
  finishRun(run, out, failed, back, track->duration);
  return false;
}

bool Player::rewind(const runPtr& run, const base::audioOutputPtr& out, const boundary& heard, double target,
                    double heardEnd) {
  auto reopening = prepare(heard.ending.URL);
  auto value = reopening->ready->take(run->cancelled.token());
  if (!value) {
    discard(reopening);
    return false;
  }
  reopening->stop->cancel();
  trackPtr again = std::move(*value);
  if (!again) {
    // The heard track is gone from its server: it ends where its data
    // ended, and what follows it is the receiver's to start.
    {
      std::lock_guard lock(mu_);
      run->restartClock(run->format.rate, heard.endPosition);
      run->seeks.tell(Error::New("the song ended"));
    }
    finishRun(run, out, base::errEndOfStream(), heard.endPosition, heard.endDuration);
    return false;
  }
  again->stream = heard.ending;
  auto format = configure(out, again, run->format);
  if (!format) {
    again->close();
    {
      std::lock_guard lock(mu_);
      run->seeks.tell(format.error());
    }
    outputFailed(run, format.error());
    return false;
  }
  // The run's track from here on, so that a stop interrupts the seek's
  // reads, which may wait on a slow server.
  bool current;
  bool answered;
  trackPtr written;
  {
    std::lock_guard lock(mu_);
    current = run_ == run;
    if (current) written = std::exchange(run->track, again);
    // A seek withdrawn while the track opened again goes on from where the
    // heard audio ends, as a queue edit does.
    answered = run->seeks.applied()->answer != nullptr;
    if (!answered) target = heardEnd;
  }
  if (!current) {
    // The run is ending: whoever ended it cancels it.
    again->close();
    return false;
  }
  if (written) written->close();
  Status st = target > 0 ? seekTrack(run, again, target) : Status{};
  bool withdrawn = false;
  if (answered) {
    std::lock_guard lock(mu_);
    withdrawn = !run->seeks.applied()->answer;
  }
  if (withdrawn && st) {
    // Its caller was told that it was cancelled while the search ran: it
    // never lands, and the track goes on from where the heard audio ends.
    target = heardEnd;
    st = target > 0 ? seekTrack(run, again, target) : Status{};
  }
  preparedPtr stale;
  bool report = false;
  {
    std::lock_guard lock(mu_);
    run->format = *format;
    run->restartClock(format->rate, st ? target : 0, out->Delay());
    stale = std::move(run->preparing);
    if (run_ == run) showPosition(*run, out->Delay());
    const auto& request = run->seeks.applied();
    if (st && !withdrawn) {
      report = request->announce && request->answer && run_ == run;
      run->seeks.land(base::errorOf(st));
    } else {
      run->seeks.fail(base::errorOf(st));
    }
    run->wakeWatch();
  }
  if (stale) discard(stale);
  if (report) {
    // Its caller gave up waiting while the heard track opened again or was
    // searched; the seek is heard now all the same.
    seekLanded_(target);
    changed_();
  }
  return true;
}

Status Player::seekTrack(const runPtr& run, const trackPtr& track, double target) {
  for (int attempt = 0;; ++attempt) {
    track->source->ClearInterrupt();
    // A stop cancels the run, and a newer request is stored, before either
    // interrupts the source: once the interrupt is cleared here, theirs can
    // no longer be lost.
    if (seekGivesWay(run)) return base::fail(base::errReadInterrupted());
    Status st = track->decoder->Seek(target);
    // Some other caller's interrupt met the seek's reads; one more try.
    if (st || attempt > 0 || !st.error().Is(base::errReadInterrupted())) return st;
  }
}

bool Player::seekGivesWay(const runPtr& run) {
  if (run->isCancelled()) return true;
  std::lock_guard lock(mu_);
  return run->seeks.pending();
}

void Player::armSeek(const runPtr& run, const std::shared_ptr<seekRequest>& request, const trackPtr& track,
                     const base::audioOutputPtr& out) {
  if (track) track->source->Interrupt();
  const int64_t discarded = out ? out->Flush() : 0;
  std::lock_guard lock(mu_);
  // Every frame taken back before the clock restarts is one that never
  // sounds, whichever request's flush took it.
  run->seeks.tookBack(discarded);
  // Only the request that was stored: the pump may have taken it meanwhile,
  // or another one taken its place.
  if (run->seeks.arm(request)) {
    run->armedChanged.notify_all();
    // Also a drain that waits out a pause: the seek goes first.
    run->wakeWatch();
  }
}

base::Status Player::Seek(double seconds, std::stop_token cancel) {
  static const Error cancelled = Error::New("the seek was cancelled");
  if (cancel.stop_requested()) return base::fail(cancelled);
  runPtr run;
  trackPtr track;
  base::audioOutputPtr out;
  auto done = std::make_shared<base::Mailbox<Error>>();
  std::shared_ptr<seekRequest> request;
  {
    std::lock_guard order(crossMu_);
    {
      std::lock_guard lock(mu_);
      if (!run_) return base::fail("nothing is playing");
      run = run_;
      out = output_;
    }
    // A change heard by now is reported first: the seek is for the track
    // that is heard, which is the one the controllers see once it is.
    if (out) crossHeld(run, out, false);
    {
      std::lock_guard lock(mu_);
      if (run_ != run) return base::fail("the song ended");
      track = run->track;
    }
    // A stream that cannot seek is answered before anything is flushed or
    // interrupted, so that playback goes on untouched.
    if (Error refusal = track ? track->decoder->SeekRefusal() : Error{}) return base::fail(refusal);
    std::lock_guard lock(mu_);
    if (run_ != run) return base::fail("the song ended");
    updatePosition();
    request = run->seeks.store(seconds, done);
    track = run->track;
  }
  armSeek(run, request, track, out);
  // The answer, the run's end or the caller's cancellation, whichever first.
  std::stop_source over;
  auto end = [&over] { over.request_stop(); };
  std::stop_callback onFinished(run->finished.token(), end);
  std::stop_callback onCancel(cancel, end);
  if (auto answer = done->take(over.get_token(), seekLimit)) return base::statusOf(*answer);
  if (run->finished.fired()) return base::fail("the song ended");
  std::lock_guard lock(mu_);
  // The pump answers under mu_: an answer that came meanwhile is the one.
  if (auto answer = done->tryTake()) return base::statusOf(*answer);
  if (cancel.stop_requested()) {
    // A seek answered as cancelled never lands: one still waiting for the
    // pump goes back to where the heard audio ends, as a queue edit does,
    // and one being searched for is given up once the search ends.
    run->seeks.withdraw(request);
    return base::fail(cancelled);
  }
  // The request stays; if it lands, the engine says so.
  run->seeks.abandon(request);
  return base::fail(errSeekTimedOut());
}

base::Status Player::ReplaceQueued(std::vector<base::queuedStream> queued) {
  // The list follows the track the receiver last heard of: no crossing is
  // reported while it is compared with what was written.
  std::lock_guard order(crossMu_);
  runPtr run;
  trackPtr track;
  base::audioOutputPtr out;
  std::shared_ptr<seekRequest> request;
  {
    std::lock_guard lock(mu_);
    if (!run_) {
      queued_ = std::move(queued);
      return {};
    }
    run = run_;
    if (run->seeks.requeues()) {
      run->seeks.requeue(std::move(queued));
      return {};
    }
    // The tracks written after the heard one stay while the list still
    // starts with them (their entries may move); the successor being taken
    // likewise.
    const auto& pending = run->clock.pendingBoundaries();
    bool keeps = queued.size() >= pending.size();
    for (size_t i = 0; keeps && i < pending.size(); ++i) keeps = queued[i].URL == pending[i].stream.URL;
    if (keeps) {
      const auto n = static_cast<std::ptrdiff_t>(pending.size());
      for (size_t i = 0; i < pending.size(); ++i) run->clock.renumber(i, queued[i]);
      queued.erase(queued.begin(), queued.begin() + n);
      if (const base::queuedStream* taken = run->taking.entry()) {
        if (!queued.empty() && queued.front().URL == taken->URL) {
          run->taking.renumber(queued.front());
          queued.erase(queued.begin());
        } else {
          run->taking.drop();
        }
      }
      queued_ = std::move(queued);
      return {};
    }
    // Something written after the heard track is not what the list wants:
    // the output lets go of it, and the heard track plays on from where it
    // is heard, followed by the list.
    updatePosition();
    if (run->seeks.pending()) {
      run->seeks.requeue(std::move(queued));  // a seek goes back to the heard track anyway
      return {};
    }
    request = run->seeks.store(timePos_, nullptr);
    run->seeks.requeue(std::move(queued));
    track = run->track;
    out = output_;
  }
  armSeek(run, request, track, out);
  return {};
}

}  // namespace player
