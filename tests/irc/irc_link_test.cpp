// The IRC link against a real ngircd: registration, joins, class routing,
// member tracking, keep-alive, losing the server and getting it back.
#include <gtest/gtest.h>

#include <algorithm>

#include "irc/irc_test_support.h"
#include "irc/outbound.h"
#include "runtime/worker.h"

namespace brox::test {
namespace {

constexpr const char* kPassword = "pw-Secret42";

class IrcLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateJobQueue();
    StartWorker();
    RecordDispatchedMessages();
    DispatchedMessages().clear();
  }
  void TearDown() override {
    // The shut-down order: the worker first, then the link.
    ShutdownJobQueue();
    IrcShutdown();
    FreeIrcSettings();
  }

  void StartServer() { ASSERT_TRUE(server_.Start()) << server_.Error(); }

  // Start-up step of the plug-in with these settings.
  void StartBot(const std::vector<std::string>& commands, const std::vector<ChannelSpec>& channels,
                int port = 0) {
    InstallIrcSettings("127.0.0.1", port ? port : server_.Port(), "BroxBot", kPassword, commands,
                       channels);
    ConnectIrcAtStartup();
  }

  // Drains (the game thread's part) while waiting for `client` to read a line
  // that satisfies `match`.
  std::string PumpUntilSeen(IrcTestClient& client,
                            const std::function<bool(const std::string&)>& match,
                            milliseconds wait = kIrcWait) {
    std::string seen;
    PumpUntil(
        [&] {
          bool timedOut = true;
          seen = client.WaitFor(match, milliseconds(2), &timedOut);
          return !timedOut;
        },
        wait);
    return seen;
  }
  std::string PumpUntilText(IrcTestClient& client, const std::string& needle,
                            milliseconds wait = kIrcWait) {
    return PumpUntilSeen(
        client, [&](const std::string& line) { return line.find(needle) != std::string::npos; },
        wait);
  }

  ConsoleCapture console_;
  NgircdServer server_;
};

