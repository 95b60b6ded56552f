// Ten servers on one PostgreSQL: nine hostsim processes in real time, 64
// players each, with joins, leaves and bans all along, and a tenth server in
// this process (hostsim's library, the plug-in loaded from Brox.so, its calls
// timed) run at real time by the benchmark with 64 players and 50 joins a
// second. Against 10,000 bans and 10,000 profiles:
//
// - the join hook on the game thread (the gate reads the in-memory copy),
// - ban propagation: a ban written into PostgreSQL as another server writes
//   it, until this server has kicked the player (console "... was banned"),
// - the game thread's calls while PostgreSQL is stopped, and the time the
//   waiting writes take once it is back,
// - the database's load while all ten are connected: statements and
//   transactions a second per server (PostgreSQL's own counts, from
//   pg_stat_statements and pg_stat_database, over the servers).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_timings.h"
#include "db/database.h"
#include "db/pg_store.h"
#include "server.h"
#include "support/postgres.h"
#include "support/server_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLoadServers = 9;
constexpr int kPlayers = 64;
constexpr int kSeconds = 40;
constexpr int kOutageSeconds = 20;

std::vector<brox::test::IniKey> FleetKeys(const brox::test::PostgresServer& pg,
                                          const std::string& name) {
  std::vector<brox::test::IniKey> keys = brox::test::TestDefaults();
  keys.push_back({"IRC.ini", "IRC", "Port", "1"});
  keys.push_back({"Brox.ini", "Database", "Connection", pg.Connection()});
  keys.push_back({"Brox.ini", "Database", "Server", name});
  keys.push_back({"Brox.ini", "ban", "Access", ""});
  return keys;
}

// A load server: hostsim in real time reading a scenario from a pipe.
struct LoadServer {
  pid_t pid = -1;
  int in = -1;
};

