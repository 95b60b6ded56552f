// The IRC link against a loopback peer that plays the server byte for byte:
// exact lines on the wire, line splitting, the inbound handler's effects.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <random>

#include "irc/irc_test_support.h"
#include "irc/outbound.h"
#include "runtime/fatal.h"
#include "runtime/heap.h"
#include "runtime/worker.h"
#include "settings/message_strings.h"

namespace brox::test {
namespace {

constexpr const char* kPassword = "pw-Secret42";
constexpr const char* kRegistration = "NICK BroxBot\nUSER BroxBot 0 * :BroxBot\n";

std::vector<std::string>& RecordedLines() {
  static std::vector<std::string> lines;
  return lines;
}

class IrcWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_.Port(), 0);
    InstallIrcSettings("127.0.0.1", peer_.Port(), "BroxBot", kPassword,
                       {"MODE BroxBot +B", "PRIVMSG Watcher :hello"},
                       {{"#admin", "None", 'a'}, {"#public", "pubkey", 'P'}});
    ASSERT_EQ(IrcConnect("127.0.0.1", peer_.Port(), "BroxBot", kPassword, g_IrcSettings->Commands),
              nullptr);
    ASSERT_TRUE(peer_.Accept());
    ASSERT_EQ(peer_.ReadUntil(kRegistration), kRegistration);
    RecordDispatchedMessages();
    DispatchedMessages().clear();
    RecordedLines().clear();
  }
  void TearDown() override {
    IrcShutdown();
    FreeIrcSettings();
  }

  // Sends `lines` from the server and drains until `expected` bytes (after
  // what was already received) have arrived at the peer.
  std::string Exchange(const std::string& lines, const std::string& expected) {
    size_t before = peer_.Received().size();
    EXPECT_TRUE(peer_.Send(lines));
    PumpUntil([&] {
      return peer_.ReadUntil(expected, milliseconds(5), before).size() >= before + expected.size();
    });
    return peer_.Received().substr(before);
  }

  // Drains until the connection has queued and handled `lines`.
  void Deliver(const std::string& lines) {
    ASSERT_TRUE(peer_.Send(lines + "PING :sync\r\n"));
    size_t before = peer_.Received().size();
    ASSERT_TRUE(PumpUntil([&] {
      return peer_.ReadUntil("PONG :sync\n", milliseconds(1), before)
                 .find("PONG :sync\n", before) != std::string::npos;
    }));
  }

  RawPeer peer_;
};

TEST_F(IrcWireTest, WelcomeIdentifiesSendsCommandsThenJoinsEachChannelAndGreetsOnceJoined) {
  std::string greeting = GetMessageString(IrcJoinGreeting);
  for (size_t at; (at = greeting.find(":version:")) != std::string::npos;)
    greeting.replace(at, 9, "0.6.1");
  std::string expected = std::string(
                             "CAP REQ :multi-prefix\n"
                             "PRIVMSG NickServ :IDENTIFY ") +
                         kPassword +
                         "\n"
                         "MODE BroxBot +B\n"
                         "PRIVMSG Watcher :hello\n"
                         "JOIN #admin None\n"
                         "JOIN #public pubkey\n";
  EXPECT_EQ(Exchange(":irc.test 001 BroxBot :Welcome\r\n", expected), expected);
  // The greeting follows the server's confirmation of the join, channel by channel.
  std::string joined = "PRIVMSG #public :" + greeting + "\n";
  EXPECT_EQ(Exchange(JoinLines("#public", "BroxBot"), joined), joined);
}

TEST_F(IrcWireTest, PingIsAnsweredWithItsSecondWordExactly) {
  EXPECT_EQ(Exchange("PING :irc.test extra\r\n", "PONG :irc.test\n"), "PONG :irc.test\n");
  EXPECT_EQ(Exchange("PING token\n", "PONG token\n"), "PONG token\n");
}

