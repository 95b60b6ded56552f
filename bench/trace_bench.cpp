// Route tracing and what the game thread sees of it.
//
// Without namespaces (any user):
//   WorkerRoundTrip/<backlog>   a job queued on the worker and its run
//                               reported back, with <backlog> jobs waiting in
//                               the queue far in the future. The worker's
//                               pass must not grow with the backlog.
//   JoinLeaveHeap               the plug-in in hostsim (fast mode, no IRC):
//                               127 players join in one frame and leave again,
//                               1,200 times; counters give the plug-in's heap
//                               in use after 10, 100 and 1,200 cycles.
//
// On namespace routes (root), with the kernel's default ICMP rate limits:
//
//   <route>/<strategy>  one trace (NodeFirst: what the plug-in runs;
//                       Parallel, Sequential: the careful hop-by-hop ones),
//                       each iteration from a source address of its own so
//                       the routers' budgets start full. "probes" counts the
//                       echo requests of one trace.
//     TenHopsThreeSilent  10 hops (9 routers, 3 of them silent).
//     LastThirtySilent    30 answering routers, silent destination.
//     TwoThenSilent       2 answering routers, silent destination.
//   ShutdownDuringSilentTrace
//                       ShutdownJobQueue while the worker traces the
//                       TwoThenSilent route.
//   Crowd/<players>     the plug-in in hostsim running in real time (a frame
//                       each 1/30 s), in the tracer's namespace of a tree:
//                       16 last routers behind the same 3 first routers, some
//                       routes with silent hops (the tests' crowd tree).
//                       <players> (64, 127) join in one frame. The time is
//                       from the first join until every record has its node
//                       (goals: 64 within 2 s, 127 within 4 s); every node
//                       is checked against the route. Counters:
//                         probes_per_player       node lookups' echo requests
//                         hop_by_hop_per_player   the sequential trace's, on
//                                                 the same routes (goal: the
//                                                 first at most a third)
//                         join_frame_ms           the joins' frame on the game
//                                                 thread
//                         untraced_join_frame_ms  the same joins from addresses
//                                                 too long to be traced
//                         join_us_p50/_max        the join hook per player
//
// Each trace is checked against the route (a wrong result stops the
// benchmark with an error). Without root the namespace benchmarks are left
// out and the program says so.
#include <arpa/inet.h>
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

#include "bench_db.h"
#include "call_timings.h"
#include "core/route_trace.h"
#include "players/player_table.h"
#include "route_knowledge.h"
#include "route_tracer.h"
#include "runtime/heap.h"
#include "runtime/ptr_array.h"
#include "runtime/worker.h"
#include "server.h"
#include "support/crowd_tree.h"
#include "support/netns.h"
#include "support/plugin_symbols.h"

namespace {

using brox::test::CrowdTree;
using brox::test::kCrowdBranches;
using brox::test::NetnsRoute;
using brox::test::NetnsTree;
using brox::test::NodeOf;
using brox::test::TraceHops;
using broxtrace::Strategy;
using Clock = std::chrono::steady_clock;

struct Topologies {
  NetnsRoute tenHops;
  NetnsRoute lastThirtySilent;
  NetnsRoute twoThenSilent;
};
Topologies* g_routes = nullptr;
constexpr int kSources = 40;  // tracer addresses of each route
int g_nextSource = 0;         // the next one, across the route benchmarks

// The careful strategies must give the route's whole hop list; NodeFirst
// its node.
void RunSingle(benchmark::State& state, const NetnsRoute* route, Strategy strategy) {
  const std::string target =
      route->Spec().players > 0 ? route->PlayerAddress(1) : route->DestinationAddress();
  const std::vector<std::string> expected = route->ExpectedHops(target);
  uint64_t probes = 0;
  int64_t traces = 0;
  for (auto _ : state) {
    // Forget what earlier iterations learned: every trace starts unknown.
    broxtrace::ForgetRoutes();
    const uint32_t source = inet_addr(route->TracerSource(g_nextSource++ % kSources + 1).c_str());
    std::string problem;
    std::vector<std::string> got;
    bool ok = false;
    const uint64_t before = broxtrace::ProbesSent();
    const Clock::time_point start = Clock::now();
    route->RunInTracer([&] { ok = TraceHops(target, strategy, source, &got, &problem); }, &problem);
    const std::chrono::duration<double> took = Clock::now() - start;
    probes += broxtrace::ProbesSent() - before;
    ++traces;
    if (ok && strategy == Strategy::kNodeFirst) {
      ok = NodeOf(got, target) == NodeOf(expected, target);
      if (!ok) problem = "node differs from the route's";
    } else if (ok && got != expected) {
      ok = false;
      problem = "hop list differs from the route (" + std::to_string(got.size()) + " hops)";
    }
    if (!ok) {
      state.SkipWithError(problem.c_str());
      break;
    }
    state.SetIterationTime(took.count());
  }
  state.counters["hops"] = static_cast<double>(expected.size());
  state.counters["probes"] = traces > 0 ? static_cast<double>(probes) / traces : 0;
}

// The plug-in in a hostsim that runs in real time on this (game) thread,
// inside the tree's tracer namespace; no IRC, no reserved slots.
class CrowdServer {
 public:
  bool Start(std::string* problem) {
    world_ = std::make_unique<brox_bench::PluginServer>(
        "brox-trace-crowd", std::vector<brox::test::IniKey>{},
        std::vector<brox::test::IniKey>{{"Brox.ini", "Brox", "Slot01", ""}});
    if (!world_->Error().empty()) {
      *problem = world_->Error();
      return false;
    }
    world_->Server().ExecuteLine("sim maxplayers 127");
    getRecord_ = reinterpret_cast<brox::PlayerRecord* (*)(int)>(
        brox::test::FindLoadedFunction(world_->Plugin(), "_ZN4brox15GetPlayerRecordEi"));
    probesSent_ = reinterpret_cast<uint64_t (*)()>(brox::test::FindLoadedFunction(
        std::string(BROX_BIN_DIR) + "/BroxTrace.so", "_ZN9broxtrace10ProbesSentEv"));
    if (getRecord_ == nullptr || probesSent_ == nullptr) {
      *problem = "Brox.so or BroxTrace.so has no symbol table";
      return false;
    }
    return true;
  }
  hostsim::Server& Server() { return world_->Server(); }
  brox::PlayerRecord* Record(int id) { return getRecord_(id); }
  uint64_t ProbesSent() { return probesSent_(); }

