#include "support/hostsim_process.h"

namespace brox::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

HostsimProcess::HostsimProcess(const std::filesystem::path& dir)
    : dir_(dir), process_({std::string(BROX_BIN_DIR) + "/hostsim", "--fast"}, dir.string()) {}

void HostsimProcess::Say(const std::string& lines) {
  if (!process_.Say(lines)) process_.Read(0ms);
}

bool HostsimProcess::RunUntil(const std::string& text, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!process_.Matched(text)) {
    if (Clock::now() >= deadline) return false;
    Say("sim wait 0.2\n");
    process_.Read(100ms);
  }
  return true;
}

size_t HostsimProcess::Count(const std::string& text) const {
  const std::string& seen = Output();
  size_t n = 0;
  for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1)) ++n;
  return n;
}

int HostsimProcess::Quit() {
  Say("quit\n");
  return process_.Finish();
}

}  // namespace brox::test
