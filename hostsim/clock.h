// The server's frames and game time. A frame is 1/rate s of game time; in
// real-time mode the clock also paces frames on wall time. Game thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace hostsim {

constexpr int kFramesPerSecond = 30;   // the default server frame rate
constexpr double kTimeEpsilon = 1e-6;  // seconds; far below one frame at any rate

class Clock {
 public:
  uint64_t Frame() const { return frame_; }
  // Seconds of game time since the server started.
  double GameTime() const {
    return rateBaseTime_ + static_cast<double>(frame_ - rateBaseFrame_) / fps_;
  }
  int Rate() const { return fps_; }
  // Frames per second of game time from now on (1 to 1000); false otherwise.
  bool SetRate(int fps);
  // Game time of one frame.
  double FrameSeconds() const { return 1.0 / fps_; }

  // Real time: sleeps until the next frame is due (a clock more than a second
  // behind starts again from now).
  void Pace();
  // Counts one frame.
  void Tick() { ++frame_; }

  // Asks for `seconds` more of game time; FrameFits then says whether another
  // whole frame fits in what was asked. The rest is carried into the next
  // request, so many short advances add up to the same game time at any rate.
  void Request(double seconds);
  bool FrameFits() const;

 private:
  uint64_t frame_ = 0;
  int fps_ = kFramesPerSecond;
  uint64_t rateBaseFrame_ = 0;  // the frame and game time of the last rate change
  double rateBaseTime_ = 0;
  double requestedTime_ = 0;  // game time asked for so far
  std::chrono::steady_clock::time_point nextFrameAt_{};
};

}  // namespace hostsim
