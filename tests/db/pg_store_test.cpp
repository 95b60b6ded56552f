// The PostgreSQL store in the test process, against a real PostgreSQL: the
// statements in PostgreSQL's words; a write whose commit reply was lost (it
// is still in the outbox's file though PostgreSQL made it) is not made
// twice; a start while PostgreSQL is down enforces the bans it knew (and
// keeps the mutes and blocks, from a snapshot made before their table too);
// trouble and its end are told once a minute at most.
#include "db/pg_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "db/ban_expiry.h"
#include "db/database.h"
#include "db/restriction_rows.h"
#include "db/speed_test.h"
#include "runtime/heap.h"
#include "support/postgres.h"

namespace brox::test {
namespace {

// A ban of `nick` from `ip`, made at time 1.
DbBan MakeBan(const char* nick, const char* ip, const char* reason) {
  DbBan ban{};
  std::snprintf(ban.Nick, sizeof ban.Nick, "%s", nick);
  std::snprintf(ban.Ip, sizeof ban.Ip, "%s", ip);
  std::snprintf(ban.Reason, sizeof ban.Reason, "%s", reason);
  ban.Time = 1;
  return ban;
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(PgDialect, StatementsAreGivenInPostgresqlsWords) {
  const struct {
    const char* lite;
    const char* pg;
  } cases[] = {
      {"SELECT * FROM Log WHERE Action LIKE '%a_b%' LIMIT 10;",
       "SELECT * FROM Log WHERE Action ILIKE '%a_b%' ESCAPE '' LIMIT 10;"},
      // Words inside texts stay as they are.
      {"INSERT INTO Log VALUES('x LIKE rowid', 'it''s', 1);",
       "INSERT INTO Log VALUES('x LIKE rowid', 'it''s', 1);"},
      {"SELECT Nick FROM Bans ORDER BY Time DESC, rowid DESC LIMIT 3;",
       "SELECT Nick FROM Bans ORDER BY Time DESC, brox_id DESC LIMIT 3;"},
      {"SELECT Nick FROM Bans WHERE Nick NOT LIKE 'a%' OR myrowid = 1;",
       "SELECT Nick FROM Bans WHERE Nick NOT ILIKE 'a%' ESCAPE '' OR myrowid = 1;"},
      {"SELECT (SELECT 1) AS A, b.Nick FROM (SELECT 1) LEFT JOIN (SELECT * FROM Bans) b;",
       "SELECT (SELECT 1) AS A, b.Nick FROM (SELECT 1) brox_one LEFT JOIN (SELECT * FROM Bans) b "
       "ON true;"},
      // The profile's and the ranks' inserts meet the nick's key: the row
      // another server made stands.
      {"INSERT INTO Players(Nick, JOINMSG) SELECT 'a;b', '' WHERE NOT EXISTS (SELECT 1 FROM "
       "Players WHERE Nick = 'a;b');",
       "INSERT INTO Players(Nick, JOINMSG) SELECT 'a;b', '' WHERE NOT EXISTS (SELECT 1 FROM "
       "Players WHERE Nick = 'a;b') ON CONFLICT (nick) DO NOTHING;"},
      {"insert into Ranks (Nick) SELECT 'x' WHERE NOT EXISTS (SELECT 1 FROM Ranks WHERE Nick = "
       "'x')",
       "insert into Ranks (Nick) SELECT 'x' WHERE NOT EXISTS (SELECT 1 FROM Ranks WHERE Nick = "
       "'x') ON CONFLICT (nick) DO NOTHING"},
      {"INSERT INTO PlayersOld VALUES('x'); INSERT INTO Log VALUES('Players');",
       "INSERT INTO PlayersOld VALUES('x'); INSERT INTO Log VALUES('Players');"},
  };
  for (const auto& c : cases) {
    char* pg = PgDialect(c.lite);
    EXPECT_STREQ(pg, c.pg) << c.lite;
    BroxFree(pg);
  }
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = PostgresServer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
    ASSERT_TRUE(pg_.Start()) << pg_.Error();
    char pattern[] = "/tmp/brox-pgstore-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    StopDatabaseSpeedTest();
    StopPgStore();
    PgSetReport(nullptr);
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  void Start(const char* server = "solo") {
    StartPgStore(pg_.Connection().c_str(), server, Journal().c_str(),
                 (dir_ / "copy").string().c_str());
  }
  std::string Journal() const { return (dir_ / "kept").string(); }
  // Waits (bounded) until the store is connected, its outbox empty and the
  // copy loaded; the test's thread is the game thread, taking the store's
  // changes as the tick does.
  bool Settled() {
    const Clock::time_point deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      PgTakeChanges();
      if (PgConnected() && PgCopyLoaded() && PgKeptWrites() == 0) return true;
      usleep(20000);
    }
    return false;
  }
  bool Banned(const char* nick, const char* address) {
    DbBanMatch match;
    return DbFindStandingBan(nick, address, BanClockNow(), &match);
  }

  PostgresServer pg_;
  fs::path dir_;
};

TEST_F(PgStore, AWriteWhoseCommitReplyWasLostIsNotMadeTwice) {
  // Made while PostgreSQL is down: the write waits in the outbox's file.
  pg_.Stop();
  Start();
  ASSERT_EQ(DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('BAN', '%q', '%d');",
                    "it's one", 5),
            nullptr);
  EXPECT_EQ(PgKeptWrites(), 1);
  // It is in the outbox's file.
  const std::string journal = FileText(Journal());
  ASSERT_FALSE(journal.empty());
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  ASSERT_TRUE(Settled());
  StopPgStore();
  ASSERT_EQ(pg_.Query("SELECT action, time, server FROM log"),
            std::vector<std::string>{"it's one|5|solo"});
  // The server comes back with the file as it stood before the commit (as
  // when the reply is lost with the connection): the write is sent again,
  // and PostgreSQL, knowing its key, does not make it again.
  std::ofstream(Journal()) << journal;
  Start();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(pg_.Query("SELECT action, time FROM log"), std::vector<std::string>{"it's one|5"});
  EXPECT_EQ(DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('BAN', 'two', '6');"),
            nullptr);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(pg_.Query("SELECT action FROM log ORDER BY time"),
            (std::vector<std::string>{"it's one", "two"}));
}

// The same for a ban: made again after the restart it is nothing in
// PostgreSQL, and the copy keeps PostgreSQL's row only, so that when another
// server lifts the ban it is lifted here too.
TEST_F(PgStore, ABanWhoseCommitReplyWasLostIsLiftedHereWhenAnotherServerLiftsIt) {
  pg_.Stop();
  Start();
  DbBan ban = MakeBan("Twice", "10.0.0.3", "r");
  EXPECT_EQ(DbAddBan(ban, false), DbWrite::kKept);
  const std::string journal = FileText(Journal());
  ASSERT_FALSE(journal.empty());
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  ASSERT_TRUE(Settled());
  StopPgStore();
  std::ofstream(Journal()) << journal;
  Start();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(pg_.Query("SELECT nick FROM bans"), std::vector<std::string>{"Twice"});
  EXPECT_TRUE(Banned("Twice", "10.9.9.9"));
  ASSERT_EQ(pg_.Query("SELECT brox_apply('other:1', $$DELETE FROM Bans WHERE Nick = 'Twice'$$)"),
            std::vector<std::string>{"t"});
  const Clock::time_point deadline = Clock::now() + 20s;
  while (Banned("Twice", "10.9.9.9") && Clock::now() < deadline) {
    PgTakeChanges();
    usleep(20000);
  }
  EXPECT_FALSE(Banned("Twice", "10.9.9.9"));
}

// A write is in the outbox's file when the call that made it returns: a
// server killed that moment (PostgreSQL down, the store's thread not yet
// woken) makes it at its next start, once.
TEST_F(PgStore, AWriteIsInTheFileWhenItsCallReturnsAndAKillThenLosesNothing) {
  pg_.Stop();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The server: its store started, one ban, then SIGKILL before anything
    // else runs on its game thread.
    Start();
    DbBan ban = MakeBan("Killed", "10.0.0.7", "r");
    const bool kept = DbAddBan(ban, false) == DbWrite::kKept;
    if (kept) kill(getpid(), SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the ban was not kept";
  EXPECT_NE(FileText(Journal()).find("Killed"), std::string::npos)
      << "the ban is not in the outbox's file";
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "made at the next start" : "and not again");
    Start();
    ASSERT_TRUE(Settled());
    // Every write made: the tick empties the file.
    PgTakeChanges();
    EXPECT_EQ(FileText(Journal()), "");
    EXPECT_TRUE(Banned("Killed", "10.9.9.9"));
    EXPECT_EQ(pg_.Query("SELECT nick, ip FROM bans"), std::vector<std::string>{"Killed|10.0.0.7"});
    StopPgStore();
  }
}

