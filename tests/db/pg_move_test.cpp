// brox-db-move against a real PostgreSQL: an old Brox.db (its Bans without
// Expires) with awkward texts is moved, every row is compared on both sides,
// a second run changes nothing, and a server on the moved database enforces
// the moved bans, has the moved mutes and blocks as its own and numbers new
// node bans after the moved ones. A nick with two profiles or ranks rows
// (PostgreSQL keeps one of each) is merged.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/ban_expiry.h"
#include "db/database.h"
#include "db/pg_store.h"
#include "support/child_process.h"
#include "support/postgres.h"

namespace brox::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Rows of `sql` on the SQLite file as "a|b|c" ("NULL" for NULL).
std::vector<std::string> LiteRows(const fs::path& file, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c) row += "|";
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        row += value ? value : "NULL";
      }
      rows.push_back(row);
    }
  } else {
    rows.push_back(std::string("ERROR: ") + sqlite3_errmsg(db));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

int RunMove(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{std::string(BROX_BIN_DIR) + "/brox-db-move"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess move(argv);
  const int status = move.Finish(std::chrono::minutes(2));
  *output += move.Output();
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PgMove, AnOldBroxDbIsMovedRowForRowAndOnlyOnce) {
  PostgresServer pg;
  const std::string why = PostgresServer::Unavailable();
  if (!why.empty()) GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
  ASSERT_TRUE(pg.Start()) << pg.Error();
  const fs::path file = fs::path(pg.Folder()) / "Brox.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* rows =
        "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER);"
        "CREATE TABLE Players(Nick TEXT, JOINMSG TEXT, PPageC TEXT, PPageS TEXT);"
        "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);"
        "CREATE TABLE NodeBans(uID INTEGER PRIMARY KEY, Nick TEXT, Node TEXT, Reason TEXT, "
        "Banner TEXT, Date TEXT);"
        "CREATE TABLE Ranks(Nick TEXT, Points INTEGER, Kills INTEGER, Deaths INTEGER, "
        "VehicleKills INTEGER, BuildingKills INTEGER);"
        "INSERT INTO Bans VALUES('O''Brien', '10.0.0.1', 'Mod@IRC', 'tab\there, back\\slash', 100);"
        "INSERT INTO Bans VALUES('Ren' || CAST(X'E9' AS TEXT), '10.0.0.2', 'Mod', 'line' || "
        "char(10) || "
        "'two', 200);"
        "INSERT INTO Bans VALUES('Nulls', NULL, NULL, NULL, NULL);"
        "INSERT INTO Players VALUES('O''Brien', '', '00FF00', 'none');"
        "INSERT INTO Players VALUES('Amy', 'hi all', 'FF0000', 'yo1.wav');"
        "INSERT INTO Log VALUES('BAN', 'O''Brien was banned by Mod', 100);"
        "INSERT INTO Log VALUES('KICK', '50% off _ \\N', '150');"
        "INSERT INTO NodeBans VALUES(1, 'A', '192.0.2.1', 'r', 'M', '01/02/27');"
        "INSERT INTO NodeBans VALUES(5, 'B', '192.0.2.5', 'r''s', 'M', '01/03/27');"
        "INSERT INTO Ranks VALUES('Amy', 10, 2, 3, 0, 1);"
        "CREATE TABLE KeptRestrictions(Nick TEXT NOT NULL, IP TEXT NOT NULL, Muted INTEGER NOT "
        "NULL, MuteEnds INTEGER NOT NULL, BlockBeacons INTEGER NOT NULL, BlockCharacters INTEGER "
        "NOT NULL, BlockVehicles INTEGER NOT NULL, BlockEnds INTEGER NOT NULL);"
        "INSERT INTO KeptRestrictions VALUES('Zed', '10.0.0.7', 0, 0, 1, 0, 1, 4102444800);"
        "INSERT INTO KeptRestrictions VALUES('O''Brien', '10.0.0.1', 1, 0, 0, 0, 0, 0);"
        // The same nick twice (PostgreSQL holds one row for each): the
        // oldest profile, the greatest of each counter; "amy" is another.
        "INSERT INTO Players VALUES('Amy', 'later', '0000FF', 'x.wav');"
        "INSERT INTO Players VALUES('amy', '', '', '');"
        "INSERT INTO Ranks VALUES('Amy', 7, 5, 1, 4, 0);"
        "INSERT INTO Ranks VALUES('amy', 1, 1, 1, 1, 1);";
    ASSERT_EQ(sqlite3_exec(db, rows, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::string output;
  ASSERT_EQ(RunMove({"--server", "eu-1", file.string(), pg.Connection()}, &output), 0) << output;
  EXPECT_NE(output.find("Moved: every row compared equal."), std::string::npos) << output;
  EXPECT_NE(output.find("Ranks: 2 rows moved (1 more of the same nicks merged)"), std::string::npos)
      << output;

  // Every row, compared here too, byte for byte.
  const struct {
    const char* lite;
    const char* pg;
  } tables[] = {
      {"SELECT Nick, IP, WhoBy, Reason, Time, NULL FROM Bans ORDER BY rowid",
       "SELECT nick, ip, whoby, reason, time, expires FROM bans ORDER BY brox_id"},
      {"SELECT Nick, JOINMSG, PPageC, PPageS, 'eu-1' FROM Players WHERE rowid <> 3 ORDER BY "
       "rowid",
       "SELECT nick, joinmsg, ppagec, ppages, lastserver FROM players ORDER BY brox_id"},
      {"SELECT Type, Action, time, 'eu-1' FROM Log ORDER BY rowid",
       "SELECT type, action, time, server FROM log ORDER BY brox_id"},
      {"SELECT * FROM NodeBans ORDER BY uID",
       "SELECT uid, nick, node, reason, banner, date FROM nodebans ORDER BY uid"},
      {"SELECT Nick, max(Points), max(Kills), max(Deaths), max(VehicleKills), "
       "max(BuildingKills) FROM Ranks GROUP BY Nick ORDER BY min(rowid)",
       "SELECT nick, points, kills, deaths, vehiclekills, buildingkills FROM ranks ORDER BY "
       "brox_id"},
      {"SELECT *, 'eu-1' FROM KeptRestrictions ORDER BY rowid",
       "SELECT nick, ip, muted, muteends, blockbeacons, blockcharacters, blockvehicles, "
       "blockends, server FROM brox_restrictions ORDER BY brox_id"},
  };
  for (const auto& table : tables) {
    const std::vector<std::string> lite = LiteRows(file, table.lite);
    EXPECT_FALSE(lite.empty());
    EXPECT_EQ(pg.Query(table.pg), lite) << table.pg;
  }

  // Again: refused, nothing doubled.
  output.clear();
  EXPECT_EQ(RunMove({file.string(), pg.Connection()}, &output), 3) << output;
  EXPECT_EQ(pg.Query("SELECT count(*) FROM bans"), std::vector<std::string>{"3"});

  // A server on the moved database: the bans hold, new node bans come after.
  StartPgStore(pg.Connection().c_str(), "eu-1", (fs::path(pg.Folder()) / "kept").c_str(), nullptr);
  const Clock::time_point deadline = Clock::now() + 20s;
  // (The test's thread is the game thread: it takes the loaded copy.)
  while (!PgCopyLoaded() && Clock::now() < deadline) {
    PgTakeChanges();
    usleep(20000);
  }
  ASSERT_TRUE(PgCopyLoaded());
  DbBanMatch match;
  EXPECT_TRUE(DbFindStandingBan("O'Brien", "10.9.9.9", BanClockNow(), &match));
  EXPECT_STREQ(match.Ban.Reason, "tab\there, back\\slash");
  EXPECT_TRUE(DbFindStandingBan("Someone", "10.0.0.2", BanClockNow(), &match));
  DbResult rows{nullptr, 0, 0};
  EXPECT_EQ(DbQuery(&rows, "SELECT Nick FROM Bans WHERE IP = '10.0.0.2';"), nullptr);
  EXPECT_STREQ(DbColumn(DbRow(&rows, 0), "Nick"), "Ren\xe9");  // the 8-bit byte as it was
  DbFreeResult(&rows);
  // The moved mutes and blocks are this server's, in their order.
  EXPECT_EQ(DbQuery(&rows, "SELECT Nick FROM KeptRestrictions ORDER BY rowid;"), nullptr);
  ASSERT_EQ(rows.count, 2);
  EXPECT_STREQ(DbColumn(DbRow(&rows, 0), "Nick"), "Zed");
  EXPECT_STREQ(DbColumn(DbRow(&rows, 1), "Nick"), "O'Brien");
  DbFreeResult(&rows);
  EXPECT_EQ(DbQuery(nullptr,
                    "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES('C', "
                    "'192.0.2.9', 'r', 'M', 'd');"),
            nullptr);
  while (PgKeptWrites() > 0 && Clock::now() < deadline) usleep(20000);
  StopPgStore();
  EXPECT_EQ(pg.Query("SELECT uid FROM nodebans WHERE nick = 'C'"), std::vector<std::string>{"6"});
}

}  // namespace
}  // namespace brox::test