// Index of the first received line containing `needle`, or -1.
int IndexOf(const std::vector<std::string>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

TEST_F(IrcLinkTest, RegistersIdentifiesRunsItsCommandsAndJoinsInConfiguredOrder) {
  StartServer();
  IrcTestClient nickServ;
  ASSERT_TRUE(nickServ.Connect(server_.Port(), "NickServ"));
  ASSERT_TRUE(nickServ.Join("#admin"));
  ASSERT_TRUE(nickServ.Join("#public"));

  StartBot({"PRIVMSG NickServ :exc-one", "PRIVMSG NickServ :exc-two"},
           {{"#admin", "None", 'a'}, {"#public", "None", 'p'}});
  ASSERT_FALSE(PumpUntilText(nickServ, "JOIN :#public").empty());
  ASSERT_TRUE(PumpUntil([] { return BotHasChannel("#admin") && BotHasChannel("#public"); }));

  std::vector<std::string> lines = nickServ.Received();
  int identify = IndexOf(
      lines, ":BroxBot!~BroxBot@127.0.0.1 PRIVMSG NickServ :IDENTIFY " + std::string(kPassword));
  int first = IndexOf(lines, "PRIVMSG NickServ :exc-one");
  int second = IndexOf(lines, "PRIVMSG NickServ :exc-two");
  int joinAdmin = IndexOf(lines, ":BroxBot!~BroxBot@127.0.0.1 JOIN :#admin");
  int joinPublic = IndexOf(lines, ":BroxBot!~BroxBot@127.0.0.1 JOIN :#public");
  EXPECT_GE(identify, 0);
  EXPECT_LT(identify, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, joinAdmin);
  EXPECT_LT(joinAdmin, joinPublic);
  // The password goes on the wire in the IDENTIFY line only, never to the console.
  EXPECT_EQ(console_.Text().find(kPassword), std::string::npos);
}

TEST_F(IrcLinkTest, BroadcastsReachTheChannelsTheirClassSelects) {
  StartServer();
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(server_.Port(), "Watcher"));
  for (const char* channel : {"#admin", "#public", "#raw"}) ASSERT_TRUE(watcher.Join(channel));
  // #raw is joined by a raw command and has no class.
  StartBot({"JOIN #raw"}, {{"#admin", "None", 'a'}, {"#public", "None", 'P'}});
  ASSERT_TRUE(PumpUntil(
      [] { return BotHasChannel("#admin") && BotHasChannel("#public") && BotHasChannel("#raw"); }));

  IrcBroadcast('a', "to-a");
  IrcBroadcast('p', "to-p");
  IrcBroadcast('b',
               "to-b \x03"
               "4red");
  IrcBroadcast('b', "done");
  std::vector<std::string> got;
  int done = 0;
  watcher.WaitFor([&](const std::string& line) {
    size_t at = line.find(" PRIVMSG ");
    // Only the broadcasts: the join greetings come before them.
    bool broadcast =
        line.find(" :to-") != std::string::npos || line.find(" :done") != std::string::npos;
    if (at != std::string::npos && line.rfind(":BroxBot!", 0) == 0 && broadcast) {
      got.push_back(line.substr(at + 9));
      if (line.find(":done") != std::string::npos) ++done;
    }
    return done == 3;
  });
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected = {"#admin :to-a",
                                       "#public :to-p",  // class a and class P
                                       "#admin :done",
                                       "#admin :to-b \x03"
                                       "4red",
                                       "#public :done",
                                       "#public :to-b \x03"
                                       "4red",
                                       "#raw :done",
                                       "#raw :to-b \x03"
                                       "4red"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST_F(IrcLinkTest, MembersAndTheirStatusFollowNamesModeKickPartAndNick) {
  StartServer();
  IrcTestClient owner;
  ASSERT_TRUE(owner.Connect(server_.Port(), "Owner"));
  ASSERT_TRUE(owner.BecomeOperator());
  ASSERT_TRUE(owner.Join("#admin"));
  std::vector<std::unique_ptr<IrcTestClient>> users;
  for (const char* nick : {"AdminU", "OpU", "HalfU", "VoiceU", "PlainU"}) {
    users.push_back(std::make_unique<IrcTestClient>());
    ASSERT_TRUE(users.back()->Connect(server_.Port(), nick));
    ASSERT_TRUE(users.back()->Join("#admin"));
  }
  for (const char* mode : {"+q Owner", "+a AdminU", "+o OpU", "+h HalfU", "+v VoiceU"})
    owner.Send(std::string("MODE #admin ") + mode);
  std::vector<std::string> names;
  for (int i = 0; i < 50 && names.size() != 6u; ++i) {
    names = owner.Names("#admin");
    if (std::find(names.begin(), names.end(), "+VoiceU") == names.end()) names.clear();
  }
  ASSERT_EQ(names.size(), 6u) << "ngircd did not give the modes";

  StartBot({}, {{"#admin", "None", 'a'}});
  ASSERT_TRUE(PumpUntil([] { return BotHasChannel("#admin"); }));
  struct Case {
    const char* nick;
    char mode;
  } cases[] = {{"Owner", '~'}, {"AdminU", '&'}, {"OpU", '@'},
               {"HalfU", '%'}, {"VoiceU", '+'}, {"PlainU", 0}};
  PumpUntil([] {
    char mode;
    return FindChannelMemberMode("PlainU", "#admin", &mode);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick);
    char mode = 'x';
    ASSERT_TRUE(FindChannelMemberMode(c.nick, "#admin", &mode));
    EXPECT_EQ(mode, c.mode);
  }

  auto modeOf = [](const char* nick) {
    char mode = 'x';
    return FindChannelMemberMode(nick, "#admin", &mode) ? mode : 'x';
  };
  // MODE: the bot asks for NAMES again and sees the new status.
  owner.Send("MODE #admin +v PlainU");
  EXPECT_TRUE(PumpUntil([&] { return modeOf("PlainU") == '+'; }));
  // KICK and PART take the member off the list.
  owner.Send("KICK #admin HalfU :out");
  EXPECT_TRUE(PumpUntil([&] { return modeOf("HalfU") == 'x'; }));
  users[3]->Send("PART #admin :bye");
  EXPECT_TRUE(PumpUntil([&] { return modeOf("VoiceU") == 'x'; }));
  // NICK: the member keeps his status under the new nick, and his messages
  // reach the dispatcher.
  users[1]->Send("NICK OpRenamed");
  EXPECT_TRUE(PumpUntil([&] { return modeOf("OpRenamed") == '@'; }));
  EXPECT_EQ(modeOf("OpU"), 'x');
  users[1]->Send("PRIVMSG #admin :!hello there");
  ASSERT_TRUE(PumpUntil([] { return !DispatchedMessages().empty(); }));
  EXPECT_EQ(DispatchedMessages()[0].Nick, "OpRenamed");
  EXPECT_EQ(DispatchedMessages()[0].Mode, '@');
  EXPECT_EQ(DispatchedMessages()[0].Text, "!hello there");
}

TEST_F(IrcLinkTest, AnsweringPingKeepsTheLinkThroughSeveralKeepAliveRounds) {
  server_.SetPingTimeouts(5, 5);
  StartServer();
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(server_.Port(), "Watcher"));
  ASSERT_TRUE(watcher.Join("#admin"));
  StartBot({}, {{"#admin", "None", 'a'}});
  ASSERT_TRUE(PumpUntil([] { return BotHasChannel("#admin"); }));
  // Without a PONG ngircd drops an idle client 10 s after its last line.
  bool timedOut = false;
  PumpUntil(
      [&] {
        watcher.WaitForText("QUIT", milliseconds(2), &timedOut);
        return !timedOut;
      },
      std::chrono::seconds(13));
  EXPECT_TRUE(timedOut) << "the bot was dropped: " << server_.Log();
  EXPECT_TRUE(IrcConnected());
  IrcBroadcast('b', "still here");
  EXPECT_FALSE(PumpUntilText(watcher, "still here").empty());
}

TEST_F(IrcLinkTest, LosingTheServerReconnectsUntilItIsBackAndRejoins) {
  StartServer();
  const int port = server_.Port();
  StartBot({}, {{"#admin", "None", 'a'}, {"#public", "None", 'p'}});
  ASSERT_TRUE(PumpUntil([] { return BotHasChannel("#admin") && BotHasChannel("#public"); }));

  server_.Stop();
  ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
  EXPECT_TRUE(console_.WaitFor("[Brox] 127.0.0.1 has disconnected! Attempting to reconnect...\n"));
  ASSERT_TRUE(console_.WaitFor("[Brox] Connect try #1...Failed\n"));
  // Broadcasting while there is no connection sends nothing and fails nothing.
  IrcBroadcast('b', "nobody hears this");

  ASSERT_TRUE(server_.Start(port)) << server_.Error();
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(port, "Watcher"));
  ASSERT_TRUE(watcher.Join("#admin"));
  ASSERT_TRUE(console_.WaitFor("[Brox] Connect try #2...Connected\n", std::chrono::seconds(20)));
  EXPECT_FALSE(PumpUntilText(watcher, ":BroxBot!~BroxBot@127.0.0.1 JOIN :#admin").empty());
  ASSERT_TRUE(PumpUntil([] { return BotHasChannel("#admin") && BotHasChannel("#public"); }));
  IrcBroadcast('a', "back");
  EXPECT_FALSE(PumpUntilText(watcher, "PRIVMSG #admin :back").empty());
  EXPECT_EQ(console_.Count("Connect try"), 2u);
  EXPECT_EQ(console_.Text().find(kPassword), std::string::npos);
}

