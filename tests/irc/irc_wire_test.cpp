// The IRC link against a loopback peer that plays the server byte for byte:
// exact lines on the wire, line splitting, the inbound handler's effects.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <random>

#include "irc/irc_test_support.h"
#include "irc/outbound.h"
#include "irc/send_queue.h"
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
    // Broadcasts go out from the first drain on, to whatever channels the
    // test's NAMES replies name (holding them is a test of its own).
    ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.JoinWait = 0; }));
    Connect();
    RecordDispatchedMessages();
    DispatchedMessages().clear();
    RecordedLines().clear();
  }
  void TearDown() override {
    IrcShutdown();
    FreeIrcSettings();
  }

  // A new connection to the peer (after the test changed settings that the
  // link reads when it starts).
  void Connect() {
    ASSERT_EQ(IrcConnect("127.0.0.1", peer_.Port(), "BroxBot", kPassword, g_IrcSettings->Commands),
              nullptr);
    ASSERT_TRUE(peer_.Accept());
    ASSERT_EQ(peer_.ReadUntil(kRegistration), kRegistration);
  }
  // The link thread reads the settings: a test changes them only while the
  // link is stopped, then reconnects.
  void StopLink() { IrcShutdown(); }
  void Reconnect() {
    IrcShutdown();
    peer_.CloseClient();
    Connect();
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
                             "CAP LS 302\n"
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
  // Commands (and their database work) never run under IrcLock.
  for (const DispatchedMessage& message : messages) EXPECT_TRUE(message.LockFree);
}

