// Shut-down of the job queue while the worker traces a route that never
// answers: the worker, its queue and the real BroxTrace.so (loaded from
// beside this program), with real ICMP in a namespace route. Needs root;
// without it the test skips and says why.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/route_trace.h"
#include "runtime/heap.h"
#include "runtime/worker.h"
#include "support/netns.h"

namespace {

using brox::test::NetnsRoute;
using Clock = std::chrono::steady_clock;

struct StartSignal {
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
};
StartSignal* g_signal = nullptr;

// The trace job, after telling the test it has begun.
int32_t SignallingTraceJob(void* argument) {
  {
    std::lock_guard<std::mutex> guard(g_signal->lock);
    g_signal->started = true;
    g_signal->changed.notify_all();
  }
  return brox::TracePlayerJob(argument);
}

brox::WorkerJob TraceJob(const std::string& address) {
  auto* argument =
      static_cast<brox::TraceJobArgument*>(brox::BroxAlloc(sizeof(brox::TraceJobArgument)));
  std::snprintf(argument->Address, sizeof argument->Address, "%s", address.c_str());
  brox::WorkerJob job{};
  job.Run = &SignallingTraceJob;
  job.Argument = argument;
  std::snprintf(job.Tag, sizeof job.Tag, "CALL");
  job.Counter = 1;
  return job;
}

// Two answering routers, then nothing: hops 3 to 60 all time out. Shut-down
// comes while that trace runs and a second one waits; it lets the running
// trace end (its result is handed over, not lost half-made), frees the
// waiting job unrun, and returns within a generous 3 s (a trace ends in about
// 0.6 s; the benchmark gives the figure).
TEST(TraceShutdown, ShutdownDuringATraceIntoASilentRouteEndsPromptly) {
  const std::string reason = brox::test::NetnsUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << "trace shut-down test skipped: " << reason;
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({2, {}, false, 1}, &error)) << error;

  brox::DestroyHeap();
  brox::LoadTraceLibrary();
  const size_t baseline = brox::HeapBytesInUse();
  StartSignal signal;
  g_signal = &signal;
  double shutdownSeconds = 0;
  size_t afterShutdown = 0;
  ASSERT_TRUE(route.RunInTracer(
      [&] {
        // The worker starts on this thread's namespace.
        brox::CreateJobQueue();
        brox::StartWorker();
        ASSERT_TRUE(brox::QueueJob(TraceJob(route.PlayerAddress(1))));
        {
          std::unique_lock<std::mutex> guard(signal.lock);
          ASSERT_TRUE(signal.changed.wait_for(guard, std::chrono::seconds(5),
                                              [&] { return signal.started; }));
        }
        ASSERT_TRUE(brox::QueueJob(TraceJob(route.PlayerAddress(1))));
        const Clock::time_point start = Clock::now();
        brox::ShutdownJobQueue();
        shutdownSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        afterShutdown = brox::HeapBytesInUse();
      },
      &error))
      << error;
  EXPECT_LT(shutdownSeconds, 3.0);
  // The finished trace waits for the game thread; the queued one is gone.
  EXPECT_GT(afterShutdown, baseline);
  brox::FreeFinishedTraces();
  EXPECT_EQ(brox::HeapBytesInUse(), 0u);
  EXPECT_EQ(brox::WorkerStatus(), 0);
  g_signal = nullptr;
}

}  // namespace
