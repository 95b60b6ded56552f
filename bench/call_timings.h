// Times of the host's calls into the plug-in, as hostsim measures them, and
// the report the game-thread benchmarks print, overall (as benchmark
// counters) and per kind of call: the median, 99th percentile and longest
// call in wall time and in the game thread's own CPU time, and how often the
// thread blocked inside a call (voluntary context switches: a lock another
// thread held, a file or network wait) or was preempted (involuntary ones: a
// wait for a core, which wall time counts and CPU time does not).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "server.h"

namespace brox_bench {

struct KindTimings {
  std::vector<double> wall;  // microseconds
  std::vector<double> cpu;   // microseconds
  long blocked = 0;
  long preempted = 0;
};

class CallTimings : public hostsim::PluginCallTimer {
 public:
  void Begin() override {
    getrusage(RUSAGE_THREAD, &usageStart_);
    cpuStart_ = ThreadCpuMicros();  // last: the call's CPU time leaves the reading out
  }
  void Record(const char* kind, std::chrono::nanoseconds duration) override {
    double us = static_cast<double>(duration.count()) / 1000.0;
    double cpu = ThreadCpuMicros() - cpuStart_;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    long blocked = usage.ru_nvcsw - usageStart_.ru_nvcsw;
    long preempted = usage.ru_nivcsw - usageStart_.ru_nivcsw;
    all_.wall.push_back(us);
    all_.cpu.push_back(cpu);
    all_.blocked += blocked;
    all_.preempted += preempted;
    KindTimings& mine = byKind_[kind];
    mine.wall.push_back(us);
    mine.cpu.push_back(cpu);
    mine.blocked += blocked;
    mine.preempted += preempted;
    if (std::string(kind) == "chat") lastChat_ = us;
  }
  // The duration of the last chat entry call, or -1 (then reset).
  double TakeLastChat() {
    double us = lastChat_;
    lastChat_ = -1;
    return us;
  }
  std::vector<double>& All() { return all_.wall; }
  KindTimings& Overall() { return all_; }
  std::map<std::string, KindTimings>& ByKind() { return byKind_; }

 private:
  static double ThreadCpuMicros() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  }
  KindTimings all_;
  std::map<std::string, KindTimings> byKind_;
  double lastChat_ = -1;
  double cpuStart_ = 0;
  rusage usageStart_{};
};

// The value below which a fraction `p` of `values` lies (reorders them).
inline double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at];
}

inline double Longest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Sets the counters (calls, wall p50/p99/max, CPU p99/max, blocked,
// preempted) and prints `heading`, then a table of the calls by kind, to
// stderr.
inline void ReportCallTimings(benchmark::State& state, CallTimings& timings,
                              const std::string& heading) {
  KindTimings& all = timings.Overall();
  state.counters["calls"] = static_cast<double>(all.wall.size());
  state.counters["p50_us"] = Percentile(all.wall, 0.50);
  state.counters["p99_us"] = Percentile(all.wall, 0.99);
  state.counters["max_us"] = Longest(all.wall);
  state.counters["cpu_p99_us"] = Percentile(all.cpu, 0.99);
  state.counters["cpu_max_us"] = Longest(all.cpu);
  state.counters["blocked"] = static_cast<double>(all.blocked);
  state.counters["preempted"] = static_cast<double>(all.preempted);
  std::fprintf(stderr, "%s\n%-14s %7s | %8s %8s %8s | %8s %8s %8s | %7s %7s\n", heading.c_str(),
               "kind", "calls", "p50 us", "p99 us", "max us", "cpu p50", "cpu p99", "cpu max",
               "blocked", "preempt");
  for (auto& [kind, values] : timings.ByKind())
    std::fprintf(stderr, "%-14s %7zu | %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f | %7ld %7ld\n",
                 kind.c_str(), values.wall.size(), Percentile(values.wall, 0.50),
                 Percentile(values.wall, 0.99), Longest(values.wall), Percentile(values.cpu, 0.50),
                 Percentile(values.cpu, 0.99), Longest(values.cpu), values.blocked,
                 values.preempted);
}

}  // namespace brox_bench