// A speaker who floods commands spends his own budget only: past his burst
// his commands are dropped with one notice, while others' still run.
TEST_F(IrcWireTest, CommandsPastASpeakersBudgetAreDroppedWithOneNotice) {
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) {
    s.CommandBurst = 3;
    s.CommandInterval = 600000;  // no new command within the test
    s.FloodLineTime = 0;
  }));
  Reconnect();
  Deliver(JoinLines("#admin", "@Op Flood"));
  std::string flood;
  for (int i = 0; i < 10; ++i) flood += ":Flood!u@stranger.example PRIVMSG #admin :!modlist\r\n";
  Deliver(flood + ":Flood!u@stranger.example PRIVMSG #admin :just chat\r\n" +
          ":Op!u@stranger.example PRIVMSG #admin :!gameinfo\r\n");
  auto& messages = DispatchedMessages();
  ASSERT_EQ(messages.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(messages[i].Text, "!modlist");
  EXPECT_EQ(messages[3].Text, "just chat");  // not a command: never counted
  EXPECT_EQ(messages[4].Nick, "Op");
  Deliver(":Flood!u@stranger.example PRIVMSG #admin :!modlist\r\n");
  EXPECT_EQ(messages.size(), 5u);
  const std::string notice = "NOTICE Flood :You are giving commands too fast";
  std::string received = peer_.ReadUntil(notice, kIrcWait, 0);
  size_t first = received.find(notice);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(received.find(notice, first + 1), std::string::npos) << "one notice only";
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

// The byte-at-a-time reader the chunked receive path must match: a CR or LF
// ends a line, empty lines are skipped, a NUL ends the text, and a line that
// reaches 2048 bytes without its end is dropped up to its end.
std::vector<std::string> ReferenceLines(const std::string& stream) {
  std::vector<std::string> lines;
  std::string line;
  bool discarding = false;
  for (char byte : stream) {
    if (byte == '\n' || byte == '\r') {
      std::string text = line.substr(0, line.find('\0'));
      if (!discarding && !text.empty()) lines.push_back(text);
      line.clear();
      discarding = false;
    } else if (!discarding) {
      line += byte;
      if (line.size() == 2048) {
        discarding = true;
        line.clear();
      }
    }
  }
  return lines;
}

TEST_F(IrcWireTest, ReceivedBytesBecomeTheLinesAByteByByteReaderWouldQueue) {
  std::string stream = "a\r\nb\n\rc\r";
  stream += std::string(2047, 'x') + "\n";               // longest line kept
  stream += std::string(2048, 'y') + "\n";               // dropped
  stream += std::string(2049, 'z') + "tail\n";           // dropped up to its end
  stream += std::string("nul\0byte\n", 9);               // NUL ends the text
  stream += std::string(5000, 'w') + "\r\n";             // dropped
  stream += "\n\n\r\r" + std::string(4095, 'v') + "\n";  // across read chunks, dropped
  stream += std::string(2000, 'u') + "\n";               // kept, across chunks
  stream += "END\n";
  std::vector<std::string> expected = ReferenceLines(stream);
  {
    MutexLock<RecursiveMutex> guard(IrcLock());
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

// Regression: the tail of an over-long line was read as a line of its own,
// so 2048 bytes and then "PING :tail" made the bot answer "PONG :tail".
TEST_F(IrcWireTest, AnOverLongLineIsDroppedUpToItsEndNotReadAsASecondLine) {
  size_t before = peer_.Received().size();
  ASSERT_TRUE(peer_.Send(std::string(2048, 'p') + "PING :tail\r\nPING :sync\r\n"));
  PumpUntil([&] {
    return peer_.ReadUntil("PONG :sync\n", milliseconds(5), before).find("PONG :sync\n", before) !=
           std::string::npos;
  });
  EXPECT_EQ(peer_.Received().substr(before), "PONG :sync\n");
}

// Regression: the inbound queue had no bound (a flood filled the heap) and
// one drain handled everything queued (20,000 lines took half a second of
// the game thread). Channel messages past the bound are dropped and counted;
// the lines that keep the member list exact never are.
TEST_F(IrcWireTest, AChannelFloodIsBoundedAndEachDrainDoesBoundedWork) {
  ConsoleCapture console;
  Deliver(JoinLines("#admin", "@Op Plain"));
  const size_t heapBefore = HeapBytesInUse();
  constexpr int kLines = 20000;
  std::string flood;
  for (int i = 0; i < kLines; ++i) {
    flood += ":Op!u@h PRIVMSG #admin :" + std::to_string(i) + " " + std::string(400, 'f') + "\r\n";
    // Every thousandth line renames Plain: each rename must be kept.
    if (i % 1000 == 999) {
      std::string from = i == 999 ? "Plain" : "Plain" + std::to_string(i - 1000);
      flood += ":" + from + "!u@h NICK :Plain" + std::to_string(i) + "\r\n";
    }
  }
  ASSERT_TRUE(peer_.Send(flood + "PING :sync\r\n"));
  // Nothing is drained until the whole flood has been read.
  auto deadline = std::chrono::steady_clock::now() + kIrcWait;
  size_t peak = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, HeapBytesInUse());
    MutexLock<RecursiveMutex> guard(IrcLock());
    if (g_Irc->Inbound->count > 0 &&
        std::strcmp(static_cast<char*>(g_Irc->Inbound->items[g_Irc->Inbound->count - 1]),
                    "PING :sync") == 0)
      break;
  }
  const int bound = g_IrcSettings->InboundLines;
  EXPECT_LE(InboundCount(), bound + kLines / 1000 + 1);
  EXPECT_LT(peak - heapBefore, size_t{1} << 20) << "the queue is not bounded in memory";

  DrainIrcInbound();
  EXPECT_GE(InboundCount(), bound - 256) << "one drain handled too many lines";
  ASSERT_TRUE(PumpUntil([] { return InboundCount() == 0; }));
  // What got through is in order; the renames all arrived.
  auto& messages = DispatchedMessages();
  ASSERT_GE(messages.size(), static_cast<size_t>(bound) - 1);
  for (size_t i = 1; i < messages.size(); ++i)
    ASSERT_LT(std::stoi(messages[i - 1].Text), std::stoi(messages[i].Text));
  char mode;
  EXPECT_TRUE(FindChannelMemberMode("Plain19999", "#admin", &mode));
  EXPECT_TRUE(
      console.WaitFor("lines from 127.0.0.1 dropped: they came faster than the game "
                      "handles them.\n"));
}

// Past four times the bound even the lines that must be kept are too many:
// the link is dropped and built again rather than run with a wrong state.
TEST_F(IrcWireTest, MoreKeptLinesThanTheQueueCanHoldDropTheLink) {
  ConsoleCapture console;
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.InboundLines = 16; }));
  Reconnect();
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += ":n" + std::to_string(i) + "!u@h JOIN :#admin\r\n";
  ASSERT_TRUE(peer_.Send(flood));
  EXPECT_TRUE(console.WaitFor(
      "[Brox] IRC: 127.0.0.1 sends more than the game can handle: link dropped, 0 queued lines "
      "lost.\n"));
  EXPECT_TRUE(PumpUntil([] { return !IrcConnected(); }));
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
      // Only the operator's files carry ":colour:"; a game text (%S) keeps no
      // control byte of its own, the format's colours stay.
      {"no placeholder expanded, no formatting from a game text",
       [] {
         IrcBroadcast('b',
                      "\x03"
                      "4%S\x03: %S %s",
                      L"Ev\x02il:colour:4",
                      L"\x02"
                      L"b\x03"
                      L"4r\x1Fu\x16v\x0Fo\x1D"
                      L"i\x01x\x04y\x11z\x1E.",
                      ":colour:");
       },
       "PRIVMSG #admin :\x03"
       "4Evil:colour:4\x03: b4ruvoixyz. :colour:\n"},
      {"raw text without a line end is still one line", [] { IrcSendRaw("NOTICE Op :a"); },
       "NOTICE Op :a\n"},
      {"raw line other than a message cut to 510 characters",
       [] { IrcSendRaw("MODE #admin +b %s\n", std::string(600, 'm').c_str()); },
       "MODE #admin +b " + std::string(510 - 15, 'm') + "\n"},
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

// Positions of text at which a cut would split a character or a colour code.
std::vector<bool> InsideCharacter(const std::string& text) {
  std::vector<bool> inside(text.size() + 1, false);
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) inside[i] = true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x03') continue;
    size_t end = i + 1;
    for (int d = 0; d < 2 && end < text.size() && isdigit(static_cast<unsigned char>(text[end]));
         ++d)
      ++end;
    if (end > i + 1 && end + 1 < text.size() && text[end] == ',' &&
        isdigit(static_cast<unsigned char>(text[end + 1]))) {
      ++end;
      for (int d = 0; d < 2 && end < text.size() && isdigit(static_cast<unsigned char>(text[end]));
           ++d)
        ++end;
    }
    for (size_t at = i + 1; at < end; ++at) inside[at] = true;
  }
  return inside;
}

