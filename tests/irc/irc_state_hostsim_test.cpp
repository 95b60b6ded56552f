// Nick recovery and rejoining with the plug-in loaded by hostsim: the keys
// come from IRC.ini through the host's INI reader, and the delayed actions run
// from the drain of the level clock.
#include <gtest/gtest.h>

#include "irc/irc_play_fixture.h"
#include "irc/irc_test_support.h"
#include "support/hostsim_fixture.h"
#include "support/ngircd.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

// Runs the plug-in in hostsim against a real ngircd, with small test clients as the channel
// operator and as the holder of the bot's nick. The IRC server has to be up before IRC.ini is
// written, since the file carries its port, and each test writes that file before it starts the
// game server. From then on the tests wait for lines on the wire or on the console.
class IrcStateHostsimTest : public IrcPlayFixture {
 protected:
  void SetUp() override {
    HostsimFixture::SetUp();
    ASSERT_TRUE(irc_.Start()) << irc_.Error();
    ASSERT_TRUE(WriteSampleConfig(WorkDir(), TestDefaults()));
    WriteConfig("Strings.ini",
                "[Strings]\n01 = u\n02 = n\n03 = a\n04 = u\n05 = n\n06 = a\n"
                "07 = Brox :version: online\n");
  }

  // `more` lands after the C01 line, still inside [IRC], so it must be whole "key = value" lines.
  void WriteIrcIni(const std::string& more) {
    WriteConfig("IRC.ini", "[IRC]\nHost = 127.0.0.1\nPort = " + std::to_string(irc_.Port()) +
                               "\nNick = BroxBot\nNSPassword =\nC01 = #admin None a\n" + more);
  }

  NgircdServer irc_;
};

TEST_F(IrcStateHostsimTest, TheBotTakesItsNickBackAndRejoinsAfterAKickOnTheLevelClock) {
  IrcTestClient op;
  ASSERT_TRUE(op.Connect(irc_.Port(), "Op"));
  ASSERT_TRUE(op.Join("#admin"));
  // Held by pointer so that the test can destroy it midway. It takes BroxBot before the plug-in
  // starts, which forces the bot onto its suffixed nick, and it sits in #admin so that the bot
  // there sees its QUIT.
  auto ghost = std::make_unique<IrcTestClient>();
  ASSERT_TRUE(ghost->Connect(irc_.Port(), "BroxBot"));
  ASSERT_TRUE(ghost->Join("#admin"));
  // With 3600, the longest interval accepted, the periodic nick check cannot fire during the test,
  // so the nick has to come back because of the QUIT.
  WriteIrcIni("NickSuffix = |g\nNickCheckSeconds = 3600\nRejoinSeconds = 1\n");
  StartServer(Quiet());

  ASSERT_TRUE(PlayUntilSeen(op, ":BroxBot|g!~BroxBot@127.0.0.1 JOIN :#admin"));
  ASSERT_TRUE(PlayUntilConsole("[Brox] Registered as BroxBot|g; taking BroxBot back"));
  ghost->Send("QUIT :the old connection");
  ghost.reset();
  ASSERT_TRUE(PlayUntilSeen(op, ":BroxBot|g!~BroxBot@127.0.0.1 NICK :BroxBot"));

  // The kick names BroxBot, so it must follow the NICK line awaited above.
  op.Send("KICK #admin BroxBot :out");
  ASSERT_TRUE(PlayUntilConsole("[Brox] Kicked from #admin by Op (out); rejoining in 1 s"));
  ASSERT_TRUE(PlayUntilSeen(op, ":BroxBot!~BroxBot@127.0.0.1 JOIN :#admin"));
  EXPECT_TRUE(PlayUntilSeen(op, "PRIVMSG #admin :Brox 0.6.1 online"));
}

TEST_F(IrcStateHostsimTest, BadRecoveryKeysAreReportedAndTheDefaultsUsed) {
  // Occupies the nick so that the bot has to fall back on a suffix, which shows the default in
  // use.
  IrcTestClient holder;
  ASSERT_TRUE(holder.Connect(irc_.Port(), "BroxBot"));
  // Each value breaks its own rule: a space in the suffix, a digit zero in GH0ST, 0 below the
  // minimum of 1, and 99999 above the maximum of 3600.
  WriteIrcIni(
      "NickSuffix = a b\nNickRegain = GH0ST\nNickCheckSeconds = 0\nRejoinSeconds = 99999\n");
  StartServer(Quiet());
  for (const char* message : {
           "\"NickSuffix\" must be 1 to 15 nick characters; using \"_\".",
           "\"NickRegain\" must be one word (GHOST, REGAIN, RECOVER or None); using GHOST.",
           "\"NickCheckSeconds\" must be 1 to 3600 seconds; using the default.",
           "\"RejoinSeconds\" must be 1 to 3600 seconds; using the default.",
       }) {
    SCOPED_TRACE(message);
    EXPECT_TRUE(ConsoleHas(message));
  }
  // The default suffix.
  EXPECT_TRUE(PlayUntilConsole("[Brox] Nick BroxBot is in use; trying BroxBot_"));
}

}  // namespace
}  // namespace brox::test
