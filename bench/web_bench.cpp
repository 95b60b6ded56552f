// The web panel's public pages over a large Brox.db: 100,000 bans and
// 1,000,000 players with profiles and ranks. Each benchmark asks the panel
// (its routes on a cpp-httplib server on loopback, in this process) for one
// page over a kept-alive connection and reports the answer time per page
// (the whole HTTP request, page built, sent and read): p50, p99 and max in
// milliseconds as counters. The goal is at most 50 ms for the ban list and
// the ranks page. The ban searches (no match, a reason, one digit, a word in
// every row at page 100) read the panel's in-memory copy of the bans' text;
// "indexes made" at the start includes loading it. Put BROX_BENCH_DIR on a
// disk file system (default /tmp).
//
// JoinUnderPanelLoad: the plug-in in hostsim over 100,000 bans and 100,000
// ranks, players joining, playing 0.1 s (the level clock, the state
// snapshot included) and leaving, while a thread asks brox-web (its own
// process, as beside a real server) over the same Brox.db for 0 or 100
// pages a second; the game thread's call times (join
// hook, timers) by kind, p50/p99/max in microseconds.
//
// LevelClockWith64Players: the level clock's calls with 64 players in the
// game over 200 s of game time: every 50th tick copies the state for the
// panel, so the p99 and max of "timer" include those copies.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "call_timings.h"
#include "server.h"
#include "store.h"
#include "web/webdriver.h"
#include "web_pages.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBans = 100000;
constexpr int kPlayers = 1000000;

struct Fixture {
  fs::path dir;
  std::unique_ptr<brox::web::Store> store;
  brox_bench::PanelOnLoopback panel;

