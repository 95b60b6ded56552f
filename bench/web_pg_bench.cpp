// The web panel's public pages over a fleet's PostgreSQL database, as
// web_bench times them over Brox.db: a PostgreSQL cluster started by the
// bench (initdb and pg_ctl in a temporary folder) with the game servers'
// schema, 100,000 bans, 1,000,000 profiles and ranks and 200,000 log rows.
// The panel (its routes on a cpp-httplib server on loopback, in this
// process) reads it through its PostgreSQL store, with the indexes it makes
// itself at the start; each benchmark asks for one page over a kept-alive
// connection and reports the answer time per page (the whole HTTP request,
// page built, sent and read): p50, p99 and max in milliseconds as counters,
// and a table of them at the end. Without PostgreSQL's programs the bench
// says so and exits 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "db/pg_store.h"
#include "postgres_store.h"
#include "support/postgres.h"
#include "web_pages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The rows, made by PostgreSQL itself (one INSERT ... SELECT a table); the
// triggers that tell the servers of each change are off for this session.
constexpr const char* kFill =
    "SET session_replication_role = replica;"
    "INSERT INTO bans(nick, ip, whoby, reason, time) SELECT 'Banned' || lpad(g::text, 6, '0'), "
    "'10.' || (g >> 16) || '.' || ((g >> 8) & 255) || '.' || (g & 255), 'Mod', "
    "'reason number ' || (g % 977), 1700000000 + g FROM generate_series(0, 99999) g;"
    "INSERT INTO players(nick, joinmsg, ppagec, ppages, lastserver) SELECT 'Player' || "
    "lpad(g::text, 7, '0'), '', 'ff8000', 'none', 'server' || (g % 10) FROM "
    "generate_series(0, 999999) g;"
    "SELECT setseed(0.5);"
    "INSERT INTO ranks(nick, points, kills, deaths, vehiclekills, buildingkills) SELECT "
    "'Player' || lpad(g::text, 7, '0'), floor(random() * 50000), floor(random() * 3000), "
    "floor(random() * 3000), floor(random() * 100), floor(random() * 50) FROM "
    "generate_series(0, 999999) g;"
    "INSERT INTO log(type, action, time, server) SELECT (ARRAY['BAN', 'KICK', 'JOIN', "
    "'UNBAN'])[g % 4 + 1], 'Player' || lpad((g * 5)::text, 7, '0') || ' was dealt with by Mod', "
    "1700000000 + g, 'server' || (g % 10) FROM generate_series(0, 199999) g;"
    "ANALYZE;";

struct Fixture {
  brox::test::PostgresServer pg;
  fs::path dir;
  std::unique_ptr<brox::web::PostgresStore> store;
  brox_bench::PanelOnLoopback panel;
  std::string error;

  Fixture() {
    if (!pg.Start()) {
      error = pg.Error();
      return;
    }
    // The schema as the game servers make it at their start.
    if (!Exec(std::string("BEGIN;") + brox::PgSchemaText() + "COMMIT;")) return;
    Clock::time_point start = Clock::now();
    if (!Exec(kFill)) return;
    std::fprintf(stderr, "rows made in %.1f s\n", SecondsSince(start));

    dir = brox_bench::MakeScratchDir("brox-web-pg-bench");
    brox::web::WebConfig config;
    config.databaseConnection = pg.Connection();
    config.state = (dir / "Brox.state").string();
    store = std::make_unique<brox::web::PostgresStore>(config.databaseConnection);
    start = Clock::now();
    store->Prepare(true, &error);
    // The panel's thread loads the ban search's copy, then builds its
    // indexes; the pages are timed once all four are valid. At most 10 min.
    const Clock::time_point deadline = start + std::chrono::minutes(10);
    while (!IndexesMade()) {
      if (Clock::now() > deadline) {
        error = "the panel's indexes were not made within 10 minutes";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "copy loaded and indexes made in %.1f s\n", SecondsSince(start));
    panel.Start(config, store.get());
  }
  ~Fixture() {
    panel.Stop();
    store.reset();
    pg.Stop();
    if (!dir.empty()) fs::remove_all(dir);
  }

  bool Exec(const std::string& sql) {
    std::vector<std::string> rows = pg.Query(sql);
    if (!rows.empty() && rows[0].rfind("ERROR", 0) == 0) {
      error = rows[0];
      return false;
    }
    return true;
  }

  bool IndexesMade() {
    std::vector<std::string> rows = pg.Query(
        "SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE "
        "c.relname LIKE 'web\\_%' AND i.indisvalid");
    return store->Ready() && rows.size() == 1 && rows[0] == "4";
  }
};

std::unique_ptr<Fixture> world;

Fixture& World() {
  // Made at the first page benchmark; main ends it after the runs.
  if (!world) world = std::make_unique<Fixture>();
  return *world;
}

struct Figure {
  std::string page;
  brox_bench::PageTimes times;
};
std::vector<Figure> figures;

void Page(benchmark::State& state, const char* path) {
  Fixture& f = World();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // One page first, unmeasured: the connection and the pool's first reader.
  brox_bench::PageTimes times;
  if (brox_bench::TimePage(state, f.panel.Port(), path, true, &times))
    figures.push_back({path, times});
}

// Pages that take a fifth of a second get fewer runs.
constexpr int kRuns = 200;
constexpr int kSlowRuns = 40;

}  // namespace

BENCHMARK_CAPTURE(Page, BansFirstPage, "/bans")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, BansPage1000, "/bans?page=1000")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, BansSearchNoMatch, "/bans?q=nobody")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, BansSearchReason, "/bans?q=number%20976")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, BansSearchOneLetter, "/bans?q=7")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, BansSearchEveryRowPage100, "/bans?q=banned&page=100")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, RanksByPoints, "/ranks")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, RanksByKills, "/ranks?sort=kills")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, RanksByRatio, "/ranks?sort=ratio")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, RanksPage100, "/ranks?page=100")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, RanksPage19000, "/ranks?page=19000")
    ->Iterations(kSlowRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Page, PlayerPage, "/player?nick=Player0500000")
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  if (std::string why = brox::test::PostgresServer::Unavailable(); !why.empty()) {
    std::printf("web_pg_bench skipped: %s\n", why.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world.reset();
  if (!figures.empty()) {
    std::printf("\n%-28s %10s %10s %6s\n", "page (PostgreSQL)", "p50 ms", "p99 ms", "runs");
    for (const Figure& f : figures)
      std::printf("%-28s %10.2f %10.2f %6zu\n", f.page.c_str(), f.times.p50, f.times.p99,
                  f.times.runs);
  }
  return 0;
}
