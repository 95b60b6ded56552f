// The state file the plug-in writes for the web panel, read back by the
// panel's own reader: its text form, its bounded history, and the plug-in in
// hostsim writing it from the worker while players play. Also the ban a staff
// member lifts in the panel, seen by the plug-in at the next join.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/state_snapshot.h"
#include "runtime/heap.h"
#include "state_file.h"
#include "store.h"
#include "support/brox_world.h"

namespace {

using namespace brox::test;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StateFile, EveryFieldSurvivesTheTextFormIncludingHostileNames) {
  auto state = std::make_unique<brox::StateSnapshot>();
  std::memset(state.get(), 0, sizeof(brox::StateSnapshot));
  state->Written = 1766100000;
  std::strcpy(state->Map, "C&C_Field.mix");
  state->GameSeconds = 754;
  state->MaxPlayers = 32;
  std::strcpy(state->TeamName[0], "Nod");
  std::strcpy(state->TeamName[1], "GDI");
  state->TeamPlayers[1] = 2;
  state->TeamScore[1] = 2500;
  const char* names[] = {"Cid the Kid", "line\nbreak%41",
                         "\x03"
                         "4red<b>"};
  for (const char* name : names) {
    brox::SnapshotPlayer& p = state->Players[state->PlayerCount++];
    std::strcpy(p.Name, name);
    p.Team = 1;
    p.Kills = 7;
    p.Deaths = 3;
    p.Points = 40;
    p.Ping = 55;
  }
  state->PlayerHistory[state->PlayerSampleCount++] = {1766000000, {4, 6}};
  state->MapHistory[0].Time = 1766050000;
  state->MapHistory[0].Kills = 77;
  std::strcpy(state->MapHistory[0].Map, "Map with space");
  state->MapSampleCount = 1;

  std::vector<char> text(96 * 1024);
  size_t length = brox::FormatStateSnapshot(*state, text.data(), text.size());
  ASSERT_LT(length, text.size());
  // One record a line: no name breaks a line.
  EXPECT_EQ(std::count(text.data(), text.data() + length, '\n'), 12);

  brox::web::ServerState read = brox::web::ParseServerState(text.data());
  ASSERT_TRUE(read.present);
  EXPECT_EQ(read.written, 1766100000);
  EXPECT_EQ(read.map, "C&C_Field.mix");
  EXPECT_EQ(read.gameSeconds, 754);
  EXPECT_EQ(read.maxPlayers, 32);
  EXPECT_EQ(read.teams[1].name, "GDI");
  EXPECT_EQ(read.teams[1].players, 2);
  EXPECT_EQ(read.teams[1].score, 2500);
  ASSERT_EQ(read.players.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read.players[i].name, names[i]);
    EXPECT_EQ(read.players[i].kills, 7);
    EXPECT_EQ(read.players[i].ping, 55);
  }
  ASSERT_EQ(read.playerHistory.size(), 1u);
  EXPECT_EQ(read.playerHistory[0].team[1], 6);
  ASSERT_EQ(read.mapHistory.size(), 1u);
  EXPECT_EQ(read.mapHistory[0].map, "Map with space");
  EXPECT_EQ(read.mapHistory[0].kills, 77);
}

TEST(StateFile, TheHistoryReadBackKeepsOnlyTheNewestSamples) {
  brox::CreateHeapIfMissing();
  std::string text = "brox-state 1\n";
  for (int i = 0; i < brox::kPlayerSamples + 40; ++i)
    text += "players_at " + std::to_string(1000 + i) + " 1 2\n";
  for (int i = 0; i < brox::kMapSamples + 5; ++i)
    text += "map_kills " + std::to_string(5000 + i) + " " + std::to_string(i) + " M%20" +
            std::to_string(i) + "\n";
  auto state = std::make_unique<brox::StateSnapshot>();
  std::memset(state.get(), 0, sizeof(brox::StateSnapshot));
  brox::ParseSnapshotHistory(text.c_str(), state.get());
  ASSERT_EQ(state->PlayerSampleCount, brox::kPlayerSamples);
  EXPECT_EQ(state->PlayerHistory[0].Time, 1040);
  EXPECT_EQ(state->PlayerHistory[brox::kPlayerSamples - 1].Time, 1000 + brox::kPlayerSamples + 39);
  ASSERT_EQ(state->MapSampleCount, brox::kMapSamples);
  EXPECT_STREQ(state->MapHistory[0].Map, "M 5");
}