TEST_F(IrcLinkTest, AnErrorFromTheServerEndsTheLinkAndTheBotComesBack) {
  StartServer();
  IrcTestClient oper;
  ASSERT_TRUE(oper.Connect(server_.Port(), "Oper"));
  ASSERT_TRUE(oper.BecomeOperator());
  ASSERT_TRUE(oper.Join("#admin"));
  StartBot({}, {{"#admin", "None", 'a'}});
  ASSERT_FALSE(PumpUntilText(oper, "JOIN :#admin").empty());

  oper.Send("KILL BroxBot :enough");  // ngircd sends "ERROR :KILLed by Oper: enough"
  ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
  EXPECT_TRUE(console_.WaitFor("[Brox] 127.0.0.1 has disconnected! Attempting to reconnect...\n"));
  EXPECT_TRUE(console_.WaitFor("[Brox] Connect try #1...Connected\n"));
  EXPECT_FALSE(PumpUntilText(oper, ":BroxBot!~BroxBot@127.0.0.1 JOIN :#admin").empty());
}

TEST_F(IrcLinkTest, AFloodBetweenTwoDrainsIsHandledInArrivalOrder) {
  server_.SetPenalties(false);  // the user floods
  StartServer();
  IrcTestClient op;
  ASSERT_TRUE(op.Connect(server_.Port(), "Op"));
  ASSERT_TRUE(op.Join("#admin"));
  StartBot({}, {{"#admin", "None", 'a'}});
  ASSERT_TRUE(PumpUntil([] {
    char mode;
    return FindChannelMemberMode("Op", "#admin", &mode);
  }));

  // Within the inbound bound: nothing is dropped.
  constexpr int kLines = 500;
  for (int i = 0; i < kLines; ++i) op.Send("PRIVMSG #admin :line " + std::to_string(i));
  op.Send("PRIVMSG #admin :last");
  // No drain until everything is queued.
  auto deadline = std::chrono::steady_clock::now() + kIrcWait;
  while (InboundCount() < kLines + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_GE(InboundCount(), kLines + 1);
  // Several drains: each hands on a bounded number of lines.
  DrainIrcInbound();
  EXPECT_LT(DispatchedMessages().size(), static_cast<size_t>(kLines + 1));
  ASSERT_TRUE(PumpUntil([] { return DispatchedMessages().size() == kLines + 1; }));
  for (int i = 0; i < kLines; ++i)
    ASSERT_EQ(DispatchedMessages()[i].Text, "line " + std::to_string(i));
  EXPECT_EQ(DispatchedMessages().back().Text, "last");
}

// Regression: with the server's flood limit on, a burst of broadcasts was
// sent as fast as the socket took it. Paced, 200 broadcasts reach the channel
// whole and in order, and the server keeps the bot. (Faster numbers than
// the defaults, which would take seven minutes here.)
TEST_F(IrcLinkTest, ABurstOfTwoHundredBroadcastsReachesTheChannelWholeAndInOrder) {
  StartServer();  // ngircd's own flood limit on
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(server_.Port(), "Watcher"));
  ASSERT_TRUE(watcher.Join("#admin"));
  InstallIrcSettings("127.0.0.1", server_.Port(), "BroxBot", kPassword, {},
                     {{"#admin", "None", 'a'}});
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.FloodLineTime = 150; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.FloodBytesPerSecond = 0; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.FloodBurstTime = 1000; }));
  ConnectIrcAtStartup();
  ASSERT_TRUE(PumpUntil([] { return BotHasChannel("#admin"); }));
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) IrcBroadcast('a', "burst %d of the match", i);
  int next = 0;
  bool outOfOrder = false;
  PumpUntilSeen(
      watcher,
      [&](const std::string& line) {
        if (line.find("PRIVMSG #admin :burst ") == std::string::npos) return false;
        // Lines that waited together may share one, in order.
        for (size_t at = line.find("burst "); at != std::string::npos;
             at = line.find("burst ", at + 6)) {
          if (std::stoi(line.substr(at + 6)) != next) outOfOrder = true;
          ++next;
        }
        return next >= kLines;
      },
      std::chrono::seconds(150));
  EXPECT_EQ(next, kLines);
  EXPECT_FALSE(outOfOrder);
  EXPECT_TRUE(IrcConnected());
  EXPECT_EQ(console_.Text().find("disconnected"), std::string::npos) << server_.Log();
}

