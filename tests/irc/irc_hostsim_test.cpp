// The IRC link inside hostsim: the plug-in loaded through its exports reads
// IRC.ini, connects to a real ngircd at start-up and lives with it on the
// level clock; the game-side senders drive hostsim's console.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "host/game_host.h"
#include "irc/irc_play_fixture.h"
#include "irc/irc_test_support.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "settings/main_settings.h"
#include "support/hostsim_fixture.h"
#include "support/ngircd.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

constexpr const char* kPassword = "pw-Secret42";
constexpr const char* kIrcIni = "./config/IRC.ini";

// Pacing off: the server (ngircd, its own flood limit on) paces the bot here.
std::string IrcIni(int port, const std::string& channels, const std::string& more = "") {
  return "[IRC]\nHost = 127.0.0.1\nPort = " + std::to_string(port) +
         "\nNick = BroxBot\nNSPassword = " + kPassword + "\nFloodLineTime = 0\n" + channels + more;
}

class IrcHostsimTest : public IrcPlayFixture {
 protected:
  void SetUp() override {
    HostsimFixture::SetUp();
    ASSERT_TRUE(WriteSampleConfig(WorkDir(), TestDefaults()));
    WriteConfig("Strings.ini",
                "[Strings]\n01 = u\n02 = n\n03 = a\n04 = u\n05 = n\n06 = a\n"
                "07 = Brox :version: online :colour:4!\n");
  }

  // Whether ngircd lists the bot in `channel` (asked by `client`).
  static bool BotIn(IrcTestClient& client, const std::string& channel) {
    std::vector<std::string> names = client.Names(channel);
    return std::any_of(names.begin(), names.end(), [](const std::string& nick) {
      return nick == "BroxBot" || nick == "@BroxBot";
    });
  }

  NgircdServer irc_;
};

TEST_F(IrcHostsimTest, ThePluginRegistersJoinsRelaysAndSurvivesTheServerGoingAway) {
  ASSERT_TRUE(irc_.Start()) << irc_.Error();
  const int port = irc_.Port();
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(port, "Watcher"));
  ASSERT_TRUE(watcher.Join("#admin"));
  ASSERT_TRUE(watcher.Join("#public"));
  WriteConfig("IRC.ini", IrcIni(port, "C01 = #admin None a\nC02 = #public None p\n",
                                "EXC01 = PRIVMSG Watcher :exc-hello\n"));
  StartServer(Quiet());

  ASSERT_TRUE(PlayUntilSeen(watcher,
                            "PRIVMSG #public :Brox 0.6.1 online \x03"
                            "4!"))
      << ConsoleDump();
  std::vector<std::string> lines = watcher.Received();
  auto index = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  int exc = index("PRIVMSG Watcher :exc-hello");
  int joinAdmin = index("BroxBot!~BroxBot@127.0.0.1 JOIN :#admin");
  int greetAdmin = index("PRIVMSG #admin :Brox 0.6.1 online");
  int joinPublic = index("BroxBot!~BroxBot@127.0.0.1 JOIN :#public");
  int greetPublic = index("PRIVMSG #public :Brox 0.6.1 online");
  EXPECT_GE(exc, 0);
  EXPECT_LT(exc, joinAdmin);
  // Each greeting follows the server's confirmation of that join.
  EXPECT_LT(joinAdmin, greetAdmin);
  EXPECT_LT(joinAdmin, joinPublic);
  EXPECT_LT(joinPublic, greetPublic);

  // A public game event (class b) reaches both channels, once the NAMES reply
  // of the last channel has arrived (game time runs faster than the wall).
  PlayFor(milliseconds(500));
  ASSERT_GE(Srv().Connect(L"Tom"), 0);
  ASSERT_TRUE(PlayUntilSeen(watcher, "has joined the game."));
  ASSERT_TRUE(PlayUntilSeen(watcher, "has joined the game."));
  int joined = 0;
  for (const std::string& line : watcher.Received())
    if (line.find("Tom") != std::string::npos && line.find("has joined the game.") != line.npos)
      joined +=
          line.find("PRIVMSG #admin") != line.npos || line.find("PRIVMSG #public") != line.npos;
  EXPECT_EQ(joined, 2);

  // The server goes away: the game runs on, the plug-in retries, and when the
  // server is back the bot registers and joins again.
  irc_.Stop();
  ASSERT_TRUE(PlayUntilConsole("[Brox] 127.0.0.1 has disconnected! Attempting to reconnect..."))
      << ConsoleDump();
  ASSERT_TRUE(PlayUntilConsole("[Brox] Connect try #1...Failed")) << ConsoleDump();
  uint64_t frame = Srv().Frame();
  ASSERT_TRUE(irc_.Start(port)) << irc_.Error();
  IrcTestClient back;
  ASSERT_TRUE(back.Connect(port, "Watcher2"));
  ASSERT_TRUE(back.Join("#admin"));
  ASSERT_TRUE(PlayUntilConsole("[Brox] Connect try #2...Connected", std::chrono::seconds(20)))
      << ConsoleDump();
  EXPECT_TRUE(PlayUntilSeen(back, "PRIVMSG #admin :Brox 0.6.1 online"));
  EXPECT_GT(Srv().Frame(), frame);
  EXPECT_EQ(ConsoleCount("Connect try"), 2u);
  EXPECT_EQ(Srv().ConsoleText().find(kPassword), std::string::npos);
}

