// The plug-in in hostsim on a network with services (InspIRCd and Atheme):
// a moderator line that names a services account speaks only for a speaker
// logged in to it. A stranger with channel status who takes the moderator's
// nick can neither end the game nor give himself access through !auth; the
// real moderator can, and his logout is followed at once.
#include <gtest/gtest.h>

#include <string>

#include "irc/irc_play_fixture.h"
#include "irc/irc_test_support.h"
#include "support/hostsim_fixture.h"
#include "support/inspircd.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

constexpr const char* kBot = "BroxBot";
constexpr const char* kPassword = "pw-Secret42";
constexpr const char* kModerator = "RealMod";  // his nick and his account
constexpr const char* kModeratorPassword = "pw-Mod77";

class IrcAccountsTest : public IrcPlayFixture {
 protected:
  static void SetUpTestSuite() { StartNetwork({}); }
  static void StartNetwork(InspircdNetwork::Options options) {
    network_.Start({{kBot, kPassword}, {kModerator, kModeratorPassword}}, false, options);
  }
  static void TearDownTestSuite() { network_.Stop(); }

  void SetUp() override {
    BROX_USE_SUITE_NETWORK(network_);
    HostsimFixture::SetUp();
    std::vector<IniKey> keys = TestDefaults();
    keys.push_back({"Brox.ini", "Moderators", "05",
                    std::string("ModGame ") + kModerator + " @ " + kModerator});
    ASSERT_TRUE(WriteSampleConfig(WorkDir(), keys));
    WriteConfig("IRC.ini",
                "[IRC]\nHost = 127.0.0.1\nPort = " + std::to_string(network_->PlainPort()) +
                    "\nNick = " + kBot + "\nNSPassword = " + kPassword + "\nSASLAccount = " + kBot +
                    "\nFloodLineTime = 0\nC01 = #admin None a\nC02 = #public None p\n"
                    // The stranger and the moderator share a host (loopback): no
                    // command budget between them.
                    "CommandBurst = 0\n");
  }

  // `client` (nick `nick`) joins #public and the watcher, its first member
  // and so its operator, gives him +o.
  void JoinWithStatus(IrcTestClient& client, const std::string& nick) {
    ASSERT_TRUE(client.Join("#public"));
    watcher_.Send("MODE #public +o " + nick);
    ASSERT_TRUE(PlayUntilSeenLine(client, [&](const std::string& line) {
      return line.find(" MODE #public ") != std::string::npos &&
             line.find("+o") != std::string::npos && line.find(nick) != std::string::npos;
    }));
  }
  // `client` says `command` in #public and waits for the bot's refusal.
  bool Refused(IrcTestClient& client, const std::string& command, const std::string& refusal) {
    client.Send("PRIVMSG #public :" + command);
    return PlayUntilSeen(client, refusal);
  }
  bool GameEnded() {
    for (const std::string& line : watcher_.Received())
      if (line.find("has won the game by") != std::string::npos) return true;
    return false;
  }
  bool ModGameIsModerator() { return SeenHas("ModGame", "ModGame is a full moderator."); }
  bool Identify(IrcTestClient& client, const std::string& verb, const std::string& answer) {
    client.Send("PRIVMSG NickServ :" + verb);
    return PlayUntilSeen(client, answer);
  }
  // The moderator logs in to his account.
  bool LogIn(IrcTestClient& moderator) {
    return Identify(moderator, std::string("IDENTIFY ") + kModerator + " " + kModeratorPassword,
                    "You are now logged in as");
  }
  // The moderator says !auth in #public; whether ModGame, his game nick, is
  // a full moderator within the wait.
  bool AuthGivesModGameHisAccess(IrcTestClient& moderator) {
    moderator.Send("PRIVMSG #public :!auth");
    const auto deadline = std::chrono::steady_clock::now() + kIrcWait;
    while (!ModGameIsModerator() && std::chrono::steady_clock::now() < deadline)
      PlayFor(std::chrono::milliseconds(100));
    return ModGameIsModerator();
  }

  IrcTestClient watcher_;
  static SuiteNetwork network_;
};

SuiteNetwork IrcAccountsTest::network_;

// The same network offering no account capabilities: logins and logouts are
// never told, only asked for.
class IrcAccountsUntoldTest : public IrcAccountsTest {
 protected:
  static void SetUpTestSuite() { StartNetwork({.accountCapabilities = false}); }
};

