// The patched host routines with Brox.so loaded (sample configuration, no IRC
// server, 64 players in the game): a chat line through the chat entry to the
// dispatcher and back into the host, and a slot request answered by the
// plug-in (the decision written into the host's code).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_db.h"
#include "code_image.h"
#include "server.h"

namespace {

// A scratch folder with the sample configuration; port 1 on loopback
// refuses at once: no IRC traffic anywhere.
class ScratchDirectory {
 public:
  ScratchDirectory() : scratch_("patches-bench") {
    if (scratch_.Path().empty() || !brox_bench::CopySampleConfig(scratch_.Path())) std::abort();
    std::ofstream(scratch_.Path() / "config" / "IRC.ini")
        << "[IRC]\nHost = 127.0.0.1\nPort = 1\nNick = Brox\nC01 = #brox None a\n";
  }

 private:
  brox_bench::ScratchDir scratch_;
};

// A server with Brox and 64 players; null (and the state skipped) on failure.
std::unique_ptr<hostsim::Server> LoadedServer(benchmark::State& state) {
  hostsim::ServerOptions options;
  options.echoConsole = false;
  auto server = std::make_unique<hostsim::Server>(options);
  if (!server->LoadPlugin(std::string(BROX_BIN_DIR) + "/Brox.so") || !server->Code().Mapped()) {
    state.SkipWithError("Brox.so or the code image could not be loaded");
    return nullptr;
  }
  server->Start();
  server->ExecuteLine("sim maxplayers 127");
  for (int i = 0; i < 64; ++i)
    server->ExecuteLine("sim join Player" + std::to_string(i) + " 127.0.0." +
                        std::to_string(i + 2) + " " + std::to_string(i % 2));
  server->AdvanceTime(2);
  return server;
}

void BM_ChatLineThroughTheChatEntry(benchmark::State& state) {
  ScratchDirectory scratch;
  auto server = LoadedServer(state);
  if (!server) return;
  hostsim::ChatEvent event{nullptr, 1, 0, L"good game, well played", -1, 0, nullptr};
  for (auto _ : state) {
    benchmark::DoNotOptimize(server->Code().Chat(&event));
  }
  server->UnloadPlugin();
}
BENCHMARK(BM_ChatLineThroughTheChatEntry)->Unit(benchmark::kMicrosecond);

void BM_SlotRequestAnsweredByThePlugin(benchmark::State& state) {
  ScratchDirectory scratch;
  auto server = LoadedServer(state);
  if (!server) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(server->Code().SlotRequest(L"Newcomer"));
  }
  server->UnloadPlugin();
}
BENCHMARK(BM_SlotRequestAnsweredByThePlugin)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