// Regression: a 600-character broadcast made the server drop the bot
// ("Request too long"). Every line is at most 512 bytes with CR LF, with room
// for the prefix the server puts in front when it relays it, and a long text
// goes out whole over several lines.
TEST_F(IrcWireTest, LongMessagesAreSplitAtCharacterBoundariesWithinTheLineLimit) {
  Deliver(JoinLines("#admin", "@Op"));
  std::string utf8;
  while (utf8.size() < 1900)
    utf8 += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, e-acute, euro, emoji
  std::string colours;
  while (colours.size() < 1900)
    colours +=
        "\x03"
        "04,12ab\x03"
        "3c\x03";
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string head;
    std::string text;
  } cases[] = {
      {"a 600-character broadcast", [] { IrcBroadcast('b', "%s", std::string(600, 'b').c_str()); },
       "PRIVMSG #admin :", std::string(600, 'b')},
      {"multi-byte characters", [&] { IrcPrivmsg("#admin", "%s", utf8.c_str()); },
       "PRIVMSG #admin :", utf8},
      {"colour codes", [&] { IrcSendRaw("PRIVMSG #admin :%s\n", colours.c_str()); },
       "PRIVMSG #admin :", colours},
      {"a notice", [] { IrcSendRaw("NOTICE Op :%s\n", std::string(1500, 'n').c_str()); },
       "NOTICE Op :", std::string(1500, 'n')},
  };
  // ":BroxBot!~BroxBot@" and a host of the longest length, and a space.
  const size_t relayPrefix = 18 + 63 + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = peer_.Received().size();
    c.send();
    IrcSendRaw("MARK\n");
    std::string got = peer_.ReadUntil("MARK\n", kIrcWait, before).substr(before);
    std::string joined;
    std::vector<size_t> cuts;
    size_t lines = 0;
    for (size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string line = got.substr(start, end - start);
      if (line == "MARK") break;
      ++lines;
      EXPECT_LE(line.size() + 2 + relayPrefix, 512u) << line;
      ASSERT_EQ(line.compare(0, c.head.size(), c.head), 0) << line;
      joined += line.substr(c.head.size());
      cuts.push_back(joined.size());
    }
    EXPECT_GT(lines, 1u);
    EXPECT_EQ(joined, c.text);
    std::vector<bool> inside = InsideCharacter(c.text);
    for (size_t cut : cuts) EXPECT_FALSE(inside[std::min(cut, c.text.size())]) << "cut at " << cut;
  }
}

// The room left for the server's relay prefix follows the bot's nick: with a
// long nick no line grows past 512 bytes as the server relays it.
TEST_F(IrcWireTest, TheSplitLeavesRoomForTheBotsNickWhateverItsLength) {
  for (const std::string nick : {"BroxBot", "BroxBot16Letters", "BroxBotWithANickOf30Letters_x"}) {
    SCOPED_TRACE(nick);
    StopLink();
    ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) {
      BroxFree(s.Nick);
      s.Nick = HeapStrDup(nick.c_str());
    }));
    peer_.CloseClient();
    ASSERT_EQ(IrcConnect("127.0.0.1", peer_.Port(), nick.c_str(), kPassword, nullptr), nullptr);
    ASSERT_TRUE(peer_.Accept());
    size_t before = peer_.ReadUntil("USER ").size();
    ASSERT_TRUE(peer_.Send(":" + nick + "!~" + nick + "@127.0.0.1 JOIN :#admin\r\n"));
    ASSERT_TRUE(PumpUntil([] { return BotHasChannel("#admin"); }));
    IrcBroadcast('b', "%s", std::string(900, 'x').c_str());
    IrcSendRaw("MARK\n");
    std::string got = peer_.ReadUntil("MARK\n", kIrcWait, before).substr(before);
    // ":nick!~user@host " with the user as long as the nick and the longest host.
    const size_t relayPrefix = 1 + nick.size() + 2 + nick.size() + 1 + 63 + 1;
    size_t text = 0;
    for (size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string line = got.substr(start, end - start);
      if (line.rfind("PRIVMSG #admin :x", 0) != 0) continue;
      EXPECT_LE(line.size() + 2 + relayPrefix, 512u) << line.size();
      text += line.size() - 16;
    }
    EXPECT_EQ(text, 900u);
  }
}

// Where the server's 005 allows several targets, a broadcast for several
// channels is one PRIVMSG naming them all; otherwise one per channel.
TEST_F(IrcWireTest, ABroadcastForSeveralChannelsIsOneLineWhereTheServerAllowsIt) {
  struct Case {
    const char* name;
    const char* features;  // 005 tokens, or "" for none
    std::string expected;
  } cases[] = {
      {"no limit said", "", "PRIVMSG #admin :both\nPRIVMSG #public :both\n"},
      {"TARGMAX for PRIVMSG", "TARGMAX=NAMES:1,PRIVMSG:4,NOTICE:4",
       "PRIVMSG #admin,#public :both\n"},
      {"TARGMAX without a count", "TARGMAX=PRIVMSG:,NOTICE:", "PRIVMSG #admin,#public :both\n"},
      {"MAXTARGETS", "MAXTARGETS=3", "PRIVMSG #admin,#public :both\n"},
      {"one target only", "TARGMAX=PRIVMSG:1", "PRIVMSG #admin :both\nPRIVMSG #public :both\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect();
    std::string features =
        *c.features ? std::string(":irc.test 005 BroxBot ") + c.features + " :are supported\r\n"
                    : "";
    Deliver(features + JoinLines("#admin", "@Op") + JoinLines("#public", "@Op"));
    size_t before = peer_.Received().size();
    IrcBroadcast('b', "both");
    IrcSendRaw("MARK\n");
    std::string got = peer_.ReadUntil("MARK\n", kIrcWait, before).substr(before);
    EXPECT_EQ(got, c.expected + "MARK\n");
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
  auto broadcast = [&](char cls) {
    size_t before = peer_.Received().size();
    IrcBroadcast(cls, "t");
    IrcSendRaw("MARK\n");
    peer_.ReadUntil("MARK\n", kIrcWait, before);
    std::string got = peer_.Received().substr(before);
    return got.substr(0, got.size() - 5);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.cls));
    EXPECT_EQ(broadcast(c.cls), c.expected);
  }
  // The routes follow the channel list as it changes: a leave, a kick, a
  // join, and more channels than one route holds (each name alone on its
  // line, over a kilobyte of names in all).
  Deliver(":BroxBot!u@h PART #raw\r\n:Op!u@h KICK #PUBLIC BroxBot :out\r\n");
  EXPECT_EQ(broadcast('b'), "PRIVMSG #admin :t\n");
  EXPECT_EQ(broadcast('p'), "");
  Deliver(JoinLines("#public", "@Op"));
  EXPECT_EQ(broadcast('p'), "PRIVMSG #public :t\n");
  std::string lines, expected = "PRIVMSG #admin :t\nPRIVMSG #public :t\n";
  for (char c = '0'; c < '8'; ++c) {
    std::string name = "#" + std::string(198, c);
    lines += JoinLines(name, "@Op");
    expected += "PRIVMSG " + name + " :t\n";
  }
  Deliver(lines);
  EXPECT_EQ(broadcast('b'), expected);
  EXPECT_EQ(broadcast('a'), "PRIVMSG #admin :t\n");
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
  // Room for every line, so that none is dropped at the queue's bound.
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.SendQueueBytes = 1 << 20; }));
  Reconnect();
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

