// The IRC receive path: a local server writes channel messages as fast as the
// loopback socket takes them, the receive thread queues them in Inbound, and
// the game thread drains the queue: HandleIrcLine hands every message of a
// known member to the dispatcher. The dispatcher checks that every line
// arrives, once and in order ("errors" must stay 0).
//
// Target: at least 50,000 lines per second (items_per_second), also with the
// level think script's cadence of one drain every 0.1 s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "irc/connection.h"
#include "irc/irc_test_support.h"
#include "runtime/heap.h"
#include "settings/irc_settings.h"

using namespace brox;
using namespace brox::test;

namespace {

int64_t g_expected = 0;  // next sequence number the dispatcher should see
int64_t g_errors = 0;    // lost, repeated or reordered lines

void CheckOrder(IrcConnection*, ChannelMember*, const char*, const char* text) {
  long number = std::strtol(text, nullptr, 10);
  if (number != g_expected) ++g_errors;
  g_expected = number + 1;
}

// A connected bot whose only channel member is "Op".
struct Link {
  RawPeer peer;
  bool ready = false;

  Link() {
    InstallIrcSettings("127.0.0.1", peer.Port(), "BroxBot", "pw", {}, {{"#admin", "None", 'a'}});
    if (IrcConnect("127.0.0.1", peer.Port(), "BroxBot", "pw", g_IrcSettings->Commands) ||
        !peer.Accept())
      return;
    peer.ReadUntil("USER BroxBot 0 * :BroxBot\n");
    peer.Send(JoinLines("#admin", "@Op"));
    SetIrcCommandDispatch(CheckOrder);
    ready = PumpUntil([] {
      char mode;
      return FindChannelMemberMode("Op", "#admin", &mode);
    });
  }
  ~Link() {
    IrcShutdown();
    FreeIrcSettings();
  }
};

std::string Flood(int64_t lines) {
  std::string data;
  data.reserve(static_cast<size_t>(lines) * 40);
  for (int64_t i = 0; i < lines; ++i)
    data += ":Op!op@127.0.0.1 PRIVMSG #admin :" + std::to_string(i) + " of the flood\r\n";
  return data;
}

void RunReceivePath(benchmark::State& state, milliseconds drainEvery) {
  const int64_t lines = state.range(0);
  Link link;
  if (!link.ready) {
    state.SkipWithError("could not connect the bot to the local server");
    return;
  }
  const std::string data = Flood(lines);
  g_errors = 0;
  for (auto _ : state) {
    g_expected = 0;
    std::thread server([&] { link.peer.Send(data); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_expected < lines && std::chrono::steady_clock::now() < deadline) {
      DrainIrcInbound();
      if (drainEvery.count() > 0)
        std::this_thread::sleep_for(drainEvery);
      else
        std::this_thread::yield();
    }
    server.join();
    if (g_expected != lines) ++g_errors;
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["errors"] = static_cast<double>(g_errors);
}

void BM_IrcReceivePath(benchmark::State& state) { RunReceivePath(state, milliseconds(0)); }
void BM_IrcReceivePathTenthSecondDrains(benchmark::State& state) {
  RunReceivePath(state, milliseconds(100));
}

}  // namespace

BENCHMARK(BM_IrcReceivePath)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IrcReceivePathTenthSecondDrains)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
