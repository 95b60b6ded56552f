// What the panel's page benchmarks share: the panel's routes served on
// loopback in the benchmark's own process, and one page timed over a
// kept-alive connection (the whole HTTP request: page built, sent and read).
#pragma once

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "auth.h"
#include "panel.h"

namespace brox_bench {

class PanelOnLoopback {
 public:
  PanelOnLoopback() = default;
  PanelOnLoopback(const PanelOnLoopback&) = delete;
  PanelOnLoopback& operator=(const PanelOnLoopback&) = delete;
  ~PanelOnLoopback() { Stop(); }

  // Serves `store` with `config` (no staff accounts) on a free loopback port.
  void Start(const brox::web::WebConfig& config, brox::web::Store* store) {
    auth_ = std::make_unique<brox::web::Auth>(std::vector<brox::web::Account>{},
                                              std::chrono::minutes(30), std::chrono::hours(1), 5);
    panel_ = std::make_unique<brox::web::Panel>(config, store, auth_.get());
    panel_->Mount(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bounded wait for the listening thread.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int Port() const { return port_; }
  // Stops serving (before the store goes).
  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

 private:
  std::unique_ptr<brox::web::Auth> auth_;
  std::unique_ptr<brox::web::Panel> panel_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

struct PageTimes {
  double p50 = 0, p99 = 0;
  size_t runs = 0;
};

// Asks for `path` once each iteration of `state` and sets its counters
// (p50_ms, p99_ms, max_ms, page_kB); with `warmUp`, one request first that
// is not timed. False (the benchmark skipped) when a page did not come.
inline bool TimePage(benchmark::State& state, int port, const char* path, bool warmUp,
                     PageTimes* times) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  if (warmUp) {
    if (auto r = client.Get(path); !r || r->status != 200) {
      state.SkipWithError("no page");
      return false;
    }
  }
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.Get(path);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!r || r->status != 200) {
      state.SkipWithError("no page");
      break;
    }
    bytes = r->body.size();
  }
  if (ms.empty()) return false;
  std::sort(ms.begin(), ms.end());
  times->p50 = ms[ms.size() / 2];
  times->p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  times->runs = ms.size();
  state.counters["p50_ms"] = times->p50;
  state.counters["p99_ms"] = times->p99;
  state.counters["max_ms"] = ms.back();
  state.counters["page_kB"] = static_cast<double>(bytes) / 1024.0;
  return true;
}

}  // namespace brox_bench
