// Background queries against a real SQLite file with the real worker: the
// same rows as the plug-in's own connection gives, answers only when the
// game thread takes them, writers not held up by a running reader, and a
// prompt end at shut-down with nothing left on the heap.
#include "db/background_query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/heap.h"
#include "runtime/worker.h"

using namespace brox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Never ends by itself: stopped only by the stop flag or the time limit.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
    "SELECT x FROM c WHERE x < 0 LIMIT 1;";

struct Answer {
  bool done = false;
  std::vector<std::string> rows;
  std::string error;
};

void Collect(const void* context, DbResult* rows, const char* error) {
  Answer* answer = *static_cast<Answer* const*>(context);
  answer->done = true;
  if (error) answer->error = error;
  for (int r = 0; r < rows->count; ++r) {
    std::string line;
    PtrArray* row = DbRow(rows, r);
    for (int c = 0; c < row->count; ++c) {
      auto* cell = static_cast<DbCell*>(row->items[c]);
      line += std::string(c ? "|" : "") + cell->Name + "=" + cell->Value;
    }
    answer->rows.push_back(line);
  }
}

class BackgroundQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brox-bgq-XXXXXX";
    dir_ = mkdtemp(pattern);
    CreateHeapIfMissing();
    heapBefore_ = HeapBytesInUse();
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
    EXPECT_EQ(HeapBytesInUse(), heapBefore_);
    DestroyHeap();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool Ask(Answer* answer, const char* format, const char* text = nullptr) {
    return DbQueryInBackground(Collect, &answer, sizeof answer, format, text);
  }
  // Delivers until `answer` is done or `limit` passes, as the level clock would.
  bool AwaitAnswer(const Answer& answer, std::chrono::milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (!answer.done && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      DeliverBackgroundQueries();
    }
    return answer.done;
  }

  fs::path dir_;
  size_t heapBefore_ = 0;
};

TEST_F(BackgroundQuery, GivesTheRowsTheOwnConnectionGivesInTheSameOrder) {
  std::string rows;
  for (int i = 0; i < 300; ++i)
    rows += "INSERT INTO Log VALUES ('" + std::string(i % 3 ? "KICK" : "BAN") + "', 'row " +
            std::to_string(i) + " it''s 100%', " + std::to_string(1000 - i % 7) + ");";
  BroxFree(DbQuery(nullptr, "%s", rows.c_str()));
  struct Case {
    const char* statement;
    const char* text;
  } cases[] = {
      {"SELECT * FROM Log WHERE Action LIKE '%%%q%%' LIMIT 10;", "it's 100"},
      {"SELECT * FROM Log WHERE Action LIKE '%%%q%%' LIMIT 10;", "ROW 2_"},
      {"SELECT * FROM Log WHERE Type = 'BAN' ORDER BY Time DESC LIMIT 5 ;", nullptr},
      {"SELECT COUNT(*) FROM Log WHERE Action LIKE '%%%q%%';", "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    DbResult direct{nullptr, 0, 0};
    BroxFree(DbQuery(&direct, c.statement, c.text));
    Answer fromDirect;
    Answer* pointer = &fromDirect;
    Collect(&pointer, &direct, nullptr);
    DbFreeResult(&direct);
    ASSERT_FALSE(fromDirect.rows.empty());

    Answer answer;
    ASSERT_TRUE(Ask(&answer, c.statement, c.text));
    ASSERT_TRUE(AwaitAnswer(answer, std::chrono::milliseconds(5000)));
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.rows, fromDirect.rows);
  }
}

