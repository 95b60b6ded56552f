// The database layer against real SQLite files in a temporary folder.
#include "db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/heap.h"
#include "support/temp_dir.h"

using namespace brox;
namespace fs = std::filesystem;

namespace {

using brox::test::TempDir;

// All rows of `result` as "name=value|name=value" lines.
std::vector<std::string> Rows(DbResult* result) {
  std::vector<std::string> rows;
  for (int r = 0; r < result->count; ++r) {
    PtrArray* row = DbRow(result, r);
    std::string line;
    for (int c = 0; c < row->count; ++c) {
      auto* cell = static_cast<DbCell*>(row->items[c]);
      if (c) line += "|";
      line += std::string(cell->Name) + "=" + cell->Value;
    }
    rows.push_back(line);
  }
  return rows;
}

// Runs `statement` and returns the console output and the error text ("" for
// success); `result` keeps the rows.
struct Outcome {
  std::string console;
  std::string error;
};

template <typename... Args>
Outcome Query(DbResult* result, const char* format, Args... args) {
  testing::internal::CaptureStdout();
  char* error = DbQuery(result, format, args...);
  Outcome outcome{testing::internal::GetCapturedStdout(), error ? error : ""};
  BroxFree(error);
  return outcome;
}

class Database : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DbOpen(dir_.File("Brox.db").c_str()));
    DbEnsureSchema();
  }
  void TearDown() override {
    DbFreeResult(&result_);
    DbClose();
  }
  TempDir dir_;
  DbResult result_{};
};

TEST_F(Database, SchemaHasTheDesignedTablesColumnsAndLookupIndexes) {
  struct Table {
    const char* name;
    const char* columns;
  };
  const Table tables[] = {
      {"Bans", "Nick,IP,WhoBy,Reason,Time,Expires"},
      {"Players", "Nick,JOINMSG,PPageC,PPageS"},
      {"Log", "Type,Action,time"},
      {"NodeBans", "uID,Nick,Node,Reason,Banner,Date"},
      {"Ranks", "Nick,Points,Kills,Deaths,VehicleKills,BuildingKills"},
  };
  for (const Table& table : tables) {
    SCOPED_TRACE(table.name);
    ASSERT_EQ(Query(&result_, "PRAGMA table_info(%s);", table.name).error, "");
    std::string columns;
    for (int r = 0; r < result_.count; ++r) {
      if (r) columns += ",";
      columns += DbColumn(DbRow(&result_, r), "name");
    }
    EXPECT_EQ(columns, table.columns);
    DbFreeResult(&result_);
  }
  // The lookups a join and the node-ban check make use an index.
  const char* lookups[] = {
      "SELECT * FROM Bans WHERE Nick = 'x';",     "SELECT * FROM Bans WHERE IP = 'x';",
      "SELECT * FROM NodeBans WHERE Node = 'x';", "SELECT * FROM NodeBans WHERE Nick = 'x';",
      "SELECT * FROM Players WHERE Nick = 'x';",  "SELECT * FROM Ranks WHERE Nick = 'x';",
  };
  for (const char* lookup : lookups) {
    SCOPED_TRACE(lookup);
    ASSERT_EQ(Query(&result_, "EXPLAIN QUERY PLAN %s", lookup).error, "");
    ASSERT_GE(result_.count, 1);
    EXPECT_NE(std::string(DbColumn(DbRow(&result_, 0), "detail")).find("USING INDEX"),
              std::string::npos);
    DbFreeResult(&result_);
  }
  ASSERT_EQ(
      Query(&result_, "EXPLAIN QUERY PLAN SELECT * FROM Bans WHERE Nick = 'a' OR IP = 'b';").error,
      "");
  for (const std::string& row : Rows(&result_)) EXPECT_EQ(row.find("SCAN Bans"), std::string::npos);
}

