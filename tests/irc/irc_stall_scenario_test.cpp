// The plug-in in a real-time hostsim whose IRC server stops reading and
// writing (as a stopped process does): the game keeps its frame rate while
// the plug-in goes on relaying, the link is given up by the keep-alive, and
// it comes back once the server works again.
//
// The stall lasts BROX_STALL_SECONDS seconds (20 unless set; the full
// scenario is 60), with limits of a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "irc/irc_test_support.h"
#include "support/hostsim_fixture.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

using Clock = std::chrono::steady_clock;

int StallSeconds() {
  const char* text = std::getenv("BROX_STALL_SECONDS");
  int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 20;
}

class IrcStallScenario : public hostsim_test::HostsimFixture {};

TEST_F(IrcStallScenario, APeerThatStopsReadingLeavesTheFrameRateAloneAndTheLinkComesBack) {
  RawPeer peer;
  ASSERT_NE(peer.Port(), 0);
  peer.SetReceiveBuffer(4096);
  ASSERT_TRUE(WriteSampleConfig(WorkDir(), TestDefaults()));
  WriteConfig("IRC.ini", "[IRC]\nHost = 127.0.0.1\nPort = " + std::to_string(peer.Port()) +
                             "\nNick = BroxBot\nNSPassword = pw\nFloodLineTime = 0\n"
                             "SendStallTimeout = 5\nKeepAliveIdle = 3\nKeepAliveTimeout = 2\n"
                             "C01 = #admin None a\n");
  hostsim::ServerOptions options;
  options.fast = false;  // 30 frames per second of wall time
  options.echoConsole = false;
  StartServer(options);
  const std::string registration = "NICK BroxBot\nUSER BroxBot 0 * :BroxBot\n";
  auto welcome = [&] {
    // (A keep-alive PING may follow it.)
    ASSERT_EQ(peer.ReadUntil(registration).rfind(registration, 0), 0u);
    ASSERT_TRUE(peer.Send(":irc.test 001 BroxBot :hi\r\n" + JoinLines("#admin", "@Op")));
  };
  ASSERT_TRUE(peer.Accept());
  welcome();
  ASSERT_GT(Srv().Connect(L"Tom"), 0);  // output runs while someone plays
  Wait(2.0);
  ASSERT_NE(peer.ReadUntil("has joined the game.").find("has joined the game."), std::string::npos);

  // The game relays a lot; the frame rate is measured first while the server
  // reads, then while it reads and says nothing.
  const std::string filler(200, 'x');
  int message = 0;
  auto play = [&](int wallSeconds, bool serverReads) {
    const auto started = Clock::now();
    const uint64_t firstFrame = Srv().Frame();
    while (Clock::now() - started < std::chrono::seconds(wallSeconds)) {
      for (int i = 0; i < 10; ++i)
        Srv().ExecuteLine("msg stalled " + std::to_string(message++) + " " + filler);
      Wait(0.1);
      if (serverReads) {
        peer.ReadUntil("\x01", milliseconds(0));
        peer.ForgetReceived();
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return static_cast<double>(Srv().Frame() - firstFrame) / seconds;
  };
  const double reading = play(5, true);
  const double stalled = play(StallSeconds(), false);
  // Real time is 30 frames a second; the stall costs the game nothing.
  EXPECT_GE(reading, 0.8 * 30) << "the machine is too slow to tell";
  EXPECT_GE(stalled, 0.9 * reading) << stalled << " frames a second against " << reading;
  EXPECT_TRUE(ConsoleHas("[Brox] IRC: no answer from 127.0.0.1 for 5 seconds: link dropped"));
  EXPECT_TRUE(ConsoleHas("[Brox] 127.0.0.1 has disconnected! Attempting to reconnect..."));

  // The server works again. The reconnect tries wait in its accept queue;
  // the ones the bot has given up by now are closed, the newest one is live.
  bool back = false;
  for (int tries = 0; tries < 10 && !back; ++tries) {
    peer.CloseClient();
    if (!peer.Accept(std::chrono::seconds(8))) break;
    welcome();
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!back && Clock::now() < deadline && !peer.ClientClosed()) {
      Srv().ExecuteLine("msg we are back");
      Wait(0.2);
      back =
          peer.ReadUntil("we are back", milliseconds(1)).find("we are back") != std::string::npos;
    }
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(ConsoleHas("Connected"));
}

}  // namespace
}  // namespace brox::test