  Fixture() {
    dir = brox_bench::MakeScratchDir("brox-web-bench");
    Fill();
    brox::web::WebConfig config;
    config.database = (dir / "Brox.db").string();
    config.state = (dir / "Brox.state").string();
    store = std::make_unique<brox::web::SqliteStore>(config.database);
    std::string error;
    auto start = std::chrono::steady_clock::now();
    if (!store->Prepare(true, &error)) std::fprintf(stderr, "prepare: %s\n", error.c_str());
    std::fprintf(stderr, "indexes made in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    panel.Start(config, store.get());
  }
  ~Fixture() {
    panel.Stop();
    store.reset();
    fs::remove_all(dir);
  }

  void Fill() {
    brox_bench::RowWriter writer(dir / "Brox.db", "PRAGMA journal_mode=WAL;");
    writer.Exec(
        "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER);"
        "CREATE TABLE Players(Nick TEXT, JOINMSG TEXT, PPageC TEXT, PPageS TEXT);"
        "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);"
        "CREATE TABLE NodeBans(uID INTEGER PRIMARY KEY, Nick TEXT, Node TEXT, Reason "
        "TEXT, Banner TEXT, Date TEXT);"
        "CREATE TABLE Ranks(Nick TEXT, Points INTEGER, Kills INTEGER, Deaths INTEGER, "
        "VehicleKills INTEGER, BuildingKills INTEGER);"
        "CREATE INDEX BansByNick ON Bans(Nick); CREATE INDEX BansByIP ON Bans(IP);"
        "CREATE INDEX PlayersByNick ON Players(Nick);"
        "CREATE INDEX RanksByNick ON Ranks(Nick);");
    const int ban = writer.Prepare(
        "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES (?1, ?2, 'Mod', ?3, ?4)");
    char nick[40], reason[64];
    for (int i = 0; i < kBans; ++i) {
      std::snprintf(nick, sizeof nick, "Banned%06d", i);
      std::snprintf(reason, sizeof reason, "reason number %d", i % 977);
      writer.Insert(ban, {nick, brox_bench::NumberedAddress(i), reason, 1700000000 + i});
    }
    const int player = writer.Prepare("INSERT INTO Players VALUES(?1, '', 'ff8000', 'none')");
    const int rank = writer.Prepare("INSERT INTO Ranks VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    for (int i = 0; i < kPlayers; ++i) {
      std::snprintf(nick, sizeof nick, "Player%07d", i);
      writer.Insert(player, {nick});
      // In this order: the arguments of one call are evaluated in no set order.
      const uint32_t points = next() % 50000, kills = next() % 3000, deaths = next() % 3000,
                     vehicles = next() % 100, buildings = next() % 50;
      writer.Insert(rank, {nick, points, kills, deaths, vehicles, buildings});
    }
  }
};

Fixture& World() {
  // Made at the first page benchmark; its folder goes at the process's end.
  static Fixture fixture;
  return fixture;
}

void Page(benchmark::State& state, const char* path) {
  brox_bench::PageTimes times;
  brox_bench::TimePage(state, World().panel.Port(), path, false, &times);
}

void FillGameDatabase(const fs::path& path, int rows) {
  brox_bench::RowWriter writer(path);
  const int ban = writer.Prepare(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES (?1, ?2, 'Mod', 'x', ?3)");
  const int rank = writer.Prepare("INSERT INTO Ranks VALUES(?1, ?2, ?3, ?4, 0, 0)");
  char nick[40];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(nick, sizeof nick, "Banned%06d", i);
    writer.Insert(ban, {nick, brox_bench::NumberedAddress(i), 1700000000 + i});
    std::snprintf(nick, sizeof nick, "Ranked%06d", i);
    writer.Insert(rank, {nick, i * 7 % 5000, i * 13 % 300, i * 17 % 300});
  }
}

void JoinUnderPanelLoad(benchmark::State& state) {
  const int pagesPerSecond = static_cast<int>(state.range(0));
  {
    brox_bench::PluginServer world("brox-web-join");
    if (!world.Error().empty()) return state.SkipWithError(world.Error().c_str());
    hostsim::Server& server = world.Server();
    const fs::path& dir = world.Dir();
    FillGameDatabase(world.Database(), 100000);

    // The panel as it runs beside a server: its own process.
    std::ofstream(dir / "web.ini") << "[Web]\nListen = 127.0.0.1\nPort = 0\nDatabase = Brox.db\n";
    brox::webtest::Child panel;
    panel.Start({BROX_BIN_DIR "/brox-web", "--config", (dir / "web.ini").string()});
    std::string line = panel.FirstLine(std::chrono::seconds(60));
    size_t colon = line.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    if (port <= 0) return state.SkipWithError("brox-web did not start");
    std::atomic<bool> stop{false};
    std::atomic<int> pages{0};
    // The load: pages at a steady rate, a few kinds in turn; at most 60 s.
    std::thread load([&] {
      if (pagesPerSecond == 0) return;
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      const char* paths[] = {"/bans",
                             "/ranks",
                             "/bans?page=100",
                             "/ranks?sort=ratio",
                             "/",
                             "/player?nick=Ranked000500"};
      auto next = std::chrono::steady_clock::now();
      auto end = next + std::chrono::seconds(60);
      for (int i = 0; !stop && next < end; ++i) {
        if (client.Get(paths[i % 6])) ++pages;
        next += std::chrono::microseconds(1000000 / pagesPerSecond);
        std::this_thread::sleep_until(next);
      }
    });

    brox_bench::CallTimings timings;
    server.SetPluginCallTimer(&timings);
    int round = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      // Half new names (a Players row is written), half banned (refused).
      std::wstring name = (round % 2 ? L"Banned0" : L"Fresh") + std::to_wstring(round);
      int id = server.Connect(name, "127.0.1.2", 1);
      server.AdvanceTime(0.1);
      if (id > 0) server.Disconnect(id);
      ++round;
      // Game time passes as real time would, roughly: about 0.1 s of
      // game time per 2 ms, so the load spans a few seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server.SetPluginCallTimer(nullptr);
    stop = true;
    load.join();
    panel.Stop();
    state.counters["pages_per_s"] = pages / seconds;
    brox_bench::ReportCallTimings(
        state, timings,
        "join, play and leave with " + std::to_string(pagesPerSecond) + " panel pages a second");
  }
}

void LevelClockWith64Players(benchmark::State& state) {
  brox_bench::PluginServer world("brox-web-clock");
  if (!world.Error().empty()) return state.SkipWithError(world.Error().c_str());
  hostsim::Server& server = world.Server();
  for (int i = 0; i < 64; ++i)
    server.Connect(L"Player" + std::to_wstring(i), "127.0.2." + std::to_string(i + 1), i % 2);
  server.AdvanceTime(1.0);
  brox_bench::CallTimings timings;
  server.SetPluginCallTimer(&timings);
  for (auto _ : state) server.AdvanceTime(0.1);
  server.SetPluginCallTimer(nullptr);
  brox_bench::ReportCallTimings(state, timings, "level clock with 64 players");
  const fs::path state_file = world.Dir() / "Brox.state";
  state.counters["state_file_kB"] = fs::exists(state_file) ? fs::file_size(state_file) / 1024.0 : 0;
}

}  // namespace

BENCHMARK(LevelClockWith64Players)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(JoinUnderPanelLoad)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(1500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_CAPTURE(Page, BansFirstPage, "/bans")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Page, BansPage1000, "/bans?page=1000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, BansSearchNoMatch, "/bans?q=nobody")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, BansSearchReason, "/bans?q=number%20976")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, BansSearchOneLetter, "/bans?q=7")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, BansSearchEveryRowPage100, "/bans?q=banned&page=100")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, RanksByPoints, "/ranks")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Page, RanksByKills, "/ranks?sort=kills")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, RanksByRatio, "/ranks?sort=ratio")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, RanksPage100, "/ranks?page=100")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, PlayerPage, "/player?nick=Player0500000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