// Formatting on IRC is the operator's: the greeting's ":colour:" becomes the
// colour byte, while a player's name and chat keep no control byte of their
// own and no placeholder is expanded in them.
TEST_F(IrcHostsimTest, PlayersCannotPutIrcFormattingIntoTheRelay) {
  ASSERT_TRUE(irc_.Start()) << irc_.Error();
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(irc_.Port(), "Watcher"));
  ASSERT_TRUE(watcher.Join("#admin"));
  WriteConfig("IRC.ini", IrcIni(irc_.Port(), "C01 = #admin None a\n"));
  StartServer(Quiet());
  ASSERT_TRUE(PlayUntilSeen(watcher,
                            "PRIVMSG #admin :Brox 0.6.1 online \x03"
                            "4!"))
      << ConsoleDump();
  int id = Srv().Connect(L"Ev\x02il:colour:4\x1F");
  ASSERT_GE(id, 0);
  ASSERT_TRUE(PlayUntilSeen(watcher, "has joined the game."));
  Srv().Chat(id, 0,
             L"\x02hi \x03"
             L"4red :colour:4x\x16\x0F\x1D!");
  ASSERT_TRUE(PlayUntilSeen(watcher, "hi 4red"));
  std::string joined, said;
  for (const std::string& line : watcher.Received()) {
    if (line.find("has joined the game.") != line.npos) joined = line;
    if (line.find("hi 4red") != line.npos) said = line;
  }
  // The name and the text as typed, without their control bytes; the colours
  // around them are the plug-in's own (one to open the name, one after it).
  EXPECT_NE(joined.find("Evil:colour:4\x03"), std::string::npos) << joined;
  EXPECT_NE(said.find("Evil:colour:4\x03"
                      "15: hi 4red :colour:4x!"),
            std::string::npos)
      << said;
  for (const std::string& line : {joined, said}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\x03'), 2);
    for (char control : {'\x02', '\x0F', '\x16', '\x1D', '\x1F'})
      EXPECT_EQ(line.find(control), std::string::npos);
  }
}