// The pacing rule with the default numbers: a burst of about five short
// lines, then one every two seconds or so; a long line costs more.
TEST(IrcPacing, TheDefaultRuleAllowsABurstThenAboutOneLineEveryTwoSeconds) {
  struct Case {
    const char* name;
    size_t lineBytes;
    int burst;         // lines that go at once
    int64_t interval;  // ms between later lines
  } cases[] = {
      {"short lines", 40, 5, 2333},
      {"lines of 400 bytes", 400, 2, 5333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer pacer;
    pacer.LineTime = kDefaultFloodLineTime;
    pacer.BytesPerSecond = kDefaultFloodBytesPerSecond;
    pacer.BurstTime = kDefaultFloodBurstTime;
    int64_t now = 1000000;
    int sentAtOnce = 0;
    while (pacer.WaitMs(now) == 0) {
      pacer.Charge(now, c.lineBytes);
      ++sentAtOnce;
    }
    EXPECT_EQ(sentAtOnce, c.burst);
    now += pacer.WaitMs(now);
    pacer.Charge(now, c.lineBytes);
    EXPECT_EQ(pacer.WaitMs(now), c.interval);
  }
  Pacer off;  // LineTime 0: never waits
  for (int i = 0; i < 1000; ++i) off.Charge(0, 500);
  EXPECT_EQ(off.WaitMs(0), 0);
}

// Lines go out paced as IRC.ini says, while a PONG never waits behind them.
TEST_F(IrcWireTest, PacedLinesGoOutAtTheConfiguredRateAndPongOvertakesThem) {
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.FloodLineTime = 300; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.FloodBytesPerSecond = 0; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.FloodBurstTime = 600; }));
  Reconnect();
  // No joins: their greetings would take the burst; a PRIVMSG needs none.
  // The registration's cost (charged like any line's) runs down first.
  PumpFor(milliseconds(1000));
  size_t before = peer_.Received().size();
  constexpr int kLines = 8;
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) IrcPrivmsg("#admin", "paced %d", i);
  std::vector<std::chrono::steady_clock::time_point> arrived;
  for (int i = 0; i < kLines; ++i) {
    std::string line = "PRIVMSG #admin :paced " + std::to_string(i) + "\n";
    ASSERT_NE(peer_.ReadUntil(line, kIrcWait, before).find(line, before), std::string::npos);
    arrived.push_back(std::chrono::steady_clock::now());
    if (i == 3) {
      // Four more lines wait for their turn: a PING now is answered first.
      ASSERT_TRUE(peer_.Send("PING :now\r\n"));
      ASSERT_TRUE(PumpUntil([&] {
        return peer_.ReadUntil("PONG :now\n", milliseconds(2), before).find("PONG :now\n") !=
               std::string::npos;
      }));
      EXPECT_EQ(peer_.Received().find("paced 7"), std::string::npos) << "PONG waited";
    }
  }
  auto ms = [&](int from, int to) {
    return std::chrono::duration_cast<milliseconds>(arrived[to] - arrived[from]).count();
  };
  // From the sending, so that a line read late shortens no gap.
  auto since = [&](int line) {
    return std::chrono::duration_cast<milliseconds>(arrived[line] - sent).count();
  };
  // The burst (three lines within 600 ms of cost) comes at once; then one
  // line per 300 ms at the soonest.
  EXPECT_LT(ms(0, 2), ms(2, 3));
  EXPECT_GE(since(3), 250);
  EXPECT_GE(since(kLines - 1), 250 * (kLines - 3));
}

// While the feed keeps the pacing busy, an answer to a person still finds a
// slot at once: the lower kinds leave a line's worth of the burst unused.
TEST_F(IrcWireTest, AReplyFindsASlotAtOnceWhileTheFeedKeepsThePacingBusy) {
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) {
    s.FloodLineTime = 1500;
    s.FloodBytesPerSecond = 0;
    s.FloodBurstTime = 6000;  // four lines at once; 1500 ms of it kept for replies
  }));
  Reconnect();
  Deliver(JoinLines("#admin", "@Op") + JoinLines("#public", "@Op"));
  PumpFor(milliseconds(7000));  // the greetings' cost runs down first
  size_t before = peer_.Received().size();
  // To each channel in turn, so that no two share a line.
  for (int i = 0; i < 12; ++i) IrcBroadcast(i % 2 ? 'p' : 'a', "feed %d", i);
  // Three feed lines go at once (a fourth would reach into the reserve),
  // then one every 1500 ms; right after one of those the reply is queued.
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    got = peer_.ReadUntil("feed 4", milliseconds(5), before).substr(before);
    return got.find("feed 4") != std::string::npos;
  }));
  EXPECT_EQ(got.find("feed 5"), std::string::npos);
  const auto asked = std::chrono::steady_clock::now();
  IrcPrivmsg("#admin", "the answer");
  ASSERT_TRUE(PumpUntil([&] {
    got = peer_.ReadUntil("the answer", milliseconds(5), before).substr(before);
    return got.find("the answer") != std::string::npos;
  }));
  const auto ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked).count();
  // Without the reserve it would wait for the next feed line's slot (1500 ms).
  EXPECT_LT(ms, 750) << "the reply waited " << ms << " ms";
  EXPECT_EQ(got.find("feed 5"), std::string::npos) << "the reply went before the next feed line";
}

