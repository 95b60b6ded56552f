// The cost on the game thread of keeping the member lists exact: a NAMES
// reply of a large channel (collected over its 353 lines, applied at 366),
// and the JOIN/MODE/NICK/PART churn of a large channel. The handler runs as
// the drain runs it (IrcLock held), on a bot connected to a loopback peer.
//
// Target: one line stays far below the 1 ms a call into the plug-in may take:
// at least 10,000 lines/s (100 us a line) for the 353 lines (about 35 members
// each) and for the churn, in a channel of 5000 members.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "irc/connection.h"
#include "irc/irc_test_support.h"
#include "runtime/heap.h"
#include "settings/irc_settings.h"

using namespace brox;
using namespace brox::test;

namespace {

struct Link {
  RawPeer peer;
  bool ready = false;
  Link() {
    InstallIrcSettings("127.0.0.1", peer.Port(), "BroxBot", "pw", {}, {{"#big", "None", 'a'}});
    if (IrcConnect("127.0.0.1", peer.Port(), "BroxBot", "pw", g_IrcSettings->Commands) ||
        !peer.Accept())
      return;
    peer.ReadUntil("USER BroxBot 0 * :BroxBot\n");
    ready = true;
  }
  ~Link() {
    IrcShutdown();
    FreeIrcSettings();
  }
  void Handle(const std::string& line) {
    MutexLock<RecursiveMutex> guard(IrcLock());
    HandleIrcLine(g_Irc, line.c_str());
  }
};

// The 353 lines (about 400 bytes each) and the 366 of a channel of `members`.
std::vector<std::string> NamesReply(int members) {
  std::vector<std::string> lines;
  std::string line;
  for (int i = 0; i < members; ++i) {
    if (line.empty()) line = ":irc.test 353 BroxBot = #big :";
    line += (i % 10 == 0  ? "@"
             : i % 3 == 0 ? "+"
                          : "") +
            std::string("Member") + std::to_string(i) + " ";
    if (line.size() > 400) {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  lines.push_back(":irc.test 366 BroxBot #big :End of NAMES list");
  return lines;
}

void BM_NamesReplyOfALargeChannel(benchmark::State& state) {
  Link link;
  if (!link.ready) {
    state.SkipWithError("could not connect the bot to the local peer");
    return;
  }
  link.Handle(":BroxBot!u@h JOIN :#big");
  const std::vector<std::string> lines = NamesReply(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (const std::string& line : lines) link.Handle(line);
  // items: 353/366 lines handled (one reply is "lines" of them).
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.counters["lines"] = static_cast<double>(lines.size());
}

void BM_MemberChurnInALargeChannel(benchmark::State& state) {
  Link link;
  if (!link.ready) {
    state.SkipWithError("could not connect the bot to the local peer");
    return;
  }
  link.Handle(":BroxBot!u@h JOIN :#big");
  for (const std::string& line : NamesReply(static_cast<int>(state.range(0)))) link.Handle(line);
  const std::vector<std::string> churn = {":New!u@h JOIN #big", ":Op!u@h MODE #big +ov New New",
                                          ":New!u@h NICK :Newer", ":Op!u@h MODE #big -o Newer",
                                          ":Newer!u@h PART #big :bye"};
  for (auto _ : state)
    for (const std::string& line : churn) link.Handle(line);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(churn.size()));
}

}  // namespace

BENCHMARK(BM_NamesReplyOfALargeChannel)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemberChurnInALargeChannel)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
