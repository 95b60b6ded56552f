// A busy server against real IRC servers with their flood limits on (ngircd's
// penalties; InspIRCd's connect class as it ships), at the pacing the plug-in
// ships with: a map-start join burst and a fight that make far more lines
// than the pacing passes, with commands from IRC in the middle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_world.h"
#include "support/inspircd.h"

namespace brox::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

GameObject* SoldierOf(hostsim::Server& server, int id) {
  ::HostPlayer* player = server.Player(id);
  return player ? player->Soldier : nullptr;
}

// The cost of the longest line under the shipped pacing.
constexpr int64_t kLongestLineMs = 2000 + 510 * 1000 / 120;

class BusyServer : public ::testing::Test {
 protected:
  // `feedLineAge`: seconds; shorter than shipped for a fight that outruns it.
  // `ircPort`: an IRC server the test started, 0 for an ngircd of the world's.
  void Start(int feedLineAge = 60, int ircPort = 0) {
    WorldOptions options =
        ChatWorld({{"Brox.ini", "Moderators", "01", "Mod ModIrc @"},
                   // The command budget at its shipped value (the test defaults
                   // turn it off); the feed's age limit shorter than shipped, so
                   // the fight that outruns it is shorter too. Pacing as shipped
                   // (the test world turns it off).
                   {"IRC.ini", "IRC", "CommandBurst", "4"},
                   {"IRC.ini", "IRC", "FloodLineTime", "2000"},
                   {"IRC.ini", "IRC", "FeedLineAge", std::to_string(feedLineAge)}},
                  {{"ModIrc", '@'}, {"Stranger", 0}});
    options.removed = {{"Brox.ini", "Brox", "Slot01", ""}, {"Brox.ini", "Brox", "Slot02", ""}};
    options.ircPort = ircPort;
    world_ = std::make_unique<BroxWorld>(std::move(options));
    BROX_START_WORLD(*world_);
  }

  // Sends `text` to the public channel as `nick`.
  void Say(const std::string& nick, const std::string& text) {
    ASSERT_TRUE(world_->User(nick).Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text));
  }
  // Whether `client` has a line containing `part` (and `also`) since `from`.
  static bool Has(IrcTestClient& client, const std::string& part, size_t from = 0,
                  const std::string& also = "") {
    std::vector<std::string> lines = client.Received();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos && lines[i].find(also) != std::string::npos)
        return true;
    return false;
  }
  // What `client` has read, one line each, for a failure message.
  static std::string Transcript(const IrcTestClient& client) {
    std::string all;
    for (const std::string& line : client.Received()) all += line + "\n";
    return all;
  }
  // No watcher saw the bot leave or be thrown out for flooding.
  void ExpectBotStayed() {
    for (IrcTestClient* client : {&world_->Admin(), &world_->Public()}) {
      client->Collect(milliseconds(5));
      for (const char* thrownOut : {"Excess Flood", "RecvQ exceeded", "SendQ exceeded"})
        EXPECT_FALSE(Has(*client, thrownOut)) << thrownOut;
      EXPECT_FALSE(Has(*client, ":Brox!", 0, " QUIT ")) << "the bot quit";
    }
  }

  InspircdNetwork network_;  // outlives the world, whose bot may be linked to it
  std::unique_ptr<BroxWorld> world_;
};

// Which IRC server the fight is against.
enum class Ircd { Ngircd, Inspircd };

class BusyFight : public BusyServer, public ::testing::WithParamInterface<Ircd> {};

