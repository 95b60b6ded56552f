#include "db/speed_test.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "db/pg_store.h"
#include "host/console.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/thread_annotations.h"

namespace brox {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kWriteTime{30000};
constexpr auto kBurst = std::chrono::microseconds(1000);
constexpr auto kPause = std::chrono::microseconds(1000);
constexpr int kTargetBytes = 256;
constexpr int kPathBytes = 4096;

// One run's arguments, copied so that the thread does not depend on the caller's strings.
// StartDatabaseSpeedTest allocates the block and RunTest frees it.
struct SpeedTest {
  char Target[kTargetBytes];
  char Path[kPathBytes];
  SpeedTestReply Reply;
};

// g_threadLock guards g_thread (game thread only in practice: start and
// stop). g_running and g_stop are read by the test's thread.
Mutex g_threadLock;
std::thread g_thread GUARDED_BY(g_threadLock);
std::atomic<bool> g_running{false};
std::atomic<bool> g_stop{false};

void Say(const SpeedTest& test, const char* format, ...) BROX_PRINTF(2, 3);
void Say(const SpeedTest& test, const char* format, ...) {
  if (g_stop.load()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  BroxFormatV(text, sizeof text, format, args);
  va_end(args);
  test.Reply(test.Target, text);
}

// Runs `sql`; an error is printed as the database layer prints its own.
void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK)
    ConsolePrint("Sqlite error: %s\n", message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes rows until the time is up; returns how many were written.
int WriteRows(sqlite3* db) {
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO DatabaseTest(data) VALUES(?);", -1, &insert, nullptr) !=
      SQLITE_OK) {
    ConsolePrint("Sqlite error: %s\n", sqlite3_errmsg(db));
    return 0;
  }
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  int rows = 0;
  const Clock::time_point start = Clock::now();
  // A burst and a pause take about 2 ms together, so 30 s holds at most about 15000 bursts.
  while (!g_stop.load() && Clock::now() - start <= kWriteTime) {
    const Clock::time_point burstEnd = Clock::now() + kBurst;
    while (!g_stop.load() && Clock::now() < burstEnd) {
      sqlite3_bind_int(insert, 1, rand_r(&seed));
      // No transaction is open, so each insert commits by itself and the write lock is free during
      // the pause.
      if (sqlite3_step(insert) == SQLITE_DONE)
        ++rows;
      else
        ConsolePrint("Sqlite error: %s\n", sqlite3_errmsg(db));
      // SQLite refuses a new binding on a stepped statement until it is reset.
      sqlite3_reset(insert);
    }
    std::this_thread::sleep_for(kPause);
  }
  sqlite3_finalize(insert);
  return rows;
}

struct ReadState {
  FILE* File;
  int Rows;
};

// Row callback of sqlite3_exec: a non-zero return aborts the query with an error, which RunTest
// keeps quiet when g_stop is set. The column is picked by name because SELECT * delivers uID too.
int WriteRow(void* context, int columns, char** values, char** names) {
  auto* state = static_cast<ReadState*>(context);
  if (g_stop.load()) return 1;
  ++state->Rows;
  for (int i = 0; state->File && i < columns; ++i)
    if (names[i] && std::strcmp(names[i], "data") == 0)
      std::fprintf(state->File, "%s\n", values[i] ? values[i] : "NULL");
  return 0;
}

// ---- the shared database -------------------------------------------------

// Runs `sql` on PostgreSQL; an error is printed as the store prints its own.
bool PgExec(PGconn* conn, const char* sql) {
  PGresult* result = PQexec(conn, sql);
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok && !g_stop.load()) ConsolePrint("PostgreSQL error: %s", PQresultErrorMessage(result));
  PQclear(result);
  return ok;
}

// As WriteRows, each row a round trip (and a commit) of its own.
int WritePgRows(PGconn* conn) {
  PGresult* prepared = PQprepare(conn, "brox_speed_insert",
                                 "INSERT INTO DatabaseTest(data) VALUES($1::integer);", 1, nullptr);
  const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
  if (!ok) ConsolePrint("PostgreSQL error: %s", PQresultErrorMessage(prepared));
  PQclear(prepared);
  if (!ok) return 0;
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  int rows = 0;
  const Clock::time_point start = Clock::now();
  while (!g_stop.load() && Clock::now() - start <= kWriteTime && PQstatus(conn) == CONNECTION_OK) {
    const Clock::time_point burstEnd = Clock::now() + kBurst;
    while (!g_stop.load() && Clock::now() < burstEnd) {
      char value[16];
      BroxFormat(value, sizeof value, "%d", rand_r(&seed));
      const char* values[1] = {value};
      PGresult* result = PQexecPrepared(conn, "brox_speed_insert", 1, values, nullptr, nullptr, 0);
      if (PQresultStatus(result) == PGRES_COMMAND_OK)
        ++rows;
      else
        ConsolePrint("PostgreSQL error: %s", PQresultErrorMessage(result));
      PQclear(result);
      if (PQstatus(conn) != CONNECTION_OK) break;
    }
    std::this_thread::sleep_for(kPause);
  }
  return rows;
}

