// The panel's reads and its one write, on a real SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

namespace {

// Runs the panel's store and a raw SQLite connection against one database file in a fresh
// temporary directory per test. The raw connection lays down tables and rows and plays the game
// server's part, while the store reads and unbans through the file path alone. Expected results
// come from hand-placed rows or, for searches, from a LIKE query run on the raw connection. Tables
// are usually created before the store is prepared; the tests that leave some out check how it
// copes without them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the six X characters in place with the name it
    // created.
    char pattern[] = "/tmp/brox-web-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "Brox.db").string();
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
  }
  void TearDown() override {
    // A store is a local of the test body, so it is already destroyed here; closing the raw
    // connection as well means the directory goes only once nothing has the file open.
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  // Takes several statements in one string. A failed ASSERT here returns from this helper only, so
  // the calling test still runs on with whatever was applied before the error.
  void Exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Gives the first column of the last row, since each row overwrites the one before. SQL NULL
  // becomes the text "NULL"; no row, or a failed query, leaves the string empty.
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
  brox::web::SqliteStore store(path_);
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

// Rowids the list's own LIKE query gives for `search`, in its order: over
// the nick, the banner and the reason, and the address for the staff.
std::vector<int64_t> LikeRowids(sqlite3* db, const std::string& search, int64_t now,
                                bool withAddress) {
  std::string pattern = "%";
  for (char c : search) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += "%";
  sqlite3_stmt* stmt = nullptr;
  const std::string sql =
      std::string(
          "SELECT rowid FROM Bans WHERE (Expires IS NULL OR Expires = 0 OR Expires > ?2) "
          "AND (Nick LIKE ?1 ESCAPE '\\' OR WhoBy LIKE ?1 ESCAPE '\\' OR Reason LIKE ?1 "
          "ESCAPE '\\'") +
      (withAddress ? " OR IP LIKE ?1 ESCAPE '\\'" : "") + ") ORDER BY Time DESC, rowid DESC";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, now);
  std::vector<int64_t> rowids;
  while (sqlite3_step(stmt) == SQLITE_ROW) rowids.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  return rowids;
}

std::vector<int64_t> RowidsOf(const brox::web::Page<brox::web::BanRow>& page) {
  std::vector<int64_t> rowids;
  for (const auto& row : page.rows) rowids.push_back(row.id);
  return rowids;
}

// The search's in-memory copy answers what LIKE over the columns answers (the
// address only in the staff's search), on the text that trips byte matching
// up: case, wildcards, bytes that are not UTF-8, NUL bytes, numbers and NULLs,
// ended bans, equal times.
TEST_F(StoreTest, ABanSearchFindsWhatLikeFinds) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string later = std::to_string(now + 3600), ended = std::to_string(now - 5);
  Exec(
      "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER, Expires "
      "INTEGER);"
      "INSERT INTO Bans VALUES('CamelCase', '10.0.0.1', 'Mod', 'Aimbot', 100, NULL);"
      "INSERT INTO Bans VALUES('camelcase2', '10.0.0.2', 'mod', 'aimBOT and 100%', 100, 0);"
      "INSERT INTO Bans VALUES('Ünïcode', '10.0.0.3', 'Mod', 'ÄÖ wall_hack', 200, " +
      later +
      ");"
      "INSERT INTO Bans VALUES('Gone', '10.0.0.4', 'Mod', 'aimbot', 300, " +
      ended +
      ");"
      "INSERT INTO Bans VALUES(CAST(X'4F64648041' AS TEXT), '10.0.0.5', 'Mod', "
      "CAST(X'C0C1' AS TEXT), 50, NULL);"
      "INSERT INTO Bans VALUES(CAST(X'4E756C00486964' AS TEXT), NULL, 'Mod', 'back\\slash', "
      "400, NULL);"
      "INSERT INTO Bans VALUES(12345, '10.0.0.7', NULL, 'a_b', 500, NULL);"
      "INSERT INTO Bans VALUES('Late', '10.0.0.8', 'Mod', CAST(X'EFBFBD' AS TEXT), 'text', "
      "NULL);");
  brox::web::SqliteStore store(path_);
  std::string error;
  ASSERT_TRUE(store.Prepare(true, &error)) << error;
  const std::vector<std::string> searches = {
      "aimbot",  "AIMBOT", "camel", "100%", "%",        "_",      "a_b",          "\\",
      "back\\s", "ü",      "Ü",     "ÄÖ",   "äö",       "10.0.0", "mod",          "Nul",
      "Hid",     "234",    "odd",   "\x80", "\xC2\x80", "A",      "\xEF\xBF\xBD", "\xC0"};
  for (bool withAddress : {false, true}) {
    for (const std::string& search : searches) {
      SCOPED_TRACE(search + (withAddress ? " (staff)" : " (public)"));
      auto page = store.Bans(search, 0, 50, withAddress);
      ASSERT_TRUE(page.ok);
      std::vector<int64_t> want = LikeRowids(db_, search, now, withAddress);
      EXPECT_EQ(RowidsOf(page), want);
      EXPECT_EQ(page.total, static_cast<int64_t>(want.size()));
    }
  }
  // An address is found by the staff alone, also where its ban's text has
  // bytes that are not UTF-8.
  EXPECT_EQ(store.Bans("10.0.0", 0, 50).total, 0);
  EXPECT_EQ(store.Bans("10.0.0.5", 0, 50, true).total, 1);
  EXPECT_EQ(store.Bans("10.0.0.5", 0, 50).total, 0);
  // Paging through the copy: the same rows, a page at a time.
  auto all = LikeRowids(db_, "0", now, true);
  ASSERT_GE(all.size(), 4u);
  std::vector<int64_t> paged;
  for (int64_t p = 0; p < 4; ++p) {
    auto rows = RowidsOf(store.Bans("0", p, 2, true));
    paged.insert(paged.end(), rows.begin(), rows.end());
  }
  all.resize(std::min<size_t>(all.size(), 8));
  EXPECT_EQ(paged, all);
}

