// Kicked, the bot says so, sends nothing more to the channel and rejoins
// after a delay that grows when it is kicked again; refused joins are
// reported with the channel and the reason, and get no greeting.
#include "irc/irc_state_fixture.h"
#include "irc/link_state.h"
#include "settings/message_strings.h"

namespace brox::test {
namespace {

std::string Greeting() {
  std::string greeting = GetMessageString(IrcJoinGreeting);
  for (size_t at; (at = greeting.find(":version:")) != std::string::npos;)
    greeting.replace(at, 9, "0.6.1");
  return greeting;
}

TEST_F(StateWireTest, AfterAKickNothingGoesToTheChannelUntilTheBotHasRejoined) {
  ConsoleCapture console;
  Deliver(Welcome() + JoinLines("#admin", "@Op BroxBot") + JoinLines("#public", "BroxBot"));
  Deliver(":Op!u@h KICK #admin BroxBot :behave\x07\r\n");
  EXPECT_TRUE(console.WaitFor("[Brox] Kicked from #admin by Op (behave?); rejoining in 1 s\n"));
  EXPECT_EQ(MembersOf("#admin"), std::vector<std::string>{"<none>"});
  IrcBroadcast('b', "while out");
  EXPECT_EQ(Deliver(""), "PRIVMSG #public :while out\n");

  // The rejoin is refused (banned): reported, and tried again later.
  EXPECT_EQ(PumpUntilSent("JOIN #admin None\n"), "JOIN #admin None\n");
  Deliver(":irc.test 474 BroxBot #admin :Cannot join channel (+b)\r\n");
  EXPECT_TRUE(console.WaitFor("[Brox] Cannot join #admin: the bot is banned (+b)\n"));
  EXPECT_TRUE(console.WaitFor("[Brox] Trying #admin again in 2 s\n"));
  EXPECT_EQ(PumpUntilSent("JOIN #admin None\n"), "JOIN #admin None\n");

  // Back in: greeted, and broadcasts reach the channel again.
  EXPECT_EQ(Deliver(JoinLines("#admin", "@Op BroxBot")), "PRIVMSG #admin :" + Greeting() + "\n");
  EXPECT_TRUE(console.WaitFor("[Brox] Rejoined #admin\n"));
  IrcBroadcast('a', "back");
  EXPECT_EQ(Deliver(""), "PRIVMSG #admin :back\n");

  // Kicked again soon after rejoining: the wait doubles.
  Deliver(":Op!u@h KICK #admin BroxBot :again\r\n");
  EXPECT_TRUE(console.WaitFor("rejoining in 4 s\n"));
  // Parting on purpose: no rejoin.
  Deliver(":BroxBot!u@h PART #public\r\n");
  EXPECT_EQ(MembersOf("#public"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(PumpUntilSent("JOIN #public", milliseconds(2500)).find("JOIN #public"),
            std::string::npos);
}

TEST_F(StateWireTest, EachRefusedJoinIsReportedWithItsReasonAndGetsNoGreeting) {
  ConsoleCapture console;
  Deliver(Welcome());
  struct Case {
    const char* numeric;
    const char* reason;
  } cases[] = {
      {"471", "the channel is full (+l)"},
      {"473", "the channel is invite only (+i)"},
      {"474", "the bot is banned (+b)"},
      {"475", "wrong channel key (+k)"},
      {"437", "the channel is temporarily unavailable"},
      {"403", "no such channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numeric);
    EXPECT_EQ(Deliver(std::string(":irc.test ") + c.numeric + " BroxBot #public :Cannot join\r\n"),
              "");
    EXPECT_TRUE(console.WaitFor(std::string("[Brox] Cannot join #public: ") + c.reason + "\n",
                                milliseconds(1000)));
  }
  EXPECT_EQ(MembersOf("#public"), std::vector<std::string>{"<none>"});
  auto refused = [](const char* channel) {
    MutexLock<RecursiveMutex> guard(IrcLock());
    return IrcJoinRefused(g_Irc, channel);
  };
  EXPECT_TRUE(refused("#PUBLIC"));
  EXPECT_FALSE(refused("#admin")) << "not answered yet";
  Deliver(JoinLines("#public", "BroxBot"));
  EXPECT_FALSE(refused("#public")) << "joined after all";
  // The same numerics about a channel the bot is in are not join failures.
  Deliver(JoinLines("#admin", "BroxBot"));
  Deliver(":irc.test 403 BroxBot #admin :No such channel\r\n");
  EXPECT_EQ(console.Text().find("Cannot join #admin"), std::string::npos);
}

TEST_F(StateServerTest, AKickedBotRejoinsAndWaitsLongerWhenKickedAgain) {
  IrcTestClient& op = Client("Op");
  ASSERT_TRUE(op.Join("#admin"));
  StartBot("BroxBot", {{"#admin", "None", 'a'}});
  ASSERT_TRUE(PumpUntilSeen(op, "PRIVMSG #admin :" + Greeting()));

  struct Case {
    int wait;  // seconds the console announces
  } cases[] = {{1}, {2}, {4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    size_t from = console_.Text().size();
    op.Send("KICK #admin BroxBot :out");
    std::string kicked =
        "[Brox] Kicked from #admin by Op (out); rejoining in " + std::to_string(c.wait) + " s\n";
    ASSERT_TRUE(PumpUntilConsole(kicked, from));
    EXPECT_FALSE(BotHasChannel("#admin"));
    ASSERT_TRUE(PumpUntilSeen(op, ":BroxBot!~BroxBot@127.0.0.1 JOIN :#admin",
                              milliseconds(1000 * c.wait + 5000)));
    ASSERT_TRUE(PumpUntilSeen(op, "PRIVMSG #admin :" + Greeting()));
    EXPECT_TRUE(PumpUntilConsole("[Brox] Rejoined #admin\n", from));
    EXPECT_TRUE(BotHasChannel("#admin"));
  }
}

TEST_F(StateServerTest, ChannelsThatRefuseTheBotAreReportedAndTheOthersJoined) {
  IrcTestClient& op = Client("Op");
  struct Case {
    const char* channel;
    const char* mode;  // set by the channel's operator
    const char* reason;
  } cases[] = {
      {"#keyed", "+k rightkey", "wrong channel key (+k)"},
      {"#banned", "+b BroxBot!*@*", "the bot is banned (+b)"},
      {"#full", "+l 1", "the channel is full (+l)"},
      {"#invite", "+i", "the channel is invite only (+i)"},
  };
  std::vector<ChannelSpec> channels;
  for (const Case& c : cases) {
    ASSERT_TRUE(op.Join(c.channel));
    op.Send(std::string("MODE ") + c.channel + " " + c.mode);
    ASSERT_FALSE(op.WaitForText(std::string("MODE ") + c.channel).empty()) << c.channel;
    channels.push_back({c.channel, std::string(c.channel) == "#keyed" ? "wrongkey" : "None", 'a'});
  }
  ASSERT_TRUE(op.Join("#open"));
  channels.push_back({"#open", "None", 'p'});
  StartBot("BroxBot", channels);
  // A server's flood limit may space the five joins out by seconds.
  ASSERT_TRUE(PumpUntilSeen(op, "PRIVMSG #open :" + Greeting(), milliseconds(40000)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_TRUE(
        PumpUntilConsole(std::string("[Brox] Cannot join ") + c.channel + ": " + c.reason + "\n"));
    EXPECT_FALSE(BotHasChannel(c.channel));
  }
  // Nothing went to the refused channels: the operator in them saw no greeting.
  IrcBroadcast('a', "admin only");
  IrcBroadcast('b', "for all");
  ASSERT_TRUE(PumpUntilSeen(op, "PRIVMSG #open :for all"));
  for (const std::string& line : op.Received()) {
    if (line.rfind(":BroxBot!", 0) != 0 || line.find(" PRIVMSG ") == std::string::npos) continue;
    EXPECT_NE(line.find(" PRIVMSG #open :"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brox::test
