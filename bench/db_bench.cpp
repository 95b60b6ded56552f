// The three ban lookups a join makes, against an empty Bans table and against
// one of 100,000 rows. The indexes on Bans(Nick) and Bans(IP) keep the large
// table within twice the empty table's cost.
//
// Writes while another process holds the write lock: the first write of an
// outage waits about 2 ms and is kept; the writes after it are kept without
// being tried (microseconds); a DbTick during the outage fails at once; a
// DbTick after it makes at most 64 kept writes in one transaction.
//
// The database lives in a temporary folder under $BROX_BENCH_DIR (default
// /tmp); use an ordinary disk file system, not tmpfs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_db.h"
#include "db/database.h"
#include "runtime/heap.h"

using namespace brox;

namespace {

std::string MakeDir() { return brox_bench::MakeScratchDir("brox-bench").string(); }

// Opens a fresh Brox.db with the schema and `rows` bans of distinct nicks and
// addresses (one transaction).
std::string OpenWithBans(int rows) {
  std::string dir = MakeDir();
  DbOpen((dir + "/Brox.db").c_str());
  DbEnsureSchema();
  DbBegin();
  for (int i = 0; i < rows; ++i) {
    BroxFree(DbQuery(nullptr,
                     "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES('Player%d', "
                     "'%d.%d.%d.%d', 'Mod', 'cheating', %d);",
                     i, 10 + i % 200, (i / 200) % 250, (i / 50000) % 250, i % 250, 1700000000 + i));
  }
  DbCommit();
  return dir;
}

// What the join hook runs for a player: by nick, by address, and the combined
// lookup that reads the ban row.
void JoinLookups(const char* nick, const char* address) {
  DbResult result{};
  BroxFree(DbQuery(&result, "SELECT * FROM Bans WHERE Nick = '%q';", nick));
  DbFreeResult(&result);
  BroxFree(DbQuery(&result, "SELECT * FROM Bans WHERE IP = '%q';", address));
  DbFreeResult(&result);
  BroxFree(DbQuery(&result, "SELECT * FROM Bans WHERE Nick = '%q' OR IP = '%q';", nick, address));
  DbFreeResult(&result);
}

void BM_JoinBanLookups(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool banned = state.range(1) != 0;
  std::string dir = OpenWithBans(rows);
  // indexes:0 shows what the two indexes save.
  if (state.range(2) == 0)
    BroxFree(DbQuery(nullptr, "DROP INDEX BansByNick; DROP INDEX BansByIP;"));
  // A banned player matches row rows/2; a clean one matches nothing.
  char nick[32];
  char address[32];
  if (banned && rows > 0) {
    int i = rows / 2;
    std::snprintf(nick, sizeof nick, "Player%d", i);
    std::snprintf(address, sizeof address, "%d.%d.%d.%d", 10 + i % 200, (i / 200) % 250,
                  (i / 50000) % 250, i % 250);
  } else {
    std::snprintf(nick, sizeof nick, "Newcomer");
    std::snprintf(address, sizeof address, "192.0.2.77");
  }
  for (auto _ : state) JoinLookups(nick, address);
  DbClose();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JoinBanLookups)
    ->ArgNames({"rows", "banned", "indexes"})
    ->Args({0, 0, 1})
    ->Args({100000, 0, 1})
    ->Args({100000, 1, 1})
    ->Args({100000, 0, 0})
    ->Unit(benchmark::kMicrosecond);

// Another process holding Brox.db's write lock while told to: a child with a
// connection of its own, driven through a pipe (one byte per request, one
// byte of answer when done).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    if (pipe(requests_) != 0 || pipe(answers_) != 0) std::abort();
    child_ = fork();
    if (child_ == 0) {
      close(requests_[1]);
      close(answers_[0]);
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      char request = 0;
      while (read(requests_[0], &request, 1) == 1) {
        const char* sql =
            request == 'L' ? "BEGIN IMMEDIATE; INSERT INTO Log VALUES('X', 'x', 1);" : "COMMIT;";
        char answer = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 'y' : 'n';
        if (write(answers_[1], &answer, 1) != 1) break;
      }
      sqlite3_close(db);
      std::_Exit(0);
    }
    close(requests_[0]);
    close(answers_[1]);
  }
  ~LockHolder() {
    close(requests_[1]);
    waitpid(child_, nullptr, 0);
    close(answers_[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void Lock() { Ask('L'); }
  void Release() { Ask('R'); }

 private:
  void Ask(char request) {
    char answer = 0;
    if (write(requests_[1], &request, 1) != 1 || read(answers_[0], &answer, 1) != 1 ||
        answer != 'y')
      std::abort();
  }
  int requests_[2];
  int answers_[2];
  pid_t child_ = -1;
};

void WriteOne(int i) {
  BroxFree(
      DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('KICK', 'k%d', %d);", i, i));
}

// Ends an outage: the lock goes and every kept write is made.
void Drain(LockHolder& holder) {
  holder.Release();
  for (int i = 0; i < 1000 && DbKeptWrites() > 0; ++i) DbTick();
}

// Writes with no other writer: the baseline.
void BM_Write(benchmark::State& state) {
  std::string dir = OpenWithBans(0);
  int i = 0;
  for (auto _ : state) WriteOne(i++);
  DbClose();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);

// The first write of an outage: waits out the short lock wait, then is kept.
void BM_FirstWriteIntoALock(benchmark::State& state) {
  std::string dir = OpenWithBans(0);
  LockHolder holder(dir + "/Brox.db");
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    holder.Lock();
    state.ResumeTiming();
    WriteOne(i++);
    state.PauseTiming();
    Drain(holder);
    state.ResumeTiming();
  }
  DbClose();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FirstWriteIntoALock)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Later writes of the outage: kept behind the first without being tried.
void BM_WriteDuringALock(benchmark::State& state) {
  std::string dir = OpenWithBans(0);
  LockHolder holder(dir + "/Brox.db");
  holder.Lock();
  int i = 0;
  WriteOne(i++);
  for (auto _ : state) {
    WriteOne(i++);
    if (DbKeptWrites() >= kMaxKeptWrites - 1) {
      state.PauseTiming();
      Drain(holder);
      holder.Lock();
      WriteOne(i++);
      state.ResumeTiming();
    }
  }
  Drain(holder);
  DbClose();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteDuringALock)->Unit(benchmark::kMicrosecond);

// DbTick during an outage with 100 writes kept: the replay fails at once.
void BM_TickDuringALock(benchmark::State& state) {
  std::string dir = OpenWithBans(0);
  LockHolder holder(dir + "/Brox.db");
  holder.Lock();
  for (int i = 0; i < 100; ++i) WriteOne(i);
  for (auto _ : state) DbTick();
  Drain(holder);
  DbClose();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TickDuringALock)->Unit(benchmark::kMicrosecond);

// DbTick after an outage: one transaction of up to 64 kept writes.
void BM_TickMakingKeptWrites(benchmark::State& state) {
  std::string dir = OpenWithBans(0);
  LockHolder holder(dir + "/Brox.db");
  int i = 0;
  int64_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    holder.Lock();
    for (int n = 0; n < 64; ++n) WriteOne(i++);
    holder.Release();
    int before = DbKeptWrites();
    state.ResumeTiming();
    DbTick();
    state.PauseTiming();
    made += before - DbKeptWrites();
    for (int n = 0; n < 100 && DbKeptWrites() > 0; ++n) DbTick();
    state.ResumeTiming();
  }
  state.counters["made_per_tick"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
  DbClose();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TickMakingKeptWrites)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
