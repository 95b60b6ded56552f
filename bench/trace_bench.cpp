// Route tracing and the worker that runs it.
//
// Without namespaces (any user):
//   WorkerRoundTrip/<backlog>   a job queued on the worker and its run
//                               reported back, with <backlog> jobs waiting in
//                               the queue far in the future (at most 62: the
//                               measured job and the one just finished need
//                               their places). The worker's pass must not
//                               grow with the backlog.
//   JoinLeaveHeap               the plug-in in hostsim (fast mode, no IRC):
//                               127 players join in one frame and leave again,
//                               1,200 times; counters give the plug-in's heap
//                               in use after 10, 100 and 1,200 cycles (it used
//                               to reach the 20 MiB limit near 1,100).
//
// On namespace routes (root), for the parallel trace the library ships and
// for the one-hop-after-another trace, on the same topologies:
//
//   TenHopsThreeSilent  10 hops (9 routers, 3 of them silent, answering
//                       destination); target: whole trace within 1 s.
//   LastThirtySilent    30 answering routers, silent destination: hops 31 to
//                       60 are "TimeOut"; target: within 1.5 s.
//   TwoThenSilent       2 answering routers, silent destination: hops 3 to
//                       60 are "TimeOut" (the longest a trace can take).
//   ShutdownDuringSilentTrace
//                       ShutdownJobQueue while the worker traces the
//                       TwoThenSilent route; target: about a second at most.
//   TwentyPlayersJoin   20 players behind the LastThirtySilent route join at
//                       once; their traces run one after another on one
//                       worker, as in the plug-in; target: every node known
//                       within 30 s of the joins.
//
// Each trace iteration checks the hop list against the route (a wrong list
// stops the benchmark with an error). The sequential crowd run takes about
// six minutes; it runs only with --trace_bench_sequential_crowd. Without root
// the namespace benchmarks are left out and the program says so.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/route_trace.h"
#include "route_tracer.h"
#include "runtime/heap.h"
#include "runtime/ptr_array.h"
#include "runtime/worker.h"
#include "server.h"
#include "support/netns.h"
#include "support/plugin_symbols.h"
#include "support/server_dir.h"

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
  NetnsRoute twoThenSilent;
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
// thread, "longest_join_ms" the longest single QueueJob call (it must not wait
// for a running trace). The Staggered run spaces the joins 100 ms apart, so
// most of them arrive while a trace runs.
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

// A handshake the measured job completes.
struct Handshake {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
};

int32_t CompleteHandshake(void* argument) {
  auto* handshake = *static_cast<Handshake**>(argument);
  std::lock_guard<std::mutex> guard(handshake->lock);
  handshake->done = true;
  handshake->changed.notify_all();
  return 0;
}

void RunWorkerRoundTrip(benchmark::State& state) {
  const int backlog = static_cast<int>(state.range(0));
  brox::DestroyHeap();
  brox::CreateJobQueue();
  brox::StartWorker();
  for (int i = 0; i < backlog; ++i) {
    brox::WorkerJob waiting{};
    waiting.Run = [](void*) -> int32_t { return 0; };
    std::memcpy(waiting.Tag, "CALL", 5);
    waiting.Counter = 100000000;  // about a day
    brox::QueueJob(waiting);
  }
  Handshake handshake;
  for (auto _ : state) {
    handshake.done = false;
    brox::WorkerJob job{};
    job.Run = &CompleteHandshake;
    auto* slot = static_cast<Handshake**>(brox::BroxAlloc(sizeof(Handshake*)));
    *slot = &handshake;
    job.Argument = slot;
    std::memcpy(job.Tag, "CALL", 5);
    job.Counter = 0;
    if (!brox::QueueJob(job)) {
      state.SkipWithError("queue full");
      break;
    }
    std::unique_lock<std::mutex> guard(handshake.lock);
    handshake.changed.wait(guard, [&] { return handshake.done; });
  }
  brox::ShutdownJobQueue();
  state.counters["backlog"] = backlog;
}

