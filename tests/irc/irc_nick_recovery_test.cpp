// The bot's nick: alternatives while the configured nick is taken or refused
// at registration, and getting the configured nick back afterwards.
#include "irc/irc_state_fixture.h"
#include "irc/link_state.h"

namespace brox::test {
namespace {

// Lines starting with `prefix` in `sent`, in order.
std::vector<std::string> LinesStarting(const std::string& sent, const std::string& prefix) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = sent.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = sent.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

class NickWireTest : public StateWireTest {
 protected:
  // A new connection registering `nick` as the configured one.
  void ReconnectAs(const std::string& nick, const char* suffix) {
    Reconnect(nick, kStatePassword, [&](IrcSettings& s) {
      SetText(&s.Nick, nick);
      std::snprintf(s.NickSuffix, sizeof(s.NickSuffix), "%s", suffix);
    });
  }
  static void SetText(char** field, const std::string& value) {
    BroxFree(*field);
    *field = HeapStrDup(value.c_str());
  }
  ConsoleCapture console_;
};

TEST_F(NickWireTest, RefusedNicksAtRegistrationGetAlternativesWithinTheNickLength) {
  struct Case {
    const char* what;
    const char* nick;
    const char* suffix;
    int knownLength;  // NICKLEN of the last server, 0 when none said one
    std::vector<const char*> refusals;
    std::vector<std::string> asked;  // the NICK lines that follow, one per refusal
    const char* console;             // the first console line about it
  } cases[] = {
      {"in use",
       "BroxBot",
       "",
       0,
       {"433", "433", "433"},
       {"NICK BroxBot_", "NICK BroxBot_1", "NICK BroxBot_2"},
       "[Brox] Nick BroxBot is in use; trying BroxBot_\n"},
      {"unavailable, own suffix",
       "BroxBot",
       "^",
       0,
       {"437", "433"},
       {"NICK BroxBot^", "NICK BroxBot^1"},
       "[Brox] Nick BroxBot is unavailable; trying BroxBot^\n"},
      {"within a known length",
       "BroxBotLong",
       "",
       9,
       {"432", "433", "433"},
       {"NICK BroxBotLo", "NICK BroxBotL_", "NICK BroxBot_1"},
       "[Brox] Nick BroxBotLong was refused; trying BroxBotLo\n"},
      {"too long, length unknown",
       "BroxBotLonger",
       "",
       0,
       {"432", "432", "433"},
       {"NICK BroxBotLo", "NICK Brox", "NICK Brox_"},
       "[Brox] Nick BroxBotLo was refused; trying Brox\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RememberNickLen(c.knownLength);
    ReconnectAs(c.nick, c.suffix);
    std::string asked = c.nick;
    std::string sent;
    for (const char* numeric : c.refusals) {
      sent += Deliver(std::string(":irc.test ") + numeric + " * " + asked + " :No\r\n");
      std::vector<std::string> nicks = LinesStarting(sent, "NICK ");
      ASSERT_FALSE(nicks.empty());
      asked = nicks.back().substr(5);
    }
    std::vector<std::string> expected(c.asked.begin(), c.asked.end());
    EXPECT_EQ(LinesStarting(sent, "NICK "), expected);
    EXPECT_TRUE(console_.WaitFor(c.console, milliseconds(1000)));
  }
  RememberNickLen(0);
}

TEST_F(NickWireTest, RefusalsForAnOlderRequestOrAfterManyTriesAskForNothing) {
  struct Ignored {
    const char* line;
    const char* why;
  } ignored[] = {
      {":irc.test 433 * SomeoneElse :in use\r\n", "not our latest request"},
      {":irc.test 433 * :Nickname is already in use\r\n", "no nick, only a reason"},
      {":irc.test 433 *\r\n", "no nick"},
      {":irc.test 433\r\n", "nothing but the numeric"},
  };
  for (const Ignored& line : ignored) EXPECT_EQ(Deliver(line.line), "") << line.why;
  std::string asked = "BroxBot";
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> nicks =
        LinesStarting(Deliver(":irc.test 433 * " + asked + " :in use\r\n"), "NICK ");
    ASSERT_EQ(nicks.size(), 1u) << i;
    asked = nicks[0].substr(5);
  }
  EXPECT_EQ(Deliver(":irc.test 433 * " + asked + " :in use\r\n"), "");
  EXPECT_TRUE(console_.WaitFor("[Brox] No nick was accepted after 20 tries\n", milliseconds(1000)));
}

// Registered as BroxBot_: NickServ is asked (the password goes to NickServ
// only), the nick is asked for, then watched with ISON until it is free.
TEST_F(NickWireTest, UnderAnotherNickTheBotAsksNickServThenWatchesUntilTheNickIsFree) {
  Reconnect("BroxBot", kStatePassword, [](IrcSettings& s) { s.NickCheckSeconds = 1; });
  Deliver(":irc.test 433 * BroxBot :in use\r\n");
  std::string welcome = Deliver(Welcome("BroxBot_"));
  EXPECT_EQ(welcome.find("IDENTIFY"), std::string::npos) << "no IDENTIFY under another nick";
  std::string ghost = std::string("PRIVMSG NickServ :GHOST BroxBot ") + kStatePassword + "\n";
  std::string sent = welcome + PumpUntilSent(ghost);
  ASSERT_NE(sent.find(ghost), std::string::npos);
  EXPECT_EQ(sent.find("ISON"), std::string::npos) << "NickServ first";
  EXPECT_TRUE(
      console_.WaitFor("[Brox] Registered as BroxBot_; taking BroxBot back when it is free\n"));
  EXPECT_TRUE(console_.WaitFor("[Brox] Asked NickServ to free BroxBot (GHOST)\n"));
  ASSERT_NE(PumpUntilSent("NICK BroxBot\n").find("NICK BroxBot\n"), std::string::npos);
  // Still held: the refusal starts no new alternative.
  EXPECT_EQ(Deliver(":irc.test 433 BroxBot_ BroxBot :in use\r\n").find("NICK"), std::string::npos);
  ASSERT_NE(PumpUntilSent("ISON BroxBot\n").find("ISON BroxBot\n"), std::string::npos);
  EXPECT_EQ(Deliver(":irc.test 303 BroxBot_ :BroxBot\r\n").find("NICK"), std::string::npos)
      << "online: nothing to do";
  EXPECT_NE(Deliver(":irc.test 303 BroxBot_ :\r\n").find("NICK BroxBot\n"), std::string::npos);
  std::string identify = std::string("PRIVMSG NickServ :IDENTIFY ") + kStatePassword + "\n";
  EXPECT_NE(Deliver(":BroxBot_!u@h NICK :BroxBot\r\n").find(identify), std::string::npos);
  EXPECT_TRUE(console_.WaitFor("[Brox] Took back the nick BroxBot\n"));
  EXPECT_EQ(console_.Text().find(kStatePassword), std::string::npos);
  // Back on the nick: no more checks.
  EXPECT_EQ(PumpUntilSent("ISON", milliseconds(1500)).find("ISON"), std::string::npos);
}

TEST_F(NickWireTest, WithMonitorTheServerSaysWhenTheNickIsFree) {
  // No password: NickServ is not asked.
  Reconnect("BroxBot", "", [](IrcSettings& s) { s.NickCheckSeconds = 1; });
  Deliver(":irc.test 433 * BroxBot :in use\r\n");
  std::string sent = Deliver(Welcome("BroxBot_", "PREFIX=(ov)@+ MONITOR=100 NICKLEN=30"));
  sent += PumpUntilSent("MONITOR + BroxBot\n");
  ASSERT_NE(sent.find("MONITOR + BroxBot\n"), std::string::npos);
  EXPECT_EQ(PumpUntilSent("ISON", milliseconds(1500)).find("ISON"), std::string::npos)
      << "MONITOR replaces the polling";
  EXPECT_EQ(sent.find("NickServ"), std::string::npos);
  EXPECT_EQ(Deliver(":irc.test 731 BroxBot_ :Other,BroxBot\r\n"), "NICK BroxBot\n");
  EXPECT_EQ(Deliver(":BroxBot_!u@h NICK :BroxBot\r\n"), "MONITOR - BroxBot\n");
}

// The usual case: the bot's ghost from its previous connection still holds
// the nick. When it goes (its QUIT seen in a shared channel, or found with
// ISON), the bot takes the nick back.
TEST_F(StateServerTest, AHeldNickIsReplacedAtRegistrationAndTakenBackWhenFree) {
  struct Case {
    const char* what;
    bool holderInChannel;
  } cases[] = {{"the holder quits in a shared channel", true},
               {"the holder is found gone by ISON", false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IrcTestClient watcher;
    ASSERT_TRUE(watcher.Connect(server_.Port(), "Watcher" + std::to_string(++round)));
    ASSERT_TRUE(watcher.Join("#admin"));
    auto ghost = std::make_unique<IrcTestClient>();
    ASSERT_TRUE(ghost->Connect(server_.Port(), "BroxBot"));
    if (c.holderInChannel) {
      ASSERT_TRUE(ghost->Join("#admin"));
    }
    size_t from = console_.Text().size();
    // No password: only the holder's QUIT, or ISON, can tell the nick is free.
    StartBot(
        "BroxBot", {{"#admin", "None", 'a'}},
        [&](IrcSettings* s) { s->NickCheckSeconds = c.holderInChannel ? 3600 : 1; }, "");
    // Registered under the alternative, the bot joins its channels at once.
    ASSERT_TRUE(PumpUntilSeen(watcher, ":BroxBot_!~BroxBot@127.0.0.1 JOIN :#admin"));
    EXPECT_TRUE(
        console_.WaitFor("[Brox] Nick BroxBot is in use; trying BroxBot_\n", kIrcWait, from));
    ASSERT_TRUE(PumpUntilConsole("[Brox] Registered as BroxBot_; taking BroxBot back", from));
    PumpFor(milliseconds(300));
    ghost->Send("QUIT :ghost gone");
    ghost.reset();
    ASSERT_TRUE(PumpUntilSeen(watcher, ":BroxBot_!~BroxBot@127.0.0.1 NICK :BroxBot"));
    EXPECT_TRUE(PumpUntilConsole("[Brox] Took back the nick BroxBot\n", from));
    IrcBroadcast('a', "relay as usual");
    EXPECT_TRUE(
        PumpUntilSeen(watcher, ":BroxBot!~BroxBot@127.0.0.1 PRIVMSG #admin :relay as usual"));
    IrcShutdown();
    FreeIrcSettings();
    ASSERT_TRUE(watcher.WaitForText(":BroxBot!~BroxBot@127.0.0.1 QUIT").size());  // nick free again
  }
}

// With a password, NickServ's GHOST frees the nick: here a test client plays
// NickServ, as an IRC operator that kills the holder.
TEST_F(StateServerTest, NickServsGhostCommandFreesTheNickAndTheBotIdentifies) {
  IrcTestClient& nickServ = Client("NickServ");
  ASSERT_TRUE(nickServ.BecomeOperator());
  IrcTestClient& holder = Client("BroxBot");
  (void)holder;
  // Checks are rare here: only the follow-up after GHOST can get the nick.
  StartBot("BroxBot", {{"#admin", "None", 'a'}},
           [](IrcSettings* s) { s->NickCheckSeconds = 3600; });
  std::string ghost = std::string("PRIVMSG NickServ :GHOST BroxBot ") + kStatePassword;
  ASSERT_TRUE(PumpUntilSeen(nickServ, ghost));
  for (const std::string& line : nickServ.Received())
    if (line.find(ghost) != std::string::npos) {
      EXPECT_EQ(line.rfind(":BroxBot_!", 0), 0u) << line;
    }
  nickServ.Send("KILL BroxBot :ghosted");
  std::string identify = std::string("PRIVMSG NickServ :IDENTIFY ") + kStatePassword;
  ASSERT_TRUE(PumpUntilSeen(nickServ, ":BroxBot!~BroxBot@127.0.0.1 " + identify));
  EXPECT_TRUE(PumpUntilConsole("[Brox] Took back the nick BroxBot\n"));
  EXPECT_EQ(console_.Text().find(kStatePassword), std::string::npos);
}

TEST_F(StateServerTest, ANickLongerThanTheServerAllowsIsCutToItsLength) {
  const std::string configured = "BroxBotWithANickFarTooLongForThisServer";  // 39; ngircd takes 30
  RememberNickLen(0);  // no NICKLEN known from an earlier test's server
  IrcTestClient& watcher = Client("Watcher");
  ASSERT_TRUE(watcher.Join("#admin"));
  StartBot(configured, {{"#admin", "None", 'a'}}, nullptr, "");
  ASSERT_TRUE(PumpUntilSeen(watcher, ":BroxBotWi!~"));  // registered within the classic 9
  EXPECT_TRUE(console_.WaitFor("[Brox] Nick " + configured + " was refused; trying BroxBotWi\n"));
  // Once the server has said NICKLEN=30, the bot takes as much of its nick as fits.
  const std::string cut = configured.substr(0, 30);
  ASSERT_TRUE(PumpUntilSeen(watcher, "NICK :" + cut));
  EXPECT_TRUE(PumpUntilConsole("[Brox] Took back the nick " + cut + "\n"));
}

}  // namespace
}  // namespace brox::test