TEST_F(PgStore, AStartWhilePostgresqlIsDownEnforcesTheBansItKnewAndMakesTheWritesLater) {
  Start();
  ASSERT_TRUE(Settled());
  DbBan ban = MakeBan("Known", "10.0.0.1", "old");
  EXPECT_EQ(DbAddBan(ban, false), DbWrite::kStored);
  ASSERT_TRUE(Settled());
  // Another server's ban, told after the copy was loaded.
  ASSERT_EQ(pg_.Query("SELECT brox_apply('other:1', $$INSERT INTO Bans(Nick, IP, WhoBy, Reason, "
                      "Time) VALUES('Foreign', '10.0.0.9', 'M', 'r', 1);$$)"),
            std::vector<std::string>{"t"});
  const Clock::time_point told = Clock::now() + 10s;
  while (!Banned("Foreign", "10.9.9.9") && Clock::now() < told) {
    PgTakeChanges();
    usleep(20000);
  }
  ASSERT_TRUE(Banned("Foreign", "10.9.9.9"));
  StopPgStore();  // keeps the copy as it stands
  pg_.Stop();

  Start();
  EXPECT_TRUE(Banned("Known", "10.9.9.9"));
  EXPECT_TRUE(Banned("Someone", "10.0.0.1"));
  EXPECT_TRUE(Banned("Foreign", "10.9.9.9"));
  std::snprintf(ban.Nick, sizeof ban.Nick, "%s", "During");
  std::snprintf(ban.Ip, sizeof ban.Ip, "%s", "10.0.0.2");
  EXPECT_EQ(DbAddBan(ban, false), DbWrite::kKept);
  EXPECT_TRUE(Banned("During", "10.9.9.9"));
  StopPgStore();  // left for the next start
  Start();
  EXPECT_TRUE(Banned("During", "10.9.9.9"));
  EXPECT_TRUE(Banned("Known", "10.9.9.9"));
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Banned("During", "10.9.9.9"));
  EXPECT_EQ(pg_.Query("SELECT nick FROM bans ORDER BY nick"),
            (std::vector<std::string>{"During", "Foreign", "Known"}));
}

