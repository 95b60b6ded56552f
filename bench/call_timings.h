// Times of the host's calls into the plug-in, as hostsim measures them, and
// the report the game-thread benchmarks print: the median, 99th percentile
// and longest call, overall (as benchmark counters) and per kind of call.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "server.h"

namespace brox_bench {

class CallTimings : public hostsim::PluginCallTimer {
 public:
  void Record(const char* kind, std::chrono::nanoseconds duration) override {
    double us = static_cast<double>(duration.count()) / 1000.0;
    all_.push_back(us);
    byKind_[kind].push_back(us);
    if (std::string(kind) == "chat") lastChat_ = us;
  }
  // The duration of the last chat entry call, or -1 (then reset).
  double TakeLastChat() {
    double us = lastChat_;
    lastChat_ = -1;
    return us;
  }
  std::vector<double>& All() { return all_; }
  std::map<std::string, std::vector<double>>& ByKind() { return byKind_; }

 private:
  std::vector<double> all_;
  std::map<std::string, std::vector<double>> byKind_;
  double lastChat_ = -1;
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

// Sets the calls/p50_us/p99_us/max_us counters and prints `heading`, then a
// table of the calls by kind, to stderr.
inline void ReportCallTimings(benchmark::State& state, CallTimings& timings,
                              const std::string& heading) {
  std::vector<double>& all = timings.All();
  state.counters["calls"] = static_cast<double>(all.size());
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
  state.counters["max_us"] = Longest(all);
  std::fprintf(stderr, "%s\n%-16s %8s %10s %10s %10s\n", heading.c_str(), "kind", "calls", "p50 us",
               "p99 us", "max us");
  for (auto& [kind, values] : timings.ByKind())
    std::fprintf(stderr, "%-16s %8zu %10.1f %10.1f %10.1f\n", kind.c_str(), values.size(),
                 Percentile(values, 0.50), Percentile(values, 0.99), Longest(values));
}

}  // namespace brox_bench
