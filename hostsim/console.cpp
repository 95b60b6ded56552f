/*
 * Splits written text into lines under one mutex, keeping them both as a lasting record and as a
 * queue. Write fills both, and Deliver empties the queue line by line into a hook. Clearing one
 * leaves the other alone.
 */
#include "console.h"

#include <cstdio>

namespace hostsim {

void Console::Write(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (echo_) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  text_ += text;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      partial_.append(text, start, std::string::npos);
      break;
    }
    partial_.append(text, start, end - start);
    // Checked only once the line is complete, so "\r\n" split across two writes still loses its
    // '\r'; text_ keeps it.
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    lines_.push_back(partial_);
    pending_.push_back(std::move(partial_));
    // A moved-from string has unspecified contents, so it is emptied before the next piece is
    // appended.
    partial_.clear();
    start = end + 1;
  }
}

void Console::Deliver(const std::function<void(const char*)>& hook) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (delivering_) return;  // the outer call delivers what the hook adds
    delivering_ = true;
  }
  while (true) {
    std::string line;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (pending_.empty()) {
        delivering_ = false;
        return;
      }
      line = std::move(pending_.front());
      pending_.pop_front();
    }
    // Runs with the mutex released, since a hook that calls Write would otherwise deadlock on it.
    if (hook) hook(line.c_str());
  }
}

void Console::DropPending() {
  std::lock_guard<std::mutex> guard(lock_);
  pending_.clear();
}

std::vector<std::string> Console::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

std::string Console::Text() const {
  std::lock_guard<std::mutex> guard(lock_);
  return text_;
}

size_t Console::LineCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_.size();
}

void Console::ForgetRecorded() {
  std::lock_guard<std::mutex> guard(lock_);
  text_.clear();
  lines_.clear();
}

}  // namespace hostsim