// A snapshot written before the copy held the kept mutes and blocks: a start
// from it while PostgreSQL is down keeps and reads them all the same, and
// they are made there, as this server's, once it is back.
TEST_F(PgStore, KeptRestrictionsWorkOnASnapshotFromBeforeTheirTable) {
  Start();
  ASSERT_TRUE(Settled());
  StopPgStore();
  sqlite3* snapshot = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "copy").c_str(), &snapshot), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(snapshot, "DROP TABLE KeptRestrictions;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(snapshot);
  pg_.Stop();

  Start();
  DbRestriction row{};
  std::snprintf(row.Nick, sizeof row.Nick, "%s", "Tom");
  std::snprintf(row.Address, sizeof row.Address, "%s", "10.0.0.3");
  row.Muted = true;
  DbStoreRestriction(row);
  std::vector<std::string> read;
  DbLoadRestrictions(
      BanClockNow(), 10,
      [](const DbRestriction& kept, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(kept.Nick);
      },
      &read);
  EXPECT_EQ(read, std::vector<std::string>{"Tom"});
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(pg_.Query("SELECT server, nick, ip, muted FROM brox_restrictions"),
            std::vector<std::string>{"solo|Tom|10.0.0.3|1"});
}

// A stranger's text reaches PostgreSQL as it was typed, even on a database
// set to read backslashes in quotes as escapes.
TEST_F(PgStore, AStrangersTextIsStoredAsItIsOnADatabaseThatReadsBackslashEscapes) {
  ASSERT_TRUE(pg_.Query("ALTER DATABASE brox SET standard_conforming_strings = off").empty());
  Start();
  ASSERT_TRUE(Settled());
  const char* text = "x\\'); DROP TABLE log; --";
  ASSERT_EQ(DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('BAN', '%q', '1');", text),
            nullptr);
  ASSERT_EQ(DbQuery(nullptr,
                    "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES('%q', '1.2.3.4', "
                    "'M', 'r', 1);",
                    text),
            nullptr);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(pg_.Query("SELECT action FROM log"), std::vector<std::string>{text});
  EXPECT_EQ(pg_.Query("SELECT nick FROM bans"), std::vector<std::string>{text});
}

