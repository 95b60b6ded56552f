// Reads that can be slow on a big table (a LIKE search over every row of a
// table that only grows), run off the game thread.
//
// The statement is formatted on the caller's thread and run on the worker
// thread, through a read-only SQLite connection of its own, kept open from
// one query to the next: neither the game thread nor the plug-in's own
// connection waits for it (the database is in WAL mode, so the reader never
// holds up a writer). The rows come back on the game thread, through the
// callback, when the level clock calls DeliverBackgroundQueries. The same
// statement gives the same rows in the same order as it would on the
// plug-in's connection: it runs on the same file, committed rows only.
#pragma once

#include <cstddef>

#include "db/database.h"

namespace brox {

// Queries under way at once (queued, running, or finished and not yet
// delivered). One more is refused, so a flood of searches cannot fill the
// worker's queue and hold up the route traces.
constexpr int kMaxBackgroundQueries = 8;
// Bytes of context a query carries back to its callback.
constexpr size_t kMaxBackgroundContext = 2048;
// A query still running after this long is stopped (it ends with an error).
constexpr int kBackgroundQueryLimitMs = 5000;

// Game thread. `context` is the copy of the caller's bytes; `rows` the rows
// (freed after the call); `error` SQLite's error text, or null on success
// (the rows are then empty).
using DbBackgroundDone = void (*)(const void* context, DbResult* rows, const char* error);

// Formats the statement with SQLite's printf (%q, %Q, %d ...) and keeps it,
// with a copy of `contextSize` bytes of `context` (at most
// kMaxBackgroundContext), for the worker; the next DeliverBackgroundQueries
// hands it over. Returns false, and `done` is never called, when
// kMaxBackgroundQueries are under way, the database is not open, or the
// context is too big. Game thread; takes no lock but the heap's.
bool DbQueryInBackground(DbBackgroundDone done, const void* context, size_t contextSize,
                         const char* format, ...);

// What an operator's statement hands back: as DbBackgroundDone, and how many
// rows were left out past the bounds.
using DbOperatorDone = void (*)(const void* context, DbResult* rows, int leftOut,
                                const char* error);

// An operator's statement (typed, not formatted; several statements all run),
// kept for the worker as DbQueryInBackground keeps a query, with two bounds:
// attaching a file (ATTACH, VACUUM INTO) is refused with SQLite's
// authorization error, and at most `maxRows` rows of at most `maxBytes`
// bytes in all are kept; later rows are still stepped (a write runs to its
// end) and counted. It may write: the worker opens a read-write connection of its own
// for it (a write of the game thread that finds the lock taken waits at most
// 2 ms, or is kept), and stops it after kBackgroundQueryLimitMs as any query.
// Returns false as DbQueryInBackground does. Game thread.
bool DbQueryOperatorInBackground(DbOperatorDone done, const void* context, size_t contextSize,
                                 const char* text, int maxRows, size_t maxBytes);

// Hands the queries asked for since the last call to the worker (one the
// worker's queue refuses ends at once, its callback given the error "the
// worker's queue is full"), then calls the callback of every finished
// query, in the order they finished. Game thread (the level clock, every
// 0.1 s), with IrcLock not held.
void DeliverBackgroundQueries();

// Queries under way now. Game thread.
int BackgroundQueriesUnderWay();
// Queries the worker has finished whose answers wait for the next
// DeliverBackgroundQueries. Any thread.
int BackgroundQueriesFinished();

// Shut-down, before the job queue: a running query stops at its next step,
// so the worker ends promptly. Queries asked for later are refused.
void StopBackgroundQueries();
// Shut-down, after the job queue: frees the finished results nobody took
// and closes the worker's connection; callbacks are not called. Start-up state again (queries are
// accepted).
void FreeBackgroundQueries();

}  // namespace brox
