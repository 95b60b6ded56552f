// A gtest fixture that runs a hostsim server in a fresh working directory.
//
// Each test gets a temporary directory (its current directory while the test
// runs) with an empty config/ folder; the test writes the configuration it
// needs, then calls StartServer(), which creates the server in fast mode,
// loads the plug-in built beside the tests (BROX_BIN_DIR "/Brox.so" unless
// another path is given) and loads the first map. At the end of the test the
// plug-in is unloaded, the directory removed, and the test fails if any host
// operation was called off the game thread (unless AllowThreadViolations()).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server.h"

namespace hostsim_test {

class HostsimFixture : public ::testing::Test {
 public:
  // Paths of the built binaries.
  static std::string BinPath(const std::string& file);
  static std::string PluginPath() { return BinPath("Brox.so"); }

 protected:
  void SetUp() override;
  void TearDown() override;

  // Files in the working directory; WriteConfig writes config/<name>.
  void WriteFile(const std::string& relative, const std::string& text) const;
  void WriteConfig(const std::string& name, const std::string& text) const;
  std::string ReadFile(const std::string& relative) const;
  bool FileExists(const std::string& relative) const;
  const std::string& WorkDir() const { return dir_; }

  // Creates the server (fast mode unless options say otherwise), loads the
  // plug-in and, when `startMap`, the first map. Fails the test when the
  // plug-in cannot be loaded.
  hostsim::Server& StartServer(hostsim::ServerOptions options = {},
                               const std::string& plugin = PluginPath(),
                               const std::string& bhs = "", bool startMap = true);
  hostsim::Server& Srv() { return *server_; }
  // Unloads the plug-in and destroys the server (TearDown does it too).
  void StopServer();

  // Runs sim or console lines; fails the test when one is refused.
  void Run(const std::vector<std::string>& lines);
  void Wait(double seconds) { server_->AdvanceTime(seconds); }

  // The console as lines, and whether a line contains `fragment`.
  std::vector<std::string> Console() const;
  bool ConsoleHas(const std::string& fragment) const;
  size_t ConsoleCount(const std::string& fragment) const;
  // What a player saw and heard, rendered ("[page] text"), oldest first.
  std::vector<std::string> Seen(const std::string& name) const;
  bool SeenHas(const std::string& name, const std::string& fragment) const;
  std::vector<hostsim::MessageBoxRecord> Boxes() const;
  int PlayerId(const std::string& name) const;

  void AllowThreadViolations() { allowViolations_ = true; }

 private:
  std::string dir_;
  std::string previousDir_;
  std::unique_ptr<hostsim::Server> server_;
  bool allowViolations_ = false;
  size_t badFreesAtStart_ = 0;
};

}  // namespace hostsim_test
