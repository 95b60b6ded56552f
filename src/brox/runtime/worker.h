// The worker thread and its first-in-first-out job queue.
//
// A job's Counter is the number of worker passes (about 1 ms each) it waits
// before it runs; a waiting job never holds up the jobs queued behind it. At
// most one job runs per pass and jobs run one at a time, but a job runs
// without JobQueueLock: QueueJob and WorkerStatus never wait for a running job
// (a trace can take seconds; the game thread must not stall behind it).
// Lock order: JobQueueLock before IrcLock; no job holds JobQueueLock.
#pragma once

#include <cstdint>

namespace brox {

struct WorkerJob {
  // The job's work: 0 means finished, any other value is the Counter for the
  // next run (the job goes back to the tail of the queue).
  int32_t (*Run)(void* argument);
  void* Argument;  // heap block owned by the job, freed with BroxFree when it finishes
  char Tag[32];    // "CALL"; any other tag is removed without running
  int32_t Counter;
};

constexpr int kWorkerRunning = 1;
constexpr int kWorkerBusy = 2;
constexpr int kWorkerIdle = 4;

// Creates JobQueueLock and the empty queue (start-up step 11).
void CreateJobQueue();
// Starts the worker thread unless one exists (start-up step 12).
void StartWorker();
// Copies `job` into a new queued job at the tail; the Argument passes to the
// queue. After shut-down the argument is freed and nothing is queued.
void QueueJob(const WorkerJob& job);
// 0 without a worker, else 1 + (2 busy | 4 idle).
int WorkerStatus();
// Frees every queued job and its argument, lets a running job finish, stops
// the worker and frees the queue. Blocks until a running job returns.
void ShutdownJobQueue();

}  // namespace brox
