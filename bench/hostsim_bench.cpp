// hostsim in fast mode: frames of game time per second of CPU with 64 players
// connected and the plug-in (Brox.so, sample configuration) loaded.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_db.h"
#include "server.h"
#include "text.h"

namespace {

// Runs the benchmark in a scratch directory holding the sample configuration.
void FastModeFrames(benchmark::State& state, const char* plugin) {
  brox_bench::ScratchDir scratch("hostsim-bench");
  if (scratch.Path().empty() || !brox_bench::CopySampleConfig(scratch.Path()))
    return state.SkipWithError("no scratch folder");
  hostsim::ServerOptions options;
  options.echoConsole = false;
  hostsim::Server server(options);
  if (!server.LoadPlugin(std::string(BROX_BIN_DIR) + "/" + plugin)) {
    state.SkipWithError(server.LoadError().c_str());
    return;
  }
  server.Start();
  server.ExecuteLine("sim maxplayers 127");
  const int players = static_cast<int>(state.range(0));
  for (int i = 0; i < players; ++i) {
    // Loopback addresses: the plug-in traces the route to every joining player.
    std::string line = "sim join Player" + std::to_string(i) + " 127.0." + std::to_string(i / 200) +
                       "." + std::to_string(i % 200 + 2) + " " + std::to_string(i % 2) + " 3.0";
    server.ExecuteLine(line);
  }
  if (server.GetPlayerCount() != players) {
    state.SkipWithError("not every player could join");
    return;
  }
  server.AdvanceTime(5);  // past the scripts' first timers
  constexpr uint64_t kFramesPerIteration = 300;
  for (auto _ : state) {
    server.RunFrames(kFramesPerIteration);
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFramesPerIteration), benchmark::Counter::kIsRate);
  state.counters["players"] = players;
  server.UnloadPlugin();
}

void BM_FastModeFramesBrox(benchmark::State& state) { FastModeFrames(state, "Brox.so"); }
BENCHMARK(BM_FastModeFramesBrox)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline for the run above: the same steps with the test plug-in, without players and with 64.
void BM_FastModeFramesEmptyServer(benchmark::State& state) {
  FastModeFrames(state, "hostsim_testplugin.so");
}
BENCHMARK(BM_FastModeFramesEmptyServer)
    ->Arg(0)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
