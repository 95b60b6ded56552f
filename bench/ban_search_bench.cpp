// The searches of the ban and node-ban commands on tables that only grow:
// 1,000,000 Log rows, 250,000 Bans rows (one for each BAN row of the log) and
// 100,000 NodeBans rows, each search with a text that matches no row (the
// worst case: every row is read).
//
// Two forms of each statement:
// - plain: run through DbQuery on the plug-in's connection on the calling
//   thread, as a handler on the game thread would run it;
// - shipped: what the commands do. The game thread hands the statement to
//   the worker (DbQueryInBackground), and the level clock later delivers the
//   answer (DeliverBackgroundQueries, polled here every millisecond). The
//   game thread's cost is those two calls; the answer's wait is reported
//   beside it.
// Figures per statement: p50, p99 and max of the game thread's time per
// call (wall time), in microseconds; for the shipped form also the thread's
// CPU time per call, which leaves out the waits for a core on a loaded
// machine. The shipped form is what the commands ask now (through the
// trigram and Log(Type, time) indexes); the plain form is the scan they
// made before. The database is written as an older Brox left it: the
// indexes are built at the start, off the calling thread, and the Log
// inserts made meanwhile and afterwards are timed. Put BROX_BENCH_DIR on a disk file system (the
// default is /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "db/background_query.h"
#include "db/database.h"
#include "db/searches.h"
#include "runtime/heap.h"
#include "runtime/worker.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLogRows = 1000000;
constexpr int kNodeBans = 100000;
constexpr int kRounds = 15;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// CPU time of the calling thread: a call's own work, without the time the
// thread waited for a core on a loaded machine.
Clock::duration ThreadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// A database as an older Brox wrote it: the tables, no search indexes.
bool Fill(const fs::path& file) {
  brox_bench::RowWriter writer(file, "PRAGMA journal_mode=WAL;");
  writer.Exec(
      "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER);"
      "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);"
      "CREATE TABLE NodeBans(uID INTEGER PRIMARY KEY, Nick TEXT, Node TEXT, Reason TEXT, Banner "
      "TEXT, Date TEXT);");
  const int bans = writer.Prepare("INSERT INTO Bans VALUES (?, ?, 'Mod', 'cheating', ?)");
  const int log = writer.Prepare("INSERT INTO Log VALUES (?, ?, ?)");
  const int node = writer.Prepare(
      "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES (?, ?, 'proxy abuse', "
      "'Mod@IRC', '12/17/08')");
  static const char* kTypes[] = {"BAN", "KICK", "UNBAN", "NODEBAN"};
  for (int i = 0; writer.Ok() && i < kLogRows; ++i) {
    writer.Insert(log,
                  {kTypes[i % 4], "Player" + std::to_string(i) + " was banned by Mod for: cheating",
                   1700000000 + i});
    // Every BAN row's ban, as the ban commands write them (one time for
    // both): the ban log looks each of its five rows' bans up.
    if (i % 4 == 0)
      writer.Insert(bans,
                    {"Player" + std::to_string(i), brox_bench::NumberedAddress(i), 1700000000 + i});
    if (i < kNodeBans)
      writer.Insert(node, {"Banned" + std::to_string(i), brox_bench::NumberedAddress(i)});
  }
  return writer.Commit();
}

struct Search {
  const char* name;
  const char* statement;  // the scan as it was: SQLite printf format, the text for each %q
  int texts;              // how many %q
  // What the command asks now (null: the statement above, shipped).
  bool (*ship)(brox::DbBackgroundDone, const void*, size_t, const char*);
};

bool ShipLift(brox::DbBackgroundDone done, const void* context, size_t size, const char* text) {
  return brox::DbSearchNodeBansToLift(done, context, size, 0, text);
}

// The ban log as !banlog asks it, by the clock of now.
bool ShipBanLog(brox::DbBackgroundDone done, const void* context, size_t size, const char*) {
  return brox::DbSearchBanLog(done, context, size, static_cast<long long>(time(nullptr)));
}

