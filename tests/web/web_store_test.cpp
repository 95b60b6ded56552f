// The panel's reads and its one write, on a real SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "store.h"

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brox-web-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "Brox.db").string();
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  void Exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  std::string One(const std::string& sql) {
    std::string value;
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* to, int, char** v, char**) {
          *static_cast<std::string*>(to) = v[0] ? v[0] : "NULL";
          return 0;
        },
        &value, nullptr);
    return value;
  }

  std::filesystem::path dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

TEST_F(StoreTest, AnExpiresColumnHidesEndedBansAndShowsTheEnd) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Exec(
      "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER, Expires "
      "INTEGER);"
      "INSERT INTO Bans VALUES('Ended', '1.1.1.1', 'Mod', 'r', 1700000000, " +
      std::to_string(now - 10) +
      ");"
      "INSERT INTO Bans VALUES('Running', '1.1.1.2', 'Mod', 'r', 1700000001, " +
      std::to_string(now + 3600) +
      ");"
      "INSERT INTO Bans VALUES('Forever', '1.1.1.3', 'Mod', 'r', 1700000002, NULL);");
  brox::web::Store store(path_);
  std::string error;
  ASSERT_TRUE(store.Prepare(true, &error)) << error;
  auto page = store.Bans("", 0, 50);
  ASSERT_TRUE(page.ok);
  ASSERT_EQ(page.total, 2);
  EXPECT_EQ(page.rows[0].nick, "Forever");
  EXPECT_EQ(page.rows[0].expires, 0);
  EXPECT_EQ(page.rows[1].nick, "Running");
  EXPECT_EQ(page.rows[1].expires, now + 3600);
}

TEST_F(StoreTest, AnUnbanMatchesNickOrAddressWholeAsTheCommandDoes) {
  Exec(
      "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER);"
      "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);"
      "INSERT INTO Bans VALUES('Ann', '10.0.0.1', 'Mod', 'r', 1);"
      "INSERT INTO Bans VALUES('Bob', '10.0.0.1', 'Mod', 'r', 2);"
      "INSERT INTO Bans VALUES('Ann2', '10.0.0.10', 'Mod', 'r', 3);"
      "INSERT INTO Bans VALUES('O''Neil', '10.0.0.5', 'Mod', 'r', 4);");
  brox::web::Store store(path_);
  std::string error;
  ASSERT_TRUE(store.Prepare(false, &error)) << error;
  struct Case {
    const char* word;
    int deleted;
    const char* left;
  } cases[] = {
      {"10.0.0.1", 2, "Ann2,O'Neil"},  // the address, whole: not 10.0.0.10
      {"Ann", 0, "Ann2,O'Neil"},       // nothing left by that nick: no log row
      {"O'Neil", 1, "Ann2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(store.Unban(c.word, "admin@Web", "", &error), c.deleted) << error;
    EXPECT_EQ(One("SELECT group_concat(Nick) FROM (SELECT Nick FROM Bans ORDER BY rowid)"), c.left);
  }
  EXPECT_EQ(One("SELECT group_concat(Action, '/') FROM Log"),
            "10.0.0.1 was unbanned by admin@Web/O'Neil was unbanned by admin@Web");
}

TEST_F(StoreTest, AMissingTableIsAnUnreadablePageNotACrash) {
  Exec(
      "CREATE TABLE Ranks(Nick TEXT, Points INTEGER, Kills INTEGER, Deaths INTEGER, "
      "VehicleKills INTEGER, BuildingKills INTEGER);"
      "INSERT INTO Ranks VALUES('NoDeaths', 0, 7, 0, 0, 0);"
      "INSERT INTO Ranks VALUES('Some', 0, 9, 3, 0, 0);");
  brox::web::Store store(path_);
  std::string error;
  ASSERT_TRUE(store.Prepare(true, &error)) << error;
  EXPECT_FALSE(store.Bans("", 0, 50).ok);
  EXPECT_FALSE(store.Log("", "", 0, 50).ok);
  EXPECT_FALSE(store.NodeBans("x", 0, 50).ok);
  // No deaths count as one: 7 beats 9/3.
  auto ranks = store.Ranks(brox::web::RankSort::kRatio, 0, 50);
  ASSERT_TRUE(ranks.ok);
  ASSERT_EQ(ranks.rows.size(), 2u);
  EXPECT_EQ(ranks.rows[0].nick, "NoDeaths");
  EXPECT_DOUBLE_EQ(ranks.rows[0].ratio, 7.0);
}

}  // namespace