// Under pacing, a reply never waits behind the feed, an alert goes before
// the feed and the kill reports go last; each kind has its own bound, and
// what one drops is counted under its kind.
TEST_F(IrcWireTest, RepliesAndAlertsOvertakeTheFeedAndReportsGoLast) {
  ConsoleCapture console;
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) {
    s.FloodLineTime = 500;
    s.FloodBytesPerSecond = 0;
    s.FloodBurstTime = 0;
    s.SendQueueBytes = 4096;
  }));
  Reconnect();
  Deliver(JoinLines("#admin", "@Op") + JoinLines("#public", "@Op"));
  // A report goes last, so once it is out every greeting is, and the next
  // line may leave only a full pacing interval later: the lines below are
  // all queued before the link takes one of them.
  IrcReport('a', "pacer");
  ASSERT_NE(peer_.ReadUntil("pacer\n", std::chrono::seconds(30)).find("pacer\n"),
            std::string::npos);
  size_t before = peer_.Received().size();
  const std::string pad(80, 'k');
  for (int i = 0; i < 100; ++i) IrcReport('a', "report %d %s", i, pad.c_str());
  for (int i = 0; i < 3; ++i) IrcBroadcast('a', "feed %d", i);
  IrcAlert('a', "alert");
  IrcPrivmsg("#admin", "reply");
  std::string got = peer_.ReadUntil("report 9 ", std::chrono::seconds(30), before).substr(before);
  // Feed and report lines that wait together may share a line.
  auto at = [&](const std::string& text) {
    size_t found = got.find(text);
    EXPECT_NE(found, std::string::npos) << text << " in " << got;
    return found;
  };
  EXPECT_LT(at("reply"), at("alert"));
  EXPECT_LT(at("alert"), at("feed 0"));
  EXPECT_LT(at("feed 0"), at("feed 1"));
  EXPECT_LT(at("feed 2"), at("report 9 "));
  EXPECT_TRUE(console.WaitFor(" report).\n"));
  std::string said = console.Text();
  for (const char* kind : {" reply", " alert", " feed"})
    EXPECT_EQ(said.find(std::string(kind) + ")"), std::string::npos) << said;
  EXPECT_EQ(said.find(", feed"), std::string::npos) << said;
}

// Under pacing a long answer goes out whole, but only its speaker's own later
// answers wait for it: other speakers' short answers take turns with its
// lines, the feed gets a turn between them, and the notice that his commands
// are dropped goes ahead of his waiting answers.
int g_longAnswers = 0;  // "!long" answers given in the test below

TEST_F(IrcWireTest, ALongAnswerHoldsBackOnlyItsOwnSpeakersLaterAnswers) {
  g_longAnswers = 0;
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) {
    s.FloodLineTime = 150;
    s.FloodBytesPerSecond = 0;
    s.FloodBurstTime = 300;  // half of it kept for replies: the long answer still gives way
    s.CommandBurst = 2;
    s.CommandInterval = 600000;  // no new command within the test
  }));
  Reconnect();
  SetIrcCommandDispatch(
      [](IrcConnection*, ChannelMember* speaker, const char* channel, const char* text) {
        if (std::strcmp(text, "!long") == 0) {
          ++g_longAnswers;
          for (int i = 0; i < 8; ++i) IrcPrivmsg(channel, "long %d.%d", g_longAnswers, i);
        } else {
          IrcPrivmsg(channel, "short %s", speaker->Nick);
        }
      });
  Deliver(JoinLines("#admin", "@Op Long Quick Other"));
  PumpFor(milliseconds(1000));  // the greetings go out first
  // Three replies spend the burst, so once the third is out the next line
  // may leave only a pacing interval later: every command below is handled
  // and its answers queued before the link takes one of them.
  for (int i = 0; i < 3; ++i) IrcPrivmsg("#admin", "pacer %d", i);
  ASSERT_NE(peer_.ReadUntil("pacer 2\n", std::chrono::seconds(30)).find("pacer 2\n"),
            std::string::npos);
  size_t before = peer_.Received().size();
  const std::string from = "!u@example.net PRIVMSG #admin :";
  Deliver(":Long" + from + "!long\r\n:Long" + from + "!long\r\n:Long" + from + "!long\r\n" +
          ":Quick" + from + "!short\r\n:Other" + from + "!short\r\n");
  // The feed comes while the answers go out.
  for (int i = 0; i < 3; ++i) IrcBroadcast('a', "feed %d", i);
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    got = peer_.ReadUntil("long 2.7\n", milliseconds(5), before).substr(before);
    return got.find("long 2.7\n") != std::string::npos;
  })) << got;
  auto at = [&](const std::string& text) {
    size_t found = got.find(text);
    EXPECT_NE(found, std::string::npos) << text << " in " << got;
    return found;
  };
  // Each answer whole and in order, his second after his first.
  for (int answer = 1; answer <= 2; ++answer)
    for (int i = 0; i < 7; ++i)
      EXPECT_LT(at("long " + std::to_string(answer) + "." + std::to_string(i) + "\n"),
                at("long " + std::to_string(answer) + "." + std::to_string(i + 1) + "\n"));
  EXPECT_LT(at("long 1.7\n"), at("long 2.0\n"));
  // The others wait for a line of his at most, the notice for none.
  EXPECT_LT(at("NOTICE Long :You are giving commands too fast"), at("long 1.1\n"));
  EXPECT_LT(at("short Quick\n"), at("long 1.2\n"));
  EXPECT_LT(at("short Other\n"), at("long 1.3\n"));
  // The feed is not held up until his answers are all out.
  EXPECT_LT(at("feed 2"), at("long 2.0\n"));
}

