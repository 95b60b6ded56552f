// The level scripts in hostsim: announcements, the frame-rate watch, pausing
// IRC output, extra defences and crates.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/brox_world.h"

using namespace brox::test;

namespace {

int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

std::vector<std::string> Announcements(hostsim::Server& server, const std::wstring& player) {
  std::vector<std::string> said;
  for (const std::string& line : server.PlayerLogLines(player))
    if (line.find("Notice ") != std::string::npos)
      said.push_back(line.substr(line.find("Notice ")));
  return said;
}

TEST(Announcements, AreSaidInTurnOnlyWhilePlayersAreIn) {
  BroxWorld world(Offline({{"Brox.ini", "AutoAnnounce", "Time", "60"},
                           {"Brox.ini", "AutoAnnounce", "01", "Notice one"},
                           {"Brox.ini", "AutoAnnounce", "02", "Notice two"},
                           {"Brox.ini", "AutoAnnounce", "03", "Notice three"}}));
  ASSERT_TRUE(world.Start()) << world.Error();
  world.Run(61);  // the first turn passes with nobody in the game
  int id = world.Server().Connect(L"Listener", "127.0.0.5", 1);
  ASSERT_GT(id, 0);
  world.Run(60 * 4 + 1);
  EXPECT_EQ(Announcements(world.Server(), L"Listener"),
            (std::vector<std::string>{"Notice one", "Notice two", "Notice three", "Notice one"}));
}

// The announcement timer re-arms itself with the interval: at 0 it ran at
// every frame.
TEST(Announcements, AnIntervalBelowOneSecondTurnsThemOffAndSaysSoOnce) {
  for (const char* interval : {"0", "-5"}) {
    SCOPED_TRACE(interval);
    BroxWorld world(Offline({{"Brox.ini", "AutoAnnounce", "Time", interval},
                             {"Brox.ini", "AutoAnnounce", "01", "Notice one"}}));
    ASSERT_TRUE(world.Start()) << world.Error();
    ASSERT_GT(world.Server().Connect(L"Listener", "127.0.0.5", 1), 0);
    world.Run(3);
    world.Server().LoadMap("C&C_Field.mix");  // a new level think script
    world.Run(3);
    EXPECT_TRUE(Announcements(world.Server(), L"Listener").empty());
    EXPECT_EQ(
        CountContaining(world.Server().ConsoleLines(), std::string("[Brox] AutoAnnounce Time is ") +
                                                           interval + ": announcements are off"),
        1)
        << world.Server().ConsoleText();
  }
}

// A boot is meant for the player who held the id when it began. Here he
// leaves before the kick and a newcomer is given his id.
TEST(Boot, LeavesAloneTheNextPlayerWhoGetsTheSameId) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  hostsim::Server& server = world.Server();
  ASSERT_TRUE(
      world.SqlExec("INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Banned', '10.0.0.1', "
                    "'Mod', 'spam', 1);"));
  int banned = server.Connect(L"Banned", "127.0.0.2", 1);
  ASSERT_GT(banned, 0);
  world.Run(0.5);
  server.Disconnect(banned);
  int newcomer = server.Connect(L"Newcomer", "127.0.0.3", 1);
  ASSERT_EQ(newcomer, banned);
  world.Run(2.0);
  EXPECT_NE(server.Player(newcomer), nullptr);
  EXPECT_FALSE(server.IsKicked(L"Newcomer"));
  for (const std::string& line : server.PlayerLogLines(L"Newcomer"))
    EXPECT_EQ(line.find("banned"), std::string::npos) << line;
  EXPECT_EQ(CountContaining(server.PlayerLogLines(L"Newcomer"), "[kicked]"), 0);
  // Back under his own name on the same id, the banned player is shown the
  // text and kicked by the boot his new join starts.
  server.Disconnect(newcomer);
  ASSERT_EQ(server.Connect(L"Banned", "127.0.0.2", 1), banned);
  world.Run(2.0);
  EXPECT_EQ(server.Player(banned), nullptr);
  EXPECT_EQ(CountContaining(server.PlayerLogLines(L"Banned"), "You were banned by Mod for: spam"),
            1);
  EXPECT_EQ(CountContaining(server.PlayerLogLines(L"Banned"), "[kicked]"), 1);
}

TEST(FrameRateWatch, WarnsOncePerMinuteWhileTheServerIsSlow) {
  BroxWorld world;
  BROX_START_WORLD(world);
  world.Server().SetServerFps(8);
  // The warning timer's phase depends on how much game time the start took:
  // count from the first warning.
  const std::string warning = "[Warning]\x03: Severe SFPS (8).";
  ASSERT_FALSE(world.WaitForChannelText(world.Admin(), kAdminChannel, warning).empty());
  world.Run(55);
  auto admin = world.ChannelTexts(world.Admin(), kAdminChannel);
  EXPECT_EQ(CountContaining(admin, warning), 1);
  world.Run(10);
  ASSERT_TRUE(world.RunUntil([&] {
    return CountContaining(world.ChannelTexts(world.Admin(), kAdminChannel), "Severe SFPS") >= 2;
  }));
  admin = world.ChannelTexts(world.Admin(), kAdminChannel);
  EXPECT_EQ(CountContaining(admin, "Severe SFPS"), 2);
  // Administrators only.
  EXPECT_EQ(CountContaining(world.ChannelTexts(world.Public(), kPublicChannel), "SFPS"), 0);
  world.Server().SetServerFps(30);
  world.Run(130);
  EXPECT_EQ(CountContaining(world.ChannelTexts(world.Admin(), kAdminChannel), "Severe SFPS"), 2);
}