TEST_F(IrcWireTest, NamesReplyGivesEachMemberItsPrefixAndReplacesTheList) {
  Deliver(JoinLines("#admin", "~Owner &Admin @Op %Half +Voice Plain @+Both"));
  struct Case {
    const char* nick;
    bool found;
    char mode;
  } cases[] = {{"Owner", true, '~'}, {"Admin", true, '&'}, {"Op", true, '@'},
               {"Half", true, '%'},  {"Voice", true, '+'}, {"Plain", true, 0},
               {"Both", true, '@'},  {"~Owner", false, 0}, {"owner", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick);
    char mode = 'x';
    EXPECT_EQ(FindChannelMemberMode(c.nick, "#admin", &mode), c.found);
    if (c.found) {
      EXPECT_EQ(mode, c.mode);
    }
  }
  char mode;
  EXPECT_FALSE(FindChannelMemberMode("Op", "#ADMIN", &mode)) << "channel match is exact";

  // A second reply for the channel replaces its members.
  Deliver(":irc.test 353 BroxBot = #admin :@Plain\r\n:irc.test 366 BroxBot #admin :End\r\n");
  EXPECT_FALSE(FindChannelMemberMode("Op", "#admin", &mode));
  ASSERT_TRUE(FindChannelMemberMode("Plain", "#admin", &mode));
  EXPECT_EQ(mode, '@');
}

TEST_F(IrcWireTest, ChannelMessagesFromKnownMembersReachTheDispatcher) {
  Deliver(JoinLines("#admin", "@Op Plain"));
  Deliver(
      ":Op!u@h PRIVMSG #admin :!kick  Tom now\r\n"  // two spaces kept
      ":plain!u@h PRIVMSG #ADMIN :hi there\r\n"     // both compared without case
      ":Op!u@h PRIVMSG BroxBot :private\r\n"        // not a channel: ignored
      ":Stranger!u@h PRIVMSG #admin :who am i\r\n"  // not a member: ignored
      ":Op!u@h PRIVMSG #public :not joined\r\n"     // the bot is not in #public
      ":Op!u@h PRIVMSG #admin\r\n");                // too short: ignored
  auto& messages = DispatchedMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Nick, "Op");
  EXPECT_EQ(messages[0].Mode, '@');
  EXPECT_EQ(messages[0].Channel, "#admin");
  EXPECT_EQ(messages[0].Text, "!kick  Tom now");
  EXPECT_EQ(messages[1].Nick, "Plain");
  EXPECT_EQ(messages[1].Mode, 0);
  EXPECT_EQ(messages[1].Channel, "#ADMIN");
  EXPECT_EQ(messages[1].Text, "hi there");
}

TEST_F(IrcWireTest, RenamedMemberKeepsHisEntryUnderTheNewNick) {
  Deliver(JoinLines("#admin", "@Op Plain") + JoinLines("#public", "Op"));
  Deliver(":Op!u@h NICK :NewOp\r\n:NewOp!u@h PRIVMSG #admin :!help\r\n");
  char mode;
  EXPECT_FALSE(FindChannelMemberMode("Op", "#admin", &mode));
  ASSERT_TRUE(FindChannelMemberMode("NewOp", "#admin", &mode));
  EXPECT_EQ(mode, '@');
  EXPECT_TRUE(FindChannelMemberMode("NewOp", "#public", &mode));
  ASSERT_EQ(DispatchedMessages().size(), 1u);
  EXPECT_EQ(DispatchedMessages()[0].Nick, "NewOp");
  // Without a colon the word is taken as it stands.
  Deliver(":Plain!u@h NICK Plainer\r\n");
  EXPECT_TRUE(FindChannelMemberMode("Plainer", "#admin", &mode));
}

// The byte-at-a-time reader the chunked receive thread must match.
std::vector<std::string> ReferenceLines(const std::string& stream) {
  std::vector<std::string> lines;
  char line[2048];
  size_t length = 0;
  for (char byte : stream) {
    if (byte == '\n' || byte == '\r') {
      line[length] = '\0';
      lines.emplace_back(line);  // a NUL byte ends the queued text
      length = 0;
    } else {
      line[length++] = byte;
      if (length == 2048) length = 0;
    }
  }
  return lines;
}

TEST_F(IrcWireTest, ReceivedBytesBecomeTheLinesAByteByByteReaderWouldQueue) {
  std::string stream = "a\r\nb\n\rc\r";
  stream += std::string(2047, 'x') + "\n";               // longest line kept
  stream += std::string(2048, 'y') + "\n";               // dropped, then an empty line
  stream += std::string(2049, 'z') + "tail\n";           // first 2048 dropped, rest kept
  stream += std::string("nul\0byte\n", 9);               // NUL ends the text
  stream += std::string(5000, 'w') + "\r\n";             // two cuts and a rest
  stream += "\n\n\r\r" + std::string(4095, 'v') + "\n";  // across read chunks
  stream += "END\n";
  std::vector<std::string> expected = ReferenceLines(stream);
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    g_Irc->LineHandler = [](IrcConnection*, const char* line) {
      RecordedLines().emplace_back(line);
    };
  }
  // Pieces of awkward sizes, so line ends fall at every kind of boundary.
  std::mt19937 random(7);
  const size_t sizes[] = {1, 2, 3, 7, 2047, 2048, 2049, 4095, 4096, 4097};
  for (size_t at = 0; at < stream.size();) {
    size_t size = std::min(sizes[random() % 10], stream.size() - at);
    ASSERT_TRUE(peer_.Send(stream.substr(at, size)));
    at += size;
  }
  ASSERT_TRUE(
      PumpUntil([] { return !RecordedLines().empty() && RecordedLines().back() == "END"; }));
  EXPECT_EQ(RecordedLines(), expected);
}

