// Bans that end, in the real Brox.db: a file made before bans could end is
// upgraded in place without losing a row, and the join's reading of the bans
// counts only those that still stand, by nick and by address, keeping the
// found ban's end; a temporary ban kept through an outage keeps its end
// across a crash of the server.
#include "db/ban_expiry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/duration.h"
#include "runtime/heap.h"
#include "support/temp_dir.h"

namespace brox::test {
namespace {

// Runs `sql` on the plug-in's own connection, so a database must be open, and gives each row as
// its cells joined by "|". The cells are read as text, which is why an empty Expires shows up as
// "NULL" in the expected lines.
std::vector<std::string> Rows(const char* sql) {
  DbResult rows{nullptr, 0, 0};
  char* error = DbQuery(&rows, sql);
  EXPECT_EQ(error, nullptr) << error;
  // The error text is the caller's to free, and only after the check above has had the chance to
  // print it.
  BroxFree(error);
  std::vector<std::string> out;
  for (int i = 0; i < rows.count; ++i) {
    PtrArray* row = DbRow(&rows, i);
    std::string line;
    for (int c = 0; c < row->count; ++c)
      line += (c ? "|" : "") + std::string(static_cast<DbCell*>(row->items[c])->Value);
    out.push_back(line);
  }
  // The lines in `out` are copies, so they outlive the rows freed here.
  DbFreeResult(&rows);
  return out;
}

TEST(BanExpiry, AnOldBansTableIsUpgradedInPlaceKeepingEveryRowPermanent) {
  TempDir dir;
  const std::string path = dir.File("Brox.db");
  // The old file is made through plain SQLite, since DbEnsureSchema would create Bans with the
  // Expires column already in it.
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &old), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(old,
                         "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time "
                         "INTEGER);"
                         "INSERT INTO Bans VALUES('Old''Nick', '10.0.0.1', 'Mod', 'camping', 100);"
                         "INSERT INTO Bans VALUES('Other', '10.0.0.2', 'Op@IRC', 'spam', 200);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(old);

  testing::internal::CaptureStdout();
  ASSERT_TRUE(DbOpen(path.c_str()));
  DbEnsureSchema();
  DbUpgradeBans();
  DbUpgradeBans();  // a second start finds nothing to do
  const std::string console = testing::internal::GetCapturedStdout();
  // The whole output is compared, so a second upgrade that printed anything would fail here too.
  EXPECT_EQ(console, "[Brox] Bans upgraded: bans can now end\n");
  EXPECT_EQ(Rows("SELECT Nick, IP, WhoBy, Reason, Time, Expires FROM Bans ORDER BY rowid;"),
            (std::vector<std::string>{"Old'Nick|10.0.0.1|Mod|camping|100|NULL",
                                      "Other|10.0.0.2|Op@IRC|spam|200|NULL"}));
  // The old rows stand for ever, whatever the time.
  DbBanMatch match;
  // No row has this address, so only the nick can match. The time is 4 * 2^40 seconds, far beyond
  // 32 bits; the int64_t operand keeps the shift from overflowing an int.
  EXPECT_TRUE(DbFindStandingBan("Old'Nick", "192.0.2.1", int64_t{4} << 40, &match));
  EXPECT_TRUE(match.ByNick);
  // The NULL in the upgraded row is read back as 0, the same value that marks a permanent ban when
  // one is added.
  EXPECT_EQ(match.Ban.Expires, 0);
  DbClose();
}

TEST(BanExpiry, OnlyBansThatStandAreFoundByNickAndByAddress) {
  TempDir dir;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(DbOpen(dir.File("Brox.db").c_str()));
  DbEnsureSchema();
  DbUpgradeBans();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a new file has the column
  const int64_t now = 1'000'000;
  DbBan temp{"Temp", "10.0.0.5", "Mod", "camping", now, now + 3600};
  ASSERT_EQ(DbAddBan(temp, false), DbWrite::kStored);
  DbBan forever{"Forever", "10.0.0.6", "Mod", "cheating", now, 0};
  ASSERT_EQ(DbAddBan(forever, false), DbWrite::kStored);

  struct Case {
    const char* label;
    const char* nick;
    const char* address;
    int64_t at;
    bool byNick, byAddress;
    int64_t expires;
  } cases[] = {
      {"nick, before the end", "Temp", "192.0.2.9", now + 3599, true, false, now + 3600},
      {"address, before the end", "NewNick", "10.0.0.5", now + 10, false, true, now + 3600},
      {"both, before the end", "Temp", "10.0.0.5", now, true, true, now + 3600},
      {"nick, at the end", "Temp", "192.0.2.9", now + 3600, false, false, 0},
      {"address, after the end", "NewNick", "10.0.0.5", now + 7200, false, false, 0},
      {"permanent, years later", "Forever", "192.0.2.9", now + kMaxDurationSeconds, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DbBanMatch match;
    EXPECT_EQ(DbFindStandingBan(c.nick, c.address, c.at, &match), c.byNick || c.byAddress);
    EXPECT_EQ(match.ByNick, c.byNick);
    EXPECT_EQ(match.ByAddress, c.byAddress);
    // With no standing ban only the flags are checked; the 0 in those cases is never compared.
    if (c.byNick || c.byAddress) {
      EXPECT_EQ(match.Ban.Expires, c.expires);
    }
  }
  // An ended ban is not deleted: it stays, its end in the past.
  EXPECT_EQ(Rows("SELECT Nick, Expires FROM Bans WHERE Nick = 'Temp';"),
            std::vector<std::string>{"Temp|" + std::to_string(now + 3600)});
  DbClose();
}

// Ticks the database until every kept write is made (false after 30 s).
bool KeptWritesMade() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (DbKeptWrites() > 0 && std::chrono::steady_clock::now() < deadline) {
    DbTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return DbKeptWrites() == 0;
}

// A Brox.db with its tables, closed.
bool MadeAndClosed(const std::string& path) {
  if (!DbOpen(path.c_str())) return false;
  DbEnsureSchema();
  DbClose();
  return true;
}

// Another connection holding Brox.db's write lock, as the sqlite3 program
// beside the server would.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) == SQLITE_OK)
      held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() { sqlite3_close(db_); }
  bool Held() const { return held_; }
  void Release() {
    sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

TEST(BanExpiry, ATempBanKeptThroughAnOutageAndACrashStandsOnlyUntilItsEnd) {
  TempDir dir;
  const std::string path = dir.File("Brox.db");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(MadeAndClosed(path));
  WriteLock lock(path);
  ASSERT_TRUE(lock.Held());
  const int64_t now = 1'000'000;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The server: the ban is only kept (the lock is taken), then it dies
    // without closing anything.
    if (!DbOpen(path.c_str())) std::_Exit(3);
    DbBan temp{"Temp", "10.0.0.7", "Mod", "camping", now, now + 1800};
    if (DbAddBan(temp, false) != DbWrite::kKept) std::_Exit(4);
    kill(getpid(), SIGKILL);
    std::_Exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);

  // The next start, still locked: the ban from the kept writes' file holds
  // until its end, by nick and by address, and no longer.
  ASSERT_TRUE(DbOpen(path.c_str()));
  ASSERT_EQ(DbKeptWrites(), 1);
  struct Case {
    const char* nick;
    const char* address;
    int64_t at;
    bool banned;
  } cases[] = {
      {"Temp", "192.0.2.9", now + 60, true},
      {"NewNick", "10.0.0.7", now + 1799, true},
      {"Temp", "10.0.0.7", now + 1800, false},
      {"Temp", "10.0.0.7", now + 7200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at - now);
    DbBanMatch match;
    EXPECT_EQ(DbFindStandingBan(c.nick, c.address, c.at, &match), c.banned);
    if (c.banned) {
      EXPECT_EQ(match.Ban.Expires, now + 1800);
    }
  }
  // Once the write is made the stored row keeps the same end.
  lock.Release();
  ASSERT_TRUE(KeptWritesMade());
  EXPECT_EQ(Rows("SELECT Nick, Expires FROM Bans;"),
            std::vector<std::string>{"Temp|" + std::to_string(now + 1800)});
  DbClose();
  testing::internal::GetCapturedStdout();
}

// Records whose ban has five fields, no end: written before bans could end
// (the ban stands for ever), and by a Brox whose bans could end but whose
// file did not carry the end yet (it is read from the statement, which names
// it). Either holds from the file at once, while the lock keeps its write
// from being made, and the write once made stores the same end.
TEST(BanExpiry, AKeptBanInTheOlderFileFormatKeepsTheEndItsStatementNames) {
  const int64_t now = 1'000'000;
  const std::string end = std::to_string(now + 1800);
  struct Case {
    const char* name;
    std::string text;
    int64_t expires;
  } cases[] = {
      {"before bans could end",
       "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES('Old', '10.0.0.8', 'Mod', 'spam', "
       "1000000);",
       0},
      {"a temp ban",
       "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES('Old', '10.0.0.8', "
       "'Mod', 'spam', 1000000, NULLIF(" +
           end + ", 0));",
       now + 1800},
      {"a temp ban, unless there",
       "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) SELECT 'Old', '10.0.0.8', "
       "'Mod', 'spam', 1000000, NULLIF(" +
           end +
           ", 0) WHERE NOT EXISTS (SELECT 1 FROM Bans WHERE Nick = 'Old' AND IP = '10.0.0.8');",
       now + 1800},
      {"a permanent ban whose reason looks like an end",
       "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES('Old', '10.0.0.8', "
       "'Mod', 'it''s NULLIF(5, 0)', 1000000, NULLIF(0, 0));",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("Brox.db");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(MadeAndClosed(path));
    std::string ban;
    for (const char* field : {"Old", "10.0.0.8", "Mod", "spam", "1000000"})
      ban += field + std::string(1, '\0');
    {
      std::ofstream journal(path + "-kept", std::ios::binary);
      journal << "W 1 1 " << c.text.size() << " " << ban.size() << "\n" << c.text << ban << "\n";
    }
    WriteLock lock(path);
    ASSERT_TRUE(lock.Held());
    ASSERT_TRUE(DbOpen(path.c_str()));
    ASSERT_EQ(DbKeptWrites(), 1);
    DbBanMatch match;
    EXPECT_TRUE(DbFindStandingBan("Old", "192.0.2.9", now + 60, &match));
    EXPECT_EQ(match.Ban.Expires, c.expires);
    EXPECT_STREQ(match.Ban.Reason, "spam");
    EXPECT_EQ(match.Ban.Time, now);
    EXPECT_EQ(DbFindStandingBan("Old", "192.0.2.9", now + 7200, &match), c.expires == 0);

    lock.Release();
    ASSERT_TRUE(KeptWritesMade());
    EXPECT_EQ(Rows("SELECT Nick, IFNULL(Expires, 0) FROM Bans;"),
              std::vector<std::string>{"Old|" + std::to_string(c.expires)});
    DbClose();
    testing::internal::GetCapturedStdout();
  }
}

TEST(Durations, EveryUnitIsReadAndAnythingElseRefused) {
  // Refusals give -1, zero lengths included. The upper limit lies between 521w (521 * 604800 =
  // 315100800) and 522w.
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"30m", 1800}, {"2h", 7200},        {"3d", 259200}, {"1w", 604800},
      {"90M", 5400}, {"521w", 315100800}, {"0m", -1},     {"-1h", -1},
      {"+1h", -1},   {"99999w", -1},      {"522w", -1},   {"2x", -1},
      {"", -1},      {"5", -1},           {"m", -1},      {"1h30m", -1},
      {"1 h", -1},   {"9999999999m", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.seconds);
  }
  EXPECT_EQ(ParseDuration(nullptr), -1);
  char out[16];
  // Each text comes back unchanged because no larger unit divides it evenly: 90m is 5400 seconds,
  // not whole hours, and 25h is 90000 seconds, not whole days.
  for (const char* text : {"30m", "2h", "3d", "1w", "90m", "25h"}) {
    SCOPED_TRACE(text);
    EXPECT_STREQ(FormatDuration(ParseDuration(text), out, sizeof out), text);
  }
}

}  // namespace
}  // namespace brox::test
