// A program the tests start as a child process: its standard input on a pipe
// of ours, its standard output and error on another, read as they come. The
// child is killed and waited for when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace brox::test {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with `argv`, in the folder `dir` (empty: ours).
  // Running() tells whether it started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& dir = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running() const { return pid_ > 0; }
  // Writes `text` to its input; false when not all of it went.
  bool Say(const std::string& text);
  // Reads what output comes within `wait`; false at the end of the output.
  bool Read(std::chrono::milliseconds wait);
  // Whether the output since the last match holds `text`, without reading;
  // a match moves the mark past it.
  bool Matched(const std::string& text);
  // Reads until the output since the last match holds `text` (true, the
  // mark moved past it), or `limit` passes or the output ends (false).
  bool Await(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Ends its input, reads its output to the end and waits for its exit: the
  // wait status, or -1 (it is killed when its output has not ended within
  // `limit`).
  int Finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Kills it with SIGKILL and waits for it.
  void Kill9();
  const std::string& Output() const { return seen_; }

 private:
  int Wait();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
  size_t from_ = 0;
};

}  // namespace brox::test