TEST_F(Database, ExistingTablesAreLeftAsTheyAre) {
  // An operator's own Bans table with an extra column and rows stays whole.
  DbClose();
  std::string path = dir_.File("old.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, "
                         "Time INTEGER, Note TEXT); INSERT INTO Bans VALUES('a','1.2.3.4','m',"
                         "'r',5,'kept');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_TRUE(DbOpen(path.c_str()));
  DbEnsureSchema();
  DbEnsureSchema();  // a second start-up changes nothing either
  ASSERT_EQ(Query(&result_, "SELECT * FROM Bans;").error, "");
  EXPECT_EQ(Rows(&result_),
            std::vector<std::string>{"Nick=a|IP=1.2.3.4|WhoBy=m|Reason=r|Time=5|Note=kept"});
  DbFreeResult(&result_);
  ASSERT_EQ(Query(&result_, "SELECT COUNT(*) FROM Ranks;").error, "");
  EXPECT_STREQ(DbColumn(DbRow(&result_, 0), "COUNT(*)"), "0");
}

TEST_F(Database, QuotesPercentSignsAndNonAsciiRoundTrip) {
  const char* texts[] = {
      "O'Brien",           "''",          "100% sure %d %s %q", "Zo\xc3\xab \xe2\x98\x83",
      "a;DROP TABLE Bans", "back\\slash", "\"double\"",         "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ASSERT_EQ(Query(nullptr,
                    "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES('%q', '%q', '%q', "
                    "'%q', %d);",
                    text, "1.2.3.4", text, text, 7)
                  .error,
              "");
    ASSERT_EQ(Query(&result_, "SELECT * FROM Bans WHERE Nick = '%q';", text).error, "");
    ASSERT_EQ(result_.count, 1);
    PtrArray* row = DbRow(&result_, 0);
    EXPECT_STREQ(DbColumn(row, "Nick"), text);
    EXPECT_STREQ(DbColumn(row, "Reason"), text);
    EXPECT_STREQ(DbColumn(row, "Time"), "7");
    DbFreeResult(&result_);
  }
  ASSERT_EQ(Query(&result_, "SELECT COUNT(*) FROM Bans;").error, "");
  EXPECT_EQ(DbColumn(DbRow(&result_, 0), "COUNT(*)"), std::to_string(std::size(texts)));
}

TEST_F(Database, ResultsColumnsAndNulls) {
  ASSERT_EQ(Query(nullptr,
                  "INSERT INTO Players(Nick, JOINMSG, PPageC, PPageS) VALUES('a', NULL, "
                  "'ff8000', 'none'), ('b', 'hi', '00ff00', 'x.wav');")
                .error,
            "");
  // Rows come in delivery order, cells in column order.
  Outcome outcome = Query(&result_, "SELECT Nick, JOINMSG FROM Players ORDER BY Nick;");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.console, "");
  EXPECT_EQ(Rows(&result_), (std::vector<std::string>{"Nick=a|JOINMSG=NULL", "Nick=b|JOINMSG=hi"}));
  PtrArray* row = DbRow(&result_, 0);
  EXPECT_STREQ(DbColumn(row, "JOINMSG"), "NULL");  // SQL NULL
  EXPECT_STREQ(DbColumn(row, "PPageC"), "null");   // no such column
  EXPECT_STREQ(DbColumn(row, "nick"), "null");     // names compare exactly
  EXPECT_STREQ(DbColumn(nullptr, "Nick"), "null");
  EXPECT_EQ(DbRow(&result_, 2), nullptr);
  DbFreeResult(&result_);
  EXPECT_EQ(result_.count, 0);
  EXPECT_EQ(result_.items, nullptr);
  DbFreeResult(&result_);  // freeing an empty result is harmless

  // No matching rows: success and an empty result.
  EXPECT_EQ(Query(&result_, "SELECT * FROM Players WHERE Nick = 'zz';").error, "");
  EXPECT_EQ(result_.count, 0);
  // Several statements in one call: the rows of all of them.
  EXPECT_EQ(Query(&result_, "SELECT 1 AS n; SELECT 2 AS n;").error, "");
  EXPECT_EQ(Rows(&result_), (std::vector<std::string>{"n=1", "n=2"}));
}