// At unload the queued replies, alerts and feed lines still go out (within
// QuitTime), the kill reports do not, and the bot says QUIT.
TEST_F(IrcWireTest, AtUnloadTheQueuedLinesGoOutThenTheBotQuits) {
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) {
    s.FloodLineTime = 300;
    s.FloodBytesPerSecond = 0;
    s.FloodBurstTime = 0;
  }));
  Reconnect();
  Deliver(JoinLines("#admin", "@Op") + JoinLines("#public", "@Op"));
  PumpFor(milliseconds(1000));  // the greetings go out first
  size_t before = peer_.Received().size();
  for (int i = 0; i < 3; ++i) IrcBroadcast('a', "feed %d", i);
  IrcAlert('a', "game over");
  IrcReport('a', "report");  // behind the others whatever the pacing allows at once
  IrcShutdown();
  std::string got = peer_.ReadUntil("QUIT", kIrcWait, before).substr(before);
  EXPECT_NE(got.find("PRIVMSG #admin :game over\n"), std::string::npos) << got;
  EXPECT_NE(got.find("feed 2\n"), std::string::npos) << got;
  EXPECT_NE(got.find("QUIT :The game server is shutting down\n"), std::string::npos) << got;
  EXPECT_LT(got.find("feed 2"), got.find("QUIT"));
  EXPECT_EQ(got.find("report\n"), std::string::npos) << got;
}

// Regression: a send blocked the game thread for as long as the server did
// not read (for ever with a peer that never reads). Now the senders return at
// once whatever the peer does; lines past the queue's bound are dropped and
// counted; after the stall limit the link is dropped, with the lines lost
// said on the console, and built again.
TEST_F(IrcWireTest, APeerThatStopsReadingNeverBlocksTheSendersAndTheLinkComesBack) {
  ConsoleCapture console;
  peer_.SetReceiveBuffer(4096);
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.SendStallTimeout = 2; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.SendQueueBytes = 16384; }));
  Reconnect();
  Deliver(JoinLines("#admin", "@Op") + JoinLines("#public", "@Op"));
  // The peer reads nothing from now on; the game goes on broadcasting until
  // the link is given up (the system's buffers take a few megabytes first).
  // Either limit may end it first: nothing read for 2 s, or the queue full
  // for 2 s (on a slow machine the last bytes trickle in).
  const std::string stalled =
      "[Brox] IRC: 127.0.0.1 has read nothing for 2 seconds: link dropped, ";
  const std::string slow =
      "[Brox] IRC: 127.0.0.1 reads too slowly (send queue full for 2 seconds): link dropped, ";
  // The game keeps broadcasting until the drop is said, however fast it runs;
  // the deadline only bounds a link that is never given up.
  auto game = std::async(std::launch::async, [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    for (int i = 0; console.Count(stalled) + console.Count(slow) == 0 &&
                    std::chrono::steady_clock::now() < deadline;
         ++i) {
      IrcBroadcast('b', "stalled %d %s", i, std::string(200, 's').c_str());
      if (i % 100 == 0) DrainIrcInbound();
    }
  });
  ASSERT_EQ(game.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the game thread waited for the peer";
  EXPECT_TRUE(console.WaitFor("[Brox] IRC: the send queue is full: "));
  EXPECT_EQ(console.Count(stalled) + console.Count(slow), 1u) << console.Text();
  ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
  EXPECT_TRUE(console.WaitFor("[Brox] 127.0.0.1 has disconnected! Attempting to reconnect...\n"));
  peer_.CloseClient();
  ASSERT_TRUE(PumpUntil([&] { return peer_.Accept(milliseconds(5)); }));
  EXPECT_EQ(peer_.ReadUntil(kRegistration), kRegistration);
  EXPECT_TRUE(console.WaitFor("[Brox] Connect try #1...Connected\n"));
}

// The bot pings a server that has said nothing for a while and treats no
// answer as a lost link.
TEST_F(IrcWireTest, ASilentServerIsPingedAndDroppedWhenItDoesNotAnswer) {
  ConsoleCapture console;
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.KeepAliveIdle = 1; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.KeepAliveTimeout = 1; }));
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers" : "silent");
    Reconnect();
    size_t before = 0;
    int pings = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    while (std::chrono::steady_clock::now() < until && IrcConnected()) {
      DrainIrcInbound();
      std::string got = peer_.ReadUntil("PING :keepalive\n", milliseconds(20), before);
      size_t at = got.find("PING :keepalive\n", before);
      if (at == std::string::npos) continue;
      ++pings;
      before = at + 1;
      if (answers) peer_.Send(":irc.test PONG irc.test :keepalive\r\n");
    }
    EXPECT_GE(pings, answers ? 2 : 1);
    if (answers) {
      EXPECT_TRUE(IrcConnected());
      EXPECT_EQ(console.Text().find("no answer"), std::string::npos);
    } else {
      EXPECT_TRUE(console.WaitFor(
          "[Brox] IRC: no answer from 127.0.0.1 for 2 seconds: link dropped, 0 queued lines "
          "lost.\n"));
      EXPECT_TRUE(PumpUntil([] { return !IrcConnected(); }));
    }
  }
}