void RunPgTest(SpeedTest* test) {
  PGconn* conn = PgOpenConnection();
  // A table of this connection's own: no other server sees it, the shared
  // tables are not touched, and it goes with the connection whatever happens.
  if (!conn || !PgExec(conn,
                       "CREATE TEMP TABLE DatabaseTest(uID bigserial PRIMARY KEY, data "
                       "integer);")) {
    Say(*test, "The database test could not reach the shared database.");
  } else {
    const int written = WritePgRows(conn);
    Say(*test, "Now getting all the data. Wrote %d rows.", written);
    const Clock::time_point reading = Clock::now();
    int got = 0;
    PGresult* result = PQexec(conn, "SELECT * FROM DatabaseTest;");
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
      got = PQntuples(result);
      const int data = PQfnumber(result, "data");
      if (FILE* file = std::fopen("databasetest.txt", "w")) {
        for (int r = 0; r < got && !g_stop.load(); ++r)
          std::fprintf(file, "%s\n",
                       PQgetisnull(result, r, data) ? "NULL" : PQgetvalue(result, r, data));
        std::fclose(file);
      }
    } else if (!g_stop.load()) {
      ConsolePrint("PostgreSQL error: %s", PQresultErrorMessage(result));
    }
    PQclear(result);
    PgExec(conn, "DROP TABLE DatabaseTest;");
    Say(*test, "Completed in %.3f seconds. %d results total.", SecondsSince(reading), got);
  }
  if (conn) PQfinish(conn);
}

void RunTest(SpeedTest* test) {
  if (!test->Path[0]) {
    RunPgTest(test);
    BroxFree(test);
    g_running.store(false);
    return;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(test->Path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    ConsolePrint("Sqlite error: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    Say(*test, "The database test could not open the database.");
  } else {
    // The plug-in's own statements hold the write lock for a moment only.
    sqlite3_busy_timeout(db, 200);
    Exec(db, "CREATE TABLE DatabaseTest(uID INTEGER PRIMARY KEY, data INT);");
    const int written = WriteRows(db);
    Say(*test, "Now getting all the data. Wrote %d rows.", written);
    const Clock::time_point reading = Clock::now();
    // When the file cannot be made the rows are still read and counted.
    ReadState state{std::fopen("databasetest.txt", "w"), 0};
    char* message = nullptr;
    if (sqlite3_exec(db, "SELECT * FROM DatabaseTest;", WriteRow, &state, &message) != SQLITE_OK &&
        !g_stop.load())
      ConsolePrint("Sqlite error: %s\n", message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    if (state.File) std::fclose(state.File);
    Exec(db, "DELETE FROM DatabaseTest");
    Exec(db, "DROP TABLE DatabaseTest");
    if (!g_stop.load()) Exec(db, "VACUUM");
    Say(*test, "Completed in %.3f seconds. %d results total.", SecondsSince(reading), state.Rows);
  }
  sqlite3_close(db);
  BroxFree(test);
  g_running.store(false);
}

}  // namespace

bool StartDatabaseSpeedTest(const char* path, const char* target, SpeedTestReply reply) {
  MutexLock<Mutex> guard(g_threadLock);
  if (!path && !PgStoreActive()) return false;
  if (!path) path = "";  // the shared database
  if (g_running.load() || !target || !reply || std::strlen(path) >= kPathBytes) return false;
  if (g_thread.joinable()) g_thread.join();  // the last test, already ended
  auto* test = static_cast<SpeedTest*>(BroxAlloc(sizeof(SpeedTest)));
  BroxFormat(test->Target, sizeof test->Target, "%s", target);
  std::memcpy(test->Path, path, std::strlen(path) + 1);
  test->Reply = reply;
  g_stop.store(false);
  g_running.store(true);
  g_thread = std::thread(RunTest, test);
  return true;
}

bool DatabaseSpeedTestRunning() { return g_running.load(); }

void StopDatabaseSpeedTest() {
  MutexLock<Mutex> guard(g_threadLock);
  g_stop.store(true);
  if (g_thread.joinable()) g_thread.join();
  g_stop.store(false);
}

}  // namespace brox
