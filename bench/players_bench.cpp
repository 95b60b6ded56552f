// Game over: UpdatePlayerRanks for 64 records, each a SELECT and an UPDATE
// (or an INSERT for a new nick) on the Ranks table. The target is at most
// 20 ms for all 64 on an ordinary file system with every committed row safe
// across a crash of the server process.
//
// Variants: the shipped connection (WAL, synchronous=NORMAL) one statement
// per commit and as one transaction (UpdateAllPlayerRanks), and for
// comparison SQLite's default rollback journal with synchronous=FULL, where
// every statement pays a file sync.
//
// The host is not bound here, so the host's kill counters read 0; the points
// still change every row. $BROX_BENCH_DIR (default /tmp) must be an ordinary
// disk file system.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_db.h"
#include "db/database.h"
#include "players/player_table.h"
#include "runtime/heap.h"

using namespace brox;

namespace {

constexpr int kPlayers = 64;

std::string MakeDir() { return brox_bench::MakeScratchDir("brox-bench").string(); }

enum Mode { kShippedPerStatement, kShippedTransaction, kRollbackFull };

void BM_GameOverRanks(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  std::string dir = MakeDir();
  DbOpen((dir + "/Brox.db").c_str());
  if (mode == kRollbackFull) {
    BroxFree(DbQuery(nullptr, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"));
  }
  DbEnsureSchema();
  // 1000 earlier players in Ranks, like a server that has run for a while.
  DbBegin();
  for (int i = 0; i < 1000; ++i)
    BroxFree(DbQuery(nullptr, "INSERT INTO Ranks VALUES('Old%d', %d, 1, 2, 3, 4);", i, i));
  DbCommit();

  CreatePlayerTable();
  for (int i = 0; i < kPlayers; ++i) {
    auto* record = static_cast<PlayerRecord*>(BroxAlloc(sizeof(PlayerRecord)));
    record->Id = i;
    record->Points = 10 + i;
    std::snprintf(record->Name, sizeof record->Name, "Player%d", i);
    PlayerTable[i] = record;
  }
  // The first game over inserts the 64 rows; the measured ones update them.
  UpdateAllPlayerRanks();

  for (auto _ : state) {
    if (mode == kShippedTransaction) {
      UpdateAllPlayerRanks();
    } else {
      for (int i = 0; i < kPlayers; ++i) UpdatePlayerRanks(PlayerTable[i]);
    }
  }
  state.counters["per_player"] = benchmark::Counter(
      static_cast<double>(kPlayers),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  FreePlayerTable();
  DbClose();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GameOverRanks)
    ->ArgName("mode")
    ->Arg(kShippedPerStatement)
    ->Arg(kShippedTransaction)
    ->Arg(kRollbackFull)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