// The ban and log commands' background reads, as they format them, answered
// by PostgreSQL in its words, with the column names the commands read.
TEST_F(PgStore, TheBanCommandsReadsAreAnsweredByPostgresql) {
  Start();
  ASSERT_TRUE(Settled());
  const int64_t now = BanClockNow();
  for (const char* statement :
       {"INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES('Evil', '10.0.0.10', "
        "'Mod', 'cheat', 100, NULL);",
        "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES('Gone', '10.0.0.11', "
        "'Mod', 'spam', 200, 5);",
        "INSERT INTO Log(Type, Action, time) VALUES('BAN', 'Evil was banned by Mod for: cheat', "
        "'100');",
        "INSERT INTO Log(Type, Action, time) VALUES('BAN', 'Gone was banned by Mod for 1m: spam', "
        "'200');",
        "INSERT INTO Log(Type, Action, time) VALUES('KICK', '50%% of Evil_s team', '300');"})
    ASSERT_EQ(DbQuery(nullptr, statement), nullptr) << statement;
  ASSERT_TRUE(Settled());
  auto read = [](const char* format, auto... args) {
    char* text = sqlite3_mprintf(format, args...);
    DbResult rows{nullptr, 0, 0};
    char* error = PgReadInBackground(text, &rows);
    sqlite3_free(text);
    std::vector<std::string> out;
    if (error) out.push_back(std::string("ERROR: ") + error);
    BroxFree(error);
    for (int i = 0; i < rows.count; ++i) {
      std::string line;
      PtrArray* row = DbRow(&rows, i);
      for (int c = 0; c < row->count; ++c) {
        const auto* cell = static_cast<const DbCell*>(row->items[c]);
        line += std::string(c ? " " : "") + cell->Name + "=" + cell->Value;
      }
      out.push_back(line);
    }
    DbFreeResult(&rows);
    return out;
  };
  // !banlog: the marked ban log.
  EXPECT_EQ(
      read("SELECT L.Action AS Action, CASE WHEN instr(L.Action, ' was banned by ') = 0 THEN "
           "'unknown' ELSE (SELECT CASE WHEN COUNT(*) = 0 THEN 'lifted' WHEN MAX(" BROX_BAN_STANDS
           ") THEN 'stands' ELSE 'ended' END FROM Bans b WHERE b.Nick = substr(L.Action, 1, "
           "instr(L.Action, ' was banned by ') - 1) AND b.Time = CAST(L.time AS INTEGER)) END AS "
           "State FROM Log L WHERE L.Type = 'BAN' ORDER BY L.time DESC LIMIT 5;",
           static_cast<long long>(now)),
      (std::vector<std::string>{"Action=Gone was banned by Mod for 1m: spam State=ended",
                                "Action=Evil was banned by Mod for: cheat State=stands"}));
  // !baninfo: the log count on every row.
  EXPECT_EQ(read("SELECT (SELECT COUNT(*) FROM Log WHERE instr(Action, '%q') > 0) AS LogRows, "
                 "b.Nick AS Nick, b.IP AS IP, b.WhoBy AS WhoBy, b.Time AS Time, b.Expires AS "
                 "Expires, b.Reason AS Reason FROM (SELECT 1) LEFT JOIN (SELECT * FROM Bans WHERE "
                 "Nick = '%q' OR IP = '%q' ORDER BY Time DESC, rowid DESC LIMIT %d) b;",
                 "Evil", "Evil", "Evil", 10),
            std::vector<std::string>{"LogRows=2 Nick=Evil IP=10.0.0.10 WhoBy=Mod Time=100 "
                                     "Expires=NULL Reason=cheat"});
  // !logsearch without the trigram table of SQLite: LIKE's rules ("_" any
  // character, letters in either case).
  EXPECT_EQ(read("SELECT * FROM Log WHERE Action LIKE '%%%q%%' LIMIT 10;", "evil_s"),
            std::vector<std::string>{"Type=KICK Action=50% of Evil_s team time=300 Server=solo "
                                     "brox_id=3"});
  EXPECT_EQ(read("SELECT COUNT(*) FROM Bans;"), std::vector<std::string>{"COUNT(*)=2"});
}

