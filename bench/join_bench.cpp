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

#include "server.h"
#include "support/server_dir.h"

namespace fs = std::filesystem;

namespace {

using JoinHook = void (*)(int, const wchar_t*);
using LeaveHook = void (*)(int);

void Fill(const fs::path& db, int rows) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ban = nullptr;
  sqlite3_stmt* player = nullptr;
  // Every tenth ban ends a day from now, every hundredth ended an hour ago.
  sqlite3_prepare_v2(
      handle,
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES (?, ?, 'Mod', "
      "'x', 0, ?)",
      -1, &ban, nullptr);
  const long long now = static_cast<long long>(std::time(nullptr));
  sqlite3_prepare_v2(
      handle, "INSERT INTO Players(Nick, JOINMSG, PPageC, PPageS) VALUES (?, '', '00FF00', 'none')",
      -1, &player, nullptr);
  for (int i = 0; i < rows; ++i) {
    std::string nick = "Banned" + std::to_string(i);
    std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256);
    sqlite3_bind_text(ban, 1, nick.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ban, 2, ip.c_str(), -1, SQLITE_TRANSIENT);
    if (i % 100 == 0)
      sqlite3_bind_int64(ban, 3, now - 3600);
    else if (i % 10 == 0)
      sqlite3_bind_int64(ban, 3, now + 86400);
    else
      sqlite3_bind_null(ban, 3);
    sqlite3_step(ban);
    sqlite3_reset(ban);
    std::string known = "Known" + std::to_string(i);
    sqlite3_bind_text(player, 1, known.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(player);
    sqlite3_reset(player);
  }
  sqlite3_finalize(ban);
  sqlite3_finalize(player);
  sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(handle);
}

void BM_JoinHook(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  fs::path old = fs::current_path();
  char pattern[] = "/tmp/brox-join-bench-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  std::vector<brox::test::IniKey> keys = brox::test::TestDefaults();
  keys.push_back({"IRC.ini", "IRC", "Port", "1"});  // no IRC
  if (!brox::test::WriteSampleConfig(dir, keys)) {
    state.SkipWithError("no configuration");
    return;
  }
  fs::current_path(dir);
  {
    hostsim::ServerOptions options;
    options.echoConsole = false;
    hostsim::Server server(options);
    if (!server.LoadPlugin(std::string(BROX_BIN_DIR) + "/Brox.so")) {
      state.SkipWithError("plug-in did not load");
      return;
    }
    server.Start();
    Fill(dir / "Brox.db", rows);
    void* library =
        dlopen((std::string(BROX_BIN_DIR) + "/Brox.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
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
      auto start = std::chrono::steady_clock::now();
      join(id, name.c_str());
      times.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      state.PauseTiming();
      leave(id);
      state.ResumeTiming();
    }
    if (!times.empty()) {
      std::sort(times.begin(), times.end());
      state.counters["p50_us"] = times[times.size() / 2];
      state.counters["p99_us"] = times[times.size() * 99 / 100];
    }
    dlclose(library);
    server.UnloadPlugin();
  }
  fs::current_path(old);
  fs::remove_all(dir);
}
BENCHMARK(BM_JoinHook)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A banned player who comes back a thousand times under a new nick from the
// same address: each try adds a Bans row for that address. The joins of the
// last hundred tries must take no longer than those of the first hundred
// (counters first100_p50_us and last100_p50_us, the median of each).
void BM_EvaderJoins(benchmark::State& state) {
  fs::path old = fs::current_path();
  const char* base = std::getenv("BROX_BENCH_DIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/brox-evader-bench-XXXXXX";
  fs::path dir = mkdtemp(pattern.data());
  std::vector<brox::test::IniKey> keys = brox::test::TestDefaults();
  keys.push_back({"IRC.ini", "IRC", "Port", "1"});  // no IRC
  if (!brox::test::WriteSampleConfig(dir, keys)) {
    state.SkipWithError("no configuration");
    return;
  }
  fs::current_path(dir);
  {
    hostsim::ServerOptions options;
    options.echoConsole = false;
    hostsim::Server server(options);
    if (!server.LoadPlugin(std::string(BROX_BIN_DIR) + "/Brox.so")) {
      state.SkipWithError("plug-in did not load");
      return;
    }
    server.Start();
    Fill(dir / "Brox.db", 100000);
    sqlite3* handle = nullptr;
    sqlite3_open((dir / "Brox.db").c_str(), &handle);
    sqlite3_exec(handle,
                 "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Evader', "
                 "'127.0.0.2', 'Mod', 'aimbot', 1)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    void* library =
        dlopen((std::string(BROX_BIN_DIR) + "/Brox.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto join = reinterpret_cast<JoinHook>(dlsym(library, "SSGM_Player_Join_Hook"));
    auto leave = reinterpret_cast<LeaveHook>(dlsym(library, "SSGM_Player_Leave_Hook"));
    int id = server.Connect(L"Bench", "127.0.0.2", 1);
    leave(id);
    std::vector<double> times;
    int round = 0;
    for (auto _ : state) {
      std::wstring name = L"Evader" + std::to_wstring(round++);
      auto start = std::chrono::steady_clock::now();
      join(id, name.c_str());
      times.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      state.PauseTiming();
      leave(id);
      state.ResumeTiming();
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
    server.UnloadPlugin();
  }
  fs::current_path(old);
  fs::remove_all(dir);
}
BENCHMARK(BM_EvaderJoins)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
