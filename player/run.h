// The records of a play run: the tracks it opens, the next track opened
// ahead, the successor being taken, and the run itself with its frame clock
// and its seeks. Internal to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/types.h"
#include "player/frame_clock.h"
#include "player/player.h"
#include "player/seek_request.h"

namespace player {

// An opened stream. Whoever takes it out of a run's `track` closes it.
struct Player::openTrack {
  base::decoderPtr decoder;
  base::mediaSourcePtr source;
  base::queuedStream stream;  // empty for the loaded track
  std::string url;            // what it was opened from
  // As the decoder gives them, under the player's mu_: both may change
  // while the track is read (a chained Ogg file measures its links).
  double duration = 0;  // 0 when unknown
  double estimate = 0;  // a guess while the duration is unknown

  // Closes the decoder, and with it the source; once.
  void close() {
    if (!closed.exchange(true)) decoder->Close();
  }
  std::atomic<bool> closed{false};
};

// A next track being opened ahead by an opener task.
struct Player::preparedTrack {
  std::string url;
  // One value when the opening ends: the track, or null when it failed.
  std::shared_ptr<base::Mailbox<trackPtr>> ready;
  base::ContextPtr stop;  // cancelling it ends the opening

  // Set by discard. A discarded track is closed by whoever holds it last:
  // discard itself when the value is already there, else the opener as soon
  // as its opening ends, so no track outlives its opening by more than that.
  std::mutex mu;
  bool discarded = false;
};

// The successor that the track change took from the queue, from its taking
// until its first frame is written: a queue edit may give it another entry,
// or drop it (then the ending track is followed by the edited queue), and a
// seek for the ending track gives it back to the queue.
class takenSuccessor {
 public:
  enum class state { none, taken, dropped };

  // The track change took `entry` from the queue.
  void take(base::queuedStream entry) {
    entry_ = std::move(entry);
    at_ = state::taken;
  }
  // The change wrote it, gave it back or gave it up: its entry while taken.
  std::optional<base::queuedStream> release() {
    std::optional<base::queuedStream> entry;
    if (at_ == state::taken) entry = std::move(entry_);
    at_ = state::none;
    return entry;
  }
  // A queue edit that keeps it next gives it the edit's entry.
  void renumber(base::queuedStream entry) { entry_ = std::move(entry); }
  // A queue edit no longer puts it next.
  void drop() noexcept { at_ = state::dropped; }

  state at() const noexcept { return at_; }
  // Its entry while taken.
  const base::queuedStream* entry() const noexcept { return at_ == state::taken ? &entry_ : nullptr; }

 private:
  base::queuedStream entry_;
  state at_ = state::none;
};

struct Player::playRun {
  base::Event cancelled;
  base::Event finished;  // fired by the pump when it returns
  bool gapless = false;

  // Guarded by the player's mu_. The pump alone writes `track`, `format` and
  // the clock's counter; crossings move the clock's anchor.
  trackPtr track;
  base::outputFormat format;
  frameClock clock;
  // The pump is handing a chunk to the output: from the moment the output
  // takes it until the pump counts it, the output's delay holds frames the
  // clock does not count as written, and a reading of the heard position
  // is up to the chunk early. Set before the write, cleared with the count.
  bool handing = false;
  // The clock's stretch of the position last shown; none before the first.
  std::optional<uint64_t> shownStretch;
  // And whether it was read while a chunk was handed over.
  bool shownWhileHanding = false;
  // The seeks and queue edits that move what the run plays, from their
  // callers to the pump (player/steering.cpp).
  seekHandOff seeks;
  // An armed request wakes the pump that waits for it.
  std::condition_variable_any armedChanged;
  // The successor that the track change took from the queue and has not
  // yet written; a queue edit that no longer puts it next drops it.
  takenSuccessor taking;
  // Since when the pump waits in its decoder's Read; none while it does not.
  std::optional<base::clock::time_point> waitingSince;
  preparedPtr preparing;
  // The watch sleeps until something is due; a change of what is due (a
  // pause or resume, a boundary written, a seek) wakes it to reckon again.
  std::condition_variable_any watchWake;
  uint64_t watchPokes = 0;

  // Under the player's mu_.
  void wakeWatch() {
    ++watchPokes;
    watchWake.notify_all();
  }

  // Under the player's mu_: the counter restarts with the track at
  // `second` (see frameClock::restart), and no flush has taken anything back
  // since.
  void restartClock(int rate, double second, int64_t lead = 0) noexcept {
    clock.restart(rate, second, lead);
    seeks.clockRestarted();
  }

  // Under the player's mu_: a stop or a pending seek ends what the pump
  // writes.
  bool interrupted() const noexcept { return isCancelled() || seeks.pending(); }

  void cancel() noexcept { cancelled.fire(); }
  bool isCancelled() const noexcept { return cancelled.fired(); }
};

// What a run holds that must be closed when it stops or ends: taken out
// under the engine's lock, released after it. The output is among them only
// when the run's end gives it up.
struct Player::leftovers {
  trackPtr track;
  preparedPtr prepared;
  base::audioOutputPtr output;
};

// An output given up and being closed on a task of its own: a device that
// stopped may take long to close, or never come back from it.
struct Player::closingOutput {
  std::unique_ptr<base::boundedTask> task;
  // Waited for until then, by the next load that makes an output and by
  // Close; abandoned (left behind) after it.
  base::clock::time_point abandonAt;

  bool settled() const { return task->returned() || base::clock::now() >= abandonAt; }
};

namespace detail {

inline constexpr auto openLimit = std::chrono::seconds(15);
// How often a drain looks at what the output holds.
inline constexpr auto drainPoll = std::chrono::milliseconds(10);
// A drain held by a pause looks ever less often, up to this: what the output
// holds then moves only while the device plays out what it took. The watch
// looks at a paused boundary likewise.
inline constexpr auto pausedDrainPoll = std::chrono::seconds(1);
// How long an output's close is waited for before it is abandoned.
inline constexpr auto closeLimit = std::chrono::seconds(2);

inline const base::Error& errOutputFailure() {
  static const base::Error e = base::Error::New(outputFailureText);
  return e;
}

// A drain that the output stopped playing.
inline const base::Error& errOutputStalled() {
  static const base::Error e = base::Error::New("the audio output stopped playing");
  return e;
}

// A seek that did not end within its limit: a load's start seek, or a
// seek whose caller stopped waiting.
inline const base::Error& errSeekTimedOut() {
  static const base::Error e = base::Error::New("the seek did not finish in time");
  return e;
}

// The end of a load that a Close overtook, or that came after a Close.
inline const base::Error& errEngineClosed() {
  static const base::Error e = base::Error::New("the audio output was closed");
  return e;
}

// A thread that could not start fails the operation it was for.
base::Error taskFailure(const std::exception& e);

base::endInfoPtr makeEnd(std::string reason, double position, double duration, std::string text = {});

}  // namespace detail

}  // namespace player
