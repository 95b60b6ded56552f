// A hostsim fixture for tests that watch the plug-in's IRC side: runs game
// time (the level clock drains IRC) while waiting for an IRC client or the
// console to show a text. Every wait is bounded in wall time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "irc/irc_test_support.h"
#include "support/hostsim_fixture.h"
#include "support/ngircd.h"

namespace brox::test {

class IrcPlayFixture : public hostsim_test::HostsimFixture {
 protected:
  static hostsim::ServerOptions Quiet() {
    hostsim::ServerOptions options;
    options.echoConsole = false;
    return options;
  }

  // Advances 0.1 s of game time a step until `client` reads a line
  // containing `needle`.
  bool PlayUntilSeen(IrcTestClient& client, const std::string& needle,
                     milliseconds wait = kIrcWait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      Wait(0.1);
      bool timedOut = true;
      client.WaitForText(needle, milliseconds(5), &timedOut);
      if (!timedOut) return true;
    }
    return false;
  }
  // The same for a line `match` accepts, counting lines already read.
  bool PlayUntilSeenLine(IrcTestClient& client,
                         const std::function<bool(const std::string&)>& match,
                         milliseconds wait = kIrcWait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (const std::string& line : client.Received())
      if (match(line)) return true;
    while (std::chrono::steady_clock::now() < deadline) {
      Wait(0.1);
      bool timedOut = true;
      client.WaitFor(match, milliseconds(5), &timedOut);
      if (!timedOut) return true;
    }
    return false;
  }
  void PlayFor(milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      Wait(0.1);
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  bool PlayUntilConsole(const std::string& needle, milliseconds wait = kIrcWait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ConsoleHas(needle)) return true;
      Wait(0.1);
      std::this_thread::sleep_for(milliseconds(5));
    }
    return ConsoleHas(needle);
  }
  std::string ConsoleDump() const {
    std::string text;
    for (const std::string& line : Console()) text += line + "\n";
    return text;
  }
};

}  // namespace brox::test