// 127 players join in one frame, 0 to 0.2 s pass, they all leave, 0.2 s pass;
// the plug-in's heap is read through its own HeapBytesInUse.
void RunJoinLeaveHeap(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path old = fs::current_path();
  char pattern[] = "/tmp/brox-trace-bench-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  std::vector<brox::test::IniKey> keys = brox::test::TestDefaults();
  keys.push_back({"IRC.ini", "IRC", "Port", "1"});  // no IRC
  if (!brox::test::WriteSampleConfig(dir, keys)) {
    state.SkipWithError("no configuration");
    return;
  }
  fs::current_path(dir);
  {
    hostsim::ServerOptions options;
    options.echoConsole = false;
    hostsim::Server server(options);
    const std::string plugin = std::string(BROX_BIN_DIR) + "/Brox.so";
    if (!server.LoadPlugin(plugin)) {
      state.SkipWithError("plug-in did not load");
    } else {
      server.Start();
      server.ExecuteLine("sim maxplayers 127");
      auto heapBytesInUse = reinterpret_cast<size_t (*)()>(
          brox::test::FindLoadedFunction(plugin, "_ZN4brox14HeapBytesInUseEv"));
      for (auto _ : state) {
        if (heapBytesInUse == nullptr) {
          state.SkipWithError("Brox.so has no symbol table");
          break;
        }
        for (int cycle = 1; cycle <= 1200; ++cycle) {
          std::vector<int> ids;
          for (int k = 1; k <= 127; ++k) {
            ids.push_back(
                server.Connect(L"Looper" + std::to_wstring(k), "127.0.0." + std::to_string(k)));
          }
          server.AdvanceTime(cycle % 3 * 0.1);
          for (int id : ids) {
            if (id > 0) server.Disconnect(id);
          }
          server.AdvanceTime(0.2);
          if (cycle == 10) state.counters["heap_after_10"] = static_cast<double>(heapBytesInUse());
          if (cycle == 100) {
            state.counters["heap_after_100"] = static_cast<double>(heapBytesInUse());
          }
        }
        state.counters["heap_after_1200"] = static_cast<double>(heapBytesInUse());
      }
      server.UnloadPlugin();
    }
  }
  fs::current_path(old);
  fs::remove_all(dir);
}

// One trace job of the plug-in (the real TracePlayerJob through the loaded
// BroxTrace.so) into the silent route; the job tells when it has begun.
Handshake* g_traceStarted = nullptr;
int32_t SignalThenTrace(void* argument) {
  {
    std::lock_guard<std::mutex> guard(g_traceStarted->lock);
    g_traceStarted->done = true;
    g_traceStarted->changed.notify_all();
  }
  return brox::TracePlayerJob(argument);
}

void RunShutdownDuringTrace(benchmark::State& state) {
  const NetnsRoute& route = g_routes->twoThenSilent;
  brox::DestroyHeap();
  brox::LoadTraceLibrary();
  for (auto _ : state) {
    double took = 0;
    Handshake started;
    g_traceStarted = &started;
    route.RunInTracer([&] {
      brox::CreateJobQueue();
      brox::StartWorker();
      auto* argument =
          static_cast<brox::TraceJobArgument*>(brox::BroxAlloc(sizeof(brox::TraceJobArgument)));
      std::snprintf(argument->Address, sizeof argument->Address, "%s",
                    route.PlayerAddress(1).c_str());
      brox::WorkerJob job{};
      job.Run = &SignalThenTrace;
      job.Argument = argument;
      std::memcpy(job.Tag, "CALL", 5);
      job.Counter = 1;
      brox::QueueJob(job);
      {
        std::unique_lock<std::mutex> guard(started.lock);
        started.changed.wait(guard, [&] { return started.done; });
      }
      const Clock::time_point begin = Clock::now();
      brox::ShutdownJobQueue();
      took = std::chrono::duration<double>(Clock::now() - begin).count();
    });
    g_traceStarted = nullptr;
    brox::ApplyFinishedTraces();  // no host: the result is dropped
    state.SetIterationTime(took);
  }
  brox::FreeFinishedTraces();
}

void RegisterRouteBenchmarks(bool sequentialCrowd) {
  using benchmark::kMillisecond;
  Topologies* routes = g_routes;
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
  benchmark::RegisterBenchmark("TwoThenSilent/Parallel", RunSingle, &routes->twoThenSilent,
                               Strategy::kParallel)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(kMillisecond);
  benchmark::RegisterBenchmark("ShutdownDuringSilentTrace", RunShutdownDuringTrace)
      ->UseManualTime()
      ->Iterations(5)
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

  using benchmark::kMillisecond;
  benchmark::RegisterBenchmark("WorkerRoundTrip", RunWorkerRoundTrip)
      ->Arg(0)
      ->Arg(16)
      ->Arg(brox::kMaxQueuedJobs - 2)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("JoinLeaveHeap", RunJoinLeaveHeap)
      ->Iterations(1)
      ->Unit(kMillisecond);

  std::unique_ptr<Topologies> routes;
  const std::string reason = brox::test::NetnsUnavailableReason();
  if (!reason.empty()) {
    std::printf("trace_bench: namespace benchmarks skipped: %s\n", reason.c_str());
  } else {
    routes = std::make_unique<Topologies>();
    std::string error;
    if (!routes->tenHops.Build({9, {3, 6, 7}, true, 0}, &error) ||
        !routes->lastThirtySilent.Build({30, {}, false, kCrowd, 0}, &error) ||
        !routes->twoThenSilent.Build({2, {}, false, 1}, &error)) {
      std::fprintf(stderr, "trace_bench: %s\n", error.c_str());
      return 1;
    }
    g_routes = routes.get();
    RegisterRouteBenchmarks(sequentialCrowd);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_routes = nullptr;
  return 0;
}