TEST_F(IrcHostsimTest, SettingsProblemsArePrintedAndLeaveThePluginRunning) {
  const int closed = FreeLoopbackPort();
  const std::string prefix = std::string("Couldn't load ") + kIrcIni + ", ";
  const std::string channels = "C01 = #c1 None a\n";
  struct Case {
    const char* name;
    std::string ini;  // empty: no IRC.ini at all
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  } cases[] = {
      {"port 65000 is accepted",
       IrcIni(65000, channels),
       {"IRC: Couldn't connect \"127.0.0.1\": Connection refused by host."},
       {"\"Port\" was invalid"}},
      {"port 65001",
       IrcIni(65001, channels),
       {prefix + "\"Port\" was invalid or not specified.\n",
        "IRC: Couldn't connect \"\": Could not resolve host.\n"},
       {}},
      {"port 0", IrcIni(0, channels), {prefix + "\"Port\" was invalid or not specified.\n"}, {}},
      {"no port",
       "[IRC]\nHost = 127.0.0.1\nNick = B\nNSPassword = x\n" + channels,
       {prefix + "\"Port\" was invalid or not specified.\n"},
       {}},
      {"no host",
       "[IRC]\nPort = 6667\nNick = B\nNSPassword = x\n" + channels,
       {prefix + "\"Host\" not specified.\n",
        "IRC: Couldn't connect \"\": Could not resolve host.\n"},
       {}},
      {"no password",
       "[IRC]\nHost = 127.0.0.1\nPort = 6667\nNick = B\n" + channels,
       {prefix + "\"NSPassword\" not specified.\n"},
       {}},
      {"no nick",
       "[IRC]\nHost = 127.0.0.1\nPort = 6667\nNSPassword = x\n" + channels,
       {prefix + "\"Nick\" not specified.\n"},
       {}},
      {"no channels",
       IrcIni(closed, ""),
       {prefix + "no channels to join!\n",
        "IRC: Couldn't connect \"127.0.0.1\": Connection refused by host.\n"},
       {}},
      {"class word N",
       IrcIni(closed, "C01 = #c1 None N\n"),
       {prefix + "a channel string (C01) was invalid. <Channel> <Key|None> <Access|P|N> "
                 "[Threshold:~ & @ % +]\n"},
       {}},
      {"a transport limit out of its range",
       IrcIni(closed, channels, "FloodBurstTime = -5\nConnectTimeout = 2\n"),
       {std::string(kIrcIni) +
            ": \"FloodBurstTime\" = -5 is out of range (0 to 600000); using 10000.\n",
        "IRC: Couldn't connect \"127.0.0.1\": Connection refused by host.\n"},
       {"ConnectTimeout\""}},
      {"no IRC.ini", "", {std::string("Could not load: ") + kIrcIni + "\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ini.empty()) {
      std::filesystem::remove(WorkDir() + "/config/IRC.ini");
    } else {
      WriteConfig("IRC.ini", c.ini);
    }
    StartServer(Quiet());
    Wait(0.5);
    // The connect failure is printed by the link thread: give it a moment of
    // wall time.
    std::string console;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      Wait(0.1);
      console = Srv().ConsoleText();
      bool all = true;
      for (const std::string& text : c.expected)
        all = all && console.find(text) != std::string::npos;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    for (const std::string& text : c.expected)
      EXPECT_NE(console.find(text), std::string::npos) << text << "\n" << console;
    for (const std::string& text : c.absent)
      EXPECT_EQ(console.find(text), std::string::npos) << text << "\n" << console;
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(console.find("NSPassword = "), std::string::npos);
    StopServer();
  }
}

TEST_F(IrcHostsimTest, ChannelKeysAreReadInOrderUntilTheFirstGap) {
  ASSERT_TRUE(irc_.Start()) << irc_.Error();
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(irc_.Port(), "Watcher"));
  struct Case {
    const char* name;
    std::string channels;
    std::vector<std::string> joined;
    std::vector<std::string> notJoined;
    std::string message;  // expected on the console, or empty
  } cases[] = {
      {"an invalid key is skipped",
       "C01 = #k1 None a\nC02 = #k2 None\nC03 = #k3 None p\n",
       {"#k1", "#k3"},
       {"#k2"},
       "a channel string (C02) was invalid."},
      {"a gap ends the keys", "C01 = #g1 None a\nC03 = #g3 None a\n", {"#g1"}, {"#g3"}, ""},
      {"threshold word and upper-case class",
       "C01 = #t1 None A ~\nC02 = #t2 key P +\n",
       {"#t1", "#t2"},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("IRC.ini", IrcIni(irc_.Port(), c.channels));
    StartServer(Quiet());
    const std::string& last = c.joined.back();
    auto deadline = std::chrono::steady_clock::now() + kIrcWait;
    while (!BotIn(watcher, last) && std::chrono::steady_clock::now() < deadline) Wait(0.1);
    PlayFor(milliseconds(200));  // time for any later JOIN to arrive
    for (const std::string& channel : c.joined) EXPECT_TRUE(BotIn(watcher, channel)) << channel;
    for (const std::string& channel : c.notJoined) EXPECT_FALSE(BotIn(watcher, channel)) << channel;
    if (c.message.empty()) {
      EXPECT_FALSE(ConsoleHas("a channel string")) << ConsoleDump();
    } else {
      EXPECT_TRUE(ConsoleHas(c.message)) << ConsoleDump();
    }
    StopServer();
    // The bot's QUIT comes with the unload; wait until ngircd has let it go.
    for (int i = 0; i < 200 && BotIn(watcher, last); ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }
}

TEST_F(IrcHostsimTest, OnlyTheFirstSixtyThreeChannelKeysAreRead) {
  irc_.SetPenalties(false);  // 63 joins and greetings in a burst
  ASSERT_TRUE(irc_.Start()) << irc_.Error();
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(irc_.Port(), "Watcher"));
  std::string channels;
  for (int n = 1; n <= 64; ++n) {
    char line[64];
    std::snprintf(line, sizeof(line), "C%02d = #n%d None p\n", n, n);
    channels += line;
  }
  WriteConfig("IRC.ini", IrcIni(irc_.Port(), channels));
  StartServer(Quiet());
  auto deadline = std::chrono::steady_clock::now() + kIrcWait;
  while (!BotIn(watcher, "#n63") && std::chrono::steady_clock::now() < deadline) Wait(0.1);
  PlayFor(milliseconds(200));  // time for a 64th JOIN to arrive
  EXPECT_TRUE(BotIn(watcher, "#n1"));
  EXPECT_TRUE(BotIn(watcher, "#n63"));
  EXPECT_FALSE(BotIn(watcher, "#n64"));
}

// An IRC server that is down when the game server starts: the plug-in says
// so, tries again while the game runs, and joins once the server is up; what
// was said in the game meanwhile arrives.
TEST_F(IrcHostsimTest, AnIrcServerDownAtStartUpIsTriedAgainUntilItIsUp) {
  const int port = FreeLoopbackPort();
  WriteConfig("IRC.ini", IrcIni(port, "C01 = #admin None a\n"));
  StartServer(Quiet());
  ASSERT_TRUE(PlayUntilConsole("IRC: Couldn't connect \"127.0.0.1\": Connection refused by host."))
      << ConsoleDump();
  ASSERT_TRUE(PlayUntilConsole("[Brox] Connect try #1...Failed")) << ConsoleDump();
  ASSERT_GE(Srv().Connect(L"Early"), 0);
  ASSERT_TRUE(irc_.Start(port)) << irc_.Error();
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(port, "Watcher"));
  ASSERT_TRUE(watcher.Join("#admin"));
  // Tries come after 5 s, then 10 s...: the next one finds the server.
  ASSERT_TRUE(PlayUntilSeen(watcher, "PRIVMSG #admin :Brox 0.6.1 online", std::chrono::seconds(40)))
      << ConsoleDump();
  EXPECT_TRUE(PlayUntilConsole("...Connected"));
  EXPECT_TRUE(PlayUntilSeen(watcher, "Early"));
}

