// The log and node-ban searches through their trigram indexes, on a real
// SQLite file written by an older Brox (no indexes), with the real worker:
// the same rows in the same order as a scan, with LIKE's rules, before the
// index is ready, once it is, and after rows are added, changed and deleted.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/searches.h"
#include "runtime/heap.h"
#include "runtime/worker.h"

using namespace brox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Filled by Collect while Ask waits. Ask polls done and returns the struct by value, so rows and
// error stay usable after the callback's context is gone.
struct Answer {
  bool done = false;
  std::vector<std::string> rows;
  std::string error;
};

// Each row becomes one text such as "Type=BAN|Action=...|time=1700000000", so comparing two lists
// checks column names, values and row order together.
std::vector<std::string> Lines(DbResult* rows) {
  std::vector<std::string> lines;
  for (int r = 0; r < rows->count; ++r) {
    std::string line;
    PtrArray* row = DbRow(rows, r);
    for (int c = 0; c < row->count; ++c) {
      auto* cell = static_cast<DbCell*>(row->items[c]);
      line += std::string(c ? "|" : "") + cell->Name + "=" + cell->Value;
    }
    lines.push_back(line);
  }
  return lines;
}

// The context holds the address of an Answer, not an Answer: the searches are given sizeof *to
// bytes, the size of one pointer, hence the extra dereference.
void Collect(const void* context, DbResult* rows, const char* error) {
  Answer* answer = *static_cast<Answer* const*>(context);
  answer->done = true;
  if (error) answer->error = error;
  answer->rows = Lines(rows);
}

class SearchIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brox-search-XXXXXX";
    dir_ = mkdtemp(pattern);
    CreateHeapIfMissing();
    // Written by an older Brox: the tables, and no search index.
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "Brox.db").c_str(), &old), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(old,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);"
                           "CREATE TABLE NodeBans(uID INTEGER PRIMARY KEY, Nick TEXT, Node TEXT, "
                           "Reason TEXT, Banner TEXT, Date TEXT);"
                           "BEGIN;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* log = nullptr;
    sqlite3_stmt* node = nullptr;
    sqlite3_prepare_v2(old, "INSERT INTO Log VALUES (?, ?, ?);", -1, &log, nullptr);
    sqlite3_prepare_v2(old, "INSERT INTO NodeBans(Nick, Node, Reason) VALUES (?, ?, 'r');", -1,
                       &node, nullptr);
    const char* words[] = {"aimbot", "it's 100% AIMBOT", "Ééé wallhack", "r_w", "say \"hi\""};
    for (int i = 0; i < 5000; ++i) {
      std::string action = "Player" + std::to_string(i) + " was banned for " + words[i % 5];
      sqlite3_bind_text(log, 1, i % 3 ? "KICK" : "BAN", -1, SQLITE_STATIC);
      sqlite3_bind_text(log, 2, action.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(log, 3, 1700000000 + i % 50);
      sqlite3_step(log);
      sqlite3_reset(log);
      if (i % 2) continue;
      std::string nick = "Nick" + std::to_string(i) + words[i % 5];
      std::string where = "10.0." + std::to_string(i % 7) + ".1 Aimbot-net";
      sqlite3_bind_text(node, 1, nick.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(node, 2, where.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(node);
      sqlite3_reset(node);
    }
    sqlite3_finalize(log);
    sqlite3_finalize(node);
    ASSERT_EQ(sqlite3_exec(old, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(old);

    ASSERT_TRUE(DbOpen((dir_ / "Brox.db").c_str()));
    DbEnsureSchema();
    CreateJobQueue();
    StartWorker();
  }
  void TearDown() override {
    StopBackgroundQueries();
    ShutdownJobQueue();
    FreeBackgroundQueries();
    DbClose();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Runs a search and waits for its answer as the level clock would.
  template <typename Search>
  Answer Ask(Search search) {
    Answer answer;
    Answer* pointer = &answer;
    EXPECT_TRUE(search(&pointer));
    const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    while (!answer.done && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      DeliverBackgroundQueries();
    }
    EXPECT_TRUE(answer.done);
    return answer;
  }
  std::vector<std::string> Scan(const char* format, const char* text) {
    DbResult rows{};
    BroxFree(DbQuery(&rows, format, text, text));
    std::vector<std::string> lines = Lines(&rows);
    DbFreeResult(&rows);
    return lines;
  }
  // Every search of the table of texts answers what a scan answers.
  void ExpectTheScansAnswers(const char* when) {
    const char* texts[] = {"aimbot",
                           "AIMBOT",
                           "t's 100",
                           "Ééé",
                           "ééé",
                           "r_w",
                           "100%",
                           "ai",
                           "Player49",
                           "\"hi\"",
                           "no such",
                           "-net",
                           "4aim",
                           "12aimbot",
                           "Nick20",
                           "Nick2002",
                           "10.0.3.1 Aimbot-net"};
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(when) + ": " + text);
      Answer log = Ask([&](Answer** to) { return DbSearchLog(Collect, to, sizeof *to, text); });
      EXPECT_EQ(log.error, "");
      EXPECT_EQ(log.rows, Scan("SELECT * FROM Log WHERE Action LIKE '%%%q%%' LIMIT 10;", text));
      Answer nodes =
          Ask([&](Answer** to) { return DbSearchNodeBans(Collect, to, sizeof *to, text); });
      EXPECT_EQ(nodes.error, "");
      EXPECT_EQ(nodes.rows,
                Scan("SELECT * FROM NodeBans WHERE Nick LIKE '%%%q%%' OR Node LIKE '%%%q%%' "
                     "LIMIT 10;",
                     text));
      // The lift's lookup: a number read from the front of the text too.
      const long long number = std::strtoll(text, nullptr, 10);
      Answer lift = Ask([&](Answer** to) {
        return DbSearchNodeBansToLift(Collect, to, sizeof *to, number, text);
      });
      EXPECT_EQ(lift.error, "");
      DbResult rows{};
      BroxFree(DbQuery(&rows,
                       "SELECT * FROM NodeBans WHERE uID = %lld OR Nick LIKE '%%%q%%' OR Node = "
                       "'%q' LIMIT 2;",
                       number, text, text));
      EXPECT_EQ(lift.rows, Lines(&rows));
      DbFreeResult(&rows);
    }
  }

  fs::path dir_;
};

TEST_F(SearchIndex, AnswersAsAScanBeforeAndOnceTheIndexIsReadyAndAfterChanges) {
  StartSearchIndexes();
  // Answered at once, whether the index is ready or not.
  ExpectTheScansAnswers("at start");
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  while (!SearchIndexesReady() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(SearchIndexesReady());
  ExpectTheScansAnswers("ready");

  // Rows added, changed and deleted on the plug-in's connection.
  BroxFree(DbQuery(nullptr, "INSERT INTO Log VALUES ('BAN', 'Zed was banned for aimbot', %d);",
                   1700009999));
  BroxFree(DbQuery(nullptr, "DELETE FROM Log WHERE rowid %% 7 = 0;"));
  BroxFree(DbQuery(nullptr, "UPDATE Log SET Action = 'renamed aimbot' WHERE rowid %% 11 = 0;"));
  BroxFree(DbQuery(nullptr, "INSERT INTO NodeBans(Nick, Node) VALUES ('New4aim', '10.9.9.9');"));
  BroxFree(DbQuery(nullptr, "DELETE FROM NodeBans WHERE uID %% 5 = 0;"));
  ExpectTheScansAnswers("after changes");

  // A restart finds the index ready without building it again.
  StopSearchIndexes();
  StartSearchIndexes();
  const Clock::time_point again = Clock::now() + std::chrono::seconds(60);
  while (!SearchIndexesReady() && Clock::now() < again)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(SearchIndexesReady());
  ExpectTheScansAnswers("after a restart");

  // A VACUUM while the index thread runs (this SQLite keeps Log's rowids).
  ASSERT_EQ(DbQuery(nullptr, "VACUUM;"), nullptr);
  ExpectTheScansAnswers("after a VACUUM");
}

// Log has no INTEGER PRIMARY KEY, so a VACUUM of another SQLite may number
// its rows anew (closing the gaps left by deletions). Done here as such a
// VACUUM would, behind the triggers' back: the index, whose rowids now name
// other rows, is made again at the next start.
TEST_F(SearchIndex, AnIndexWhoseRowsWereNumberedAnewIsMadeAgain) {
  StartSearchIndexes();
  Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  while (!SearchIndexesReady() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(SearchIndexesReady());
  BroxFree(DbQuery(nullptr, "DELETE FROM Log WHERE rowid %% 3 = 0 OR rowid < 40;"));
  StopSearchIndexes();
  ASSERT_EQ(DbQuery(nullptr,
                    "DROP TRIGGER LogSearchInsert; DROP TRIGGER LogSearchDelete; "
                    "DROP TRIGGER LogSearchUpdate; CREATE TEMP TABLE Rows AS SELECT * FROM Log; "
                    "DELETE FROM Log; INSERT INTO Log SELECT * FROM Rows; DROP TABLE Rows;"),
            nullptr);
  DbResult rows{};
  ASSERT_EQ(DbQuery(&rows, "SELECT MIN(rowid) AS low FROM Log;"), nullptr);
  EXPECT_STREQ(DbColumn(DbRow(&rows, 0), "low"), "1");  // numbered anew
  DbFreeResult(&rows);

  StartSearchIndexes();
  end = Clock::now() + std::chrono::seconds(60);
  while (!SearchIndexesReady() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(SearchIndexesReady());
  ExpectTheScansAnswers("numbered anew");
  // Rows written afterwards are indexed as before.
  BroxFree(DbQuery(nullptr, "INSERT INTO Log VALUES ('BAN', 'Newest was banned for aimbot', 1);"));
  ExpectTheScansAnswers("numbered anew, then written");
}

}  // namespace
