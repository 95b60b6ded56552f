// Writes through an outage of the database: another writer holding the lock
// (a second connection, the sqlite3 program), a full database or disk, the
// file deleted or replaced while open. Real SQLite files in a temporary
// folder; what the file holds is read through a connection of the test's own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "runtime/heap.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace brox;
namespace fs = std::filesystem;

namespace {

using brox::test::ChildProcess;
using brox::test::TempDir;

// Texts handed to the report hook.
std::vector<std::string> g_reports;
void CollectReport(const char* text) { g_reports.push_back(text); }

// Runs a statement through DbQuery; the error text ("" for none) and what
// it printed.
struct Outcome {
  std::string error;
  std::string console;
};
template <typename... Args>
Outcome Write(const char* format, Args... args) {
  testing::internal::CaptureStdout();
  char* error = DbQuery(nullptr, format, args...);
  Outcome outcome{error ? error : "", testing::internal::GetCapturedStdout()};
  BroxFree(error);
  return outcome;
}

// DbTickAt with the console captured; returns what it printed.
std::string Tick(int64_t nowMs) {
  testing::internal::CaptureStdout();
  DbTickAt(nowMs);
  return testing::internal::GetCapturedStdout();
}

// Ticks at `nowMs` until no write is kept (each tick makes a bounded share,
// which on a loaded machine or under a sanitizer may be a single write);
// what they printed.
std::string TickUntilMade(int64_t nowMs) {
  std::string printed;
  for (int i = 0; i < 20000 && DbKeptWrites() > 0; ++i) printed += Tick(nowMs);
  return printed;
}

// A connection of the test's own: the other writer, and the reader of what
// the file holds.
class Other {
 public:
  explicit Other(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~Other() { sqlite3_close(db_); }
  Other(const Other&) = delete;
  Other& operator=(const Other&) = delete;

  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Takes the write lock and keeps it until Release.
  bool Lock() { return Exec("BEGIN IMMEDIATE; INSERT INTO Log VALUES('OTHER', 'held', 1);"); }
  bool Release() { return Exec("COMMIT;"); }
  // The rows of `sql` as "a|b" lines.
  std::vector<std::string> Rows(const char* sql) {
    std::vector<std::string> rows;
    sqlite3_exec(
        db_, sql,
        [](void* out, int columns, char** values, char**) {
          std::string line;
          for (int i = 0; i < columns; ++i) {
            if (i) line += "|";
            line += values[i] ? values[i] : "NULL";
          }
          static_cast<std::vector<std::string>*>(out)->push_back(line);
          return 0;
        },
        &rows, nullptr);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

class DatabaseOutage : public testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    SetDbReport(CollectReport);
    path_ = dir_.File("Brox.db");
    ASSERT_TRUE(DbOpen(path_.c_str()));
    DbEnsureSchema();
  }
  void TearDown() override {
    testing::internal::CaptureStdout();
    DbClose();
    testing::internal::GetCapturedStdout();
    SetDbReport(nullptr);
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(DatabaseOutage, WritesDuringAnotherWritersLockAreKeptAndMadeInOrder) {
  Other other(path_);
  ASSERT_TRUE(other.Lock());
  // The first write waits briefly, fails and is kept; the ones after it are
  // kept without being tried, so they cannot overtake it.
  Outcome first = Write("INSERT INTO Players VALUES('%q', '', 'FF0000', 'none');", "O'Neil");
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.console, "Sqlite error: database is locked\n");
  const char* later[] = {
      "UPDATE Players SET JOINMSG = 'second' WHERE Nick = 'O''Neil';",
      "INSERT INTO Ranks VALUES('O''Neil', 5, 1, 0, 0, 0);",
      "UPDATE Ranks SET Points = Points + 7 WHERE Nick = 'O''Neil';",
      "INSERT INTO Log VALUES('KICK', 'kicked', 2);",
  };
  for (const char* statement : later) {
    SCOPED_TRACE(statement);
    Outcome outcome = Write("%s", statement);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.console, "");
  }
  EXPECT_EQ(DbKeptWrites(), 5);

  // Reads go on meanwhile (they do not see kept writes).
  DbResult rows{};
  EXPECT_EQ(DbQuery(&rows, "SELECT COUNT(*) AS n FROM Players;"), nullptr);
  EXPECT_STREQ(DbColumn(DbRow(&rows, 0), "n"), "0");
  DbFreeResult(&rows);

  // While the lock is held the ticks make nothing and wait for nothing.
  for (int t = 0; t < 5; ++t) Tick(t * 100);
  EXPECT_EQ(DbKeptWrites(), 5);

  ASSERT_TRUE(other.Release());
  TickUntilMade(600);
  EXPECT_EQ(DbKeptWrites(), 0);
  EXPECT_EQ(other.Rows("SELECT Nick, JOINMSG FROM Players;"),
            std::vector<std::string>{"O'Neil|second"});
  EXPECT_EQ(other.Rows("SELECT Nick, Points FROM Ranks;"), std::vector<std::string>{"O'Neil|12"});
  EXPECT_EQ(other.Rows("SELECT Type FROM Log ORDER BY rowid;"),
            (std::vector<std::string>{"OTHER", "KICK"}));
  // Writes after the outage run at once again.
  EXPECT_EQ(Write("INSERT INTO Log VALUES('BAN', 'now', 3);").console, "");
  EXPECT_EQ(DbKeptWrites(), 0);
  EXPECT_EQ(other.Rows("SELECT COUNT(*) FROM Log;"), std::vector<std::string>{"3"});
}

TEST_F(DatabaseOutage, AKeptWriteThatCanNoLongerBeMadeIsReportedAndDropped) {
  Other other(path_);
  ASSERT_TRUE(other.Lock());
  Write("INSERT INTO Bans(Nick) VALUES('first');");
  Write("INSERT INTO NodeBans(Nick) VALUES('gone');");
  Write("INSERT INTO Bans(Nick) VALUES('last');");
  ASSERT_EQ(DbKeptWrites(), 3);
  // Meanwhile the other writer drops a table the kept writes need.
  ASSERT_TRUE(other.Exec("DROP TABLE NodeBans;"));
  ASSERT_TRUE(other.Release());
  EXPECT_EQ(TickUntilMade(100), "Sqlite error: no such table: NodeBans\n");
  EXPECT_EQ(DbKeptWrites(), 0);
  EXPECT_EQ(other.Rows("SELECT Nick FROM Bans ORDER BY rowid;"),
            (std::vector<std::string>{"first", "last"}));
}

TEST_F(DatabaseOutage, FullDatabaseInsideTheRankTransactionLosesNoWrite) {
  // The game-over rank update is one transaction; the database reaches its
  // size limit in the middle of it.
  DbResult rows{};
  ASSERT_EQ(DbQuery(&rows, "PRAGMA page_count;"), nullptr);
  int pages = std::atoi(DbColumn(DbRow(&rows, 0), "page_count"));
  DbFreeResult(&rows);
  ASSERT_EQ(DbQuery(nullptr, "PRAGMA max_page_count = %d;", pages), nullptr);
  std::string big(20000, 'x');

  DbBegin();
  EXPECT_EQ(Write("INSERT INTO Ranks VALUES('a', 1, 0, 0, 0, 0);").error, "");
  Outcome full = Write("INSERT INTO Log VALUES('BAN', '%q', 1);", big.c_str());
  EXPECT_EQ(full.error, "");
  EXPECT_EQ(full.console, "Sqlite error: database or disk is full\n");
  EXPECT_EQ(Write("INSERT INTO Ranks VALUES('b', 2, 0, 0, 0, 0);").error, "");
  DbCommit();
  EXPECT_GE(DbKeptWrites(), 2);
  Tick(100);  // still full
  EXPECT_GE(DbKeptWrites(), 2);

  // The operator makes room.
  ASSERT_EQ(DbQuery(nullptr, "PRAGMA max_page_count = 100000;"), nullptr);
  TickUntilMade(200);
  EXPECT_EQ(DbKeptWrites(), 0);
  Other reader(path_);
  EXPECT_EQ(reader.Rows("SELECT Nick, Points FROM Ranks ORDER BY rowid;"),
            (std::vector<std::string>{"a|1", "b|2"}));
  EXPECT_EQ(reader.Rows("SELECT length(Action) FROM Log;"), std::vector<std::string>{"20000"});
}

// A full disk: a small tmpfs in a mount namespace of a child process (needs
// root). The child's exit status is the bit set of failed checks; 77 skips.
TEST(DatabaseFullDisk, WritesOfAFullDiskAreMadeOnceThereIsRoomAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=256k") != 0)
      std::_Exit(77);
    int failures = 0;
    std::string path = dir.File("Brox.db");
    testing::internal::CaptureStdout();
    if (!DbOpen(path.c_str())) std::_Exit(3);
    DbEnsureSchema();
    // Fill the disk.
    std::string fill = dir.File("fill");
    FILE* filler = std::fopen(fill.c_str(), "wb");
    std::string block(4096, 'f');
    while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    if (filler) std::fclose(filler);
    // A batch in a transaction (its COMMIT cannot append to the log) and
    // single writes.
    std::string name(3000, 'n');
    DbBegin();
    for (int i = 0; i < 4; ++i)
      BroxFree(DbQuery(nullptr, "INSERT INTO Ranks VALUES('%d%q', %d, 0, 0, 0, 0);", i,
                       name.c_str(), i));
    DbCommit();
    for (int i = 4; i < 8; ++i)
      BroxFree(DbQuery(nullptr, "INSERT INTO Ranks VALUES('%d%q', %d, 0, 0, 0, 0);", i,
                       name.c_str(), i));
    if (DbKeptWrites() == 0) failures |= 1;
    DbTickAt(100);
    if (DbKeptWrites() == 0) failures |= 2;
    unlink(fill.c_str());
    // The plug-in's index thread may hold the write lock for a moment (long
    // under a sanitizer): tick until the writes are made, a minute at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (DbKeptWrites() > 0 && std::chrono::steady_clock::now() < deadline) {
      DbTickAt(200);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (DbKeptWrites() != 0) failures |= 4;
    DbResult rows{};
    BroxFree(DbQuery(&rows, "SELECT COUNT(*) AS n, SUM(Points) AS s FROM Ranks;"));
    if (std::strcmp(DbColumn(DbRow(&rows, 0), "n"), "8") != 0 ||
        std::strcmp(DbColumn(DbRow(&rows, 0), "s"), "28") != 0)
      failures |= 8;
    DbFreeResult(&rows);
    DbClose();
    std::string console = testing::internal::GetCapturedStdout();
    if (console.find("Sqlite error: database or disk is full\n") == std::string::npos)
      failures |= 16;
    std::_Exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace with a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DatabaseOutage, DeletedOrReplacedFileIsReopenedWithTheSchemaAndTheKeptWrites) {
  struct Case {
    const char* name;
    void (*act)(const std::string& path);
    std::vector<std::string> bans;     // what Brox.db holds afterwards
    std::vector<std::string> oldBans;  // what Brox.db.old holds, when it exists
  };
  const Case cases[] = {
      {"deleted", [](const std::string& path) { unlink(path.c_str()); }, {"after"}, {}},
      {"deleted with its log files",
       [](const std::string& path) {
         for (const char* end : {"", "-wal", "-shm"}) unlink((path + end).c_str());
       },
       {"after"},
       {}},
      {"replaced by another database",
       [](const std::string& path) {
         std::string other = path + ".new";
         {
           Other made(other);
           made.Exec(
               "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time "
               "INTEGER); INSERT INTO Bans(Nick) VALUES('restored');");
         }
         rename(other.c_str(), path.c_str());
       },
       {"restored", "after"},
       {}},
      {"moved away",
       [](const std::string& path) { rename(path.c_str(), (path + ".old").c_str()); },
       {"after"},
       {"before"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_reports.clear();
    ASSERT_TRUE(DbOpen(path_.c_str()));
    DbEnsureSchema();
    ASSERT_EQ(Write("INSERT INTO Bans(Nick) VALUES('before');").error, "");
    c.act(path_);
    // Noticed at the next statement: the write waits for the reopen.
    EXPECT_EQ(Write("INSERT INTO Bans(Nick) VALUES('after');").error, "");
    EXPECT_EQ(DbKeptWrites(), 1);
    std::string console = Tick(0);
    EXPECT_EQ(DbKeptWrites(), 0);
    std::string told = path_ + " was deleted or replaced; it was opened anew.";
    EXPECT_EQ(g_reports, std::vector<std::string>{told});
    EXPECT_EQ(console, "[Brox] " + told + "\n");
    testing::internal::CaptureStdout();
    DbClose();
    testing::internal::GetCapturedStdout();
    Other reader(path_);
    EXPECT_EQ(reader.Rows("SELECT Nick FROM Bans ORDER BY rowid;"), c.bans);
    EXPECT_EQ(reader.Rows("SELECT name FROM sqlite_master WHERE name = 'Ranks';"),
              std::vector<std::string>{"Ranks"});
    if (!c.oldBans.empty()) {
      Other old(path_ + ".old");
      EXPECT_EQ(old.Rows("SELECT Nick FROM Bans;"), c.oldBans);
    }
    for (const char* end : {"", "-wal", "-shm", ".old", ".old-wal", ".old-shm"})
      unlink((path_ + end).c_str());
  }
}

TEST_F(DatabaseOutage, TroubleIsReportedOnceAMinuteAndItsEndOnce) {
  Other other(path_);
  // A blip shorter than a second is made again without a report.
  ASSERT_TRUE(other.Lock());
  Write("INSERT INTO Log VALUES('BAN', 'blip', 1);");
  EXPECT_EQ(Tick(0), "");
  ASSERT_TRUE(other.Release());
  EXPECT_EQ(Tick(100), "");
  EXPECT_EQ(DbKeptWrites(), 0);
  EXPECT_TRUE(g_reports.empty());

  // A long outage: told after a second, then once a minute, and its end once.
  ASSERT_TRUE(other.Lock());
  Write("INSERT INTO Log VALUES('BAN', 'a', 1);");
  std::vector<std::string> console;
  std::vector<int64_t> when;
  for (int64_t t = 1000; t <= 200000; t += 100) {
    if (t == 30000) Write("INSERT INTO Log VALUES('BAN', 'b', 2);");
    if (t == 150000) {
      ASSERT_TRUE(other.Release());
    }
    std::string printed = Tick(t);
    if (!printed.empty()) {
      console.push_back(printed);
      when.push_back(t);
    }
  }
  const std::vector<std::string> expected = {
      "Database writes are failing (database is locked): 1 kept to be made again, 0 lost.",
      "Database writes are failing (database is locked): 2 kept to be made again, 0 lost.",
      "Database writes are failing (database is locked): 2 kept to be made again, 0 lost.",
      "Database writes work again; 2 kept writes were made.",
  };
  EXPECT_EQ(g_reports, expected);
  EXPECT_EQ(when, (std::vector<int64_t>{2000, 62000, 122000, 182000}));
  ASSERT_EQ(console.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(console[i], "[Brox] " + expected[i] + "\n");
}

TEST_F(DatabaseOutage, GameAndWorkerThreadsWritingThroughAnOutageLoseNothing) {
  Other other(path_);
  ASSERT_TRUE(other.Lock());
  constexpr int kRows = 150;
  auto writer = [](int thread) {
    for (int i = 0; i < kRows; ++i)
      BroxFree(DbQuery(nullptr, "INSERT INTO Log VALUES('T%d', '%d', %d);", thread, i, i));
  };
  testing::internal::CaptureStdout();
  std::thread worker(writer, 1);
  writer(0);
  worker.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(DbKeptWrites(), 2 * kRows);
  ASSERT_TRUE(other.Release());
  TickUntilMade(0);
  EXPECT_EQ(DbKeptWrites(), 0);
  // Each thread's rows in its own order, none twice.
  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) expected.push_back(std::to_string(i));
  for (const char* type : {"T0", "T1"}) {
    SCOPED_TRACE(type);
    std::string query =
        std::string("SELECT time FROM Log WHERE Type = '") + type + "' ORDER BY rowid;";
    EXPECT_EQ(other.Rows(query.c_str()), expected);
  }
}

TEST_F(DatabaseOutage, KeptWritesAreBoundedAndTheLostOnesToldAtOnce) {
  Other other(path_);
  ASSERT_TRUE(other.Lock());
  constexpr int kExtra = 5;
  int refused = 0;
  testing::internal::CaptureStdout();
  for (int i = 0; i < kMaxKeptWrites + kExtra; ++i) {
    char* error = DbQuery(nullptr, "INSERT INTO Log VALUES('BAN', '%d', %d);", i, i);
    if (error) {
      ++refused;
      EXPECT_STREQ(error, "database is locked");
    }
    BroxFree(error);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused, kExtra);
  EXPECT_EQ(DbKeptWrites(), kMaxKeptWrites);
  Tick(0);
  EXPECT_EQ(g_reports,
            std::vector<std::string>{"Database writes are failing (database is locked): 2048 "
                                     "kept to be made again, 5 lost."});

  // Once the lock goes, each tick makes a bounded share of them.
  ASSERT_TRUE(other.Release());
  Tick(100);
  EXPECT_GE(DbKeptWrites(), kMaxKeptWrites - 64);
  EXPECT_LT(DbKeptWrites(), kMaxKeptWrites);
  for (int t = 2; t < 20000 && DbKeptWrites() > 0; ++t) Tick(t * 100);
  EXPECT_EQ(DbKeptWrites(), 0);
  // The first kMaxKeptWrites writes, in order.
  EXPECT_EQ(other.Rows("SELECT COUNT(*), MIN(time), MAX(time), SUM(rowid - 2 = time) FROM Log "
                       "WHERE Type = 'BAN';"),
            std::vector<std::string>{"2048|0|2047|2048"});
}

TEST_F(DatabaseOutage, CloseMakesTheLastKeptWritesOrLeavesThemForTheNextStart) {
  struct Case {
    const char* name;
    bool releaseFirst;
    const char* console;
    const char* rows;
  };
  const Case cases[] = {
      {"lock gone before close", true, "", "2"},
      {"lock still held", false, "[Brox] 1 kept database writes will be made at the next start\n",
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("Brox.db");
    ASSERT_TRUE(DbOpen(path.c_str()));
    DbEnsureSchema();
    Other other(path);
    ASSERT_TRUE(other.Lock());
    Write("INSERT INTO Log VALUES('BAN', 'kept', 1);");
    ASSERT_EQ(DbKeptWrites(), 1);
    if (c.releaseFirst) {
      ASSERT_TRUE(other.Release());
    }
    testing::internal::CaptureStdout();
    DbClose();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
    if (!c.releaseFirst) {
      ASSERT_TRUE(other.Release());
    }
    EXPECT_EQ(other.Rows("SELECT COUNT(*) FROM Log;"), std::vector<std::string>{c.rows});
  }
}

// The sqlite3 program, as an operator runs it beside the server, holds a write
// transaction open; a handshake on its output says when it holds the lock
// (".shell echo": the program's own output is buffered in a pipe).
TEST_F(DatabaseOutage, Sqlite3ProgramHoldingAWriteTransaction) {
  if (access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "no sqlite3 program";
  ChildProcess other({"/usr/bin/sqlite3", path_});
  ASSERT_TRUE(other.Running());
  ASSERT_TRUE(
      other.Say("BEGIN IMMEDIATE;\nINSERT INTO Bans(Nick) VALUES('by hand');\n"
                ".shell echo locked\n"));
  ASSERT_TRUE(other.Await("locked")) << other.Output();

  EXPECT_EQ(Write("INSERT INTO Bans(Nick) VALUES('by game');").console,
            "Sqlite error: database is locked\n");
  Tick(0);
  EXPECT_EQ(DbKeptWrites(), 1);

  ASSERT_TRUE(other.Say("COMMIT;\n.shell echo done\n"));
  ASSERT_TRUE(other.Await("done")) << other.Output();
  TickUntilMade(100);
  EXPECT_EQ(DbKeptWrites(), 0);
  other.Say(".quit\n");
  other.Finish();
  Other reader(path_);
  EXPECT_EQ(reader.Rows("SELECT Nick FROM Bans ORDER BY rowid;"),
            (std::vector<std::string>{"by hand", "by game"}));
}

}  // namespace