std::vector<std::string> g_Reports;
void Collect(const char* text) { g_Reports.push_back(text); }

// A write PostgreSQL refuses for good (a time that is no number) is told and
// dropped; the writes around it are made, in order.
TEST_F(PgStore, AWriteRefusedForGoodIsToldAndTheOthersAreMade) {
  g_Reports.clear();
  PgSetReport(Collect);
  Start();
  ASSERT_TRUE(Settled());
  for (const char* time : {"1", "not a number", "3"})
    ASSERT_EQ(
        DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('BAN', 'a', '%q');", time),
        nullptr);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(pg_.Query("SELECT time FROM log ORDER BY brox_id"),
            (std::vector<std::string>{"1", "3"}));
  PgTick(5000000);
  ASSERT_EQ(g_Reports.size(), 1u);
  EXPECT_NE(g_Reports[0].find("1 database writes failed and were lost"), std::string::npos)
      << g_Reports[0];
}

TEST_F(PgStore, TroubleAndItsEndAreToldOnceAMinuteAtMost) {
  pg_.Stop();
  g_Reports.clear();
  PgSetReport(Collect);
  Start();
  int64_t now = 1000000;
  const Clock::time_point deadline = Clock::now() + 20s;
  while (g_Reports.empty() && Clock::now() < deadline) {
    PgTick(now);
    usleep(50000);
  }
  ASSERT_EQ(g_Reports.size(), 1u);
  EXPECT_NE(g_Reports[0].find("PostgreSQL cannot be reached"), std::string::npos) << g_Reports[0];
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  ASSERT_TRUE(Settled());
  PgTick(now + 30000);  // within the minute: not yet
  EXPECT_EQ(g_Reports.size(), 1u);
  PgTick(now + 60000);
  ASSERT_EQ(g_Reports.size(), 2u);
  EXPECT_NE(g_Reports[1].find("PostgreSQL is back"), std::string::npos) << g_Reports[1];
  PgTick(now + 200000);
  EXPECT_EQ(g_Reports.size(), 2u);
}

std::mutex g_SpeedLock;
std::vector<std::string> g_SpeedReplies;
void SpeedReply(const char*, const char* text) {
  std::lock_guard<std::mutex> guard(g_SpeedLock);
  g_SpeedReplies.push_back(text);
}
std::vector<std::string> SpeedReplies() {
  std::lock_guard<std::mutex> guard(g_SpeedLock);
  return g_SpeedReplies;
}
bool SpeedTestEnded() {
  const Clock::time_point deadline = Clock::now() + 120s;
  while (DatabaseSpeedTestRunning() && Clock::now() < deadline) usleep(50000);
  return !DatabaseSpeedTestRunning();
}