// 64 players join at once and fight (a kill every 0.25 s for 40 s); a
// moderator's command 10 s in is answered within the pacing of two lines, the
// bot is never thrown out for flooding, the game result arrives, and what the
// feed left out for its age is said.
TEST_P(BusyFight, AModeratorIsAnsweredDuringAJoinBurstAndAFightAndTheResultArrives) {
  if (GetParam() == Ircd::Inspircd) {
    network_.SetFloodLimits(true);
    BROX_START_TLS_NETWORK(network_);
    Start(15, network_.PlainPort());
  } else {
    Start(15);
  }
  if (HasFatalFailure() || IsSkipped()) return;
  hostsim::Server& server = world_->Server();
  server.ExecuteLine("sim maxplayers 127");
  std::vector<int> ids[2];
  for (int i = 0; i < 64; ++i) {
    int id = server.Connect(L"P" + std::to_wstring(i), "127.0.1." + std::to_string(i + 1), i % 2);
    ASSERT_GT(id, 0) << i;
    ids[i % 2].push_back(id);
  }
  IrcTestClient& mod = world_->User("ModIrc");
  // A kill every 0.25 s for 40 s of wall time; the command 10 s in.
  constexpr int kKills = 160;
  const auto start = Clock::now();
  Clock::time_point asked{}, answered{};
  size_t askedFrom = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int team = kill % 2;
    int killer = ids[team][static_cast<size_t>(kill * 7) % ids[team].size()];
    int victim = ids[1 - team][static_cast<size_t>(kill * 13) % ids[1 - team].size()];
    server.Kill(SoldierOf(server, victim), SoldierOf(server, killer));
    if (kill == kKills / 4) {
      mod.Collect(milliseconds(1));
      askedFrom = mod.Received().size();
      Say("ModIrc", "!ping");
      asked = Clock::now();
    }
    world_->Run(0.2);
    if (asked != Clock::time_point{} && answered == Clock::time_point{}) {
      mod.Collect(milliseconds(1));
      if (Has(mod, "PRIVMSG #brox :Average ping", askedFrom) ||
          Has(mod, "PRIVMSG #brox :No players", askedFrom))
        answered = Clock::now();
    }
    std::this_thread::sleep_until(start + milliseconds(250) * (kill + 1));
  }
  if (answered == Clock::time_point{}) {
    world_->RunUntil(
        [&] {
          mod.Collect(milliseconds(2));
          return Has(mod, "PRIVMSG #brox :Average ping", askedFrom);
        },
        milliseconds(60000));
    answered = Clock::now();
  }
  const auto replyMs = std::chrono::duration_cast<milliseconds>(answered - asked).count();
  // Within the pacing of two lines (the one being sent and the next slot),
  // and a drain or two.
  EXPECT_LE(replyMs, 2 * kLongestLineMs + 1000) << "the reply took " << replyMs << " ms";

  server.EndGame(2, 1);
  EXPECT_FALSE(world_
                   ->WaitForChannelText(world_->Public(), kPublicChannel, "has won the game by",
                                        milliseconds(60000))
                   .empty())
      << Transcript(world_->Public());
  // The fight outran the feed: what was left out for its age is said.
  EXPECT_FALSE(
      world_->WaitForChannelText(world_->Admin(), kAdminChannel, "left out]", milliseconds(60000))
          .empty());
  ExpectBotStayed();
}

INSTANTIATE_TEST_SUITE_P(FloodLimitsOn, BusyFight, ::testing::Values(Ircd::Ngircd, Ircd::Inspircd),
                         [](const ::testing::TestParamInfo<Ircd>& which) {
                           return which.param == Ircd::Ngircd ? "Ngircd" : "Inspircd";
                         });

// A channel member with no access gives !modlist ten times in five seconds:
// past his budget his commands are dropped with one notice, and the feed
// that follows is not held up behind his answers.
TEST_F(BusyServer, AFloodingStrangerIsStoppedAtHisBudgetWithOneNotice) {
  Start();
  IrcTestClient& stranger = world_->User("Stranger");
  stranger.Collect(milliseconds(1));
  size_t from = stranger.Received().size();
  for (int i = 0; i < 10; ++i) {
    Say("Stranger", "!modlist");
    world_->Run(0.1);
    std::this_thread::sleep_for(milliseconds(500));
  }
  // The notice answers a command of the first seconds; it goes ahead of his
  // waiting answers, within the pacing of two lines.
  const auto flooded = Clock::now();
  ASSERT_FALSE(stranger.WaitForText("commands too fast", milliseconds(30000)).empty());
  const auto noticeMs = std::chrono::duration_cast<milliseconds>(Clock::now() - flooded).count();
  EXPECT_LE(noticeMs, 2 * kLongestLineMs + 1000) << "the notice took " << noticeMs << " ms";
  hostsim::Server& server = world_->Server();
  const auto joined = Clock::now();
  ASSERT_GT(server.Connect(L"Late", "127.0.2.1", 0), 0);
  ASSERT_FALSE(world_
                   ->WaitForChannelText(world_->Public(), kPublicChannel, "has joined the game",
                                        milliseconds(60000))
                   .empty())
      << Transcript(world_->Public());
  const auto joinMs = std::chrono::duration_cast<milliseconds>(Clock::now() - joined).count();
  EXPECT_LE(joinMs, 6 * kLongestLineMs) << "the join line took " << joinMs << " ms";
  stranger.Collect(milliseconds(200));
  int notices = 0;
  std::vector<std::string> lines = stranger.Received();
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find("commands too fast") != std::string::npos) ++notices;
  EXPECT_EQ(notices, 1);
  ExpectBotStayed();
}

}  // namespace
}  // namespace brox::test