// The plug-in in hostsim: the file appears within seconds of game time with
// the map and the players, a game over adds the map's kills, and a reload of
// the plug-in keeps that history.
TEST(StateSnapshot, ThePluginWritesTheStateAndKeepsTheMapHistory) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  int ann = world.Server().Connect(L"Ann", "127.0.0.2", 1);
  int bob = world.Server().Connect(L"Bob", "127.0.0.3", 0);
  ASSERT_GT(ann, 0);
  ASSERT_GT(bob, 0);
  const auto path = world.Dir() / "Brox.state";
  brox::web::ServerState state;
  auto read = [&] {
    state = brox::web::ReadServerState(path.string());
    return state.present && state.players.size() == 2;
  };
  ASSERT_TRUE(world.RunUntil(read)) << ReadText(path);
  EXPECT_FALSE(state.map.empty());
  EXPECT_EQ(state.teams[0].players, 1);
  EXPECT_EQ(state.teams[1].players, 1);
  ASSERT_FALSE(state.playerHistory.empty());
  EXPECT_EQ(state.playerHistory.back().team[1], 1);
  const std::string firstMap = state.map;

  // Ann kills twice; Bob kills once and leaves before the game ends: his
  // kill leaves the host with him but still counts for the map.
  ASSERT_TRUE(world.Server().ExecuteLine("sim kill Ann Bob"));
  ASSERT_TRUE(world.Server().ExecuteLine("sim kill Ann Bob"));
  ASSERT_TRUE(world.Server().ExecuteLine("sim kill Bob Ann"));
  world.Run(brox::kSnapshotSeconds + 1);
  world.Server().Disconnect(bob);
  ASSERT_TRUE(world.Server().ExecuteLine("sim gameover"));
  ASSERT_TRUE(world.RunUntil([&] {
    state = brox::web::ReadServerState(path.string());
    return !state.mapHistory.empty();
  })) << ReadText(path);
  EXPECT_EQ(state.mapHistory.back().map, firstMap);
  EXPECT_EQ(state.mapHistory.back().kills, 3);
  // No temporary file is left beside it.
  EXPECT_FALSE(std::filesystem::exists(world.Dir() / "Brox.state.tmp"));

  // The plug-in loaded again reads its history back and writes it on.
  world.Server().UnloadPlugin();
  std::filesystem::remove(path.string() + ".old");
  std::filesystem::copy_file(path, path.string() + ".old");
  ASSERT_TRUE(world.Server().LoadPlugin(BROX_BIN_DIR "/Brox.so")) << world.Server().LoadError();
  world.Server().LoadMap(firstMap);
  ASSERT_TRUE(world.RunUntil([&] {
    state = brox::web::ReadServerState(path.string());
    return state.present && state.written > 0 && ReadText(path) != ReadText(path.string() + ".old");
  })) << ReadText(path);
  ASSERT_FALSE(state.mapHistory.empty()) << ReadText(path);
  EXPECT_EQ(state.mapHistory.front().kills, 3);
}

// A ban lifted through the panel's store is gone at the plug-in's next join
// check: the player is let in.
TEST(StateSnapshot, ABanLiftedInThePanelLetsThePlayerInAtTheNextJoin) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  world.Run(0.2);
  ASSERT_TRUE(
      world.SqlExec("INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Dan', '127.0.0.9', "
                    "'Mod', 'spam', 1700000000);"));
  int dan = world.Server().Connect(L"Dan", "127.0.0.9", 1);
  ASSERT_GT(dan, 0);
  ASSERT_TRUE(world.RunUntil([&] {
    return world.Server().IsKicked(L"Dan") || !world.Server().Player(dan);
  })) << world.Sql("SELECT COUNT(*) FROM Bans")[0];

  brox::web::SqliteStore store((world.Dir() / "Brox.db").string());
  std::string error;
  ASSERT_TRUE(store.Prepare(false, &error)) << error;
  EXPECT_EQ(store.Unban("Dan", "admin@Web", "appeal", &error), 1) << error;
  EXPECT_EQ(world.Sql("SELECT Type, Action FROM Log"),
            (std::vector<std::string>{"UNBAN|Dan was unbanned by admin@Web for: appeal"}));
  // The host's own refusal of a kicked nick, lifted as "!allow" would.
  if (world.Server().IsKicked(L"Dan")) {
    ASSERT_TRUE(world.Server().ExecuteLine("allow Dan"));
  }
  world.Run(0.5);
  dan = world.Server().Connect(L"Dan", "127.0.0.9", 1);
  ASSERT_GT(dan, 0);
  world.Run(3.0);
  EXPECT_FALSE(world.Server().IsKicked(L"Dan"));
  EXPECT_NE(world.Server().Player(dan), nullptr);
}

}  // namespace
