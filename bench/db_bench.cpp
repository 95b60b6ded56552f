// The three ban lookups a join makes, against an empty Bans table and against
// one of 100,000 rows. The indexes on Bans(Nick) and Bans(IP) keep the large
// table within twice the empty table's cost.
//
// The database lives in a temporary folder under $BROX_BENCH_DIR (default
// /tmp); use an ordinary disk file system, not tmpfs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/database.h"
#include "runtime/heap.h"

using namespace brox;

namespace {

std::string MakeDir() {
  const char* base = std::getenv("BROX_BENCH_DIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/brox-bench-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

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

}  // namespace

BENCHMARK_MAIN();
