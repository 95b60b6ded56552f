/*
 * Keeps game time as a base plus the frames counted since the last rate change, and paces or
 * budgets frames against it.
 */
#include "clock.h"

#include <algorithm>
#include <thread>

namespace hostsim {

bool Clock::SetRate(int fps) {
  if (fps < 1 || fps > 1000) return false;
  // GameTime() uses the old rate and base frame, so it is read before either changes; otherwise
  // frames already played would be rescaled.
  rateBaseTime_ = GameTime();
  rateBaseFrame_ = frame_;
  fps_ = fps;
  return true;
}

void Clock::Pace() {
  auto now = std::chrono::steady_clock::now();
  if (nextFrameAt_.time_since_epoch().count() == 0 || nextFrameAt_ + std::chrono::seconds(1) < now)
    nextFrameAt_ = now;
  std::this_thread::sleep_until(nextFrameAt_);
  nextFrameAt_ += std::chrono::microseconds(1000000 / fps_);
}

void Clock::Request(double seconds) {
  requestedTime_ = std::max(requestedTime_, GameTime()) + std::min(seconds, 1e9);
}

bool Clock::FrameFits() const { return GameTime() + 1.0 / fps_ <= requestedTime_ + kTimeEpsilon; }

}  // namespace hostsim
