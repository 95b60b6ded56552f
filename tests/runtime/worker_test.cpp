// The worker thread: job order, waiting counters, status and shut-down.
#include "runtime/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/heap.h"

using namespace brox;
using namespace std::chrono_literals;

namespace {

// A record of what the jobs did, in order, with a way to wait for an entry.
struct Journal {
  std::mutex lock;
  std::condition_variable changed;
  std::string text;

  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock);
    text += entry + ";";
    changed.notify_all();
  }
  bool WaitFor(const std::string& entry, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return text.find(entry) != std::string::npos; });
  }
  std::string Get() {
    std::lock_guard<std::mutex> guard(lock);
    return text;
  }
};
Journal* g_journal;

struct JobArgument {
  char name[16];
  int runsLeft;  // answers 5 until it reaches 0
};

int32_t RecordingJob(void* argument) {
  auto* arg = static_cast<JobArgument*>(argument);
  g_journal->Add(arg->name);
  return arg->runsLeft-- > 0 ? 5 : 0;
}

WorkerJob MakeJob(const char* name, int runsLeft, int counter) {
  WorkerJob job{};
  job.Run = RecordingJob;
  auto* arg = static_cast<JobArgument*>(BroxAlloc(sizeof(JobArgument)));
  std::strncpy(arg->name, name, sizeof(arg->name) - 1);
  arg->runsLeft = runsLeft;
  job.Argument = arg;
  std::strcpy(job.Tag, "CALL");
  job.Counter = counter;
  return job;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DestroyHeap();
    CreateHeapIfMissing();
    g_journal = &journal_;
    CreateJobQueue();
    StartWorker();
  }
  void TearDown() override {
    ShutdownJobQueue();
    DestroyHeap();
  }
  Journal journal_;
};

