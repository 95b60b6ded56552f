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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "route_tracer.h"
#include "runtime/heap.h"
#include "runtime/ptr_array.h"
#include "runtime/worker.h"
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

// One queued trace of the crowd: a heap block, as the worker frees it.
struct CrowdJob {
  char address[32];
  Strategy strategy;
  const NetnsRoute* route;
  std::atomic<int>* known;
  std::atomic<bool>* failed;
};

int32_t RunCrowdJob(void* argument) {
  const auto* job = static_cast<const CrowdJob*>(argument);
  const std::string address = job->address;
  const std::vector<std::string> expected = job->route->ExpectedHops(address);
  std::string problem;
  if (TraceMatches(address, job->strategy, expected, &problem) &&
      NodeOf(expected, address) == job->route->RouterAddress(job->route->Spec().routers)) {
    job->known->fetch_add(1);
  } else {
    job->failed->store(true);
  }
  return 0;
}

// Twenty joins at one instant. Each join queues its trace on the plug-in's
// worker (runtime/worker), which runs them one after another in join order.
// The time is from the first join to the moment the last node is known; the
// "joins_ms" counter is how long the twenty joins took on the joining (game)
// thread, "longest_join_ms" the longest single QueueJob call: QueueJob waits
// while the worker runs a job. The Staggered run spaces the joins 100 ms
// apart, so most of them arrive while a trace runs.
void RunCrowd(benchmark::State& state, Strategy strategy, int spacingMs) {
  const NetnsRoute& route = g_routes->lastThirtySilent;
  double joinsMs = 0;
  double longestJoinMs = 0;
  for (auto _ : state) {
    std::atomic<int> known{0};
    std::atomic<bool> failed{false};
    double took = 0;
    route.RunInTracer([&] {
      // The worker starts here, so it runs in the tracer's namespace.
      brox::CreateJobQueue();
      brox::StartWorker();
      const Clock::time_point joins = Clock::now();
      for (int player = 1; player <= kCrowd; ++player) {
        auto* job = static_cast<CrowdJob*>(brox::BroxAlloc(sizeof(CrowdJob)));
        std::snprintf(job->address, sizeof job->address, "%s", route.PlayerAddress(player).c_str());
        job->strategy = strategy;
        job->route = &route;
        job->known = &known;
        job->failed = &failed;
        brox::WorkerJob queued{};
        queued.Run = &RunCrowdJob;
        queued.Argument = job;
        std::memcpy(queued.Tag, "CALL", 5);
        queued.Counter = 1;
        if (spacingMs > 0 && player > 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(spacingMs));
        }
        const Clock::time_point before = Clock::now();
        brox::QueueJob(queued);
        const double waited =
            std::chrono::duration<double, std::milli>(Clock::now() - before).count();
        if (waited > longestJoinMs) longestJoinMs = waited;
      }
      joinsMs = std::chrono::duration<double, std::milli>(Clock::now() - joins).count();
      // Bounded: the sequential crowd needs about 20 x 18 s.
      const Clock::time_point giveUp = joins + std::chrono::minutes(10);
      while (known.load() + (failed.load() ? 1 : 0) < kCrowd && !failed.load() &&
             Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      took = std::chrono::duration<double>(Clock::now() - joins).count();
      brox::ShutdownJobQueue();
    });
    if (known.load() != kCrowd) {
      state.SkipWithError("not every node found");
      break;
    }
    state.SetIterationTime(took);
  }
  state.counters["players"] = kCrowd;
  state.counters["joins_ms"] = joinsMs;
  state.counters["longest_join_ms"] = longestJoinMs;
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
  benchmark::RegisterBenchmark("TwentyPlayersJoin/Parallel", RunCrowd, Strategy::kParallel, 0)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(kMillisecond);
  benchmark::RegisterBenchmark("TwentyPlayersJoinStaggered/Parallel", RunCrowd, Strategy::kParallel,
                               100)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(kMillisecond);
  if (sequentialCrowd) {
    benchmark::RegisterBenchmark("TwentyPlayersJoin/Sequential", RunCrowd, Strategy::kSequential, 0)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_routes = nullptr;
  return 0;
}
