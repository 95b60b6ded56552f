#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace brox::test {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& dir) {
  if (argv.empty()) return;
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  // Made before the fork: the child only calls what is safe after it.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    dup2(fromChild[1], 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) std::_Exit(126);
    execv(args[0], args.data());
    std::_Exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  if (pid_ < 0) {
    close(toChild[1]);
    close(fromChild[0]);
    return;
  }
  in_ = toChild[1];
  out_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
  if (in_ >= 0) close(in_);
  Kill9();
  if (out_ >= 0) close(out_);
}

bool ChildProcess::Say(const std::string& text) {
  return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool ChildProcess::Read(std::chrono::milliseconds wait) {
  if (out_ < 0) return false;
  pollfd ready{out_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[8192];
  ssize_t got = read(out_, buffer, sizeof buffer);
  if (got <= 0) return false;
  seen_.append(buffer, static_cast<size_t>(got));
  return true;
}

bool ChildProcess::Matched(const std::string& text) {
  const size_t at = seen_.find(text, from_);
  if (at == std::string::npos) return false;
  from_ = at + text.size();
  return true;
}

bool ChildProcess::Await(const std::string& text, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!Matched(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Read(left)) return Matched(text);
  }
  return true;
}

int ChildProcess::Finish(std::chrono::milliseconds limit) {
  if (in_ >= 0) close(in_);
  in_ = -1;
  const Clock::time_point deadline = Clock::now() + limit;
  bool open = true;
  while (open && Clock::now() < deadline) open = Read(std::chrono::milliseconds(200));
  // A child still writing after the limit could fill the pipe and never end.
  if (open) {
    Kill9();
    return -1;
  }
  return Wait();
}

void ChildProcess::Kill9() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

int ChildProcess::Wait() {
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return status;
}

}  // namespace brox::test