TEST_F(Database, FailingStatementsReportSqliteTextAndLeaveAnEmptyResult) {
  // Rows already in the result (and those of an earlier statement of the same
  // call) are dropped when a statement fails.
  ASSERT_EQ(Query(&result_, "SELECT 1 AS n;").error, "");
  ASSERT_EQ(result_.count, 1);
  struct Case {
    const char* statement;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT * FROM Nope WHERE Nick = 'x';", "no such table: Nope"},
      {"SELECT 1 AS n; SELECT * FROM Missing;", "no such table: Missing"},
      {"SELEKT 1;", "near \"SELEKT\": syntax error"},
      {"SELECT NoColumn FROM Bans;", "no such column: NoColumn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Outcome outcome = Query(&result_, "%s", c.statement);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.console, std::string("Sqlite error: ") + c.error + "\n");
    EXPECT_EQ(result_.count, 0);
  }
  // The connection is still good afterwards.
  EXPECT_EQ(Query(&result_, "SELECT 3 AS n;").error, "");
  EXPECT_EQ(Rows(&result_), std::vector<std::string>{"n=3"});
}

TEST(DatabaseFiles, NotADatabaseOrNoConnectionReportsEveryStatement) {
  TempDir dir;
  std::string path = dir.File("Brox.db");
  {
    std::ofstream junk(path, std::ios::binary);
    junk << std::string(4096, 'x');
  }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(DbOpen(path.c_str()));  // SQLite reads the file lazily
  DbEnsureSchema();
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Sqlite error: file is not a database\n"), std::string::npos) << console;

  DbResult result{};
  Outcome outcome = Query(&result, "SELECT * FROM Bans WHERE Nick = '%q';", "a");
  EXPECT_EQ(outcome.error, "file is not a database");
  EXPECT_EQ(outcome.console, "Sqlite error: file is not a database\n");
  EXPECT_EQ(result.count, 0);
  DbClose();

  // Without a connection (start-up could not open the file) every statement
  // fails the same way.
  outcome = Query(&result, "SELECT 1;");
  EXPECT_EQ(outcome.error, "unable to open database file");
  EXPECT_EQ(outcome.console, "Sqlite error: unable to open database file\n");
  // A path that cannot be opened.
  EXPECT_FALSE(DbOpen(dir.File("no/such/folder/Brox.db").c_str()));
  EXPECT_FALSE(DbIsOpen());
  testing::internal::CaptureStdout();
  StartDatabase();  // opens ./Brox.db of the test's working folder
  DbClose();
  testing::internal::GetCapturedStdout();
  std::remove("Brox.db");
  std::remove("Brox.db-wal");
  std::remove("Brox.db-shm");
}

// Runs `check` in a child process as an ordinary user (root ignores
// permission bits); the child's exit status is the bit set of failed checks.
template <typename Check>
int RunAsUser(Check check) {
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(100);
    std::_Exit(check());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(DatabaseFiles, ReadOnlyDatabaseKeepsWritesAndGoesOn) {
  struct Case {
    const char* name;
    bool folderWritable;
    // A read-only folder leaves SQLite no room for its WAL index: no
    // statement can even be prepared, so a write cannot be told from a read
    // and fails like one.
    bool readsWork;
  };
  const Case cases[] = {{"read-only file", true, true},
                        {"read-only file and folder", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("Brox.db");
    ASSERT_TRUE(DbOpen(path.c_str()));
    DbEnsureSchema();
    ASSERT_EQ(Query(nullptr, "INSERT INTO Bans(Nick) VALUES('kept');").error, "");
    DbClose();
    ASSERT_EQ(chmod(dir.Path().c_str(), c.folderWritable ? 0777 : 0555), 0);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    int failed = RunAsUser([&] {
      int failures = 0;
      testing::internal::CaptureStdout();
      bool opened = DbOpen(path.c_str());
      DbEnsureSchema();
      testing::internal::GetCapturedStdout();
      if (!opened) failures |= 1;
      DbResult rows{};
      // The write cannot be made: it is kept (an operator may mend the file's
      // rights), and at close left for the next start.
      Outcome write = Query(&rows, "INSERT INTO Bans(Nick) VALUES('new');");
      if (c.readsWork && (!write.error.empty() || DbKeptWrites() != 1)) failures |= 2;
      // The periodic retries do not print a line each.
      testing::internal::CaptureStdout();
      for (int t = 0; t < 5; ++t) DbTickAt(t * 100);
      if (!testing::internal::GetCapturedStdout().empty()) failures |= 64;
      if (!c.readsWork &&
          (write.error.empty() || write.console != "Sqlite error: " + write.error + "\n" ||
           DbKeptWrites() != 0))
        failures |= 32;
      Outcome read = Query(&rows, "SELECT Nick FROM Bans;");
      if (c.readsWork &&
          (!read.error.empty() || Rows(&rows) != std::vector<std::string>{"Nick=kept"}))
        failures |= 4;
      if (!c.readsWork && (read.error.empty() ||
                           read.console != "Sqlite error: " + read.error + "\n" || rows.count != 0))
        failures |= 8;
      DbFreeResult(&rows);
      testing::internal::CaptureStdout();
      DbClose();
      // Kept in the file beside the database, for the next start.
      bool toldKept = testing::internal::GetCapturedStdout().find(
                          "[Brox] 1 kept database writes will be made at the next start\n") !=
                      std::string::npos;
      if (toldKept != c.readsWork) failures |= 16;
      return failures;
    });
    EXPECT_EQ(failed, 0);
    chmod(dir.Path().c_str(), 0755);
  }
}

TEST(DatabaseFiles, CommittedRowsSurviveACrashOfTheProcess) {
  TempDir dir;
  std::string path = dir.File("Brox.db");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The server process: opens, writes, and dies without closing anything.
    if (!DbOpen(path.c_str())) std::_Exit(3);
    DbEnsureSchema();
    for (int i = 0; i < 50; ++i)
      BroxFree(DbQuery(nullptr, "INSERT INTO Ranks(Nick, Points) VALUES('p%d', %d);", i, i));
    DbBegin();
    BroxFree(DbQuery(nullptr, "INSERT INTO Ranks(Nick, Points) VALUES('batch', 1);"));
    DbCommit();
    kill(getpid(), SIGKILL);
    std::_Exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  ASSERT_TRUE(DbOpen(path.c_str()));
  DbResult result{};
  ASSERT_EQ(Query(&result, "PRAGMA journal_mode;").error, "");
  EXPECT_EQ(Rows(&result), std::vector<std::string>{"journal_mode=wal"});
  DbFreeResult(&result);
  ASSERT_EQ(Query(&result, "SELECT COUNT(*) AS n, SUM(Points) AS s FROM Ranks;").error, "");
  EXPECT_EQ(Rows(&result), std::vector<std::string>{"n=51|s=1226"});
  DbFreeResult(&result);
  DbClose();
}

TEST(DatabaseFiles, TransactionsNestAndAFailedBeginIsNotCommitted) {
  TempDir dir;
  ASSERT_TRUE(DbOpen(dir.File("Brox.db").c_str()));
  DbEnsureSchema();
  DbBegin();
  DbBegin();
  BroxFree(DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('KICK', 'a', '1');"));
  DbCommit();  // inner: still in the transaction
  DbResult result{};
  ASSERT_EQ(Query(&result, "SELECT 1 AS inside WHERE NOT %d;", 0).error, "");
  DbFreeResult(&result);
  testing::internal::CaptureStdout();
  DbCommit();
  DbCommit();  // one too many: ignored
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  DbClose();

  // Without a connection BEGIN fails (reported once) and no COMMIT follows.
  testing::internal::CaptureStdout();
  DbBegin();
  DbCommit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DatabaseFiles, GameAndWorkerThreadsShareTheConnection) {
  TempDir dir;
  ASSERT_TRUE(DbOpen(dir.File("Brox.db").c_str()));
  DbEnsureSchema();
  constexpr int kRows = 200;
  std::atomic<int> failures{0};
  auto writer = [&](int thread) {
    for (int i = 0; i < kRows; ++i) {
      char* error = DbQuery(
          nullptr, "INSERT INTO Log(Type, Action, time) VALUES('BAN', '%d-%d', %d);", thread, i, i);
      if (error) ++failures;
      BroxFree(error);
      DbResult rows{};
      error = DbQuery(&rows, "SELECT COUNT(*) FROM Log WHERE Action = '%d-%d';", thread, i);
      if (error || rows.count != 1 || std::strcmp(DbColumn(DbRow(&rows, 0), "COUNT(*)"), "1"))
        ++failures;
      BroxFree(error);
      DbFreeResult(&rows);
    }
  };
  std::thread other(writer, 1);
  writer(0);
  other.join();
  EXPECT_EQ(failures.load(), 0);
  DbResult result{};
  ASSERT_EQ(Query(&result, "SELECT COUNT(*) FROM Log;").error, "");
  EXPECT_EQ(DbColumn(DbRow(&result, 0), "COUNT(*)"), std::to_string(2 * kRows));
  DbFreeResult(&result);
  DbClose();
}

}  // namespace

namespace {

// A format with whole quoted texts and numbers runs as a statement prepared
// once with bound values; any other takes the text path. Both must give
// what SQLite's printf would have made of the format: the same stored
// values and types, the same rows.
TEST_F(Database, BoundAndFormattedStatementsStoreAndFindTheSameValues) {
  struct Case {
    const char* what;
    const char* insert;
    const char* text;
    int number;
    const char* stored;  // Nick, typeof(Time), Time, Reason
  } cases[] = {
      {"bound text and number", "INSERT INTO Bans(Nick, Time, Reason) VALUES('%q', %d, 'x');",
       "O'Neil %s", 7, "O'Neil %s|integer|7|x"},
      {"number in quotes", "INSERT INTO Bans(Nick, Time, Reason) VALUES('%q', '%d', 'x');", "q%d",
       -3, "q%d|integer|-3|x"},
      {"percent sign of the format",
       "INSERT INTO Bans(Nick, Time, Reason) VALUES('%q', %d, '100%%');", "pct", 1,
       "pct|integer|1|100%"},
      {"text inside a longer quoted text",
       "INSERT INTO Bans(Nick, Time, Reason) VALUES('<%q>', %d, 'x');", "it's", 2,
       "<it's>|integer|2|x"},
      {"two statements", "INSERT INTO Bans(Nick, Time) VALUES('%q', %d); SELECT 1;", "two", 3,
       "two|integer|3|NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool locked : {false, true}) {  // made at once, or kept and made later
      SCOPED_TRACE(locked ? "kept" : "made");
      ASSERT_EQ(Query(nullptr, "DELETE FROM Bans;").error, "");
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(DbFilePath(), &other), SQLITE_OK);
      if (locked) {
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
      }
      ASSERT_EQ(Query(nullptr, c.insert, c.text, c.number).error, "");
      EXPECT_EQ(DbKeptWrites(), locked ? 1 : 0);
      if (locked) {
        ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
      }
      sqlite3_close(other);
      testing::internal::CaptureStdout();
      for (int i = 0; i < 100 && DbKeptWrites() > 0; ++i) DbTickAt(i);
      testing::internal::GetCapturedStdout();
      DbResult rows{};
      ASSERT_EQ(Query(&rows,
                      "SELECT Nick || '|' || typeof(Time) || '|' || Time || '|' || "
                      "ifnull(Reason, 'NULL') AS v FROM Bans;")
                    .error,
                "");
      EXPECT_EQ(Rows(&rows), std::vector<std::string>{std::string("v=") + c.stored});
      DbFreeResult(&rows);
    }
  }
  // A buffer that held one format and then another is not taken for the
  // first one.
  char format[128];
  std::snprintf(format, sizeof format, "SELECT '%%q' AS a;");
  DbResult rows{};
  ASSERT_EQ(Query(&rows, format, "first").error, "");
  std::snprintf(format, sizeof format, "SELECT %%d AS b;");
  DbFreeResult(&rows);
  ASSERT_EQ(Query(&rows, format, 5).error, "");
  EXPECT_EQ(Rows(&rows), std::vector<std::string>{"b=5"});
  DbFreeResult(&rows);
}

// Statements are prepared once and kept; another connection's change of the
// schema is seen by the next call all the same.
TEST_F(Database, AKeptStatementSeesAnotherConnectionsSchemaChange) {
  ASSERT_EQ(
      Query(nullptr, "INSERT INTO Players(Nick, JOINMSG) VALUES('%q', '%q');", "a", "hi").error,
      "");
  DbResult rows{};
  const char* select = "SELECT * FROM Players WHERE Nick = '%q';";
  ASSERT_EQ(Query(&rows, select, "a").error, "");
  ASSERT_EQ(rows.count, 1);
  EXPECT_EQ(DbColumn(DbRow(&rows, 0), "Extra"), std::string("null"));
  DbFreeResult(&rows);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(DbFilePath(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "ALTER TABLE Players ADD COLUMN Extra TEXT DEFAULT 'e';", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  ASSERT_EQ(Query(&rows, select, "a").error, "");
  ASSERT_EQ(rows.count, 1);
  EXPECT_EQ(DbColumn(DbRow(&rows, 0), "Extra"), std::string("e"));
  DbFreeResult(&rows);
}

// SQLite's memory statistics are off once the database is open: they would
// put every allocation of the process behind one global mutex.
TEST(DatabaseStart, TurnsSqlitesMemoryStatisticsOff) {
  TempDir dir;
  ASSERT_TRUE(DbOpen(dir.File("Brox.db").c_str()));
  DbEnsureSchema();
  BroxFree(DbQuery(nullptr, "INSERT INTO Log VALUES('BAN', 'x', 1);"));
  EXPECT_EQ(sqlite3_memory_used(), 0);
  testing::internal::CaptureStdout();
  DbClose();
  testing::internal::GetCapturedStdout();
}

}  // namespace
