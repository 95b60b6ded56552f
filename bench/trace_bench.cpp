// Route-trace speed on namespace routes, for the parallel trace the library
// ships and for the one-hop-after-another trace, on the same topologies:
//
//   TenHopsThreeSilent  10 hops (9 routers, 3 of them silent, answering
//                       destination); target: whole trace within 1 s.
//   LastThirtySilent    30 answering routers, silent destination: hops 31 to
//                       60 are "TimeOut"; target: within 1.5 s.
//   TwentyPlayersJoin   20 players behind the LastThirtySilent route join at
//                       once; their traces run one after another on one
//                       worker, as in the plug-in; target: every node known
//                       within 30 s of the joins.
//
// Each iteration checks the hop list against the route (a wrong list stops
// the benchmark with an error). The sequential crowd run takes about six
// minutes; it runs only with --trace_bench_sequential_crowd.
// Needs root for the namespaces and raw ICMP; without it the program says so
// and exits with status 0.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "route_tracer.h"
#include "runtime/ptr_array.h"
#include "support/netns.h"

namespace {

using brox::test::NetnsRoute;
using brox::test::RouteSpec;
using broxtrace::Strategy;
using Clock = std::chrono::steady_clock;

constexpr int kCrowd = 20;

const broxtrace::Allocators kMalloc{
    [](size_t bytes) { return std::calloc(1, bytes); },
    [](void* block, size_t bytes) { return std::realloc(block, bytes); }};

// Runs one trace and compares its hops with `expected`; frees everything.
bool TraceMatches(const std::string& target, Strategy strategy,
                  const std::vector<std::string>& expected, std::string* problem) {
  brox::PtrArray hops{nullptr, 0, 0};
  char* error = broxtrace::RunTrace(target.c_str(), &hops, strategy, kMalloc);
  std::vector<std::string> got;
  for (int i = 0; i < hops.count; ++i) {
    got.emplace_back(static_cast<const char*>(hops.items[i]));
    std::free(hops.items[i]);
  }
  std::free(hops.items);
  if (error != nullptr) {
    *problem = error;
    std::free(error);
    return false;
  }
  if (got != expected) {
    *problem = "hop list differs from the route (" + std::to_string(got.size()) + " hops)";
    return false;
  }
  return true;
}

// The last hop that is neither "TimeOut" nor the player's own address.
std::string NodeOf(const std::vector<std::string>& hops, const std::string& player) {
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (*hop != "TimeOut" && *hop != player) return *hop;
  }
  return "";
}

struct Topologies {
  NetnsRoute tenHops;
  NetnsRoute lastThirtySilent;
};
Topologies* g_routes = nullptr;

void RunSingle(benchmark::State& state, const NetnsRoute* route, Strategy strategy) {
  const std::string target =
      route->Spec().players > 0 ? route->PlayerAddress(1) : route->DestinationAddress();
  const std::vector<std::string> expected = route->ExpectedHops(target);
  for (auto _ : state) {
    std::string problem;
    bool ok = false;
    const Clock::time_point start = Clock::now();
    route->RunInTracer([&] { ok = TraceMatches(target, strategy, expected, &problem); }, &problem);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!ok) {
      state.SkipWithError(problem.c_str());
      break;
    }
    state.SetIterationTime(took.count());
  }
  state.counters["hops"] = static_cast<double>(expected.size());
}

// Twenty joins at one instant; one worker traces them in join order. The
// time is from the joins to the moment the last node is known.
void RunCrowd(benchmark::State& state, Strategy strategy) {
  const NetnsRoute& route = g_routes->lastThirtySilent;
  const std::string node = route.RouterAddress(route.Spec().routers);
  for (auto _ : state) {
    std::string problem;
    int known = 0;
    const Clock::time_point joins = Clock::now();
    route.RunInTracer([&] {
      for (int player = 1; player <= kCrowd; ++player) {
        const std::string address = route.PlayerAddress(player);
        if (!TraceMatches(address, strategy, route.ExpectedHops(address), &problem)) return;
        if (NodeOf(route.ExpectedHops(address), address) == node) ++known;
      }
    });
    const std::chrono::duration<double> took = Clock::now() - joins;
    if (known != kCrowd) {
      state.SkipWithError(problem.empty() ? "not every node found" : problem.c_str());
      break;
    }
    state.SetIterationTime(took.count());
  }
  state.counters["players"] = kCrowd;
}

}  // namespace

int main(int argc, char** argv) {
  bool sequentialCrowd = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace_bench_sequential_crowd") == 0) {
      sequentialCrowd = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  const std::string reason = brox::test::NetnsUnavailableReason();
  if (!reason.empty()) {
    std::printf("trace_bench: skipped: %s\n", reason.c_str());
    return 0;
  }
  auto routes = std::make_unique<Topologies>();
  std::string error;
  if (!routes->tenHops.Build({9, {3, 6, 7}, true, 0, 0}, &error) ||
      !routes->lastThirtySilent.Build({30, {}, false, kCrowd, 0}, &error)) {
    std::fprintf(stderr, "trace_bench: %s\n", error.c_str());
    return 1;
  }
  g_routes = routes.get();

  using benchmark::kMillisecond;
  benchmark::RegisterBenchmark("TenHopsThreeSilent/Parallel", RunSingle, &routes->tenHops,
                               Strategy::kParallel)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(kMillisecond);
  benchmark::RegisterBenchmark("TenHopsThreeSilent/Sequential", RunSingle, &routes->tenHops,
                               Strategy::kSequential)
      ->UseManualTime()
      ->Iterations(2)
      ->Unit(kMillisecond);
  benchmark::RegisterBenchmark("LastThirtySilent/Parallel", RunSingle, &routes->lastThirtySilent,
                               Strategy::kParallel)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(kMillisecond);
  benchmark::RegisterBenchmark("LastThirtySilent/Sequential", RunSingle, &routes->lastThirtySilent,
                               Strategy::kSequential)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(kMillisecond);
  benchmark::RegisterBenchmark("TwentyPlayersJoin/Parallel", RunCrowd, Strategy::kParallel)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(kMillisecond);
  if (sequentialCrowd) {
    benchmark::RegisterBenchmark("TwentyPlayersJoin/Sequential", RunCrowd, Strategy::kSequential)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_routes = nullptr;
  return 0;
}
