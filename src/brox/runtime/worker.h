// The worker thread and its bounded job queue.
//
// A job's Counter is how long it waits before it runs, in worker passes of
// about 1 ms each (0 or less: due at once). Due jobs run in the order they
// became due; jobs due at the same moment run in queue order, and a waiting
// job never holds up a job due before it. Jobs run one at a time on the
// worker thread, without JobQueueLock held: QueueJob and WorkerStatus never
// wait for a running job (a search can take a while; the game thread must
// not stall behind it). The worker sleeps until the next job is due or a
// new one arrives, and taking a job costs the same with an empty queue as
// with a full one.
// Lock order: JobQueueLock before IrcLock and the heap's lock; no job holds
// JobQueueLock.
#pragma once

#include <cstdint>

namespace brox {

struct WorkerJob {
  // The job's work: 0 means finished, any other value is the Counter for the
  // next run (the job is queued again).
  int32_t (*Run)(void* argument);
  void* Argument;  // heap block owned by the job, freed with BroxFree when it finishes
  char Tag[32];    // "CALL"; any other tag is removed without running
  int32_t Counter;
};

constexpr int kWorkerRunning = 1;
constexpr int kWorkerBusy = 2;
constexpr int kWorkerIdle = 4;

// Jobs the queue holds at most, the running one included (so a job that asks
// to run again always finds its place).
constexpr int kMaxQueuedJobs = 64;

// Creates the empty queue at start-up, before the worker starts.
void CreateJobQueue();
// Starts the worker thread unless one exists at start-up, after the database and the player table.
void StartWorker();
// Copies `job` into a new queued job; the Argument passes to the queue. False
// when the job was refused: the queue is full (kMaxQueuedJobs) or does not
// exist (before start-up, after shut-down); the argument is then freed and
// the caller says so if it matters. Any thread; never waits for a job.
bool QueueJob(const WorkerJob& job);
// 0 without a worker, else 1 + (2 busy | 4 idle); busy while a job is queued
// or running.
int WorkerStatus();
// Frees every queued job and its argument unrun, lets a running job finish
// (it is never interrupted, and is freed instead of queued again), stops the
// worker and frees the queue. Blocks until a running job returns (jobs are
// database searches and file writes, each short). Game thread.
void ShutdownJobQueue();

}  // namespace brox