TEST_F(IrcAccountsTest, TheNickWithoutTheAccountIsRefusedAndALogoutIsFollowedAtOnce) {
  ASSERT_TRUE(watcher_.Connect(network_->PlainPort(), "Watcher"));
  ASSERT_TRUE(watcher_.Join("#admin"));
  ASSERT_TRUE(watcher_.Join("#public"));
  StartServer(Quiet());
  ASSERT_TRUE(PlayUntilSeen(watcher_, "PRIVMSG #public :")) << ConsoleDump();
  // The sample's lines name no account on a network with services.
  EXPECT_TRUE(
      ConsoleHas("[Brox] The IRC network has services accounts, but the Moderators lines "
                 "of Owner, HeadAdmin, SomeMod_irc, Helper name none"))
      << ConsoleDump();
  Run({"sim join ModGame 127.0.0.10 1"});
  PlayFor(std::chrono::milliseconds(500));

  // A stranger with +o takes the moderator's nick.
  IrcTestClient stranger;
  ASSERT_TRUE(stranger.Connect(network_->PlainPort(), "Stranger"));
  JoinWithStatus(stranger, "Stranger");
  stranger.Send(std::string("NICK ") + kModerator);
  ASSERT_TRUE(PlayUntilSeen(watcher_, std::string("NICK :") + kModerator));
  EXPECT_TRUE(Refused(stranger, "!gameover",
                      "NOTICE RealMod :Sorry RealMod, you are not allowed to use !gameover."))
      << ConsoleDump();
  EXPECT_TRUE(
      Refused(stranger, "!auth", "RealMod, you are not on the moderator list, !auth refused."))
      << ConsoleDump();
  EXPECT_FALSE(ModGameIsModerator());
  stranger.Send("QUIT");
  ASSERT_TRUE(PlayUntilSeen(watcher_, "QUIT"));

  // The moderator himself, logged in to his account.
  IrcTestClient moderator;
  ASSERT_TRUE(moderator.Connect(network_->PlainPort(), kModerator));
  JoinWithStatus(moderator, kModerator);
  ASSERT_TRUE(LogIn(moderator));
  EXPECT_TRUE(AuthGivesModGameHisAccess(moderator)) << ConsoleDump();

  // Logged out: the next command is refused.
  ASSERT_TRUE(Identify(moderator, "LOGOUT", "logged out")) << [&] {
    std::string all;
    for (const std::string& line : moderator.Received()) all += line + "\n";
    return all;
  }();
  EXPECT_TRUE(Refused(moderator, "!gameover",
                      "NOTICE RealMod :Sorry RealMod, you are not allowed to use !gameover."));
  PlayFor(std::chrono::milliseconds(300));
  EXPECT_FALSE(GameEnded());

  // Logged in again, the same command runs.
  ASSERT_TRUE(LogIn(moderator));
  moderator.Send("PRIVMSG #public :!gameover");
  EXPECT_TRUE(PlayUntilSeen(watcher_, "has won the game by")) << ConsoleDump();
}

TEST_F(IrcAccountsUntoldTest, EachCommandOfTheModeratorIsCheckedAgainstHisAccountAsItIsNow) {
  ASSERT_TRUE(watcher_.Connect(network_->PlainPort(), "Watcher"));
  ASSERT_TRUE(watcher_.Join("#admin"));
  ASSERT_TRUE(watcher_.Join("#public"));
  StartServer(Quiet());
  ASSERT_TRUE(PlayUntilSeen(watcher_, "PRIVMSG #public :")) << ConsoleDump();
  Run({"sim join ModGame 127.0.0.10 1"});
  PlayFor(std::chrono::milliseconds(500));

  // He joins logged in to nothing, then logs in: nobody tells the bot.
  IrcTestClient moderator;
  ASSERT_TRUE(moderator.Connect(network_->PlainPort(), kModerator));
  JoinWithStatus(moderator, kModerator);
  ASSERT_TRUE(LogIn(moderator));
  EXPECT_TRUE(AuthGivesModGameHisAccess(moderator)) << ConsoleDump();

  // Logged out, unseen: his next command is checked and refused.
  ASSERT_TRUE(Identify(moderator, "LOGOUT", "logged out"));
  EXPECT_TRUE(Refused(moderator, "!gameover",
                      "NOTICE RealMod :Sorry RealMod, you are not allowed to use !gameover."))
      << ConsoleDump();
  PlayFor(std::chrono::milliseconds(300));
  EXPECT_FALSE(GameEnded());

  // Logged in again, the same command runs.
  ASSERT_TRUE(LogIn(moderator));
  moderator.Send("PRIVMSG #public :!gameover");
  EXPECT_TRUE(PlayUntilSeen(watcher_, "has won the game by")) << ConsoleDump();
}

}  // namespace
}  // namespace brox::test