// Regression: a 3 s outage of the server lost the game events of the
// outage and more. Broadcasts made while the server is gone are kept and
// reach the channel, in order, once the bot has joined again.
TEST_F(IrcLinkTest, AShortOutageOfTheServerLosesNoBroadcast) {
  StartServer();
  const int port = server_.Port();
  StartBot({}, {{"#admin", "None", 'a'}});
  ASSERT_TRUE(PumpUntil([] { return BotHasChannel("#admin"); }));
  server_.Stop();
  ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
  for (int i = 0; i < 30; ++i) {
    IrcBroadcast('a', "outage %d", i);
    PumpFor(milliseconds(30));
  }
  ASSERT_TRUE(server_.Start(port)) << server_.Error();
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(port, "Watcher"));
  ASSERT_TRUE(watcher.Join("#admin"));
  int next = 0;
  PumpUntilSeen(
      watcher,
      [&](const std::string& line) {
        if (line.find("PRIVMSG #admin :outage " + std::to_string(next)) != std::string::npos)
          ++next;
        return next == 30;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(next, 30);
  IrcBroadcast('a', "after");
  EXPECT_FALSE(PumpUntilText(watcher, "PRIVMSG #admin :after").empty());
  EXPECT_EQ(console_.Text().find("were dropped"), std::string::npos);
}

// A server that is down at start-up is tried again, as after a lost link;
// with no server named there is nothing to try.
TEST_F(IrcLinkTest, AFailedConnectAtStartUpIsReportedAndTriedAgainUnlessNoServerIsNamed) {
  struct Case {
    std::string host;
    int port;
    const char* message;
    bool triedAgain;
  } cases[] = {
      {"127.0.0.1", FreeLoopbackPort(),
       "IRC: Couldn't connect \"127.0.0.1\": Connection refused by host.\n", true},
      {"", 6667, "IRC: Couldn't connect \"\": Could not resolve host.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    size_t from = console_.Text().size();
    InstallIrcSettings(c.host, c.port, "BroxBot", kPassword, {}, {{"#admin", "None", 'a'}});
    ConnectIrcAtStartup();
    EXPECT_TRUE(console_.WaitFor(c.message, kIrcWait, from));
    EXPECT_FALSE(IrcConnected());
    if (c.triedAgain) {
      EXPECT_TRUE(console_.WaitFor("[Brox] Connect try #1...Failed\n", kIrcWait, from));
    } else {
      // A try would come after about a second.
      PumpFor(milliseconds(2500));
      EXPECT_EQ(console_.Text().find("Connect try", from), std::string::npos);
    }
    IrcShutdown();
  }
  EXPECT_EQ(WorkerStatus(), kWorkerRunning | kWorkerIdle);
}

}  // namespace
}  // namespace brox::test