// Broadcasts made while the link is down or its channels are not joined yet
// are kept, bounded in count and age, and sent once the channels are joined
// again; what had to be dropped is said on the console.
TEST_F(IrcWireTest, BroadcastsWhileTheLinkIsDownAreSentAfterTheRejoin) {
  ConsoleCapture console;
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings(
      [&](IrcSettings& s) { s.JoinWait = 30; }));  // only the joins make the link ready
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.HeldLines = 5; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.HeldLineAge = 2; }));
  const std::string joins = JoinLines("#admin", "@Op") + JoinLines("#public", "@Op");
  struct Case {
    const char* name;
    int lines;
    int waitMs;  // before the server comes back
    int firstSent;
    const char* dropped;  // console text, or null
  } cases[] = {
      {"a short outage loses nothing", 4, 0, 0, nullptr},
      {"more lines than are kept", 12, 0, 8,
       "[Brox] IRC: 8 lines made while the link was down were dropped.\n"},
      {"lines too old to send", 3, 2500, 3,
       "[Brox] IRC: 3 lines made while the link was down were dropped.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect();
    Deliver(joins);
    size_t consoleBefore = console.Text().size();
    peer_.CloseClient();
    ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
    for (int i = 0; i < c.lines; ++i) IrcBroadcast('a', "held %d", i);
    std::this_thread::sleep_for(milliseconds(c.waitMs));
    ASSERT_TRUE(PumpUntil([&] { return peer_.Accept(milliseconds(5)); }));
    ASSERT_EQ(peer_.ReadUntil(kRegistration), kRegistration);
    ASSERT_TRUE(PumpUntil([] { return IrcConnected(); }));
    // Connected but not joined yet: still held.
    IrcBroadcast('a', "held %d", c.lines);
    PumpFor(milliseconds(50));
    EXPECT_EQ(peer_.Received().find("held"), std::string::npos);
    Deliver(joins);
    IrcSendRaw("MARK\n");
    std::string got = peer_.ReadUntil("MARK\n");
    std::string expected;
    for (int i = c.firstSent; i <= c.lines; ++i) {
      if (c.waitMs > 0 && i < c.lines) continue;
      expected += "PRIVMSG #admin :held " + std::to_string(i) + "\n";
    }
    std::string held;
    for (size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos; start = end + 1)
      if (got.compare(start, 21, "PRIVMSG #admin :held ") == 0)
        held += got.substr(start, end + 1 - start);
    EXPECT_EQ(held, expected);
    if (c.dropped) {
      EXPECT_TRUE(console.WaitFor(c.dropped, kIrcWait, consoleBefore));
    } else {
      EXPECT_EQ(console.Text().find("were dropped", consoleBefore), std::string::npos);
    }
  }
}

// A server that takes the connection but answers late: the join wait passes
// with no channel joined. Broadcasts then wait for a joined channel (within
// their bounds), and what their bounds drop is said.
TEST_F(IrcWireTest, BroadcastsWaitForAJoinedChannelWhenTheServerAnswersLate) {
  ConsoleCapture console;
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.JoinWait = 1; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.HeldLineAge = 60; }));
  const std::string joins = JoinLines("#admin", "@Op") + JoinLines("#public", "@Op");
  struct Case {
    const char* name;
    int bound;
    int lines;
    const char* dropped;  // console text, or null
  } cases[] = {
      {"every line kept", 5, 4, nullptr},
      {"more lines than are kept", 3, 7,
       "[Brox] IRC: 4 lines made while the link was down were dropped.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopLink();
    ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.HeldLines = c.bound; }));
    size_t consoleBefore = console.Text().size();
    Reconnect();
    // Past the join wait, with nothing joined.
    PumpFor(milliseconds(1300));
    for (int i = 0; i < c.lines; ++i) IrcBroadcast('a', "late %d", i);
    PumpFor(milliseconds(50));
    EXPECT_EQ(peer_.Received().find("late"), std::string::npos);
    Deliver(joins);
    IrcSendRaw("MARK\n");
    std::string got = peer_.ReadUntil("MARK\n");
    std::string expected;
    for (int i = c.lines - std::min(c.lines, c.bound); i < c.lines; ++i)
      expected += "PRIVMSG #admin :late " + std::to_string(i) + "\n";
    std::string late;
    for (size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos; start = end + 1)
      if (got.compare(start, 21, "PRIVMSG #admin :late ") == 0)
        late += got.substr(start, end + 1 - start);
    EXPECT_EQ(late, expected);
    if (c.dropped) {
      EXPECT_TRUE(console.WaitFor(c.dropped, kIrcWait, consoleBefore));
    } else {
      EXPECT_EQ(console.Text().find("were dropped", consoleBefore), std::string::npos);
    }
  }
}

