// The plug-in's patches of the host's code, loaded by hostsim through its
// exports and shown by what the server then does: chat lines shown or
// suppressed, the level clock held, players kept out of a full server while a
// reserved nick gets in, connections announced on IRC, and the host's own code
// back in place after the unload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "code_image.h"
#include "settings/profile_writer.h"
#include "support/brox_world.h"
#include "support/hostsim_fixture.h"
#include "text.h"

namespace {

namespace image = hostsim::image;
using hostsim_test::HostsimFixture;

std::vector<uint8_t> Bytes(hostsim::Server& server, uintptr_t address, size_t count) {
  std::vector<uint8_t> bytes(count);
  EXPECT_TRUE(server.Code().Read(address, bytes.data(), count));
  return bytes;
}

// The host's own code at the sites (hostsim/code_image.h).
const std::vector<uint8_t> kChatSiteCode = {0x68, 0x00, 0x10, 0x4C, 0x00};     // push "Combat"
const std::vector<uint8_t> kGameRunningCode = {0xB8, 0x01, 0x00, 0x00, 0x00};  // mov eax, 1
const std::vector<uint8_t> kSlotCallCode = {0xE8, 0xD6, 0x00, 0x00, 0x00};     // call CheckSlot
const std::vector<uint8_t> kPendingACode = {0x0F, 0x8C, 0x05, 0x00};           // jl ...
const std::vector<uint8_t> kPendingBCode = {0x75};                             // jnz ...

using Keys = std::vector<std::pair<std::string, std::string>>;

std::string SampleFile(const std::string& name) {
  std::ifstream in(std::string(BROX_SOURCE_DIR) + "/config/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sample Brox.ini with single keys of its [Brox] section changed by the
// plug-in's own INI writer; no extra defences unless a key says otherwise.
std::string SampleBroxIni(Keys keys) {
  keys.insert(keys.begin(), {"DefenceChance", "-1"});
  char pattern[] = "/tmp/brox-ini-XXXXXX";
  int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(pattern, std::ios::binary) << SampleFile("Brox.ini");
  for (const auto& [key, value] : keys)
    EXPECT_TRUE(brox::WriteProfileString(pattern, "Brox", key.c_str(), value.c_str())) << key;
  std::ifstream in(pattern, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::filesystem::remove(pattern);
  return text.str();
}

const char* Flag(bool on) { return on ? "1" : "0"; }

// A server directory with the sample configuration and no IRC (the port
// refuses at once).
class HostPatches : public HostsimFixture {
 protected:
  void Configure(const Keys& keys = {}, const std::string& hostsimIni = "") {
    WriteConfig("Brox.ini", SampleBroxIni(keys));
    WriteConfig("Strings.ini", SampleFile("Strings.ini"));
    WriteConfig("Sounds.ini", SampleFile("Sounds.ini"));
    WriteConfig("IRC.ini", "[IRC]\nHost = 127.0.0.1\nPort = 1\nNick = Brox\nC01 = #brox None a\n");
    if (!hostsimIni.empty()) WriteFile("hostsim.ini", hostsimIni);
  }
  hostsim::Server& StartProbe(hostsim::ServerOptions options = {}) {
    options.echoConsole = false;
    return StartServer(options, BinPath("Brox_chatprobe.so"));
  }
  hostsim::Server& StartBrox(hostsim::ServerOptions options = {}) {
    options.echoConsole = false;
    return StartServer(options);
  }
  bool HostsimComplained() const { return ConsoleHas("[hostsim] chat"); }
};

TEST_F(HostPatches, EveryChatLineReachesTheDispatcherWhichShowsOrSuppressesIt) {
  Configure();
  hostsim::Server& server = StartProbe();
  ASSERT_TRUE(server.Code().Mapped());
  int alice = server.Connect(L"Alice", "127.0.0.1", 0);
  int bob = server.Connect(L"Bob", "127.0.0.1", 1);
  ASSERT_GT(alice, 0);
  ASSERT_GT(bob, 0);
  struct Case {
    int type;
    const wchar_t* text;
    bool shown;
    const char* bobSees;  // what Bob's log shows for it, "" for nothing
  } cases[] = {
      {0, L"hello all", true, "[public] Alice: hello all"},
      {1, L"!secret command", false, ""},
      {2, L"psst", true, "[private] Alice: psst"},
      {0, L"!ban Bob cheating", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hostsim::Narrow(c.text));
    size_t shownBefore = server.ShownChat().size();
    int receiver = c.type == 2 ? bob : -1;
    EXPECT_EQ(server.Chat(alice, c.type, c.text, receiver), c.shown);
    EXPECT_EQ(server.ShownChat().size(), shownBefore + (c.shown ? 1 : 0));
    // The four values the chat entry read from the host's event.
    std::string dispatched = "[probe] chat " + std::to_string(alice) + " " +
                             std::to_string(c.type) + " " + hostsim::Narrow(c.text) + " " +
                             std::to_string(receiver);
    EXPECT_EQ(ConsoleCount(dispatched), 1u) << dispatched;
    if (c.shown) {
      EXPECT_TRUE(SeenHas("Bob", c.bobSees));
    } else {
      for (const std::string& line : Seen("Bob"))
        EXPECT_EQ(line.find(hostsim::Narrow(c.text)), std::string::npos) << line;
    }
  }
  // Shown lines pushed the "Combat" text; suppressed ones went through slot 11.
  EXPECT_FALSE(HostsimComplained()) << server.ConsoleText();
}

TEST_F(HostPatches, ADispatcherThatThrowsLeavesTheLineToTheHost) {
  Configure();
  hostsim::Server& server = StartProbe();
  int alice = server.Connect(L"Alice", "127.0.0.1", 0);
  ASSERT_GT(alice, 0);
  // The exception stops in the plug-in: the host shows the line as usual.
  EXPECT_TRUE(server.Chat(alice, 0, L"!throw"));
  EXPECT_TRUE(SeenHas("Alice", "[public] Alice: !throw"));
  EXPECT_TRUE(server.Chat(alice, 0, L"after"));
  EXPECT_FALSE(HostsimComplained()) << server.ConsoleText();
}

TEST_F(HostPatches, ThePluginsOwnDispatcherShowsAPlainLine) {
  Configure();
  hostsim::Server& server = StartBrox();
  int alice = server.Connect(L"Alice", "127.0.0.1", 0);
  ASSERT_GT(alice, 0);
  EXPECT_EQ(Bytes(server, image::kChatSite, 1)[0], 0xE9);
  EXPECT_TRUE(server.Chat(alice, 0, L"good game"));
  EXPECT_TRUE(SeenHas("Alice", "[public] Alice: good game"));
  EXPECT_FALSE(HostsimComplained()) << server.ConsoleText();
}

TEST_F(HostPatches, TheLevelClockStandsStillWhileTheGameMayNotRun) {
  Configure();
  hostsim::Server& server = StartProbe();
  int alice = server.Connect(L"Alice", "127.0.0.1", 0);
  Wait(2.0);
  EXPECT_EQ(server.Info().TimeValue, 2u);
  server.Chat(alice, 0, L"!hold");  // GameRunning = 0
  Wait(3.0);
  EXPECT_EQ(server.Info().TimeValue, 2u);
  // Nothing of the plug-in stopped: its clock script still drains and chats still pass.
  EXPECT_TRUE(server.Chat(alice, 0, L"still here"));
  server.Chat(alice, 0, L"!run");
  Wait(2.0);
  EXPECT_EQ(server.Info().TimeValue, 4u);
}

// The player limit on the host's side is 32; one player is in the game while
// the server wants two before gameplay starts.
TEST_F(HostPatches, OptionalPatchesFollowTheirSettings) {
  struct Case {
    bool noPending;
    bool startButtonFix;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("No_Pending=") + (c.noPending ? "1" : "0") +
                 " Start_Button_Fix=" + (c.startButtonFix ? "1" : "0"));
    Configure({{"No_Pending", Flag(c.noPending)}, {"Start_Button_Fix", Flag(c.startButtonFix)}},
              "[Server]\nMinPlayers = 2\n");
    hostsim::Server& server = StartBrox();
    EXPECT_EQ(ConsoleHas("[Brox] No gameplay pending patch was successfuly applied."), c.noPending);
    EXPECT_FALSE(ConsoleHas("couldn't be applied"));
    ASSERT_GT(server.Connect(L"Lonely", "127.0.0.1", 0), 0);
    // The host announces a connecting player itself unless the start button is patched.
    EXPECT_EQ(ConsoleHas("Player Lonely is connecting"), !c.startButtonFix);
    EXPECT_EQ(Bytes(server, image::kStartButton, 1)[0] == 0xE9, c.startButtonFix);
    Wait(3.0);
    // One player of two: gameplay is pending, unless the patch says it never is.
    EXPECT_EQ(server.Info().TimeValue, c.noPending ? 3u : 0u);
    EXPECT_EQ(
        Bytes(server, image::kPendingSiteA, 4) == (std::vector<uint8_t>{0x90, 0xBA, 0x01, 0x00}),
        c.noPending);
    EXPECT_EQ(Bytes(server, image::kPendingSiteB, 1)[0] == 0xEB, c.noPending);
    StopServer();
  }
}

TEST_F(HostPatches, WithoutTheHostsCodeThePatchesFailQuietlyAndTheServerRuns) {
  Configure({{"No_Pending", "1"}, {"Start_Button_Fix", "1"}});
  hostsim::ServerOptions options;
  options.codeImage = false;
  hostsim::Server& server = StartBrox(options);
  EXPECT_TRUE(ConsoleHas("[Brox] No gameplay pending patch couldn't be applied."));
  int alice = server.Connect(L"Alice", "127.0.0.1", 0);
  ASSERT_GT(alice, 0);
  EXPECT_TRUE(server.Chat(alice, 0, L"hello"));
  Wait(1.0);
  EXPECT_EQ(server.Info().TimeValue, 1u);
}

TEST_F(HostPatches, AfterTheUnloadTheHostRunsItsOwnCodeAgain) {
  Configure({{"No_Pending", "1"}, {"Start_Button_Fix", "1"}}, "[Server]\nMaxPlayers = 2\n");
  hostsim::Server& server = StartBrox();
  ASSERT_NE(Bytes(server, image::kChatSite, 5), kChatSiteCode);
  ASSERT_NE(Bytes(server, image::kGameRunning, 5), kGameRunningCode);
  ASSERT_NE(Bytes(server, image::kSlotCallSite, 5), kSlotCallCode);
  server.UnloadPlugin();

  // Every site that led into the plug-in's code has its own bytes back ...
  EXPECT_EQ(Bytes(server, image::kChatSite, 5), kChatSiteCode);
  EXPECT_EQ(Bytes(server, image::kGameRunning, 5), kGameRunningCode);
  EXPECT_EQ(Bytes(server, image::kSlotCallSite, 5), kSlotCallCode);
  EXPECT_EQ(Bytes(server, image::kStartButton, 1)[0], 0x53);  // push rbx
  // ... while the gameplay-pending patch, which leads nowhere, stays.
  EXPECT_NE(Bytes(server, image::kPendingSiteA, 4), kPendingACode);
  EXPECT_NE(Bytes(server, image::kPendingSiteB, 1), kPendingBCode);

  // And the host's routines run as before: its own slot check, its own
  // announcement, chat shown without the plug-in, the clock running.
  int alice = server.Connect(L"Alice", "127.0.0.1", 0);
  ASSERT_GT(alice, 0);
  EXPECT_TRUE(ConsoleHas("Player Alice is connecting"));
  ASSERT_GT(server.Connect(L"Bob", "127.0.0.1", 1), 0);
  EXPECT_EQ(server.Connect(L"Carl", "127.0.0.1", 1), -1);  // the host's limit of 2
  EXPECT_TRUE(server.Chat(alice, 0, L"anyone there"));
  EXPECT_FALSE(HostsimComplained());
  unsigned before = server.Info().TimeValue;
  Wait(2.0);
  EXPECT_EQ(server.Info().TimeValue, before + 2);
}

// ---- reserved slots and the connection announcements (on IRC) --------------

// Strings.ini whose entries name themselves: "M15 :nick:" and so on.
std::string NumberedStrings() {
  std::string text = "[Strings]\n";
  for (int n = 1; n <= 19; ++n) {
    char line[64];
    std::snprintf(line, sizeof line, "%02d = M%02d :nick:\n", n, n);
    text += n == 7 ? "07 = Brox :version: is here\n" : line;
  }
  return text;
}

brox::test::WorldOptions SlotWorld() {
  brox::test::WorldOptions options;
  options.files["Brox.ini"] =
      SampleBroxIni({{"Start_Button_Fix", "1"}, {"Slot01", "Owner"}, {"Slot02", "Admin"}});
  options.files["Strings.ini"] = NumberedStrings();
  options.ircFloodLimit = false;  // 13 joins at once: dozens of lines in a burst
  return options;
}

int Count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

TEST(ReservedSlots, DecideWhoGetsInAndConnectionsAreAnnounced) {
  brox::test::BroxWorld world(SlotWorld());
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  server.ExecuteLine("sim maxplayers 16");
  auto& watcher = world.Public();
  for (int i = 1; i <= 13; ++i) {
    std::wstring name = L"P" + std::to_wstring(i);
    ASSERT_GT(server.Connect(name, "127.0.0.1"), 0) << i;
  }
  ASSERT_FALSE(world.WaitForChannelText(watcher, brox::test::kPublicChannel, "M16 P13").empty());

  // 16 slots, two of them reserved: 14 open ones.
  struct Case {
    int inGame;             // players in the game when the nick connects
    const char* nick;       // Owner and Admin are reserved
    bool pending;           // the start button announced him before
    const char* announced;  // the line on IRC, "" for none (and kept out)
  } cases[] = {
      {13, "Guest", false, "M16 Guest"}, {13, "Waiter", true, "M15 Waiter"},
      {13, "Admin", false, "M19 Admin"}, {14, "Stranger", false, ""},
      {14, "Owner", false, "M19 Owner"}, {14, "Admin", true, "M18 Admin"},
      {14, "Latecomer", true, ""},
  };
  bool fourteen = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inGame) + " in game, " + c.nick);
    if (c.inGame == 14 && !fourteen) {
      ASSERT_GT(server.Connect(L"P14", "127.0.0.1"), 0);
      ASSERT_FALSE(
          world.WaitForChannelText(watcher, brox::test::kPublicChannel, "M16 P14").empty());
      fourteen = true;
    }
    std::wstring nick = hostsim::Widen(c.nick);
    if (c.pending) server.Code().StartButton(c.nick);
    int id = server.Connect(nick, "127.0.0.1");
    bool admitted = c.announced[0] != '\0';
    EXPECT_EQ(id > 0, admitted);
    if (admitted) {
      EXPECT_FALSE(
          world.WaitForChannelText(watcher, brox::test::kPublicChannel, c.announced).empty());
      server.Disconnect(id);
    }
  }
  // A barrier: once this arrives, every earlier line has.
  server.Code().StartButton("Barrier");
  ASSERT_FALSE(
      world.WaitForChannelText(watcher, brox::test::kPublicChannel, "M17 Barrier").empty());
  std::vector<std::string> texts = world.ChannelTexts(watcher, brox::test::kPublicChannel);
  for (const char* nick : {"Stranger", "Latecomer"})
    for (const char* message : {"M15 ", "M16 ", "M18 ", "M19 "})
      EXPECT_EQ(Count(texts, std::string(message) + nick), 0) << message << nick;
  // Each admitted nick was announced exactly once.
  EXPECT_EQ(Count(texts, "M19 Admin"), 1);
  EXPECT_EQ(Count(texts, "M18 Admin"), 1);
}