const Search kSearches[] = {
    {"logsearch", "SELECT * FROM Log WHERE Action LIKE '%%%q%%' LIMIT 10;", 1, brox::DbSearchLog},
    {"banlog", "SELECT * FROM Log WHERE Type = 'BAN' ORDER BY Time DESC LIMIT 5 ;", 0, ShipBanLog},
    {"findnodeban",
     "SELECT * FROM NodeBans WHERE Nick LIKE '%%%q%%' OR Node LIKE '%%%q%%' LIMIT 10;", 2,
     brox::DbSearchNodeBans},
    {"deletenodeban",
     "SELECT * FROM NodeBans WHERE uID = 0 OR Nick LIKE '%%%q%%' OR Node = '%q' LIMIT 2;", 2,
     ShipLift},
    {"nodeban count", "SELECT COUNT(*) FROM NodeBans;", 0, nullptr},
};

constexpr const char* kMiss = "nobody-matches-this";

char* Run(const Search& search, brox::DbResult* rows) {
  return search.texts == 0   ? brox::DbQuery(rows, search.statement)
         : search.texts == 1 ? brox::DbQuery(rows, search.statement, kMiss)
                             : brox::DbQuery(rows, search.statement, kMiss, kMiss);
}

bool Queue(const Search& search, brox::DbBackgroundDone done, bool* flag) {
  if (search.ship) return search.ship(done, &flag, sizeof flag, kMiss);
  return search.texts == 0 ? brox::DbQueryInBackground(done, &flag, sizeof flag, search.statement)
         : search.texts == 1
             ? brox::DbQueryInBackground(done, &flag, sizeof flag, search.statement, kMiss)
             : brox::DbQueryInBackground(done, &flag, sizeof flag, search.statement, kMiss, kMiss);
}

void Answered(const void* context, brox::DbResult*, const char*) {
  **static_cast<bool* const*>(context) = true;
}

