#include "support/hostsim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brox::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

HostsimProcess::HostsimProcess(const fs::path& dir) : dir_(dir) {
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    dup2(fromChild[1], 2);
    if (chdir(dir.c_str()) != 0) std::_Exit(126);
    const std::string program = std::string(BROX_BIN_DIR) + "/hostsim";
    execl(program.c_str(), program.c_str(), "--fast", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

HostsimProcess::~HostsimProcess() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

void HostsimProcess::Say(const std::string& lines) {
  if (write(in_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) Read(0ms);
}

bool HostsimProcess::RunUntil(const std::string& text, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (seen_.find(text, from_) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    Say("sim wait 0.2\n");
    Read(100ms);
  }
  from_ = seen_.find(text, from_) + text.size();
  return true;
}

size_t HostsimProcess::Count(const std::string& text) const {
  size_t n = 0;
  for (size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
  return n;
}

int HostsimProcess::Quit() {
  Say("quit\n");
  close(in_);
  in_ = -1;
  const Clock::time_point deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && Read(200ms)) {
  }
  int status = -1;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}

bool HostsimProcess::Read(std::chrono::milliseconds wait) {
  pollfd ready{out_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[8192];
  ssize_t got = read(out_, buffer, sizeof buffer);
  if (got <= 0) return false;
  seen_.append(buffer, static_cast<size_t>(got));
  return true;
}

}  // namespace brox::test
