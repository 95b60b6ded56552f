// The searches of the ban and node-ban commands over tables that only grow
// (Log, NodeBans), run off the game thread (db/background_query.h), and the
// indexes that answer them.
//
// - The ban log (the five latest bans) reads the index Log(Type, time).
// - A text search ("LIKE '%text%'", with SQLite's LIKE rules: % and _ are
//   wildcards, ASCII letters match either case) reads an FTS5 trigram index
//   of the searched columns, joined to the table and checked with the same
//   LIKE: the same rows in the same order (rowid order) as a scan gives. A
//   text under 3 characters, or one with a wildcard in it, cannot use the
//   trigrams and scans, as do all searches until the index is ready.
//
// The indexes are kept up to date by triggers on the tables. A database
// written by an older Brox gets them at start-up, on a thread of their own:
// the trigram index is filled in small transactions with gaps between them.
// SQLite's automatic merging of the trigram index is off, so that an insert
// on the game thread stays short; that thread merges it in small steps, and
// folds the write-ahead log back into the file. A statement of the game
// thread that finds the lock held by that thread interrupts it (the
// transaction is rolled back and made again after a pause) rather than wait
// for it. The index of Log, whose rows have no INTEGER PRIMARY KEY, is made
// again when a VACUUM has given them new rowids.
#pragma once

#include <cstddef>

#include "db/background_query.h"

struct sqlite3;

namespace brox {

// Makes the indexes (empty) and their triggers inside the open transaction
// of `db`: for a database whose tables are being made now.
bool MakeSearchIndexes(sqlite3* db);

// Starts building (or checking) the indexes on the open database. Called by
// StartDatabase; idempotent while running.
void StartSearchIndexes();
// Stops and joins the index thread (before the connection closes).
void StopSearchIndexes();
// Whether the trigram indexes are ready (searches use them).
bool SearchIndexesReady();

// Called by the plug-in connection's busy handler when a statement waits
// for the write lock: the index thread leaves the lock free for a while, and
// a transaction of its own that holds it now is interrupted (rolled back and
// made again later), so the statement need not wait for it.
void LeaveWriteLockToGame();

// The searches, as DbQueryInBackground: false when it refused.
// Log rows whose Action contains `text`, at most 10.
bool DbSearchLog(DbBackgroundDone done, const void* context, size_t contextSize, const char* text);
// The five latest BAN rows of Log (Action, and State: "stands", "ended" or
// "lifted" for the ban of the nick the row begins with, made at the same
// second, by the clock `now`; "unknown" for a row in no ban command's words).
bool DbSearchBanLog(DbBackgroundDone done, const void* context, size_t contextSize, long long now);
// NodeBans rows whose Nick or Node contains `text`, at most 10.
bool DbSearchNodeBans(DbBackgroundDone done, const void* context, size_t contextSize,
                      const char* text);
// The NodeBans rows a lift by `text` may mean: the one numbered `number`,
// those whose Nick contains `text` and those whose Node is `text`; at most 2
// (one tells which, two that the text must be refined).
bool DbSearchNodeBansToLift(DbBackgroundDone done, const void* context, size_t contextSize,
                            long long number, const char* text);

}  // namespace brox
