// hostsim as its own process in a server folder, driven through its standard
// input, its output read as it comes: for tests with several game servers
// (or a game server beside another program) on one database.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace brox::test {

class HostsimProcess {
 public:
  // Starts BROX_BIN_DIR/hostsim --fast in `dir`.
  explicit HostsimProcess(const std::filesystem::path& dir);

  void Say(const std::string& lines);
  // Runs game time (0.2 s at a time) until the output since the last match
  // holds `text`, or `limit` of wall time passes.
  bool RunUntil(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether `text` shows in the output since the start.
  bool Showed(const std::string& text) const { return Output().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const;
  const std::string& Output() const { return process_.Output(); }
  const std::filesystem::path& Dir() const { return dir_; }
  // Ends the input and waits for the exit status.
  int Quit();

 private:
  std::filesystem::path dir_;
  ChildProcess process_;
};

}  // namespace brox::test
