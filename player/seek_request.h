// The seeks of one play run: a request to move what the run plays, and the
// hand-off that carries it from the task that asks for it to the pump, the
// only task that may search the run's decoder. Plain values without threads
// or locks: the engine keeps them under its lock, and player/steering.cpp
// draws the phases and which task moves a request through them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/types.h"

namespace player {

// Where the pump answers a controller's seek.
using seekAnswer = std::shared_ptr<base::Mailbox<base::Error>>;

struct seekRequest {
  enum class phase {
    stored,     // asked for; its caller has yet to interrupt the source and flush the output
    armed,      // its caller did both: the pump may take it
    searching,  // the pump took it and searches the track for it; the clock still counts the old position
    withdrawn,  // its caller was told it was cancelled while the pump searched: it must not land
    reopening,  // taken for the heard track, which opens again; the clock restarted where the heard audio ends
    goingBack,  // it did not land: the pump searches where the heard audio ends
    // The pump is done with it:
    landed,    // the clock restarted at its target, or at 0 of the track opened again
    failed,    // it did not land (its search failed, or it was withdrawn): playback goes on from
               // where the heard audio ends, or the run ended there
    givenWay,  // to a stop or to a newer request, which takes over the clock as it stands
  };

  // Where playback goes on. A request without an answer goes on from where
  // the audio the output kept ends, reckoned when the pump takes it.
  double target = 0;
  // None for a queue edit's rewind, and once its caller withdrew it.
  seekAnswer answer;
  // A queue edit made what is written after the heard track wrong: the
  // request goes back to the heard track, and these streams follow it.
  std::optional<std::vector<base::queuedStream>> requeue;
  // Frames the flushes made for it took back from the output, and those of
  // the requests it took over from, all since the run's clock last
  // restarted: the pump writes nothing while a request is pending, so these
  // are written frames that never sound.
  int64_t discarded = 0;
  // Its caller stopped waiting ("the seek did not finish in time"): a
  // landing is announced.
  bool announce = false;
  phase at = phase::stored;
};

// The hand-off of one run: at most one request pending (stored or armed),
// the newest, and the one the pump took last, with its outcome once it has
// one. Each transition names the task that makes it; all happen under the
// engine's lock.
class seekHandOff {
 public:
  using requestPtr = std::shared_ptr<seekRequest>;
  using phase = seekRequest::phase;

  // ---- what the run's tasks ask ----

  // A request is stored or armed: the pump writes nothing, the watch crosses
  // nothing, and a search of the decoder gives way.
  bool pending() const noexcept { return pending_ != nullptr; }
  // The pending request waits for its caller's interrupt and flush.
  bool awaitingArm() const noexcept { return pending_ && pending_->at == phase::stored; }
  // The output was (or is about to be) flushed under a clock that still
  // counts the old position: the position shown is held.
  bool holdsPosition() const noexcept {
    return pending_ || inAny(applied_, {phase::searching, phase::withdrawn, phase::goingBack});
  }
  // A request is pending or being applied: the run waits for its media.
  bool busy() const noexcept { return pending_ || applying(); }
  // The pending request brings the queue that follows the heard track.
  bool requeues() const noexcept { return pending_ && pending_->requeue.has_value(); }
  // The phase of the request the pump took last; none before the first.
  std::optional<phase> appliedPhase() const noexcept {
    return applied_ ? std::optional<phase>(applied_->at) : std::nullopt;
  }
  const requestPtr& applied() const noexcept { return applied_; }

  // ---- the callers' transitions (Seek, ReplaceQueued) ----

  // Stores a request as the pending one (phase stored). One already pending
  // is given up unanswered, and the new one takes over its queue and what its
  // flushes took back.
  requestPtr store(double target, seekAnswer answer);
  // A queue edit for the pending request: the heard track is followed by
  // `queued` once it lands.
  void requeue(std::vector<base::queuedStream> queued) { pending_->requeue = std::move(queued); }
  // A caller's flush took back `frames`: they count for the pending request,
  // else for the one being applied; none is lost before the clock restarts.
  void tookBack(int64_t frames) noexcept;
  // The caller of `request` interrupted the source and flushed the output:
  // stored becomes armed. False when it is no longer the pending one.
  bool arm(const requestPtr& request) noexcept;
  // Its caller was told "the seek was cancelled": the request loses its
  // answer; pending, it goes, as a rewind does, to where the heard audio ends;
  // searching, it is withdrawn, so that it never lands; reopening, the pump
  // sees it answerless and takes the heard track back to where its audio
  // ends.
  void withdraw(const requestPtr& request) noexcept;
  // Its caller stopped waiting: a landing is announced.
  void abandon(const requestPtr& request) noexcept;

  // ---- the pump's transitions ----

  // Takes the armed request: it becomes the applied one, searching, or
  // reopening when it goes back into the heard track.
  const requestPtr& take(bool reopen);
  // The request did not land: it goes back to where the heard audio ends.
  void goBack() noexcept { applied_->at = phase::goingBack; }
  // The pump is done with the applied request; its caller (if still waiting)
  // gets `answer`.
  void land(const base::Error& answer) { end(phase::landed, answer); }
  void fail(const base::Error& answer) { end(phase::failed, answer); }
  // To a stop (`stopped`: the run's end answers its caller) or to the newer
  // pending request, which takes over what its flushes took back.
  void giveWay(const base::Error& answer, bool stopped);
  // Answers the applied request's caller at once; the run's end, which
  // follows, finishes the request.
  void tell(const base::Error& answer);

  // ---- the clock's ----

  // The run's clock restarted: every frame taken back before counts no more.
  void clockRestarted() noexcept;

 private:
  bool applying() const noexcept {
    return inAny(applied_, {phase::searching, phase::withdrawn, phase::reopening, phase::goingBack});
  }
  static bool inAny(const requestPtr& r, std::initializer_list<phase> phases) noexcept {
    if (!r) return false;
    for (phase p : phases) {
      if (r->at == p) return true;
    }
    return false;
  }
  void end(phase outcome, const base::Error& answer);

  requestPtr pending_;
  requestPtr applied_;
};

}  // namespace player