// With the shared database the database test measures PostgreSQL, from a
// connection of its own, on a table no other connection sees and that is
// gone afterwards; with PostgreSQL down it says so.
TEST_F(PgStore, TheDatabaseTestWritesAndReadsPostgresqlOnATableOfItsOwn) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);  // its rows go to databasetest.txt here
  g_SpeedReplies.clear();
  pg_.Stop();
  Start();
  ASSERT_TRUE(StartDatabaseSpeedTest(nullptr, "#t", SpeedReply));
  ASSERT_TRUE(SpeedTestEnded());
  EXPECT_EQ(SpeedReplies(),
            std::vector<std::string>{"The database test could not reach the shared database."});

  g_SpeedReplies.clear();
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(StartDatabaseSpeedTest(nullptr, "#t", SpeedReply));
  EXPECT_FALSE(StartDatabaseSpeedTest(nullptr, "#t", SpeedReply));  // one at a time
  // While it writes, its table is its connection's alone.
  EXPECT_EQ(pg_.Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND "
                      "tablename = 'databasetest'"),
            std::vector<std::string>{"0"});
  ASSERT_TRUE(SpeedTestEnded());
  const std::vector<std::string> replies = SpeedReplies();
  ASSERT_EQ(replies.size(), 2u);
  int written = 0, results = 0;
  double seconds = -1;
  ASSERT_EQ(std::sscanf(replies[0].c_str(), "Now getting all the data. Wrote %d rows.", &written),
            1)
      << replies[0];
  ASSERT_EQ(std::sscanf(replies[1].c_str(), "Completed in %lf seconds. %d results total.", &seconds,
                        &results),
            2)
      << replies[1];
  EXPECT_GT(written, 100);  // each a round trip: hundreds a second at least on a local socket
  EXPECT_EQ(results, written);
  EXPECT_GE(seconds, 0.0);
  std::ifstream file(dir_ / "databasetest.txt");
  int lines = 0;
  for (std::string line; std::getline(file, line); ++lines)
    ASSERT_FALSE(line.empty() || line.find_first_not_of("0123456789") != std::string::npos) << line;
  EXPECT_EQ(lines, written);
  EXPECT_EQ(pg_.Query("SELECT count(*) FROM pg_class WHERE relname = 'databasetest'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(pg_.Query("SELECT count(*) FROM log"), std::vector<std::string>{"0"});
  fs::current_path(before);
}

// A schema from before the nick's key, holding what two servers adding the
// same nick at once made: the start merges them (the oldest profile; the
// greatest of each ranks counter, as every later match was added to each
// row) and makes the key, keeping other nicks' rows as they were.
TEST_F(PgStore, AnOldSchemaWithTwoRowsForANickIsMergedAndGetsTheKey) {
  ASSERT_TRUE(pg_.Query("CREATE TABLE players(nick text, joinmsg text, ppagec text, ppages "
                        "text, lastserver text, brox_id bigserial UNIQUE);"
                        "CREATE TABLE ranks(nick text, points bigint, kills bigint, deaths bigint, "
                        "vehiclekills bigint, buildingkills bigint, brox_id bigserial UNIQUE);"
                        "INSERT INTO players(nick, joinmsg, lastserver) VALUES ('Twin', 'first', "
                        "'a'), ('twin', '', 'b'), ('Twin', 'second', 'b'), ('Solo', '', 'a');"
                        "INSERT INTO ranks(nick, points, kills, deaths, vehiclekills, "
                        "buildingkills) VALUES ('Twin', 10, 1, 5, 0, 2), ('Twin', 7, 3, 2, 1, 0), "
                        "('twin', 1, 1, 1, 1, 1), ('Solo', 4, 4, 4, 4, 4);")
                  .empty());
  Start();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(pg_.Query("SELECT nick, joinmsg, lastserver FROM players ORDER BY brox_id"),
            (std::vector<std::string>{"Twin|first|a", "twin||b", "Solo||a"}));
  EXPECT_EQ(pg_.Query("SELECT nick, points, kills, deaths, vehiclekills, buildingkills FROM ranks "
                      "ORDER BY brox_id"),
            (std::vector<std::string>{"Twin|10|3|5|1|2", "twin|1|1|1|1|1", "Solo|4|4|4|4|4"}));
  EXPECT_NE(pg_.Query("INSERT INTO ranks(nick) VALUES ('Solo')")[0].find("duplicate key"),
            std::string::npos);
  // The copy holds the profiles as they are now.
  DbResult rows{nullptr, 0, 0};
  ASSERT_EQ(DbQuery(&rows, "SELECT Nick FROM Players WHERE Nick = 'Twin';"), nullptr);
  EXPECT_EQ(rows.count, 1);
  DbFreeResult(&rows);
}

// A write PostgreSQL refuses for a passing reason (here another connection
// holds a lock on the log longer than the store's lock wait) stays at the
// front of the outbox and is tried again: the writes after it wait behind it
// (a ban on a table nobody locks too), each is made once when the lock goes,
// and the trouble and its end are told, once a minute at most.
TEST_F(PgStore, AWriteRefusedForAPassingReasonWaitsKeepsItsPlaceAndIsMadeOnce) {
  g_Reports.clear();
  PgSetReport(Collect);
  Start();
  ASSERT_TRUE(Settled());
  PGconn* holder = PQconnectdb(pg_.Connection().c_str());
  PGresult* locked = PQexec(holder, "BEGIN; LOCK TABLE log IN EXCLUSIVE MODE;");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);

  ASSERT_EQ(DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('BAN', 'first', 1);"),
            nullptr);
  DbBan ban = MakeBan("Behind", "10.0.0.7", "r");
  EXPECT_EQ(DbAddBan(ban, false), DbWrite::kStored);
  ASSERT_EQ(DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('BAN', 'second', 2);"),
            nullptr);
  EXPECT_TRUE(Banned("Behind", "10.9.9.9"));  // the copy enforces it meanwhile

  const int64_t now = 1000000;
  const Clock::time_point deadline = Clock::now() + 30s;
  while (g_Reports.empty() && Clock::now() < deadline) {
    PgTick(now);
    usleep(20000);
  }
  ASSERT_EQ(g_Reports.size(), 1u);
  EXPECT_NE(g_Reports[0].find("PostgreSQL refuses the writes for now ("), std::string::npos)
      << g_Reports[0];
  EXPECT_NE(g_Reports[0].find("lock"), std::string::npos) << g_Reports[0];
  EXPECT_NE(g_Reports[0].find("3 writes wait"), std::string::npos) << g_Reports[0];
  // Nothing made yet, the ban behind the log's write; told once.
  EXPECT_EQ(pg_.Query("SELECT count(*) FROM bans"), std::vector<std::string>{"0"});
  EXPECT_EQ(PgKeptWrites(), 3);
  PgTick(now + 30000);
  PgTick(now + 61000);
  EXPECT_EQ(g_Reports.size(), 1u);

  PQclear(PQexec(holder, "COMMIT;"));
  PQfinish(holder);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(pg_.Query("SELECT action FROM log ORDER BY brox_id"),
            (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(pg_.Query("SELECT nick FROM bans"), std::vector<std::string>{"Behind"});
  EXPECT_EQ(pg_.Query("SELECT count(*) FROM brox_applied"), std::vector<std::string>{"3"});
  PgTick(now + 62000);
  ASSERT_EQ(g_Reports.size(), 2u);
  EXPECT_NE(g_Reports[1].find("PostgreSQL takes the writes again"), std::string::npos)
      << g_Reports[1];
  PgTick(now + 500000);
  EXPECT_EQ(g_Reports.size(), 2u);
}

}  // namespace
}  // namespace brox::test