TEST_F(IrcHostsimTest, AServerThatSaysNothingOrClosesAtOnceLeavesTheGameRunning) {
  for (bool closeAtOnce : {false, true}) {
    SCOPED_TRACE(closeAtOnce ? "closes at once" : "says nothing");
    RawPeer peer;
    WriteConfig("IRC.ini", IrcIni(peer.Port(), "C01 = #c1 None a\n"));
    StartServer(Quiet());
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(peer.ReadUntil("USER BroxBot 0 * :BroxBot\n"),
              "NICK BroxBot\nUSER BroxBot 0 * :BroxBot\n");
    if (closeAtOnce) peer.CloseClient();
    uint64_t frame = Srv().Frame();
    PlayFor(milliseconds(300));
    EXPECT_GT(Srv().Frame(), frame);
    EXPECT_GT(Srv().Connect(closeAtOnce ? L"Ann" : L"Bob"), 0)
        << "the game no longer takes players";
    if (closeAtOnce) {
      EXPECT_TRUE(ConsoleHas("[Brox] 127.0.0.1 has disconnected! Attempting to reconnect..."));
      // The worker tries again after about a second and gets through.
      PlayFor(milliseconds(200));
      ASSERT_TRUE(peer.Accept());
      EXPECT_TRUE(PlayUntilConsole("[Brox] Connect try #1...Connected")) << ConsoleDump();
    } else {
      EXPECT_FALSE(ConsoleHas("disconnected"));
    }
    // Unloading stops the receive thread even while it waits in its read.
    StopServer();
  }
}