TEST_F(WorkerTest, FinishedJobIsFreedWithItsArgument) {
  size_t before = HeapBytesInUse();
  QueueJob(MakeJob("once", 0, 1));
  ASSERT_TRUE(journal_.WaitFor("once"));
  // The worker frees the job after Run returns; it holds the queue lock while
  // doing so, so WorkerStatus sees the queue only once the job is gone.
  for (int i = 0; i < 1000 && WorkerStatus() != (kWorkerRunning | kWorkerIdle); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(HeapBytesInUse(), before);
}

TEST_F(WorkerTest, RequeuedJobRunsAgainOnlyAfterTheJobsBehindIt) {
  // Queued in one burst while the worker is held, so the order is fixed.
  WorkerJob hold{};
  static std::mutex gate;
  gate.lock();
  hold.Run = [](void*) -> int32_t {
    std::lock_guard<std::mutex> wait(gate);
    return 0;
  };
  std::strcpy(hold.Tag, "CALL");
  hold.Counter = 1;
  QueueJob(hold);
  std::thread queuer([] {
    QueueJob(MakeJob("A", 1, 1));
    QueueJob(MakeJob("B", 0, 1));
    QueueJob(MakeJob("C", 0, 1));
  });
  // QueueJob never waits for the running job, so all three are queued
  // behind the held one before it may end.
  queuer.join();
  gate.unlock();
  ASSERT_TRUE(journal_.WaitFor("A;B;C;A;"));
  EXPECT_EQ(journal_.Get(), "A;B;C;A;");
}

TEST_F(WorkerTest, AWaitingJobDoesNotHoldUpTheJobsBehindIt) {
  QueueJob(MakeJob("slow-start", 0, 1000));  // waits about a second
  QueueJob(MakeJob("prompt", 0, 1));
  ASSERT_TRUE(journal_.WaitFor("prompt"));
  EXPECT_EQ(journal_.Get(), "prompt;");
  ASSERT_TRUE(journal_.WaitFor("slow-start"));
}

TEST_F(WorkerTest, StatusIdleBusyAndAfterShutdown) {
  EXPECT_EQ(WorkerStatus(), 5);
  QueueJob(MakeJob("later", 0, 100000));
  EXPECT_EQ(WorkerStatus(), 3);
  size_t before = HeapBytesInUse();
  ShutdownJobQueue();  // frees the waiting job and its argument
  EXPECT_EQ(WorkerStatus(), 0);
  EXPECT_LT(HeapBytesInUse(), before);
  QueueJob(MakeJob("after", 0, 1));  // nothing is queued after shut-down
  EXPECT_EQ(WorkerStatus(), 0);
  CreateJobQueue();  // for TearDown
  StartWorker();
}

// A trace can take seconds: queuing (a join on the game thread) must not wait
// for the running job, and the new job still runs only after it.
TEST_F(WorkerTest, QueueingWhileASlowJobRunsDoesNotWaitForIt) {
  static std::mutex gate;
  gate.lock();
  WorkerJob slow{};
  slow.Run = [](void*) -> int32_t {
    g_journal->Add("slow started");
    std::lock_guard<std::mutex> wait(gate);
    g_journal->Add("slow done");
    return 0;
  };
  std::strcpy(slow.Tag, "CALL");
  slow.Counter = 1;
  QueueJob(slow);
  ASSERT_TRUE(journal_.WaitFor("slow started"));
  QueueJob(MakeJob("queued", 0, 1));  // returns while the slow job still runs
  EXPECT_EQ(WorkerStatus(), kWorkerRunning | kWorkerBusy);
  EXPECT_EQ(journal_.Get(), "slow started;");
  gate.unlock();
  ASSERT_TRUE(journal_.WaitFor("queued"));
  EXPECT_EQ(journal_.Get(), "slow started;slow done;queued;");
}

TEST_F(WorkerTest, ShutdownLetsTheRunningJobFinishAndDropsTheRest) {
  // A gate another thread opens (a mutex may only be unlocked by its owner).
  static std::mutex lock;
  static std::condition_variable opened;
  static bool open;
  open = false;
  WorkerJob slow{};
  slow.Run = [](void*) -> int32_t {
    g_journal->Add("slow started");
    std::unique_lock<std::mutex> wait(lock);
    opened.wait(wait, [] { return open; });
    g_journal->Add("slow done");
    return 7;  // would run again
  };
  std::strcpy(slow.Tag, "CALL");
  slow.Counter = 1;
  QueueJob(slow);
  ASSERT_TRUE(journal_.WaitFor("slow started"));
  QueueJob(MakeJob("never", 0, 1));
  // The slow job may end only once the shut-down has freed the waiting one
  // (the heap shrinks by it), so it can neither run again nor let "never" run.
  const size_t withNever = HeapBytesInUse();
  std::thread release([withNever] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (HeapBytesInUse() >= withNever && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    opened.notify_all();
  });
  ShutdownJobQueue();
  release.join();
  EXPECT_EQ(journal_.Get(), "slow started;slow done;");
  EXPECT_EQ(HeapBytesInUse(), 0u);
  CreateJobQueue();  // for TearDown
  StartWorker();
}

// The queue holds kMaxQueuedJobs jobs, the running one counted: a job beyond
// that is refused and its argument freed at once, and a running job that asks
// to run again still finds its place although the queue filled up meanwhile.
TEST_F(WorkerTest, AFullQueueRefusesAndFreesTheArgumentButKeepsTheRunningJobsPlace) {
  static std::mutex lock;
  static std::condition_variable opened;
  static bool open;
  open = false;
  WorkerJob slow = MakeJob("slow", 0, 1);
  slow.Run = [](void* argument) -> int32_t {
    g_journal->Add("slow started");
    std::unique_lock<std::mutex> wait(lock);
    opened.wait(wait, [] { return open; });
    auto* arg = static_cast<JobArgument*>(argument);
    g_journal->Add("slow ran");
    return arg->runsLeft++ == 0 ? 1 : 0;  // once more, at once
  };
  ASSERT_TRUE(QueueJob(slow));
  ASSERT_TRUE(journal_.WaitFor("slow started"));
  for (int i = 1; i < kMaxQueuedJobs; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(QueueJob(MakeJob("later", 0, 100000)));
  }
  const size_t before = HeapBytesInUse();
  EXPECT_FALSE(QueueJob(MakeJob("refused", 0, 1)));
  EXPECT_EQ(HeapBytesInUse(), before);
  {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    opened.notify_all();
  }
  ASSERT_TRUE(journal_.WaitFor("slow started;slow ran;slow started;slow ran;"));
}

TEST_F(WorkerTest, JobsWithAnotherTagAreDroppedUnrun) {
  WorkerJob odd = MakeJob("odd", 0, 1);
  std::strcpy(odd.Tag, "CALLX");
  QueueJob(odd);
  QueueJob(MakeJob("normal", 0, 1));
  ASSERT_TRUE(journal_.WaitFor("normal"));
  EXPECT_EQ(journal_.Get(), "normal;");
}

}  // namespace
