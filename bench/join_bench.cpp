// A player's join as the game thread sees it: the join hook from entry to
// return, against 100,000 Bans rows (a tenth of them temporary, a tenth of
// those ended) and 100,000 Players rows (and against empty tables for
// comparison). The plug-in is loaded in hostsim.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_db.h"
#include "server.h"

namespace fs = std::filesystem;

namespace {

using JoinHook = void (*)(int, const wchar_t*);
using LeaveHook = void (*)(int);

void Fill(const fs::path& db, int rows) {
  brox_bench::RowWriter writer(db);
  // Every tenth ban ends a day from now, every hundredth ended an hour ago.
  const int ban = writer.Prepare(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES (?, ?, 'Mod', 'x', 0, ?)");
  const int player = writer.Prepare(
      "INSERT INTO Players(Nick, JOINMSG, PPageC, PPageS) VALUES (?, '', '00FF00', 'none')");
  const long long now = static_cast<long long>(std::time(nullptr));
  for (int i = 0; i < rows; ++i) {
    const brox_bench::Value expires = i % 100 == 0  ? brox_bench::Value(now - 3600)
                                      : i % 10 == 0 ? brox_bench::Value(now + 86400)
                                                    : brox_bench::Value(nullptr);
    writer.Insert(ban, {"Banned" + std::to_string(i), brox_bench::NumberedAddress(i), expires});
    writer.Insert(player, {"Known" + std::to_string(i)});
  }
}

// One join under `id`, timed from the hook's entry to its return, in
// microseconds; the leave after it is not timed.
double TimedJoin(benchmark::State& state, JoinHook join, LeaveHook leave, int id,
                 const std::wstring& name) {
  const auto start = std::chrono::steady_clock::now();
  join(id, name.c_str());
  const double took =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.PauseTiming();
  leave(id);
  state.ResumeTiming();
  return took;
}

void BM_JoinHook(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  {
    brox_bench::PluginServer world("brox-join-bench");
    if (!world.Error().empty()) return state.SkipWithError(world.Error().c_str());
    hostsim::Server& server = world.Server();
    Fill(world.Database(), rows);
    void* library = dlopen(world.Plugin().c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto join = reinterpret_cast<JoinHook>(dlsym(library, "SSGM_Player_Join_Hook"));
    auto leave = reinterpret_cast<LeaveHook>(dlsym(library, "SSGM_Player_Leave_Hook"));
    // A host player to join as; each pass joins under his id and leaves again.
    int id = server.Connect(L"Bench", "127.0.0.2", 1);
    leave(id);
    int round = 0;
    std::vector<double> times;
    for (auto _ : state) {
      // Half the joins are new names (a Players row is inserted), half known;
      // every fourth is the nick of a ban that has ended (he is let in).
      std::wstring name = (round % 2 ? L"Known" : L"Fresh") + std::to_wstring(round);
      if (rows > 0 && round % 4 == 3) name = L"Banned" + std::to_wstring(round * 100 % rows);
      ++round;
      times.push_back(TimedJoin(state, join, leave, id, name));
    }
    if (!times.empty()) {
      std::sort(times.begin(), times.end());
      state.counters["p50_us"] = times[times.size() / 2];
      state.counters["p99_us"] = times[times.size() * 99 / 100];
    }
    dlclose(library);
  }
}
BENCHMARK(BM_JoinHook)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A banned player who comes back a thousand times under a new nick from the
// same address: each try adds a Bans row for that address. The joins of the
// last hundred tries must take no longer than those of the first hundred
// (counters first100_p50_us and last100_p50_us, the median of each).
void BM_EvaderJoins(benchmark::State& state) {
  {
    brox_bench::PluginServer world("brox-evader-bench");
    if (!world.Error().empty()) return state.SkipWithError(world.Error().c_str());
    hostsim::Server& server = world.Server();
    Fill(world.Database(), 100000);
    brox_bench::RowWriter(world.Database())
        .Exec(
            "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Evader', '127.0.0.2', "
            "'Mod', 'aimbot', 1)");
    void* library = dlopen(world.Plugin().c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto join = reinterpret_cast<JoinHook>(dlsym(library, "SSGM_Player_Join_Hook"));
    auto leave = reinterpret_cast<LeaveHook>(dlsym(library, "SSGM_Player_Leave_Hook"));
    int id = server.Connect(L"Bench", "127.0.0.2", 1);
    leave(id);
    std::vector<double> times;
    int round = 0;
    for (auto _ : state) {
      std::wstring name = L"Evader" + std::to_wstring(round++);
      times.push_back(TimedJoin(state, join, leave, id, name));
    }
    // Medians: a write now and then folds the log back into the file (a
    // checkpoint), which the first hundred tries are too few to reach.
    auto median = [&](size_t from, size_t to) {
      std::vector<double> part(times.begin() + static_cast<long>(from),
                               times.begin() + static_cast<long>(to));
      std::nth_element(part.begin(), part.begin() + static_cast<long>(part.size() / 2), part.end());
      return part[part.size() / 2];
    };
    if (times.size() >= 200) {
      state.counters["first100_p50_us"] = median(0, 100);
      state.counters["last100_p50_us"] = median(times.size() - 100, times.size());
    }
    dlclose(library);
  }
}
BENCHMARK(BM_EvaderJoins)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
