// hostsim as its own process in a server folder, driven through its standard
// input, its output read as it comes: for tests with several game servers
// (or a game server beside another program) on one database.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace brox::test {

class HostsimProcess {
 public:
  // Starts BROX_BIN_DIR/hostsim --fast in `dir`.
  explicit HostsimProcess(const std::filesystem::path& dir);
  ~HostsimProcess();
  HostsimProcess(const HostsimProcess&) = delete;
  HostsimProcess& operator=(const HostsimProcess&) = delete;

  void Say(const std::string& lines);
  // Runs game time (0.2 s at a time) until the output since the last match
  // holds `text`, or `limit` of wall time passes.
  bool RunUntil(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether `text` shows in the output since the start.
  bool Showed(const std::string& text) const { return seen_.find(text) != std::string::npos; }
  size_t Count(const std::string& text) const;
  const std::string& Output() const { return seen_; }
  const std::filesystem::path& Dir() const { return dir_; }
  // Ends the input and waits for the exit status.
  int Quit();

 private:
  // False at the end of the output.
  bool Read(std::chrono::milliseconds wait);
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
  size_t from_ = 0;
};

}  // namespace brox::test