TEST(PendingNames, AreAnnouncedOnceAndForgottenAtTheJoinAndAtTheNextMap) {
  brox::test::BroxWorld world(SlotWorld());
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  auto& watcher = world.Public();
  const std::string channel = brox::test::kPublicChannel;

  // The start button pressed twice: one entry, one announcement, and the
  // host's own announcement replaced.
  server.Code().StartButton("Waiter");
  server.Code().StartButton("Waiter");
  EXPECT_EQ(server.ConsoleText().find("Player Waiter is connecting"), std::string::npos);
  // He joins: announced as waiting, then no longer pending.
  int id = server.Connect(L"Waiter", "127.0.0.1");
  ASSERT_GT(id, 0);
  ASSERT_FALSE(world.WaitForChannelText(watcher, channel, "M15 Waiter").empty());
  server.Disconnect(id);
  id = server.Connect(L"Waiter", "127.0.0.1");
  ASSERT_GT(id, 0);
  ASSERT_FALSE(world.WaitForChannelText(watcher, channel, "M16 Waiter").empty());

  // A map load empties the list.
  server.Code().StartButton("Later");
  ASSERT_FALSE(world.WaitForChannelText(watcher, channel, "M17 Later").empty());
  server.ExecuteLine("sim map C&C_Under.mix");
  ASSERT_GT(server.Connect(L"Later", "127.0.0.1"), 0);
  ASSERT_FALSE(world.WaitForChannelText(watcher, channel, "M16 Later").empty());

  std::vector<std::string> texts = world.ChannelTexts(watcher, channel);
  // Twice pressed before his first join, once more at his second connection.
  EXPECT_EQ(Count(texts, "M17 Waiter"), 2);
  EXPECT_EQ(Count(texts, "M15 Waiter"), 1);
  EXPECT_EQ(Count(texts, "M15 Later"), 0);
}

}  // namespace
