// Mutes and blocks kept in Brox.db (Restrictions_Survive_Restart): what a
// mute or block costs the game thread in writes (the rows of his nick and
// address deleted, his row added), what the level clock's end of a timed
// one costs, and the start-up read, each against a full table of 512 rows
// (the most kept).
//
// The database lives in a temporary folder under $BROX_BENCH_DIR (default
// /tmp); use an ordinary disk file system, not tmpfs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/database.h"
#include "db/restriction_rows.h"
#include "runtime/format.h"
#include "runtime/heap.h"

using namespace brox;

namespace {

constexpr int kRows = 512;
constexpr int64_t kNow = 1'700'000'000;

DbRestriction RowFor(int i) {
  DbRestriction row{};
  BroxFormat(row.Nick, sizeof row.Nick, "Player%d", i);
  BroxFormat(row.Address, sizeof row.Address, "10.0.%d.%d", i / 250, i % 250);
  row.Muted = true;
  row.MuteEnds = kNow + 3600 + i;
  row.BlockVehicles = i % 2 == 0;
  return row;
}

void Count(const DbRestriction&, void* context) { ++*static_cast<int*>(context); }

// A fresh Brox.db whose table holds kRows rows.
std::string OpenFull() {
  CreateHeapIfMissing();
  const char* base = std::getenv("BROX_BENCH_DIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/brox-restrictions-XXXXXX";
  const char* dir = mkdtemp(pattern.data());
  if (!dir) return "";
  DbOpen((std::string(dir) + "/Brox.db").c_str());
  DbEnsureSchema();
  int loaded = 0;
  DbLoadRestrictions(kNow, kRows, Count, &loaded);
  DbBegin();
  for (int i = 0; i < kRows; ++i) DbStoreRestriction(RowFor(i));
  DbCommit();
  return dir;
}

void Close(const std::string& dir) {
  DbClose();
  std::filesystem::remove_all(dir);
}

// A mute or block given: the rows of his nick or address go, his comes in.
void BM_KeepOne(benchmark::State& state) {
  const std::string dir = OpenFull();
  if (dir.empty()) return state.SkipWithError("no scratch folder");
  int i = 0;
  for (auto _ : state) {
    const DbRestriction row = RowFor(i++ % kRows);
    DbForgetRestrictions(row.Nick, row.Address);
    DbStoreRestriction(row);
  }
  Close(dir);
}
BENCHMARK(BM_KeepOne)->Unit(benchmark::kMicrosecond);

// The level clock's write when a timed one ended (nothing else has).
void BM_EndOne(benchmark::State& state) {
  const std::string dir = OpenFull();
  if (dir.empty()) return state.SkipWithError("no scratch folder");
  int i = 0;
  for (auto _ : state) DbEndRestrictions(kNow + 3600 + (i++ % kRows));
  Close(dir);
}
BENCHMARK(BM_EndOne)->Unit(benchmark::kMicrosecond);

// The start-up read of a full table.
void BM_LoadAll(benchmark::State& state) {
  const std::string dir = OpenFull();
  if (dir.empty()) return state.SkipWithError("no scratch folder");
  for (auto _ : state) {
    int loaded = 0;
    DbLoadRestrictions(kNow, kRows, Count, &loaded);
    if (loaded != kRows) return state.SkipWithError("the rows were not all read");
  }
  Close(dir);
}
BENCHMARK(BM_LoadAll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