void BM_BanSearches(benchmark::State& state) {
  const fs::path dir = brox_bench::MakeScratchDir("brox-ban-bench");
  if (dir.empty()) return state.SkipWithError("no scratch folder");
  const fs::path file = dir / "Brox.db";

  brox::CreateHeapIfMissing();
  if (!Fill(file)) return state.SkipWithError("could not fill the database");
  if (!brox::DbOpen(file.c_str())) return state.SkipWithError("could not open the database");
  brox::DbEnsureSchema();
  brox::CreateJobQueue();
  brox::StartWorker();

  // The older database gets its indexes off this thread; meanwhile, and
  // after, a Log insert as the commands make it, timed here.
  std::vector<double> buildingInserts, readyInserts, readyCpu;
  auto insert = [&](std::vector<double>& into) {
    Clock::time_point start = Clock::now();
    Clock::duration cpu = ThreadCpu();
    brox::BroxFree(brox::DbQuery(
        nullptr, "INSERT INTO Log(Type, Action, time) VALUES('KICK', '%q', '%d');",
        "Somebody was kicked (auto-allow) by (Mod@IRC) for: spamming the chat", 1700000000));
    into.push_back(Micros(Clock::now() - start));
    if (&into == &readyInserts) readyCpu.push_back(Micros(ThreadCpu() - cpu));
  };
  const Clock::time_point buildStart = Clock::now();
  brox::StartSearchIndexes();
  while (!brox::SearchIndexesReady() && Clock::now() - buildStart < std::chrono::minutes(10)) {
    insert(buildingInserts);
    brox::DbTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double buildSeconds = Micros(Clock::now() - buildStart) / 1e6;
  const int keptAfterBuild = brox::DbKeptWrites();
  // The writes kept while the indexes were built are made first.
  for (int i = 0; i < 1000 && brox::DbKeptWrites() > 0; ++i) {
    brox::DbTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int keptAfterDrain = brox::DbKeptWrites();
  // A thousand a second: far more than the commands ever log.
  for (int i = 0; i < 5000; ++i) {
    insert(readyInserts);
    if (i % 100 == 0) brox::DbTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr,
               "indexes built in %.1f s; Log insert while building: p50 %.0f p99 %.0f max %.0f us "
               "(%zu, %d kept at the end, %d after the drain); with the index: p50 %.0f p99 %.0f "
               "max %.0f us (%zu, %d kept at the end), CPU p99 %.0f max %.0f us\n",
               buildSeconds, Percentile(buildingInserts, 0.5), Percentile(buildingInserts, 0.99),
               Percentile(buildingInserts, 1.0), buildingInserts.size(), keptAfterBuild,
               keptAfterDrain, Percentile(readyInserts, 0.5), Percentile(readyInserts, 0.99),
               Percentile(readyInserts, 1.0), readyInserts.size(), brox::DbKeptWrites(),
               Percentile(readyCpu, 0.99), Percentile(readyCpu, 1.0));
  state.counters["index build s"] = buildSeconds;
  state.counters["log insert p99 us"] = Percentile(readyInserts, 0.99);
  state.counters["log insert cpu p99 us"] = Percentile(readyCpu, 0.99);

  std::fprintf(stderr, "%d Log rows, %d NodeBans rows; game thread's time per call in us\n",
               kLogRows, kNodeBans);
  std::fprintf(stderr, "%-14s | %10s %10s %10s | %8s %8s %8s | %8s %8s | %12s %12s\n", "search",
               "plain p50", "p99", "max", "shipped p50", "p99", "max", "cpu p99", "cpu max",
               "answer p50 ms", "max ms");
  std::vector<double> allShipped;
  for (auto _ : state) {
    for (const Search& search : kSearches) {
      std::vector<double> plain, shipped, shippedCpu, answer;
      for (int round = 0; round < kRounds; ++round) {
        brox::DbResult rows{nullptr, 0, 0};
        Clock::time_point start = Clock::now();
        char* error = Run(search, &rows);
        plain.push_back(Micros(Clock::now() - start));
        brox::BroxFree(error);
        brox::DbFreeResult(&rows);

        bool done = false;
        start = Clock::now();
        Clock::duration cpu = ThreadCpu();
        if (!Queue(search, Answered, &done)) return state.SkipWithError("the search was refused");
        shipped.push_back(Micros(Clock::now() - start));
        shippedCpu.push_back(Micros(ThreadCpu() - cpu));
        while (!done) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          Clock::time_point tick = Clock::now();
          cpu = ThreadCpu();
          brox::DeliverBackgroundQueries();
          shipped.push_back(Micros(Clock::now() - tick));
          shippedCpu.push_back(Micros(ThreadCpu() - cpu));
        }
        answer.push_back(Micros(Clock::now() - start) / 1000.0);
      }
      allShipped.insert(allShipped.end(), shipped.begin(), shipped.end());
      std::fprintf(stderr,
                   "%-14s | %10.0f %10.0f %10.0f | %8.1f %8.1f %8.1f | %8.1f %8.1f | %12.1f "
                   "%12.1f\n",
                   search.name, Percentile(plain, 0.5), Percentile(plain, 0.99),
                   Percentile(plain, 1.0), Percentile(shipped, 0.5), Percentile(shipped, 0.99),
                   Percentile(shipped, 1.0), Percentile(shippedCpu, 0.99),
                   Percentile(shippedCpu, 1.0), Percentile(answer, 0.5), Percentile(answer, 1.0));
      state.counters[std::string(search.name) + " plain p99 us"] = Percentile(plain, 0.99);
      state.counters[std::string(search.name) + " answer max ms"] = Percentile(answer, 1.0);
    }
  }
  state.counters["shipped p99 us"] = Percentile(allShipped, 0.99);
  state.counters["shipped max us"] = Percentile(allShipped, 1.0);

  brox::ShutdownJobQueue();
  brox::FreeBackgroundQueries();
  brox::DbClose();
  brox::DestroyHeap();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_BanSearches)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