// Lines still waiting in the send queue when the link goes are sent again
// after the rejoin (the line being written at the time, whole).
TEST_F(IrcWireTest, QueuedLinesUnsentWhenTheLinkGoesAreSentAfterTheRejoin) {
  StopLink();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.FloodLineTime = 400; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.FloodBytesPerSecond = 0; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.FloodBurstTime = 0; }));
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.JoinWait = 30; }));
  const std::string joins = JoinLines("#admin", "@Op") + JoinLines("#public", "@Op");
  Reconnect();
  Deliver(joins);
  // Lines too long to be joined, so each waits for its own turn.
  const std::string pad(300, 'q');
  for (int i = 0; i < 6; ++i) IrcBroadcast('a', "queued %d %s", i, pad.c_str());
  peer_.ReadUntil("queued 0 " + pad + "\n");
  peer_.CloseClient();
  ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
  ASSERT_TRUE(PumpUntil([&] { return peer_.Accept(milliseconds(5)); }));
  ASSERT_EQ(peer_.ReadUntil(kRegistration), kRegistration);
  ASSERT_TRUE(PumpUntil([] { return IrcConnected(); }));
  Deliver(joins);
  peer_.ReadUntil("queued 5 " + pad + "\n");
  std::string got = peer_.Received();
  // Every line that had not reached the old connection comes, in order.
  size_t at = 0;
  for (int i = 1; i < 6; ++i) {
    std::string line = "PRIVMSG #admin :queued " + std::to_string(i) + " " + pad + "\n";
    size_t found = got.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
}

// A loopback listener whose accept queue is full: a connect to it hangs, as
// one to a host that drops the SYN would.
class HangingListener {
 public:
  HangingListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) port_ = 0;
  }
  ~HangingListener() {
    for (int fd : {accepted_, filler_, listener_})
      if (fd >= 0) close(fd);
  }
  int Port() const { return port_; }
  // Makes room in the accept queue: a retried SYN gets through.
  void Open() { accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int accepted_ = -1;
  int port_ = 0;
};

// Regression: a connect had no time limit, and start-up and shut-down waited
// for it (a quit took over two minutes).
TEST(IrcConnectTimeLimit, AHangingConnectTimesOutAndHoldsUpNeitherTheGameNorShutDown) {
  ConsoleCapture console;
  HangingListener hanging;
  ASSERT_NE(hanging.Port(), 0);
  InstallIrcSettings("127.0.0.1", hanging.Port(), "BroxBot", kPassword, {},
                     {{"#admin", "None", 'a'}});
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.ConnectTimeout = 1; }));

  // Start-up returns at once; the game thread's calls go on while the link
  // thread waits for the connect, which ends with its own text.
  auto startup = std::async(std::launch::async, [] { ConnectIrcAtStartup(); });
  ASSERT_EQ(startup.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  auto gameThread = std::async(std::launch::async, [] {
    for (int i = 0; i < 100; ++i) {
      IrcBroadcast('b', "while connecting %d", i);
      IrcSendRaw("PRIVMSG #admin :x\n");
      DrainIrcInbound();
    }
  });
  EXPECT_EQ(gameThread.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  EXPECT_FALSE(console.WaitFor("Couldn't connect", milliseconds(200)))
      << "the connect did not hang; the test shows nothing";
  EXPECT_TRUE(console.WaitFor("IRC: Couldn't connect \"127.0.0.1\": Connection timed out.\n",
                              std::chrono::seconds(5)));
  EXPECT_EQ(console.Text().find("refused"), std::string::npos);
  EXPECT_FALSE(IrcConnected());

  // Shut-down while a connect hangs (with a long limit) is prompt.
  IrcShutdown();
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.ConnectTimeout = 60; }));
  ConnectIrcAtStartup();
  EXPECT_FALSE(console.WaitFor("Couldn't connect", milliseconds(300), console.Text().size()));
  auto stopped = std::async(std::launch::async, [] { IrcShutdown(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  stopped.wait();
  FreeIrcSettings();
}

// A reconnect try that hangs times out, says "Failed", and the next try gets
// through once the server takes connections again.
TEST(IrcConnectTimeLimit, AHangingReconnectTryFailsAndALaterOneConnects) {
  ConsoleCapture console;
  CreateJobQueue();
  StartWorker();
  RawPeer peer;
  // The reconnect tries go to the configured address, which hangs; the first
  // connection goes to the server.
  HangingListener hanging;
  InstallIrcSettings("127.0.0.1", hanging.Port(), "BroxBot", kPassword, {},
                     {{"#admin", "None", 'a'}});
  ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.ConnectTimeout = 1; }));
  ASSERT_EQ(IrcConnect("127.0.0.1", peer.Port(), "BroxBot", kPassword, nullptr), nullptr);
  ASSERT_TRUE(peer.Accept());
  // The server goes.
  peer.CloseClient();
  ASSERT_TRUE(PumpUntil([] { return !IrcConnected(); }));
  ASSERT_TRUE(console.WaitFor("[Brox] Connect try #1...Failed\n", std::chrono::seconds(5)));
  // A trace queued now runs at once: the worker has no IRC job to wait behind.
  std::atomic<bool> ran{false};
  WorkerJob job{};
  job.Run = [](void* flag) -> int32_t {
    static_cast<std::atomic<bool>*>(*static_cast<void**>(flag))->store(true);
    return 0;
  };
  auto* argument = static_cast<void**>(BroxAlloc(sizeof(void*)));
  *argument = &ran;
  job.Argument = argument;
  std::strcpy(job.Tag, "CALL");
  job.Counter = 1;
  QueueJob(job);
  EXPECT_TRUE(PumpUntil([&] { return ran.load(); }, milliseconds(500)));
  hanging.Open();
  EXPECT_TRUE(console.WaitFor("Connected\n", std::chrono::seconds(15)));
  EXPECT_TRUE(PumpUntil([] { return IrcConnected(); }));
  ShutdownJobQueue();
  IrcShutdown();
  FreeIrcSettings();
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
          MutexLock<RecursiveMutex> guard(IrcLock());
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
  IrcShutdown();
}

}  // namespace
}  // namespace brox::test