TEST_F(IrcWireTest, LinesQueuedBetweenTwoDrainsAreHandledInArrivalOrder) {
  constexpr int kLines = 20000;
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    g_Irc->LineHandler = [](IrcConnection*, const char* line) {
      RecordedLines().emplace_back(line);
    };
  }
  std::string flood;
  for (int i = 0; i < kLines; ++i) flood += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(peer_.Send(flood));
  auto deadline = std::chrono::steady_clock::now() + kIrcWait;
  while (InboundCount() < kLines && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(InboundCount(), kLines);
  DrainIrcInbound();
  EXPECT_EQ(InboundCount(), 0);
  ASSERT_EQ(RecordedLines().size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(RecordedLines()[i], "line " + std::to_string(i));
}

TEST_F(IrcWireTest, EveryLineSentIsOneLineWhateverTheTextHolds) {
  Deliver(JoinLines("#admin", "@Op"));
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string expected;
  } cases[] = {
      {"raw with line breaks in an argument",
       [] { IrcSendRaw("PRIVMSG %s :%s\n", "#admin", "x\r\nJOIN #evil\rQUIT"); },
       "PRIVMSG #admin :x  JOIN #evil QUIT\n"},
      {"raw whose argument brings the line end", [] { IrcSendRaw("%s", "NOTICE Op :done\n"); },
       "NOTICE Op :done\n"},
      {"privmsg text and target", [] { IrcPrivmsg("#ad\nmin", "%s", "hi\r\nQUIT :bye\n"); },
       "PRIVMSG #ad min :hi  QUIT :bye\n"},
      {"broadcast", [] { IrcBroadcast('b', "one\ntwo\r\n"); }, "PRIVMSG #admin :one two\n"},
      {"colour placeholders", [] { IrcBroadcast('b', ":colour:4red:colour: %s", ":colour:"); },
       "PRIVMSG #admin :\x03"
       "4red\x03 \x03\n"},
      {"raw cut keeps its line end",
       [] { IrcSendRaw("PRIVMSG #admin :%s\n", std::string(3000, 'k').c_str()); },
       "PRIVMSG #admin :" + std::string(2047 - 16, 'k') + "\n"},
      {"broadcast cut to 2048 bytes with its line feed",
       [] { IrcBroadcast('b', "%s", std::string(2047, 'b').c_str()); },
       "PRIVMSG #admin :" + std::string(2048 - 17, 'b') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = peer_.Received().size();
    c.send();
    IrcSendRaw("MARK\n");
    peer_.ReadUntil("MARK\n", kIrcWait, before);
    EXPECT_EQ(peer_.Received().substr(before), c.expected + "MARK\n");
  }
}

TEST_F(IrcWireTest, BroadcastsGoToTheChannelsTheirClassSelects) {
  Deliver(JoinLines("#admin", "@Op") +
          JoinLines("#PUBLIC", "@Op") +  // configured as #public, class P
          JoinLines("#raw", "@Op"));     // joined by a raw command: no class
  struct Case {
    char cls;
    std::string expected;
  } cases[] = {
      {'a', "PRIVMSG #admin :t\n"},
      {'A', "PRIVMSG #admin :t\n"},
      {'p', "PRIVMSG #PUBLIC :t\n"},
      {'b', "PRIVMSG #admin :t\nPRIVMSG #PUBLIC :t\nPRIVMSG #raw :t\n"},
      {'B', "PRIVMSG #admin :t\nPRIVMSG #PUBLIC :t\nPRIVMSG #raw :t\n"},
      {'x', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.cls));
    size_t before = peer_.Received().size();
    IrcBroadcast(c.cls, "t");
    IrcSendRaw("MARK\n");
    peer_.ReadUntil("MARK\n", kIrcWait, before);
    std::string got = peer_.Received().substr(before);
    EXPECT_EQ(got, c.expected + "MARK\n");
  }
}