LoadServer StartLoad(const fs::path& dir, int index) {
  LoadServer server;
  int toChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return server;
  server.pid = fork();
  if (server.pid == 0) {
    dup2(toChild[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) std::_Exit(126);
    const std::string program = std::string(BROX_BIN_DIR) + "/hostsim";
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  close(toChild[0]);
  server.in = toChild[1];
  // 64 players, then every 0.5 s one leaves and a new one joins; every 5 s
  // a ban on one of them.
  std::string script = "sim maxplayers 127\nsim wait 1\nsim join Mod 127.0.1.1 1\n";
  for (int p = 0; p < kPlayers - 1; ++p)
    script += "sim join S" + std::to_string(index) + "P" + std::to_string(p) + " 127.0." +
              std::to_string(10 + index) + "." + std::to_string(p + 2) + " -1\n";
  int next = kPlayers;
  for (int step = 0; step < (kSeconds + kOutageSeconds + 30) * 2; ++step) {
    script += "sim wait 0.5\n";
    const std::string leaving =
        "S" + std::to_string(index) + "P" + std::to_string(next - kPlayers + 1);
    const std::string joining = "S" + std::to_string(index) + "P" + std::to_string(next);
    if (step % 10 == 9)
      script += "sim say Mod !ban " + leaving + " load\n";
    else
      script += "sim leave " + leaving + "\n";
    script += "sim join " + joining + " 127.1." + std::to_string(index) + "." +
              std::to_string(next % 250 + 2) + " -1\n";
    ++next;
  }
  script += "quit\n";
  std::thread([fd = server.in, script] {
    size_t at = 0;
    while (at < script.size()) {
      ssize_t n = write(fd, script.data() + at, script.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }).detach();
  return server;
}

bool Exec(const brox::test::PostgresServer& pg, const std::string& sql) {
  std::vector<std::string> rows = pg.Query(sql);
  if (!rows.empty() && rows[0].rfind("ERROR", 0) == 0) {
    std::fprintf(stderr, "%s\n", rows[0].c_str());
    return false;
  }
  return true;
}

double Percentile(std::vector<double> values, double p) {
  return brox_bench::Percentile(values, p);
}

// The statements PostgreSQL ran in the database brox (pg_stat_statements,
// -1 without it) and its transactions (pg_stat_database).
struct DatabaseLoad {
  double statements = -1;
  double transactions = -1;
};

DatabaseLoad ReadLoad(const brox::test::PostgresServer& pg, bool statements) {
  DatabaseLoad load;
  // The cumulative statistics reach the view within a second or so of a
  // transaction's end: read the moment the counts are wanted.
  std::vector<std::string> rows = pg.Query(
      "SELECT pg_stat_clear_snapshot(); SELECT xact_commit + xact_rollback FROM "
      "pg_stat_database WHERE datname = 'brox'");
  if (!rows.empty() && rows.back().rfind("ERROR", 0) != 0)
    load.transactions = std::atof(rows.back().c_str());
  if (statements) {
    rows = pg.Query(
        "SELECT sum(calls) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database "
        "WHERE datname = 'brox')");
    if (!rows.empty() && rows[0].rfind("ERROR", 0) != 0)
      load.statements = std::atof(rows[0].c_str());
  }
  return load;
}

void BM_TenServersOnOnePostgresql(benchmark::State& state) {
  brox::test::PostgresServer pg;
  if (std::string why = brox::test::PostgresServer::Unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  if (!pg.Start()) {
    state.SkipWithError(pg.Error().c_str());
    return;
  }
  // pg_stat_statements counts every statement the servers send (it needs
  // loading at PostgreSQL's start, so a restart).
  bool counted = Exec(pg, "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'");
  pg.Stop();
  if (!pg.Start()) {
    state.SkipWithError(pg.Error().c_str());
    return;
  }
  counted = counted && Exec(pg, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  // The schema and 10,000 bans and profiles before any server starts.
  if (!Exec(pg, std::string("BEGIN;") + brox::PgSchemaText() + "COMMIT;") ||
      !Exec(pg,
            "INSERT INTO bans(nick, ip, whoby, reason, time) SELECT 'Old' || g, '10.' || "
            "(g / 250) || '.' || (g % 250) || '.9', 'Mod', 'old', 1 FROM "
            "generate_series(1, 10000) g;"
            "INSERT INTO players(nick, joinmsg, ppagec, ppages) SELECT 'Prof' || g, '', "
            "'FFFFFF', 'none' FROM generate_series(1, 10000) g;")) {
    state.SkipWithError("could not fill the database");
    return;
  }
  const fs::path root = fs::path(pg.Folder()) / "servers";
  std::vector<LoadServer> load;
  for (int i = 0; i < kLoadServers; ++i) {
    const fs::path dir = root / ("load" + std::to_string(i));
    brox::test::WriteSampleConfig(dir, FleetKeys(pg, "load" + std::to_string(i)));
    load.push_back(StartLoad(dir, i));
  }
  const fs::path dir = root / "measured";
  brox::test::WriteSampleConfig(dir, FleetKeys(pg, "measured"));
  const fs::path previous = fs::current_path();
  fs::current_path(dir);

  brox_bench::CallTimings connected;
  brox_bench::CallTimings outage;
  std::vector<double> propagation;
  double drainSeconds = -1;
  double statementsPerServer = -1;
  double transactionsPerServer = -1;
  {
    hostsim::ServerOptions options;
    options.echoConsole = false;
    hostsim::Server server(options);
    if (!server.LoadPlugin(std::string(BROX_BIN_DIR) + "/Brox.so")) {
      state.SkipWithError("plug-in did not load");
      return;
    }
    server.Start();
    server.ExecuteLine("sim maxplayers 127");
    // Real time: the level clock every 0.1 s of wall time.
    Clock::time_point tick = Clock::now();
    auto advance = [&] {
      server.AdvanceTime(0.1);
      tick += 100ms;
      std::this_thread::sleep_until(tick);
    };
    for (int i = 0;
         i < 30 && server.ConsoleText().find("Shared database ready") == std::string::npos; ++i)
      advance();
    std::vector<int> ids;
    std::vector<std::string> names;
    for (int p = 0; p < kPlayers; ++p) {
      names.push_back("M" + std::to_string(p));
      ids.push_back(
          server.Connect(L"M" + std::to_wstring(p), "127.2.0." + std::to_string(p + 2), -1));
    }
    for (int i = 0; i < 20; ++i) advance();

    PGconn* other = PQconnectdb(pg.Connection().c_str());
    int next = kPlayers;
    int slot = 0;
    auto churn = [&](int joins) {
      for (int j = 0; j < joins; ++j) {
        slot = (slot + 1) % kPlayers;
        if (ids[static_cast<size_t>(slot)] > 0) server.Disconnect(ids[static_cast<size_t>(slot)]);
        names[static_cast<size_t>(slot)] = "M" + std::to_string(next);
        ids[static_cast<size_t>(slot)] = server.Connect(
            L"M" + std::to_wstring(next),
            "127.3." + std::to_string(next / 250 % 250) + "." + std::to_string(next % 250 + 2), -1);
        ++next;
      }
    };
    for (auto _ : state) {
      server.SetPluginCallTimer(&connected);
      if (counted) Exec(pg, "SELECT pg_stat_statements_reset()");
      const DatabaseLoad loadBefore = ReadLoad(pg, counted);
      const Clock::time_point loadFrom = Clock::now();
      for (int second = 0; second < kSeconds; ++second) {
        // Another server's ban on a player here, written as Brox writes it.
        const int victim = (slot + kPlayers / 2) % kPlayers;
        const std::string nick = names[static_cast<size_t>(victim)];
        const std::string reason = "prop" + std::to_string(second);
        const std::string ban =
            "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES('" + nick +
            "', '0.0.0.0', 'Other', '" + reason + "', 1, NULL);";
        const std::string sql =
            "SELECT brox_apply('bench:" + std::to_string(second) + "', $$" + ban + "$$);";
        const Clock::time_point start = Clock::now();
        PQclear(PQexec(other, sql.c_str()));
        const std::string kicked = reason;
        bool seen = false;
        for (int t = 0; t < 10; ++t) {
          churn(5);
          advance();
          if (!seen && server.ConsoleText().find("was banned for " + kicked) != std::string::npos) {
            seen = true;
            ids[static_cast<size_t>(victim)] = -1;  // kicked
            propagation.push_back(std::chrono::duration<double>(Clock::now() - start).count());
          }
        }
        if (!seen) propagation.push_back(99);
      }
      const DatabaseLoad loadAfter = ReadLoad(pg, counted);
      const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadFrom).count();
      const double perServer = (kLoadServers + 1) * loadSeconds;
      if (counted && loadAfter.statements >= 0)
        statementsPerServer = loadAfter.statements / perServer;  // counted from the reset
      if (loadAfter.transactions >= 0 && loadBefore.transactions >= 0)
        transactionsPerServer = (loadAfter.transactions - loadBefore.transactions) / perServer;
      server.SetPluginCallTimer(&outage);
      pg.Stop();
      for (int i = 0; i < kOutageSeconds * 10; ++i) {
        churn(5);
        advance();
      }
      server.SetPluginCallTimer(nullptr);
      const long long expected = next;  // every churned nick has a profile
      const Clock::time_point back = Clock::now();
      pg.Start();
      PQfinish(other);
      other = nullptr;
      for (int i = 0; i < 1200; ++i) {
        advance();
        std::vector<std::string> rows = pg.Query(
            "SELECT count(*) FROM players WHERE nick LIKE 'M%' AND lastserver = 'measured'");
        if (!rows.empty() && std::atoll(rows[0].c_str()) >= expected) {
          drainSeconds = std::chrono::duration<double>(Clock::now() - back).count();
          break;
        }
      }
    }
    if (other) PQfinish(other);
  }
  fs::current_path(previous);
  for (LoadServer& server : load) {
    if (server.pid > 0) {
      kill(server.pid, SIGKILL);
      waitpid(server.pid, nullptr, 0);
    }
  }
  brox_bench::ReportCallTimings(state, connected, "PostgreSQL up, 10 servers of 64 players:");
  auto& joins = connected.ByKind()["join"];
  auto& joinsDown = outage.ByKind()["join"];
  std::vector<double> all = connected.All();
  std::vector<double> allDown = outage.All();
  state.counters["join_p99_us"] = Percentile(joins.wall, 0.99);
  state.counters["join_down_p99_us"] = Percentile(joinsDown.wall, 0.99);
  state.counters["calls_p99_us"] = Percentile(all, 0.99);
  state.counters["calls_down_p99_us"] = Percentile(allDown, 0.99);
  state.counters["propagation_p50_s"] = Percentile(propagation, 0.50);
  state.counters["propagation_p99_s"] = Percentile(propagation, 0.99);
  state.counters["drain_s"] = drainSeconds;
  state.counters["pg_statements_per_s_per_server"] = statementsPerServer;
  state.counters["pg_transactions_per_s_per_server"] = transactionsPerServer;
  std::fprintf(stderr,
               "PostgreSQL's load, 10 servers connected: %.1f statements and %.1f transactions a "
               "second per server\n",
               statementsPerServer, transactionsPerServer);
  brox_bench::ReportCallTimings(state, outage, "PostgreSQL stopped:");
  state.counters["join_p99_us"] = Percentile(joins.wall, 0.99);
  state.counters["join_down_p99_us"] = Percentile(joinsDown.wall, 0.99);
}
BENCHMARK(BM_TenServersOnOnePostgresql)->Iterations(1)->Unit(benchmark::kSecond);

// The game thread's write with the store on (PostgreSQL up, the store's
// thread sending meanwhile), with its outbox's file (arg 1) or without (arg
// 0): the difference is the cost of the append that keeps the write through
// a crash. And the tick that empties the file once all is made.
bool StartStoreFor(benchmark::State& state, brox::test::PostgresServer& pg, const fs::path& dir,
                   const std::string& journal) {
  if (std::string why = brox::test::PostgresServer::Unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return false;
  }
  if (!pg.Start()) {
    state.SkipWithError(pg.Error().c_str());
    return false;
  }
  fs::create_directories(dir);
  brox::StartPgStore(pg.Connection().c_str(), "bench", journal.c_str(),
                     (dir / "copy").string().c_str());
  const Clock::time_point deadline = Clock::now() + 20s;
  while (!(brox::PgConnected() && brox::PgCopyLoaded()) && Clock::now() < deadline) {
    brox::PgTakeChanges();
    usleep(10000);
  }
  return brox::PgConnected();
}

void BM_PgWrite(benchmark::State& state) {
  brox::test::PostgresServer pg;
  const fs::path dir = fs::temp_directory_path() / ("brox-pgwrite-" + std::to_string(getpid()));
  // Arg 0: a folder that is not there, so the file cannot be opened and the
  // append is not made (the stop unlinks the file's path: never a device's).
  const std::string journal = (dir / (state.range(0) ? "" : "missing") / "kept").string();
  if (!StartStoreFor(state, pg, dir, journal)) return;
  int i = 0;
  for (auto _ : state) {
    brox::DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('BENCH', 'write %d', '%d');",
                  i, i);
    if (++i % 256 == 0) {
      state.PauseTiming();
      brox::PgTakeChanges();
      state.ResumeTiming();
    }
  }
  brox::StopPgStore();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_PgWrite)->Arg(0)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_PgTickEmptyingTheFile(benchmark::State& state) {
  brox::test::PostgresServer pg;
  const fs::path dir = fs::temp_directory_path() / ("brox-pgtick-" + std::to_string(getpid()));
  if (!StartStoreFor(state, pg, dir, (dir / "kept").string())) return;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A few writes, made by PostgreSQL before the tick is timed.
    for (int w = 0; w < 4; ++w, ++i)
      brox::DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('BENCH', 'w', '%d');", i);
    const Clock::time_point deadline = Clock::now() + 10s;
    while (brox::PgKeptWrites() != 0 && Clock::now() < deadline) usleep(500);
    state.ResumeTiming();
    brox::PgTakeChanges();
  }
  if (fs::file_size(dir / "kept") != 0) state.SkipWithError("the file was not emptied");
  brox::StopPgStore();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_PgTickEmptyingTheFile)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
