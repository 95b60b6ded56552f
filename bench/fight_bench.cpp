// A big fight in hostsim fast mode, timed from the game thread's side: 64
// players, a kill on nine frames of ten, a vehicle bought and destroyed, a
// building hurt and repaired, for a minute of game time, with every kill
// report sent to a real ngircd (when installed) whose watcher drains it.
// Reports the median, the 99th percentile and the longest plug-in call,
// overall and per kind.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_db.h"
#include "call_timings.h"
#include "server.h"
#include "support/ngircd.h"
#include "support/server_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kPlayers = 64;
constexpr int kFrames = 60 * 30;  // a minute of game time

GameObject* SoldierOf(hostsim::Server& server, int id) {
  ::HostPlayer* player = server.Player(id);
  return player ? player->Soldier : nullptr;
}

GameObject* FindPreset(hostsim::Server& server, const char* preset) {
  for (GameObject* object : server.Objects())
    if (std::string(server.GetPresetName(object)) == preset) return object;
  return nullptr;
}

void BM_Fight(benchmark::State& state) {
  const fs::path dir = brox_bench::MakeScratchDir("brox-fight-bench");
  if (dir.empty()) return state.SkipWithError("no scratch folder");
  fs::path old = fs::current_path();

  brox::test::NgircdServer ircd;
  // The reports go out as fast as the link can write them: no pacing, no
  // server flood limit, and a send queue that holds the compressed minute.
  ircd.SetPenalties(false);
  bool irc = brox::test::NgircdServer::Available() && ircd.Start();
  std::vector<brox::test::IniKey> keys = brox::test::TestDefaults();
  keys.push_back({"IRC.ini", "IRC", "Port", std::to_string(irc ? ircd.Port() : 1)});
  keys.push_back({"IRC.ini", "IRC", "FloodLineTime", "0"});
  keys.push_back({"IRC.ini", "IRC", "SendQueueBytes", "1048576"});
  if (!brox::test::WriteSampleConfig(dir, keys)) return state.SkipWithError("no configuration");
  brox::test::IrcTestClient watcher;
  if (irc && (!watcher.Connect(ircd.Port(), "Watcher") || !watcher.Join("#brox")))
    return state.SkipWithError("the watcher could not join");
  fs::current_path(dir);

  brox_bench::CallTimings timings;
  size_t reports = 0;
  for (auto _ : state) {
    hostsim::ServerOptions options;
    options.echoConsole = false;
    hostsim::Server server(options);
    if (!server.LoadPlugin(std::string(BROX_BIN_DIR) + "/Brox.so"))
      return state.SkipWithError("the plug-in did not load");
    server.Start();
    server.ExecuteLine("sim maxplayers 127");
    // The bot joins the channel first (10 s at most), so reports are sent,
    // not held.
    auto botJoined = [&] {
      for (const std::string& line : watcher.Received())
        if (line.rfind(":Brox!", 0) == 0 && line.find(" JOIN ") != std::string::npos) return true;
      return false;
    };
    for (int i = 0; irc && i < 1000 && !botJoined(); ++i) {
      server.AdvanceTime(0.1);
      watcher.Collect(10ms);
    }
    std::vector<int> ids[2];
    for (int i = 0; i < kPlayers; ++i) {
      int id = server.Connect(L"Fighter" + std::to_wstring(i), "127.0.2." + std::to_string(i + 1),
                              i % 2, 4.0f);
      if (id > 0) ids[i % 2].push_back(id);
    }
    if (ids[0].empty() || ids[1].empty()) return state.SkipWithError("nobody joined");
    server.AdvanceTime(6.0);
    GameObject* barracks = FindPreset(server, "mp_GDI_Barracks");

    server.SetPluginCallTimer(&timings);
    for (int frame = 0; frame < kFrames; ++frame) {
      int team = frame % 2;
      int killer = ids[team][static_cast<size_t>(frame * 7) % ids[team].size()];
      int victim = ids[1 - team][static_cast<size_t>(frame * 13) % ids[1 - team].size()];
      if (frame % 10 != 9) {
        server.Kill(SoldierOf(server, victim), SoldierOf(server, killer), frame % 3 == 0);
      } else if (frame % 20 == 9) {
        server.SetPlayerMoney(killer, 1000);
        server.Buy(killer, team == 1 ? "CnC_GDI_Humm-vee" : "CnC_Nod_Buggy");
      } else {
        for (GameObject* object : server.Objects())
          if (server.IsVehicle(object)) server.Kill(object, SoldierOf(server, victim));
      }
      if (barracks) {
        server.Damage(barracks, 0.5f, "Shrapnel", SoldierOf(server, ids[0][0]));
        server.Damage(barracks, -0.5f, "Repair", SoldierOf(server, ids[1][0]));
      }
      server.RunFrame();
      if (irc && frame % 30 == 0) watcher.Collect(0ms);  // keep its socket drained
    }
    server.SetPluginCallTimer(nullptr);
    for (int i = 0; irc && i < 500; ++i) {
      server.AdvanceTime(0.1);
      watcher.Collect(10ms);
    }
    for (const std::string& line : watcher.Received())
      if (line.find(" killed ") != std::string::npos) ++reports;
    server.UnloadPlugin();
  }
  fs::current_path(old);
  fs::remove_all(dir);

  state.counters["kill_reports"] = static_cast<double>(reports);
  brox_bench::ReportCallTimings(state, timings, std::string("IRC: ") + (irc ? "ngircd" : "none"));
}
BENCHMARK(BM_Fight)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