TEST_F(IrcWireTest, ErrorFromTheServerEndsTheConnectionAndReconnectsOnANewSocket) {
  ConsoleCapture console;
  CreateJobQueue();
  StartWorker();
  Deliver(JoinLines("#admin", "@Op"));
  ASSERT_TRUE(
      peer_.Send(":Op!u@h PRIVMSG #admin :before\r\n"
                 "ERROR :Closing Link: BroxBot (Killed)\r\n"));
  ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
  ASSERT_EQ(DispatchedMessages().size(), 1u);
  EXPECT_EQ(DispatchedMessages()[0].Text, "before");
  EXPECT_TRUE(console.WaitFor("[Brox] 127.0.0.1 has disconnected! Attempting to reconnect...\n"));
  // The old socket is closed, not abandoned.
  peer_.ReadUntil("never", kIrcWait);
  EXPECT_TRUE(peer_.ClientClosed());
  peer_.CloseClient();
  ASSERT_TRUE(peer_.Accept());
  EXPECT_EQ(peer_.ReadUntil(kRegistration), kRegistration);
  EXPECT_TRUE(console.WaitFor("[Brox] Connect try #1...Connected\n"));
  EXPECT_TRUE(IrcConnected());
  EXPECT_EQ(console.Text().find(kPassword), std::string::npos);
  ShutdownJobQueue();
}

TEST_F(IrcWireTest, AServerThatClosesAtOnceLeadsToReconnectTries) {
  ConsoleCapture console;
  CreateJobQueue();
  StartWorker();
  peer_.CloseClient();
  peer_.CloseListener();  // the tries are refused
  ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
  EXPECT_TRUE(console.WaitFor("[Brox] 127.0.0.1 has disconnected! Attempting to reconnect...\n"));
  EXPECT_TRUE(console.WaitFor("[Brox] Connect try #1...Failed\n"));
  // The game thread goes on draining without a connection.
  PumpFor(milliseconds(50));
  EXPECT_FALSE(IrcConnected());
  ShutdownJobQueue();
}

