#include "runtime/worker.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/heap.h"

namespace brox {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kPass = std::chrono::milliseconds(1);

struct QueuedJob {
  WorkerJob job;
  Clock::time_point due;
  uint64_t order;  // queue order, for jobs due at the same moment
};

// The queue is a binary min-heap over (due, order) in a fixed slot block, so
// queuing and taking the next job cost O(log kMaxQueuedJobs) whatever the
// backlog, and nothing is allocated while the lock is held.
struct JobQueue {
  QueuedJob** slots = nullptr;  // kMaxQueuedJobs slots, null when no queue exists
  int count = 0;                // queued jobs
  bool running = false;         // a job taken from the queue is running
  bool stop = false;            // the worker is to end
  uint64_t nextOrder = 0;
};

// JobQueueLock: guards g_queue and every job in it. Never destroyed, so a
// late QueueJob from another thread finds it even after shut-down.
std::mutex& JobQueueLock() {
  static std::mutex lock;
  return lock;
}
// Signalled (under JobQueueLock) when a job is queued and at shut-down.
std::condition_variable& QueueChanged() {
  static std::condition_variable changed;
  return changed;
}
JobQueue g_queue;                 // guarded by JobQueueLock
std::thread* g_worker = nullptr;  // game thread only (start-up, shut-down)

void FreeJob(QueuedJob* job) {
  if (job->job.Argument) BroxFree(job->job.Argument);
  BroxFree(job);
}

bool Before(const QueuedJob* a, const QueuedJob* b) {
  return a->due != b->due ? a->due < b->due : a->order < b->order;
}

// JobQueueLock held; a slot is free.
void PushLocked(QueuedJob* job) {
  job->order = g_queue.nextOrder++;
  int at = g_queue.count++;
  while (at > 0) {
    const int parent = (at - 1) / 2;
    if (!Before(job, g_queue.slots[parent])) break;
    g_queue.slots[at] = g_queue.slots[parent];
    at = parent;
  }
  g_queue.slots[at] = job;
}

// JobQueueLock held; the queue is not empty.
QueuedJob* PopLocked() {
  QueuedJob* head = g_queue.slots[0];
  QueuedJob* last = g_queue.slots[--g_queue.count];
  int at = 0;
  for (;;) {
    int child = 2 * at + 1;
    if (child >= g_queue.count) break;
    if (child + 1 < g_queue.count && Before(g_queue.slots[child + 1], g_queue.slots[child])) {
      ++child;
    }
    if (!Before(g_queue.slots[child], last)) break;
    g_queue.slots[at] = g_queue.slots[child];
    at = child;
  }
  if (g_queue.count > 0) g_queue.slots[at] = last;
  return head;
}

Clock::time_point DueAfter(int32_t counter) {
  return Clock::now() + kPass * (counter > 0 ? counter : 0);
}

// Sleeps until a job is due (or a new one arrives), runs it without the lock,
// and queues it again when it asks to; ends when told to stop.
void WorkerLoop() {
  std::unique_lock<std::mutex> guard(JobQueueLock());
  for (;;) {
    if (g_queue.stop) return;
    if (g_queue.count == 0) {
      QueueChanged().wait(guard);
      continue;
    }
    const Clock::time_point due = g_queue.slots[0]->due;
    if (Clock::now() < due) {
      QueueChanged().wait_until(guard, due);
      continue;
    }
    QueuedJob* job = PopLocked();
    if (std::strcmp(job->job.Tag, "CALL") != 0 || job->job.Run == nullptr) {
      FreeJob(job);
      continue;
    }
    g_queue.running = true;
    guard.unlock();
    const int32_t again = job->job.Run(job->job.Argument);
    guard.lock();
    g_queue.running = false;
    if (again != 0 && !g_queue.stop && g_queue.slots != nullptr) {
      job->job.Counter = again;
      job->due = DueAfter(again);
      PushLocked(job);  // its place was kept while it ran
    } else {
      FreeJob(job);
    }
  }
}

}  // namespace

void CreateJobQueue() {
  std::lock_guard<std::mutex> guard(JobQueueLock());
  if (g_queue.slots != nullptr) return;
  g_queue = JobQueue{};
  g_queue.slots = static_cast<QueuedJob**>(BroxAlloc(sizeof(QueuedJob*) * kMaxQueuedJobs));
}

void StartWorker() {
  if (g_worker) return;
  {
    std::lock_guard<std::mutex> guard(JobQueueLock());
    if (g_queue.slots == nullptr) return;
    g_queue.stop = false;
  }
  g_worker = new std::thread(WorkerLoop);
}

bool QueueJob(const WorkerJob& job) {
  // Allocated before the lock is taken; the heap has its own.
  auto* queued = static_cast<QueuedJob*>(BroxAlloc(sizeof(QueuedJob)));
  queued->job = job;
  queued->job.Tag[sizeof(queued->job.Tag) - 1] = '\0';
  queued->due = DueAfter(job.Counter);
  {
    std::lock_guard<std::mutex> guard(JobQueueLock());
    const int held = g_queue.count + (g_queue.running ? 1 : 0);
    if (g_queue.slots != nullptr && held < kMaxQueuedJobs) {
      PushLocked(queued);
      QueueChanged().notify_one();
      return true;
    }
  }
  FreeJob(queued);
  return false;
}

int WorkerStatus() {
  if (!g_worker) return 0;
  std::lock_guard<std::mutex> guard(JobQueueLock());
  const bool idle = g_queue.count == 0 && !g_queue.running;
  return kWorkerRunning | (idle ? kWorkerIdle : kWorkerBusy);
}

void ShutdownJobQueue() {
  {
    // Queued jobs are freed unrun; a running job finishes and is then freed
    // instead of going back to the queue.
    std::lock_guard<std::mutex> guard(JobQueueLock());
    if (g_queue.slots != nullptr) {
      for (int i = 0; i < g_queue.count; ++i) FreeJob(g_queue.slots[i]);
      BroxFree(g_queue.slots);
    }
    g_queue.slots = nullptr;
    g_queue.count = 0;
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
