#include "runtime/worker.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/heap.h"
#include "runtime/ptr_array.h"

namespace brox {
namespace {

// JobQueueLock guards g_queue, every job in it, and g_running.
std::recursive_mutex* g_jobQueueLock = nullptr;
PtrArray* g_queue = nullptr;      // guarded by *g_jobQueueLock
WorkerJob* g_running = nullptr;   // guarded by *g_jobQueueLock: the job being run
std::thread* g_worker = nullptr;  // game thread only (start-up, shut-down)
std::atomic<bool> g_stopWorker{false};

void FreeJob(WorkerJob* job) {
  if (job->Argument) BroxFree(job->Argument);
  BroxFree(job);
}

// Takes the job to run on this pass: every queued job waits one pass less and
// the first due one leaves the queue. Null when none is due.
WorkerJob* TakeDueJob() {
  std::lock_guard<std::recursive_mutex> guard(*g_jobQueueLock);
  if (g_stopWorker.load() || !g_queue) return nullptr;
  int due = -1;
  for (int i = 0; i < g_queue->count; ++i) {
    auto* job = static_cast<WorkerJob*>(g_queue->items[i]);
    if (job->Counter > 0) --job->Counter;
    if (due < 0 && job->Counter <= 0) due = i;
  }
  if (due < 0) return nullptr;
  auto* job = static_cast<WorkerJob*>(g_queue->items[due]);
  PtrArrayRemoveAt(g_queue, due);
  if (std::strcmp(job->Tag, "CALL") != 0 || !job->Run) {
    FreeJob(job);
    return nullptr;
  }
  g_running = job;
  return job;
}

// One pass. The job runs without JobQueueLock, so the game thread can queue
// work (a join) while a trace takes seconds; jobs still run one at a time.
void WorkerPass() {
  WorkerJob* job = TakeDueJob();
  if (job) {
    int32_t again = job->Run(job->Argument);
    std::lock_guard<std::recursive_mutex> guard(*g_jobQueueLock);
    g_running = nullptr;
    if (again != 0 && g_queue && !g_stopWorker.load()) {
      job->Counter = again;
      PtrArrayPush(g_queue, job);
    } else {
      FreeJob(job);
    }
  }
  std::this_thread::yield();
}

void WorkerLoop() {
  while (!g_stopWorker.load()) {
    WorkerPass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void CreateJobQueue() {
  if (!g_jobQueueLock) g_jobQueueLock = new std::recursive_mutex;
  std::lock_guard<std::recursive_mutex> guard(*g_jobQueueLock);
  if (!g_queue) g_queue = PtrArrayCreate();
}

void StartWorker() {
  if (g_worker || !g_jobQueueLock) return;
  g_stopWorker.store(false);
  g_worker = new std::thread(WorkerLoop);
}

void QueueJob(const WorkerJob& job) {
  if (!g_jobQueueLock) {
    if (job.Argument) BroxFree(job.Argument);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(*g_jobQueueLock);
  if (!g_queue) {
    if (job.Argument) BroxFree(job.Argument);
    return;
  }
  auto* copy = static_cast<WorkerJob*>(BroxAlloc(sizeof(WorkerJob)));
  *copy = job;
  copy->Tag[sizeof(copy->Tag) - 1] = '\0';
  PtrArrayPush(g_queue, copy);
}

int WorkerStatus() {
  if (!g_worker || !g_jobQueueLock) return 0;
  std::lock_guard<std::recursive_mutex> guard(*g_jobQueueLock);
  bool idle = (!g_queue || g_queue->count == 0) && !g_running;
  return kWorkerRunning | (idle ? kWorkerIdle : kWorkerBusy);
}

void ShutdownJobQueue() {
  if (!g_jobQueueLock) return;
  {
    // Queued jobs are freed unrun; a job that is running finishes (it is never
    // interrupted) and is then freed instead of going back to the queue.
    std::lock_guard<std::recursive_mutex> guard(*g_jobQueueLock);
    if (g_queue) {
      for (int i = 0; i < g_queue->count; ++i) FreeJob(static_cast<WorkerJob*>(g_queue->items[i]));
      BroxFree(g_queue->items);
      BroxFree(g_queue);
      g_queue = nullptr;
    }
    g_stopWorker.store(true);
  }
  if (g_worker) {
    g_worker->join();
    delete g_worker;
    g_worker = nullptr;
  }
  delete g_jobQueueLock;
  g_jobQueueLock = nullptr;
}

}  // namespace brox