TEST(OutputPause, StopsWhenTheLastPlayerLeavesAndRestartsWithTheNextJoin) {
  BroxWorld world;
  BROX_START_WORLD(world);
  // Paused at load: host messages are not relayed.
  world.Server().ExecuteLine("msg while empty");
  world.Run(1.5);
  int id = world.Server().Connect(L"First", "127.0.0.6", 1);
  ASSERT_FALSE(world
                   .WaitForChannelText(world.Public(), kPublicChannel,
                                       "Player joined, restarting output. Map is: C&C_Field.mix")
                   .empty());
  world.Server().ExecuteLine("msg while playing");
  world.Server().Disconnect(id);
  ASSERT_FALSE(world
                   .WaitForChannelText(world.Public(), kPublicChannel,
                                       "No players in-game, stopping IRC output.")
                   .empty());
  world.Server().ExecuteLine("msg empty again");
  world.Run(1.5);
  auto texts = world.ChannelTexts(world.Public(), kPublicChannel);
  EXPECT_EQ(CountContaining(texts, "while empty"), 0);
  EXPECT_EQ(CountContaining(texts, "Host:\x03 while playing"), 1);
  EXPECT_EQ(CountContaining(texts, "empty again"), 0);
  EXPECT_EQ(CountContaining(texts, "restarting output"), 1);
  EXPECT_EQ(CountContaining(texts, "stopping IRC output"), 1);
}

struct DefenceCase {
  const char* chance;
  int drawn;  // the level load's draw; -1: the server's own
  bool placed;
};

std::string DefenceCaseName(const DefenceCase& c) {
  std::string name = std::string("Chance") + (c.chance[0] == '-' ? "Minus" : "") +
                     (c.chance + (c.chance[0] == '-' ? 1 : 0));
  if (c.drawn >= 0) name += "Drawn" + std::to_string(c.drawn);
  return name;
}

void PrintTo(const DefenceCase& c, std::ostream* os) { *os << DefenceCaseName(c); }

class ExtraDefences : public ::testing::TestWithParam<DefenceCase> {};

TEST_P(ExtraDefences, ArePlacedByChanceAndAnnouncedAfterFiveSeconds) {
  WorldOptions options =
      Offline({{"Brox.ini", "Brox", "DefenceChance", GetParam().chance},
               {"Brox.ini", "C&C_Field.mix", "GDIDefence", "(10.5,-3,0.25) (12,4,0)"},
               {"Brox.ini", "C&C_Field.mix", "NodDefence", "(-40,2,1)"}});
  if (GetParam().drawn >= 0) options.random = {GetParam().drawn};
  BroxWorld world(options);
  ASSERT_TRUE(world.Start()) << world.Error();
  int id = world.Server().Connect(L"Watcher", "127.0.0.7", 0);
  ASSERT_GT(id, 0);
  int towers = 0, turrets = 0;
  for (GameObject* object : world.Server().Objects()) {
    const char* preset = world.Server().GetPresetName(object);
    if (std::string(preset) == "gdi_guard_tower") ++towers;
    if (std::string(preset) == "nod_turret_mp_improved") ++turrets;
  }
  EXPECT_EQ(towers, GetParam().placed ? 2 : 0);
  EXPECT_EQ(turrets, GetParam().placed ? 1 : 0);
  // Nothing is attached that the plug-in does not register.
  EXPECT_EQ(CountContaining(world.Server().ConsoleLines(), "Create_Script found no script"), 0)
      << world.Server().ConsoleText();
  world.Run(5.2);
  std::string expected =
      std::string("Extra base defences ") + (GetParam().placed ? "enabled" : "disabled");
  EXPECT_EQ(CountContaining(world.Server().PlayerLogLines(L"Watcher"), expected), 1);
}

// Built when the draw is not greater than the chance: a draw equal to the
// chance builds them, one above does not, and 0 still builds them on a 0.
INSTANTIATE_TEST_SUITE_P(Chance, ExtraDefences,
                         ::testing::Values(DefenceCase{"100", -1, true},
                                           DefenceCase{"-1", -1, false},
                                           DefenceCase{"50", 50, true},
                                           DefenceCase{"50", 51, false}, DefenceCase{"0", 0, true},
                                           DefenceCase{"0", 1, false}),
                         [](const ::testing::TestParamInfo<DefenceCase>& param) {
                           return DefenceCaseName(param.param);
                         });

TEST(Crates, MapCratesAreRemovedAndAPickedUpCratePagesThePlayer) {
  BroxWorld world(Offline({}, {{"Sounds.ini", "[sounds]\n001 = lol laugh.wav\n"}}));
  ASSERT_TRUE(world.Start()) << world.Error();
  hostsim::Server& server = world.Server();
  // Map crates are removed wherever and however often they appear.
  for (int i = 0; i < 2; ++i) {
    GameObject* crate = server.CreateObject("POW_Crate", Vector3{5, 6, 7});
    EXPECT_FALSE(server.IsValidObject(crate)) << i;
  }
  int id = server.Connect(L"Lucky", "127.0.0.8", 1, 3.0f);
  ASSERT_GT(id, 0);
  // The roll is 0 to 100 and the test effect takes 1 to 99: three pickups
  // page at least twice (the server's random sequence is fixed).
  for (int i = 0; i < 3; ++i) {
    GameObject* box = server.CreateObject("Invisible_Object", Vector3{1, 1, float(i)});
    server.AttachScript(box, "CrateScript", "0");
    server.SendCustomEvent(server.GetPlayerObject(id), box, 1000000025, 0, 0.0f);
    world.Run(0.2);
    EXPECT_FALSE(server.IsValidObject(box)) << i;
  }
  int pages =
      CountContaining(server.PlayerLogLines(L"Lucky"), "Congratulations, you picked up the crate");
  EXPECT_GE(pages, 2);
  EXPECT_LE(pages, 3);
}

}  // namespace
