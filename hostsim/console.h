// The server console: raw text goes to standard output at once (serialised),
// is split into lines at '\n' for the console log, and each complete line is
// queued for the plug-in's console-output hook, which only the game thread
// delivers. Write() may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

class Console {
 public:
  // Prints `text` to stdout and records it; a trailing piece without '\n' is
  // kept until its line is completed by a later write.
  void Write(const std::string& text);
  // Delivers the queued complete lines to `hook` (game thread only). Lines
  // written by the hook itself are delivered in the same call.
  void Deliver(const std::function<void(const char*)>& hook);
  // Drops the queued lines without delivering them.
  void DropPending();
  // Forgets what was recorded (Text, Lines); queued lines stay queued. For
  // long runs (fuzzing, benchmarks) that would otherwise keep everything.
  void ForgetRecorded();

  std::vector<std::string> Lines() const;
  std::string Text() const;  // everything written, as printed
  size_t LineCount() const;
  // Set false to keep the console off stdout (benchmarks); it is still logged.
  void SetEcho(bool echo) { echo_ = echo; }

 private:
  mutable std::mutex lock_;
  std::string partial_;
  std::string text_;
  std::vector<std::string> lines_;
  std::deque<std::string> pending_;
  bool delivering_ = false;
  bool echo_ = true;
};

}  // namespace hostsim
