#include "player/frame_clock.h"

namespace player {

void frameClock::restart(int rate, double second) noexcept {
  rate_ = rate;
  written_ = 0;
  anchorFrame_ = 0;
  anchorSecond_ = second;
  boundaries_.clear();
}

double frameClock::heardPosition(int64_t delay) const noexcept {
  if (rate_ <= 0) return anchorSecond_;
  const int64_t heard = written_ - delay;
  if (heard <= anchorFrame_) return anchorSecond_;
  return anchorSecond_ + static_cast<double>(heard - anchorFrame_) / rate_;
}

double frameClock::writtenPosition() const noexcept {
  const int64_t from = boundaries_.empty() ? anchorFrame_ : boundaries_.back().frame;
  const double second = boundaries_.empty() ? anchorSecond_ : 0;
  if (rate_ <= 0) return second;
  return second + static_cast<double>(written_ - from) / rate_;
}

std::optional<int64_t> frameClock::framesToBoundary(int64_t delay) const noexcept {
  if (boundaries_.empty()) return std::nullopt;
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
  return crossed;
}

}  // namespace player
