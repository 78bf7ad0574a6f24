/*
 * Keeps the clock's arithmetic: restart and cross move the anchor and count a new stretch, advance
 * and addBoundary extend the written count and the pending changes, and the position readers turn
 * frame differences into seconds at the rate.
 */
#include "player/frame_clock.h"

#include <algorithm>

namespace player {

void frameClock::restart(int rate, double second, int64_t lead) noexcept {
  rate_ = rate;
  // A negative lead counts as none.
  lead_ = lead > 0 ? lead : 0;
  written_ = lead_;
  anchorFrame_ = lead_;
  anchorSecond_ = second;
  boundaries_.clear();
  ++stretch_;
}

double frameClock::heardPosition(int64_t delay) const noexcept {
  if (rate_ <= 0) return anchorSecond_;
  int64_t heard = written_ - delay;
  // Past a change not yet crossed the next track sounds, which the position
  // names only from the crossing on: until then it stays at the end of the
  // track it names.
  if (!boundaries_.empty()) heard = std::min(heard, boundaries_.front().frame);
  if (heard <= anchorFrame_) {
    // Frames before the anchor count back only as far as the lead: with restart(8000, 30, 1600)
    // and delay 800, frame 800 is heard, and counting 800 frames back gives 29.9.
    const int64_t before = std::min(anchorFrame_ - heard, lead_);
    return std::max(anchorSecond_ - static_cast<double>(before) / rate_, 0.0);
  }
  return anchorSecond_ + static_cast<double>(heard - anchorFrame_) / rate_;
}

double frameClock::writtenPosition() const noexcept {
  const int64_t from = boundaries_.empty() ? anchorFrame_ : boundaries_.back().frame;
  // While a boundary is pending, the track being written starts at second 0.
  const double second = boundaries_.empty() ? anchorSecond_ : 0;
  if (rate_ <= 0) return second;
  return second + static_cast<double>(written_ - from) / rate_;
}

std::optional<int64_t> frameClock::framesToBoundary(int64_t delay) const noexcept {
  if (boundaries_.empty()) return std::nullopt;
  // Negative once the boundary frame has been heard but not yet crossed.
  return boundaries_.front().frame - (written_ - delay);
}

void frameClock::addBoundary(boundary b) {
  b.frame = written_;
  boundaries_.push_back(std::move(b));
}

std::optional<boundary> frameClock::cross(int64_t delay, bool forced) {
  if (boundaries_.empty()) return std::nullopt;
  if (!forced && written_ - delay < boundaries_.front().frame) return std::nullopt;
  boundary crossed = std::move(boundaries_.front());
  boundaries_.pop_front();
  anchorFrame_ = crossed.frame;
  anchorSecond_ = 0;
  lead_ = 0;
  ++stretch_;
  return crossed;
}

}  // namespace player
