#include "runtime/worker.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/heap.h"
#include "runtime/heap_list.h"
#include "runtime/thread_annotations.h"

namespace brox {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kPass = std::chrono::milliseconds(1);

// A job in the queue. It owns its argument block, which goes with it.
struct QueuedJob {
  WorkerJob job;
  Clock::time_point due;
  uint64_t order;  // queue order, for jobs due at the same moment
  ~QueuedJob() { BroxFree(job.Argument); }
};
using JobPtr = HeapPtr<QueuedJob>;

// JobQueueLock: guards the queue and every job in it. Trivially destroyed,
// so a late QueueJob from another thread finds it even after shut-down.
Mutex g_jobQueueLock;

// The queue is a binary min-heap over (due, order) in a block reserved for
// kMaxQueuedJobs, so queuing and taking the next job cost O(log
// kMaxQueuedJobs) whatever the backlog, and nothing is allocated while the
// lock is held.
struct JobQueue {
  HeapList<JobPtr> slots;  // the heap order; empty and without a block when no queue exists
  bool exists = false;     // between CreateJobQueue and ShutdownJobQueue
  bool running = false;    // a job taken from the queue is running
  bool stop = false;       // the worker is to end
  uint64_t nextOrder = 0;
};
JobQueue g_queue GUARDED_BY(g_jobQueueLock);

// Signalled (under JobQueueLock) when a job is queued and at shut-down. A
// plain condition variable on the lock's own mutex: a signal takes no further
// lock, so queueing a job never waits for the worker going to sleep.
std::condition_variable& QueueChanged() {
  static std::condition_variable changed;
  return changed;
}

// Waits on QueueChanged with JobQueueLock held (as it is again on return).
template <typename Wait>
void WaitHeld(Wait wait) REQUIRES(g_jobQueueLock) {
  std::unique_lock<std::mutex> held(g_jobQueueLock.native(), std::adopt_lock);
  wait(held);
  held.release();
}
std::thread* g_worker = nullptr;  // game thread only (start-up, shut-down)

bool Before(const JobPtr& a, const JobPtr& b) {
  return a->due != b->due ? a->due < b->due : a->order < b->order;
}

// A slot is free (the queue holds fewer than kMaxQueuedJobs).
void PushLocked(JobPtr job) REQUIRES(g_jobQueueLock) {
  HeapList<JobPtr>& slots = g_queue.slots;
  job->order = g_queue.nextOrder++;
  int at = slots.Count();
  slots.Push();  // within the reserved block: no allocation
  while (at > 0) {
    const int parent = (at - 1) / 2;
    if (!Before(job, slots[parent])) break;
    slots[at] = std::move(slots[parent]);
    at = parent;
  }
  slots[at] = std::move(job);
}

// The queue is not empty.
JobPtr PopLocked() REQUIRES(g_jobQueueLock) {
  HeapList<JobPtr>& slots = g_queue.slots;
  JobPtr head = std::move(slots[0]);
  JobPtr last = slots.Take(slots.Count() - 1);
  const int count = slots.Count();
  if (count == 0) return head;
  int at = 0;
  for (;;) {
    int child = 2 * at + 1;
    if (child >= count) break;
    if (child + 1 < count && Before(slots[child + 1], slots[child])) ++child;
    if (!Before(slots[child], last)) break;
    slots[at] = std::move(slots[child]);
    at = child;
  }
  slots[at] = std::move(last);
  return head;
}

Clock::time_point DueAfter(int32_t counter) {
  return Clock::now() + kPass * (counter > 0 ? counter : 0);
}

// Sleeps until a job is due (or a new one arrives), runs it without the lock,
// and queues it again when it asks to; ends when told to stop.
void WorkerLoop() EXCLUDES(g_jobQueueLock) {
  g_jobQueueLock.lock();
  for (;;) {
    if (g_queue.stop) break;
    if (g_queue.slots.Empty()) {
      WaitHeld([](std::unique_lock<std::mutex>& held) { QueueChanged().wait(held); });
      continue;
    }
    const Clock::time_point due = g_queue.slots[0]->due;
    if (Clock::now() < due) {
      WaitHeld([due](std::unique_lock<std::mutex>& held) { QueueChanged().wait_until(held, due); });
      continue;
    }
    JobPtr job = PopLocked();
    if (std::strcmp(job->job.Tag, "CALL") != 0 || job->job.Run == nullptr) continue;  // freed
    g_queue.running = true;
    // The job runs without the lock: QueueJob and WorkerStatus never wait for it.
    g_jobQueueLock.unlock();
    const int32_t again = job->job.Run(job->job.Argument);
    g_jobQueueLock.lock();
    g_queue.running = false;
    if (again != 0 && !g_queue.stop && g_queue.exists) {
      job->job.Counter = again;
      job->due = DueAfter(again);
      PushLocked(std::move(job));  // its place was kept while it ran
    }
  }
  g_jobQueueLock.unlock();
}

}  // namespace

void CreateJobQueue() {
  MutexLock<Mutex> guard(g_jobQueueLock);
  if (g_queue.exists) return;
  g_queue.slots.Clear();
  g_queue.slots.Reserve(kMaxQueuedJobs);
  g_queue.exists = true;
  g_queue.running = false;
  g_queue.stop = false;
  g_queue.nextOrder = 0;
}

void StartWorker() {
  if (g_worker) return;
  {
    MutexLock<Mutex> guard(g_jobQueueLock);
    if (!g_queue.exists) return;
    g_queue.stop = false;
  }
  g_worker = new std::thread(WorkerLoop);
}

bool QueueJob(const WorkerJob& job) {
  // Made before the lock is taken; the heap has its own.
  JobPtr queued = MakeHeap<QueuedJob>();
  queued->job = job;
  queued->job.Tag[sizeof(queued->job.Tag) - 1] = '\0';
  queued->due = DueAfter(job.Counter);
  {
    MutexLock<Mutex> guard(g_jobQueueLock);
    const int held = g_queue.slots.Count() + (g_queue.running ? 1 : 0);
    if (g_queue.exists && held < kMaxQueuedJobs) {
      PushLocked(std::move(queued));
      QueueChanged().notify_one();
      return true;
    }
  }
  return false;  // the refused job and its argument are freed here
}

int WorkerStatus() {
  if (!g_worker) return 0;
  MutexLock<Mutex> guard(g_jobQueueLock);
  const bool idle = g_queue.slots.Empty() && !g_queue.running;
  return kWorkerRunning | (idle ? kWorkerIdle : kWorkerBusy);
}

void ShutdownJobQueue() {
  {
    // Queued jobs are freed unrun; a running job finishes and is then freed
    // instead of going back to the queue.
    MutexLock<Mutex> guard(g_jobQueueLock);
    g_queue.slots.Clear();
    g_queue.exists = false;
    g_queue.stop = true;
    QueueChanged().notify_all();
  }
  if (g_worker) {
    g_worker->join();
    delete g_worker;
    g_worker = nullptr;
  }
}

}  // namespace brox