// Bans written by the game server after the panel started turn up in a
// search; a lifted one is gone at once.
TEST_F(StoreTest, ABanSearchFollowsTheGameServersWrites) {
  Exec(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER);"
      "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);"
      "INSERT INTO Bans VALUES('First', '10.0.0.1', 'Mod', 'spam', 1);");
  brox::web::SqliteStore store(path_);
  std::string error;
  ASSERT_TRUE(store.Prepare(true, &error)) << error;
  EXPECT_EQ(store.Bans("Second", 0, 50).total, 0);
  Exec("INSERT INTO Bans VALUES('Second', '10.0.0.2', 'Mod', 'spam', 2);");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store.Bans("Second", 0, 50).total == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto page = store.Bans("spam", 0, 50);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].nick, "Second");
  // Deleted by another connection: the row shown is read afresh, so it goes
  // before the copy catches up.
  Exec("DELETE FROM Bans WHERE Nick = 'First'");
  page = store.Bans("spam", 0, 50);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].nick, "Second");
  // Lifted through the panel: the copy follows before the call returns.
  ASSERT_EQ(store.Unban("Second", "admin@Web", "", &error), 1) << error;
  page = store.Bans("spam", 0, 50);
  EXPECT_TRUE(page.rows.empty());
  EXPECT_EQ(page.total, 0);
}

// The file was there but the plug-in had not made Bans yet: its columns are
// learnt when it appears, so an Expires column still hides ended bans.
TEST_F(StoreTest, BansMadeAfterTheStartAreReadWithTheirExpiresColumn) {
  Exec("CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);");
  brox::web::SqliteStore store(path_);
  std::string error;
  ASSERT_TRUE(store.Prepare(true, &error)) << error;
  EXPECT_TRUE(store.Ready());
  EXPECT_FALSE(store.Bans("", 0, 50).ok);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Exec(
      "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER, Expires "
      "INTEGER);"
      "INSERT INTO Bans VALUES('Ended', '1.1.1.1', 'Mod', 'r', 1, " +
      std::to_string(now - 10) +
      ");INSERT INTO Bans VALUES('Forever', '1.1.1.2', 'Mod', 'r', 2, 0);");
  for (const char* search : {"", "1.1.1", "Ended"}) {
    SCOPED_TRACE(search);
    auto page = store.Bans(search, 0, 50, true);  // the staff's search, by address too
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.total, std::string(search) == "Ended" ? 0 : 1);
    for (const auto& row : page.rows) EXPECT_EQ(row.nick, "Forever");
  }
  // And its index was made then.
  EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master WHERE name = 'WebBansByTime'"), "1");
}

TEST_F(StoreTest, AnUnbanMatchesNickOrAddressWholeAsTheCommandDoes) {
  Exec(
      "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER);"
      "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);"
      "INSERT INTO Bans VALUES('Ann', '10.0.0.1', 'Mod', 'r', 1);"
      "INSERT INTO Bans VALUES('Bob', '10.0.0.1', 'Mod', 'r', 2);"
      "INSERT INTO Bans VALUES('Ann2', '10.0.0.10', 'Mod', 'r', 3);"
      "INSERT INTO Bans VALUES('O''Neil', '10.0.0.5', 'Mod', 'r', 4);");
  brox::web::SqliteStore store(path_);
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
  brox::web::SqliteStore store(path_);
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