TEST_F(IrcWireTest, ASilentServerNeitherBlocksTheDrainNorTheShutdown) {
  PumpFor(milliseconds(300));
  EXPECT_TRUE(IrcConnected());
  auto stopped = std::async(std::launch::async, [] { IrcShutdown(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the receive thread blocked in its read was not stopped";
  EXPECT_FALSE(IrcConnected());
  // Sends without a connection are dropped.
  IrcSendRaw("PRIVMSG #admin :x\n");
  IrcBroadcast('b', "x");
  IrcPrivmsg("#admin", "x");
}

TEST_F(IrcWireTest, BroadcastsFromAnotherThreadGoOutAsWholeLines) {
  Deliver(JoinLines("#admin", "@Op"));
  constexpr int kLines = 2000;
  std::thread worker([] {
    for (int i = 0; i < kLines; ++i) IrcBroadcast('b', "worker %d", i);
  });
  // Meanwhile the game thread drains and sends its own lines.
  for (int i = 0; i < kLines; ++i) {
    IrcPrivmsg("#admin", "game %d", i);
    if (i % 100 == 0) DrainIrcInbound();
  }
  worker.join();
  IrcSendRaw("MARK\n");
  std::string got = peer_.ReadUntil("MARK\n");
  int workerNext = 0, gameNext = 0;
  size_t start = got.find("PRIVMSG", got.find("PONG :sync\n"));  // after the greeting
  for (size_t end; start != std::string::npos && (end = got.find('\n', start)) != got.npos;
       start = end + 1) {
    std::string line = got.substr(start, end - start);
    if (line == "MARK") break;
    if (line == "PRIVMSG #admin :worker " + std::to_string(workerNext)) {
      ++workerNext;
    } else if (line == "PRIVMSG #admin :game " + std::to_string(gameNext)) {
      ++gameNext;
    } else {
      ADD_FAILURE() << "mixed or lost line: " << line;
      break;
    }
  }
  EXPECT_EQ(workerNext, kLines);
  EXPECT_EQ(gameNext, kLines);
}

TEST_F(IrcWireTest, TheLinkGivesBackEveryBlockItTookWhenItEnds) {
  // Reach a state with channels, members and queued lines, lose the link and
  // reconnect, then shut down: the heap is back where it was.
  IrcShutdown();
  peer_.CloseClient();
  const size_t before = HeapBytesInUse();
  CreateJobQueue();
  StartWorker();
  ASSERT_EQ(IrcConnect("127.0.0.1", peer_.Port(), "BroxBot", kPassword, g_IrcSettings->Commands),
            nullptr);
  ASSERT_TRUE(peer_.Accept());
  Deliver(JoinLines("#admin", "~Owner @Op Plain") + JoinLines("#public", "+Voice") +
          ":Op!u@h NICK :Renamed\r\n");
  ASSERT_TRUE(peer_.Send("ERROR :bye\r\n"));
  ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
  peer_.CloseClient();
  ASSERT_TRUE(peer_.Accept());
  ASSERT_TRUE(PumpUntil([] { return IrcConnected(); }));
  Deliver(JoinLines("#admin", "@Op"));
  ASSERT_TRUE(peer_.Send("queued but never drained\r\n"));
  ShutdownJobQueue();
  IrcShutdown();
  EXPECT_EQ(HeapBytesInUse(), before);
}

// A reconnect try whose connect hangs (the server's accept queue is full, so
// its SYN goes unanswered) must not hold up the game thread: the drain and
// the senders only need IrcLock for a moment.
TEST(IrcReconnect, AHangingConnectDoesNotHoldUpTheGameThread) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  InstallIrcSettings("127.0.0.1", port, "BroxBot", kPassword, {}, {{"#admin", "None", 'a'}});
  std::atomic<bool> connected{false};
  int32_t tries = 1;
  std::thread worker([&] {
    IrcReconnectJob(&tries);
    connected = true;
  });
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_FALSE(connected) << "the connect did not hang; the test shows nothing";

  auto gameThread = std::async(std::launch::async, [] {
    IrcBroadcast('b', "while connecting");
    IrcSendRaw("PRIVMSG #admin :x\n");
    DrainIrcInbound();
    char mode;
    FindChannelMemberMode("Op", "#admin", &mode);
  });
  bool prompt = gameThread.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  bool stillConnecting = !connected;
  // Make room in the accept queue: the retried SYN gets through.
  int first = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  worker.join();
  gameThread.wait();
  EXPECT_TRUE(prompt && stillConnecting) << "the game thread waited for the connect";
  EXPECT_TRUE(connected);
  EXPECT_TRUE(IrcConnected());
  IrcShutdown();
  FreeIrcSettings();
  close(first);
  close(filler);
  close(listener);
}

// While a connection exists, a fatal error is said in the class b channels
// before the process ends.
TEST(IrcFatalDeathTest, AFatalErrorIsBroadcastBeforeTheProcessEnds) {
  RawPeer peer;
  ASSERT_NE(peer.Port(), 0);
  EXPECT_EXIT(
      {
        InstallIrcSettings("127.0.0.1", peer.Port(), "BroxBot", kPassword, {},
                           {{"#admin", "None", 'a'}});
        if (IrcConnect("127.0.0.1", peer.Port(), "BroxBot", kPassword, nullptr)) _exit(3);
        {
          std::lock_guard<std::recursive_mutex> guard(IrcLock());
          HandleIrcLine(g_Irc, ":BroxBot!u@h JOIN :#other");  // not configured: no greeting
          HandleIrcLine(g_Irc, ":BroxBot!u@h JOIN :#public2");
        }
        FatalError("disk on fire");
      },
      ::testing::ExitedWithCode(1), "");
  ASSERT_TRUE(peer.Accept());
  std::string got = peer.ReadUntil("never", milliseconds(2000));
  EXPECT_EQ(got, std::string(kRegistration) +
                     "PRIVMSG #other :\x03"
                     "04[FATAL ERROR]: disk on fire\n"
                     "PRIVMSG #public2 :\x03"
                     "04[FATAL ERROR]: disk on fire\n");
}

TEST(IrcConnectFailure, EachFailureHasItsTextAndLeavesNoConnection) {
  const int closedPort = FreeLoopbackPort();
  EXPECT_STREQ(IrcConnect("", 6667, "BroxBot", kPassword, nullptr), "Could not resolve host.");
  EXPECT_STREQ(IrcConnect(nullptr, 6667, "BroxBot", kPassword, nullptr), "Could not resolve host.");
  EXPECT_STREQ(IrcConnect("127.0.0.1", closedPort, "BroxBot", kPassword, nullptr),
               "Connection refused by host.");
  // No descriptor left for the socket.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
  const char* error = IrcConnect("127.0.0.1", closedPort, "BroxBot", kPassword, nullptr);
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_STREQ(error, "Could not create socket.");
  EXPECT_FALSE(IrcConnected());
}

}  // namespace
}  // namespace brox::test