// The senders of the plug-in's code linked into this test, bound to the same
// hostsim server as the loaded plug-in (whose boot script does the kicking).
class GameSendersTest : public IrcHostsimTest {
 protected:
  void SetUp() override {
    IrcHostsimTest::SetUp();
    WriteConfig("IRC.ini", IrcIni(FreeLoopbackPort(), "C01 = #c1 None a\n"));
    StartServer(Quiet());
    GameHost::BindScriptCommands(&Srv().Table());
    bhs_ = dlopen(BinPath("bhs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bhs_, nullptr) << dlerror();
    GameHost::BindBhs(bhs_, nullptr, nullptr);
    PlayerTable = static_cast<PlayerRecord**>(BroxAlloc(sizeof(PlayerRecord*) * kPlayerSlots));
    g_MainSettings.ErrorColour = {255, 0, 0};
  }
  void TearDown() override {
    GameHost::Unbind();
    IrcHostsimTest::TearDown();
    if (bhs_) dlclose(bhs_);
  }

  int AddPlayer(const wchar_t* name, float version, const char* sound) {
    int id = Srv().Connect(name, "127.0.0.1", -1, version);
    EXPECT_GT(id, 0);
    auto* record = static_cast<PlayerRecord*>(BroxAlloc(sizeof(PlayerRecord)));
    record->Id = id;
    record->ScriptsVersion = version;
    record->PageRed = 10;
    record->PageGreen = 20;
    record->PageBlue = 30;
    std::snprintf(record->PageSound, sizeof(record->PageSound), "%s", sound);
    PlayerTable[id] = record;
    return id;
  }

  std::vector<std::string> Log(const wchar_t* name) {
    std::vector<std::string> entries;
    if (const auto* log = Srv().PlayerLog(name))
      for (const hostsim::LogEntry& entry : *log) entries.push_back(entry.kind + "|" + entry.text);
    return entries;
  }

  void* bhs_ = nullptr;
};

TEST_F(GameSendersTest, PagesPickTheCommandsByClientVersionColourAndSound) {
  int old = AddPlayer(L"Old", 2.8f, "yo1.wav");
  int fresh = AddPlayer(L"Fresh", 3.0f, "yo1.wav");
  int silent = AddPlayer(L"Silent", 3.0f, "NoNe");
  size_t oldBefore = Log(L"Old").size(), freshBefore = Log(L"Fresh").size(),
         silentBefore = Log(L"Silent").size();

  PagePlayer(old, "hello %s", "old");
  PagePlayer(fresh, "hello %S", L"Zo\u00eb");
  PagePlayer(silent, "hello silent");
  PagePlayerQuiet(fresh, "refused");
  PagePlayerQuiet(old, "refused too");
  PagePlayer(0, "nobody");

  auto since = [&](const wchar_t* name, size_t before) {
    std::vector<std::string> all = Log(name);
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
  };
  EXPECT_EQ(since(L"Old", oldBefore),
            (std::vector<std::string>{"page|hello old", "page|refused too"}));
  EXPECT_EQ(since(L"Fresh", freshBefore),
            (std::vector<std::string>{"page 10,20,30|hello Zo\xc3\xab", "sound|yo1.wav",
                                      "page 255,0,0|refused"}));
  EXPECT_EQ(since(L"Silent", silentBefore),
            (std::vector<std::string>{"page 10,20,30|hello silent"}));
  EXPECT_FALSE(ConsoleHas("No player with id 0"));
  // The quiet page has no id test: its command goes out for id 0 too.
  PagePlayerQuiet(0, "to nobody");
  EXPECT_TRUE(ConsoleHas("No player with id 0"));
}

TEST_F(GameSendersTest, ConsoleCommandsAreOneCommandOfAtMost255Characters) {
  EXPECT_TRUE(SendConsoleCommand("msg %s", std::string(251, 'a').c_str()));
  EXPECT_TRUE(ConsoleHas("Host: " + std::string(251, 'a')));
  EXPECT_FALSE(SendConsoleCommand("msg %s", std::string(252, 'b').c_str()));
  EXPECT_FALSE(ConsoleHas(std::string(252, 'b')));
  EXPECT_FALSE(ConsoleHas("Console command refused")) << "a long command reached the host";

  EXPECT_TRUE(SendConsoleCommand("msg %s", "one\ntwo\rthree\r\n"));
  EXPECT_TRUE(ConsoleHas("Host: one two three")) << ConsoleDump();
  EXPECT_FALSE(Srv().QuitRequested());
}

// The level clock ticks every 0.1 s: the text on the tenth tick after the
// boot, the kick and the allow on the fifteenth.
TEST_F(GameSendersTest, BootShowsTheTextAfterTenTicksAndKicksAfterFifteen) {
  int fresh = AddPlayer(L"Fresh", 3.0f, "yo1.wav");
  BootPlayer(fresh, "Banned: %s, %s", "cheating", "bye");
  BootPlayer(fresh, "a second boot changes nothing");
  auto admin = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : Log(L"Fresh"))
      if (line.rfind("admin|", 0) == 0 || line.rfind("kicked|", 0) == 0) lines.push_back(line);
    return lines;
  };
  for (int tick = 1; tick <= 16; ++tick) {
    SCOPED_TRACE(tick);
    RunPendingBoots();
    std::vector<std::string> expected;
    if (tick >= 10) expected.push_back("admin|Banned: cheating, bye");
    if (tick >= 15) expected.push_back("kicked|You were kicked from the server");
    EXPECT_EQ(admin(), expected);
    EXPECT_EQ(Srv().Player(fresh) != nullptr, tick < 15);
  }
  EXPECT_TRUE(ConsoleHas("Fresh may join again")) << ConsoleDump();
  ForgetPendingBoots();
}

}  // namespace
}  // namespace brox::test