// Nothing is delivered behind the game thread's back: the answer waits for
// DeliverBackgroundQueries. An error comes back as SQLite's text.
TEST_F(BackgroundQuery, AnswersWaitForTheGameThreadAndErrorsComeBackAsText) {
  Answer answer;
  ASSERT_TRUE(Ask(&answer, "SELECT * FROM NoSuchTable WHERE x = '%q';", "y"));
  DeliverBackgroundQueries();  // hands it to the worker
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  while (BackgroundQueriesFinished() == 0 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(BackgroundQueriesFinished(), 1);
  EXPECT_FALSE(answer.done);
  EXPECT_EQ(BackgroundQueriesUnderWay(), 1);
  ASSERT_TRUE(AwaitAnswer(answer, std::chrono::milliseconds(5000)));
  EXPECT_EQ(answer.error, "no such table: NoSuchTable");
  EXPECT_TRUE(answer.rows.empty());
  EXPECT_EQ(BackgroundQueriesUnderWay(), 0);
  // The reader cannot write.
  Answer write;
  ASSERT_TRUE(Ask(&write, "INSERT INTO Log VALUES ('BAN', '%q', 0);", "x"));
  ASSERT_TRUE(AwaitAnswer(write, std::chrono::milliseconds(5000)));
  EXPECT_EQ(write.error, "attempt to write a readonly database");
  EXPECT_EQ(DbQuery(nullptr, "SELECT 1 FROM Log;"), nullptr);
}

// While a search runs, the plug-in's own connection reads and writes as
// usual; at most kMaxBackgroundQueries are under way; shut-down stops the
// running one at once and frees everything.
TEST_F(BackgroundQuery, ARunningSearchHoldsUpNoWriterAndShutDownStopsIt) {
  Answer endless;
  ASSERT_TRUE(Ask(&endless, kEndless));
  std::vector<Answer> waiting(kMaxBackgroundQueries - 1);
  for (Answer& answer : waiting) ASSERT_TRUE(Ask(&answer, "SELECT COUNT(*) FROM Log;"));
  Answer refused;
  EXPECT_FALSE(Ask(&refused, "SELECT 1;"));
  DeliverBackgroundQueries();  // hands them to the worker

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(DbQuery(nullptr, "INSERT INTO Log VALUES ('BAN', 'during', 1);"), nullptr);
  DbResult rows{nullptr, 0, 0};
  EXPECT_EQ(DbQuery(&rows, "SELECT * FROM Log;"), nullptr);
  EXPECT_EQ(rows.count, 1);
  DbFreeResult(&rows);
  // Held up by the search, they would wait for its time limit.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kBackgroundQueryLimitMs / 2));
  EXPECT_FALSE(endless.done);

  StopBackgroundQueries();
  ShutdownJobQueue();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kBackgroundQueryLimitMs / 2));
  FreeBackgroundQueries();  // the stopped one's answer is freed, not delivered
  EXPECT_FALSE(endless.done);
  EXPECT_EQ(BackgroundQueriesUnderWay(), 0);
}

std::atomic<bool> g_release{false};
std::atomic<int> g_holding{0};
int32_t HoldTheWorker(void*) {
  ++g_holding;
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

// When the worker's queue is full the search ends at once: its callback is
// told, so the command can say it, and nothing stays under way.
TEST_F(BackgroundQuery, ASearchTheWorkersQueueRefusesEndsAtOnceWithAnError) {
  WorkerJob hold{};
  hold.Run = &HoldTheWorker;
  std::memcpy(hold.Tag, "CALL", 5);
  int queued = 0;
  while (QueueJob(hold)) ++queued;
  ASSERT_EQ(queued, kMaxQueuedJobs);
  Answer answer;
  ASSERT_TRUE(Ask(&answer, "SELECT 1;"));
  DeliverBackgroundQueries();
  EXPECT_TRUE(answer.done);
  EXPECT_EQ(answer.error, "the worker's queue is full");
  EXPECT_EQ(BackgroundQueriesUnderWay(), 0);
  g_release = true;
}

// A search that runs too long is stopped and says so.
TEST_F(BackgroundQuery, ASearchOverTheTimeLimitIsStopped) {
  Answer endless;
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(Ask(&endless, kEndless));
  ASSERT_TRUE(AwaitAnswer(endless, std::chrono::milliseconds(kBackgroundQueryLimitMs + 3000)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kBackgroundQueryLimitMs));
  EXPECT_EQ(endless.error, "the search took too long and was stopped");
}

}  // namespace

namespace {

// Descriptors of this process open on `file`.
int OpenOn(const fs::path& file) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored)) {
    std::error_code failed;
    fs::path target = fs::read_symlink(entry.path(), failed);
    if (!failed && target == file) ++count;
  }
  return count;
}

// The worker keeps one read-only connection from one query to the next, and
// opens it again on the new file when the database was replaced.
TEST_F(BackgroundQuery, TheWorkersConnectionStaysOpenAndFollowsAReplacedFile) {
  const fs::path db = fs::path(DbFilePath());
  const int own = OpenOn(db);
  ASSERT_GE(own, 1);
  BroxFree(DbQuery(nullptr, "INSERT INTO Log VALUES ('BAN', 'old file', 1);"));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Answer answer;
    ASSERT_TRUE(Ask(&answer, "SELECT Action FROM Log;"));
    ASSERT_TRUE(AwaitAnswer(answer, std::chrono::milliseconds(5000)));
    EXPECT_EQ(answer.rows, std::vector<std::string>{"Action=old file"});
    EXPECT_EQ(OpenOn(db), own + 1);
  }
  // Another file put in its place (as an operator restores a copy).
  const fs::path copy = dir_ / "copy.db";
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);"
                           "INSERT INTO Log VALUES ('BAN', 'new file', 2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  fs::rename(copy, db);
  testing::internal::CaptureStdout();
  DbTick();  // the plug-in's connection opens the new file
  testing::internal::GetCapturedStdout();
  Answer answer;
  ASSERT_TRUE(Ask(&answer, "SELECT Action FROM Log;"));
  ASSERT_TRUE(AwaitAnswer(answer, std::chrono::milliseconds(5000)));
  EXPECT_EQ(answer.rows, std::vector<std::string>{"Action=new file"});
}

}  // namespace
