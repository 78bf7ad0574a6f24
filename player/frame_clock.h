// The frame clock of one play run: the frames written since the counter last
// restarted, the anchor that ties a frame to a position in the track being
// heard, and the track changes written but not yet heard. A plain value
// without threads or locks; the engine keeps it under its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "base/types.h"

namespace player {

// A track change written to the output but not yet heard.
struct boundary {
  int64_t frame = 0;  // the counter's value at the next track's first frame
  base::queuedStream stream;
  double duration = 0;     // the next track's, 0 when unknown
  double endPosition = 0;  // where the ending track's data ended
  double endDuration = 0;  // the ending track's duration
  // The ending track: its queue entry (none for the loaded track) and the
  // URL it was opened from, so that it can be opened again while it is still
  // the one heard.
  base::queuedStream ending;
  double estimate = 0;  // the next track's guess while its duration is unknown

  bool operator==(const boundary&) const = default;
};

class frameClock {
 public:
  frameClock() = default;
  // The counter at 0 with the track at `second`.
  frameClock(int rate, double second) noexcept : rate_(rate), anchorSecond_(second) {}

  // A seek or a format change: the counter restarts at 0 with the track at
  // `second`, and pending boundaries are dropped (cross them first to keep
  // their reports). With a `lead`, that many frames accepted before are
  // still to be heard (a device took them before a flush): the counter
  // starts at `lead`, and the position heard reaches `second` as they play
  // out, so that it never names `second` before its frame sounds.
  void restart(int rate, double second, int64_t lead = 0) noexcept;
  // Frames the output accepted.
  void advance(int64_t frames) noexcept { written_ += frames; }

  int rate() const noexcept { return rate_; }
  int64_t written() const noexcept { return written_; }
  // Counts the anchor's moves (restarts and crossings). Within one stretch
  // the heard position only grows as frames play; from one to the next it
  // may jump either way.
  uint64_t stretch() const noexcept { return stretch_; }
  bool pending() const noexcept { return !boundaries_.empty(); }

  // The position heard in the track now heard, with `delay` frames accepted
  // but not yet heard; the anchor's position until the anchor is heard, and
  // the track's end once the oldest pending boundary is heard but not yet
  // crossed.
  double heardPosition(int64_t delay) const noexcept;
  // The position that what was written reaches in the track being decoded:
  // counted from the newest boundary while one is pending, so that a track
  // whose start is not yet heard never counts the previous one's frames.
  double writtenPosition() const noexcept;

  // Frames still to be heard, with `delay` frames accepted but not yet
  // heard, before the oldest pending boundary is due; nothing without one.
  std::optional<int64_t> framesToBoundary(int64_t delay) const noexcept;

  // Records a track change at the counter's present value.
  void addBoundary(boundary b);
  // The changes written but not yet heard, oldest first.
  const std::deque<boundary>& pendingBoundaries() const noexcept { return boundaries_; }
  // A queue edit gave the track after pending boundary `i` another entry.
  void renumber(size_t i, base::queuedStream stream) { boundaries_.at(i).stream = std::move(stream); }
  // The track being written, after the newest pending boundary, now gives
  // these durations.
  void redate(double duration, double estimate) noexcept {
    if (boundaries_.empty()) return;
    boundaries_.back().duration = duration;
    boundaries_.back().estimate = estimate;
  }
  // Removes the oldest pending boundary once its first frame is heard (at
  // once when forced) and moves the anchor to that frame at second 0.
  std::optional<boundary> cross(int64_t delay, bool forced);

 private:
  int rate_ = 0;
  int64_t written_ = 0;
  int64_t anchorFrame_ = 0;
  double anchorSecond_ = 0;
  int64_t lead_ = 0;  // frames before the anchor that a restart left to play
  uint64_t stretch_ = 0;
  std::deque<boundary> boundaries_;
};

}  // namespace player