 private:
  std::unique_ptr<brox_bench::PluginServer> world_;
  brox::PlayerRecord* (*getRecord_)(int) = nullptr;
  uint64_t (*probesSent_)() = nullptr;
};

// The probes a hop-by-hop (sequential) trace sends to one player of each
// branch, each from its own source; also checks those nodes.
bool HopByHopProbes(const NetnsTree& tree, std::vector<double>* perBranch, std::string* problem) {
  std::vector<std::string> nodes;
  std::vector<uint64_t> probes;
  const bool traced = brox::test::CarefulTraces(tree, &nodes, &probes, problem);
  perBranch->assign(probes.begin(), probes.end());
  for (int b = 1; traced && b <= kCrowdBranches; ++b) {
    if (nodes[b] != tree.NodeOf(b)) {
      *problem = "the hop-by-hop trace found another node on branch " + std::to_string(b);
      return false;
    }
  }
  return traced;
}

void RunCrowd(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // A fresh tree each time: the routers' budgets start full.
    NetnsTree tree;
    std::string problem;
    if (!tree.Build(CrowdTree(players), &problem)) {
      state.SkipWithError(problem.c_str());
      break;
    }
    std::vector<double> hopByHop;
    double seconds = -1;
    double probesPerPlayer = 0;
    double hopByHopPerPlayer = 0;
    double joinFrameMs = 0;
    double untracedFrameMs = 0;
    double joinP50 = 0;
    double joinMax = 0;
    tree.RunInTracer([&] {
      CrowdServer crowd;
      if (!crowd.Start(&problem)) return;
      hostsim::Server& server = crowd.Server();
      brox_bench::CallTimings timings;
      struct Joined {
        int id;
        int branch;
      };
      std::vector<Joined> joined;
      // The same joins from addresses the plug-in does not trace (too long),
      // for the frame without traces; then everybody leaves again.
      {
        const Clock::time_point begin = Clock::now();
        for (int b = 1; b <= kCrowdBranches; ++b) {
          for (int k = 1; k <= tree.Spec().branches[b - 1].players; ++k) {
            const std::string address = tree.PlayerAddress(b, k) + std::string(300, 'x');
            joined.push_back(
                {server.Connect(L"U" + std::to_wstring(b) + L"_" + std::to_wstring(k), address),
                 b});
          }
        }
        server.RunFrames(1);
        untracedFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        for (const Joined& j : joined) {
          if (j.id > 0) server.Disconnect(j.id);
        }
        server.RunFrames(3);
        joined.clear();
      }
      server.SetPluginCallTimer(&timings);
      const uint64_t probesBefore = crowd.ProbesSent();
      const Clock::time_point begin = Clock::now();
      for (int b = 1; b <= kCrowdBranches; ++b) {
        for (int k = 1; k <= tree.Spec().branches[b - 1].players; ++k) {
          joined.push_back({server.Connect(L"P" + std::to_wstring(b) + L"_" + std::to_wstring(k),
                                           tree.PlayerAddress(b, k)),
                            b});
        }
      }
      server.RunFrames(1);
      joinFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      server.SetPluginCallTimer(nullptr);
      // Real time: a frame each 1/30 s; bounded at 60 s.
      const Clock::time_point giveUp = begin + std::chrono::seconds(60);
      Clock::time_point nextFrame = Clock::now();
      for (;;) {
        bool all = true;
        for (const Joined& j : joined) {
          const brox::PlayerRecord* record = j.id > 0 ? crowd.Record(j.id) : nullptr;
          all = all && record != nullptr && record->Node[0] != '\0';
        }
        if (all) {
          seconds = std::chrono::duration<double>(Clock::now() - begin).count();
          break;
        }
        if (Clock::now() > giveUp) break;
        nextFrame += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(nextFrame);
        server.RunFrames(1);
      }
      for (const Joined& j : joined) {
        const brox::PlayerRecord* record = j.id > 0 ? crowd.Record(j.id) : nullptr;
        if (record == nullptr || record->Node != tree.NodeOf(j.branch)) {
          problem = "a node differs from the route's (branch " + std::to_string(j.branch) + ")";
          seconds = -1;
          break;
        }
      }
      probesPerPlayer = static_cast<double>(crowd.ProbesSent() - probesBefore) / players;
      std::vector<double>& joins = timings.ByKind()["join"].wall;
      joinP50 = brox_bench::Percentile(joins, 0.5);
      joinMax = brox_bench::Longest(joins);
    });
    if (seconds < 0) {
      state.SkipWithError(problem.empty() ? "not every node found" : problem.c_str());
      break;
    }
    // After the crowd: the hop-by-hop figures on the same routes.
    if (!HopByHopProbes(tree, &hopByHop, &problem)) {
      state.SkipWithError(problem.c_str());
      break;
    }
    for (int b = 1; b <= kCrowdBranches; ++b) {
      hopByHopPerPlayer += hopByHop[b] * tree.Spec().branches[b - 1].players;
    }
    hopByHopPerPlayer /= players;
    state.SetIterationTime(seconds);
    state.counters["probes_per_player"] = probesPerPlayer;
    state.counters["hop_by_hop_per_player"] = hopByHopPerPlayer;
    state.counters["join_frame_ms"] = joinFrameMs;
    state.counters["untraced_join_frame_ms"] = untracedFrameMs;
    state.counters["join_us_p50"] = joinP50;
    state.counters["join_us_max"] = joinMax;
  }
  state.counters["players"] = players;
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
  brox_bench::PluginServer world("brox-trace-bench");
  if (!world.Error().empty()) return state.SkipWithError(world.Error().c_str());
  hostsim::Server& server = world.Server();
  server.ExecuteLine("sim maxplayers 127");
  auto heapBytesInUse = reinterpret_cast<size_t (*)()>(
      brox::test::FindLoadedFunction(world.Plugin(), "_ZN4brox14HeapBytesInUseEv"));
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
      if (cycle == 100) state.counters["heap_after_100"] = static_cast<double>(heapBytesInUse());
    }
    state.counters["heap_after_1200"] = static_cast<double>(heapBytesInUse());
  }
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

