// A database outage in a running game: the plug-in in hostsim, a real IRC
// server, and another connection holding Brox.db's write lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "support/brox_world.h"

using namespace brox::test;

namespace {

int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

TEST(DatabaseOutageInGame, ProfileAndRanksOfALockedDatabaseAreMadeLaterAndAdminsAreTold) {
  BroxWorld world;
  BROX_START_WORLD(world);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((world.Dir() / "Brox.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO Log VALUES('OTHER', 'x', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  // Alice's profile at her join and her ranks at the game's end find the
  // database locked.
  ASSERT_GT(world.Server().Connect(L"Alice", "127.0.0.7", 1), 0);
  world.Run(0.5);
  ASSERT_TRUE(world.Server().ExecuteLine("gameover"));
  std::string told =
      world.WaitForChannelText(world.Admin(), kAdminChannel,
                               "[Database]\x03 Database writes are failing (database is locked)");
  EXPECT_FALSE(told.empty());
  EXPECT_TRUE(world.Sql("SELECT Nick FROM Players").empty());

  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(world.RunUntil([&] { return !world.Sql("SELECT Nick FROM Ranks").empty(); }));
  EXPECT_EQ(world.Sql("SELECT Nick FROM Players"), std::vector<std::string>{"Alice"});
  EXPECT_EQ(world.Sql("SELECT Nick FROM Ranks"), std::vector<std::string>{"Alice"});

  // Told once (the next report may come a minute of wall time later).
  EXPECT_EQ(CountContaining(world.ChannelTexts(world.Admin(), kAdminChannel),
                            "Database writes are failing"),
            1);
  EXPECT_TRUE(world.Server().ConsoleText().find("[Brox] Database writes are failing") !=
              std::string::npos);
}

// A join's profile insert and the game over's rank update decide by a read
// whether a row exists; during an outage the read sees none of the kept
// writes. Each kept write must still make one row, however often it is made.
TEST(DatabaseOutageInGame, AnOutageAcrossTwoJoinsAndTwoGamesMakesOneProfileAndOneRanksRow) {
  BroxWorld world;
  BROX_START_WORLD(world);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((world.Dir() / "Brox.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO Log VALUES('OTHER', 'x', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  for (int round = 0; round < 2; ++round) {
    int id = world.Server().Connect(L"Alice", "127.0.0.7", 1);
    ASSERT_GT(id, 0);
    world.Run(0.5);
    ASSERT_TRUE(world.Server().ExecuteLine("gameover"));
    world.Run(1.0);
    world.Server().Disconnect(id);
    world.Run(0.5);
  }
  EXPECT_TRUE(world.Sql("SELECT Nick FROM Players").empty());

  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(world.RunUntil([&] { return !world.Sql("SELECT Nick FROM Ranks").empty(); }));
  world.Run(1.0);
  EXPECT_EQ(world.Sql("SELECT Nick FROM Players"), std::vector<std::string>{"Alice"});
  EXPECT_EQ(world.Sql("SELECT Nick FROM Ranks"), std::vector<std::string>{"Alice"});
}

}  // namespace
