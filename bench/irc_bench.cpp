// The IRC link's two paths.
//
// Receive: a local server writes channel messages as fast as the loopback
// socket takes them, the link thread queues them in Inbound, and the game
// thread drains the queue: HandleIrcLine hands every message of a known
// member to the dispatcher. The dispatcher checks that every line arrives,
// once and in order ("errors" must stay 0). Target: at least 50,000 lines per
// second (items_per_second counts only the lines handed on) with
// back-to-back drains. With the level think script's cadence (a drain every
// 0.1 s, each handling a bounded number of lines) a flood beyond that rate is
// cut at the inbound bound instead, as the console line says ("dropped"
// counts those lines); the lines that get through keep their order. A PING
// after the flood (never cut) says when the link has read it all.
//
// Send: the game thread broadcasts into the send queue while the link thread
// writes it to a local server that reads (or, "Stalled", never reads; lines
// past the queue's bound are then dropped). Pacing off. Targets: at least
// 100,000 lines per second from the game thread (items_per_second), and a
// cost per broadcast under 5 microseconds whatever the peer does ("p99_us",
// "max_us" of single calls). "refused" counts the lines the queue (1 MiB
// here) refused: none expected at 100,000 lines per second to a reading peer
// (BM_IrcSendPathAtTarget); flat out (BM_IrcSendPath) the game thread
// outruns the loopback writer and the surplus is refused. items_per_second
// counts the lines queued, not the refused ones.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "irc/connection.h"
#include "irc/irc_test_support.h"
#include "irc/link_internal.h"
#include "irc/outbound.h"
#include "runtime/heap.h"
#include "settings/irc_settings.h"

using namespace brox;
using namespace brox::test;

namespace {

int64_t g_expected = 0;  // next sequence number the dispatcher should see
int64_t g_errors = 0;    // repeated or reordered lines (and lost ones with back-to-back drains)
int64_t g_handled = 0;   // lines handed to the dispatcher

void CheckOrder(IrcConnection*, ChannelMember*, const char*, const char* text) {
  ++g_handled;
  long number = std::strtol(text, nullptr, 10);
  // A repeat or a step back is an error; a gap is a line cut at the bound.
  if (number < g_expected) ++g_errors;
  g_expected = number + 1;
}

// A connected bot whose only channel member is "Op".
struct Link {
  RawPeer peer;
  bool ready = false;

  Link() {
    InstallIrcSettings("127.0.0.1", peer.Port(), "BroxBot", "pw", {}, {{"#admin", "None", 'a'}});
    ChangeIrcSettings([&](IrcSettings& s) { s.InboundLines = 20000; });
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
  g_handled = 0;
  int64_t round = 0;
  for (auto _ : state) {
    g_expected = 0;
    // The PING after the flood is never cut at the bound: its PONG says
    // that every line of the flood has been read and handled or dropped.
    const std::string pong = "PONG :end" + std::to_string(++round) + "\n";
    const size_t from = link.peer.Received().size();
    std::thread server(
        [&] { link.peer.Send(data + "PING :end" + std::to_string(round) + "\r\n"); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int pass = 0; g_expected < lines && std::chrono::steady_clock::now() < deadline; ++pass) {
      DrainIrcInbound();
      if ((drainEvery.count() > 0 || pass % 64 == 0) &&
          link.peer.ReadUntil(pong, milliseconds(0), from).find(pong, from) != std::string::npos)
        break;
      if (drainEvery.count() > 0)
        std::this_thread::sleep_for(drainEvery);
      else
        std::this_thread::yield();
    }
    server.join();
    if (drainEvery.count() == 0 && g_expected != lines) ++g_errors;
  }
  state.SetItemsProcessed(g_handled);
  state.counters["dropped"] = static_cast<double>(state.iterations() * lines - g_handled);
  state.counters["errors"] = static_cast<double>(g_errors);
}

void BM_IrcReceivePath(benchmark::State& state) { RunReceivePath(state, milliseconds(0)); }
void BM_IrcReceivePathTenthSecondDrains(benchmark::State& state) {
  RunReceivePath(state, milliseconds(100));
}

// A local IRC server for the send path: accepts the bot and reads (and
// discards) what it sends, unless told to read nothing at all.
class Sink {
 public:
  explicit Sink(bool reads) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    const int port = ntohs(address.sin_port);
    InstallIrcSettings("127.0.0.1", port, "BroxBot", "pw", {}, {{"#admin", "None", 'a'}});
    ChangeIrcSettings(
        [&](IrcSettings& s) { s.JoinWait = 0; });  // broadcasts go out from the first drain on
    // Room for 10 ms of lines at 100,000 a second while the link thread is
    // not scheduled (the default 64 KiB suits paced lines).
    ChangeIrcSettings([&](IrcSettings& s) { s.SendQueueBytes = 1 << 20; });
    if (IrcConnect("127.0.0.1", port, "BroxBot", "pw", g_IrcSettings->Commands)) return;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return;
    const std::string names = JoinLines("#admin", "@Op");
    if (send(client_, names.data(), names.size(), MSG_NOSIGNAL) < 0) return;
    ready_ = PumpUntil([] {
      char mode;
      return FindChannelMemberMode("Op", "#admin", &mode);
    });
    DrainIrcInbound();
    if (reads)
      reader_ = std::thread([this] {
        char chunk[65536];
        while (!stop_.load()) {
          pollfd waiting{client_, POLLIN, 0};
          if (poll(&waiting, 1, 20) == 1 && recv(client_, chunk, sizeof(chunk), 0) <= 0) break;
        }
      });
  }
  ~Sink() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    IrcShutdown();
    FreeIrcSettings();
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
  }
  bool Ready() const { return ready_; }

 private:
  int listener_ = -1;
  int client_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

void RunSendPath(benchmark::State& state, bool reads, bool atTarget) {
  Sink sink(reads);
  if (!sink.Ready()) {
    state.SkipWithError("could not connect the bot to the local server");
    return;
  }
  const std::string text(80, 't');
  std::vector<double> costs;
  costs.reserve(1 << 20);
  int64_t sent = 0;
  const uint64_t refusedBefore = LinesRefusedByTheSendQueue();
  auto due = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      if (atTarget && i % 10 == 0) {
        // 10 lines every 100 microseconds.
        due += std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < due) {
        }
      }
      auto start = std::chrono::steady_clock::now();
      IrcBroadcast('b', "event %d %s", i, text.c_str());
      auto end = std::chrono::steady_clock::now();
      if (costs.size() < costs.capacity())
        costs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    sent += 1000;
  }
  const uint64_t refused = LinesRefusedByTheSendQueue() - refusedBefore;
  state.SetItemsProcessed(sent - static_cast<int64_t>(refused));
  state.counters["refused"] = static_cast<double>(refused);
  std::sort(costs.begin(), costs.end());
  if (!costs.empty()) {
    state.counters["p99_us"] = costs[costs.size() * 99 / 100];
    state.counters["max_us"] = costs.back();
  }
}

void BM_IrcSendPath(benchmark::State& state) { RunSendPath(state, true, false); }
void BM_IrcSendPathAtTarget(benchmark::State& state) { RunSendPath(state, true, true); }
void BM_IrcSendPathStalled(benchmark::State& state) { RunSendPath(state, false, false); }

}  // namespace

BENCHMARK(BM_IrcSendPath)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IrcSendPathAtTarget)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IrcSendPathStalled)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IrcReceivePath)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IrcReceivePathTenthSecondDrains)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