void RegisterRouteBenchmarks() {
  using benchmark::kMillisecond;
  Topologies* routes = g_routes;
  const struct {
    const char* name;
    const NetnsRoute* route;
    Strategy strategy;
    int iterations;
  } singles[] = {
      {"TenHopsThreeSilent/NodeFirst", &routes->tenHops, Strategy::kNodeFirst, 5},
      {"TenHopsThreeSilent/Parallel", &routes->tenHops, Strategy::kParallel, 5},
      {"TenHopsThreeSilent/Sequential", &routes->tenHops, Strategy::kSequential, 2},
      {"LastThirtySilent/NodeFirst", &routes->lastThirtySilent, Strategy::kNodeFirst, 3},
      {"LastThirtySilent/Parallel", &routes->lastThirtySilent, Strategy::kParallel, 3},
      {"TwoThenSilent/NodeFirst", &routes->twoThenSilent, Strategy::kNodeFirst, 3},
      {"TwoThenSilent/Parallel", &routes->twoThenSilent, Strategy::kParallel, 3},
  };
  for (const auto& single : singles) {
    benchmark::RegisterBenchmark(single.name, RunSingle, single.route, single.strategy)
        ->UseManualTime()
        ->Iterations(single.iterations)
        ->Unit(kMillisecond);
  }
  benchmark::RegisterBenchmark("ShutdownDuringSilentTrace", RunShutdownDuringTrace)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(kMillisecond);
  benchmark::RegisterBenchmark("Crowd", RunCrowd)
      ->Arg(64)
      ->Arg(127)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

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
    if (!routes->tenHops.Build({9, {3, 6, 7}, true, 1, kSources}, &error) ||
        !routes->lastThirtySilent.Build({30, {}, false, 1, kSources}, &error) ||
        !routes->twoThenSilent.Build({2, {}, false, 1, kSources}, &error)) {
      std::fprintf(stderr, "trace_bench: %s\n", error.c_str());
      return 1;
    }
    g_routes = routes.get();
    RegisterRouteBenchmarks();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_routes = nullptr;
  return 0;
}
