// Node lookup: the plug-in side of route tracing.
//
// The join hook queues a trace job for the joining player (game thread); the
// worker runs only BroxTrace's Trace for the player's address (no host call,
// no record access) and queues the finished result; ApplyFinishedTraces,
// called by the level think script's 0.1 s timer on the game thread, applies
// each result: the reports to IRC class 'a', the node written into the
// player's record when that record still belongs to him, and the node-ban
// check.
#pragma once

#include <cstdint>

#include "players/player_table.h"
#include "runtime/ptr_array.h"

namespace brox {

constexpr int kTraceAddressBytes = 256;

// The trace job's argument block (a heap block owned by the job, freed by the
// worker when the job finishes). Filled on the game thread at the join; the
// worker writes only the result fields.
struct TraceJobArgument {
  int32_t PlayerId;
  char Address[kTraceAddressBytes];  // the player's address text at the join
  char Name[kPlayerNameBytes];       // his record's Name at the join
  PtrArray* Hops;                    // result: hop texts (heap), null until traced
  char* Error;                       // result: Trace's error text (heap), or null
};

// Start-up: loads BroxTrace.so from the directory of Brox.so (dladdr), else
// through the loader's search path, looks up SetFunctions and Trace, and hands
// the library BroxAlloc and BroxRealloc. A missing library or export ends the
// process through FatalError. The library is never unloaded. Also starts an
// empty list of finished traces. Game thread.
void LoadTraceLibrary();
// The same with `path` tried first instead of the file beside Brox.so.
void LoadTraceLibraryFrom(const char* path);

// Join hook: queues the trace of `playerId` at `address` (copied; an address
// longer than 255 bytes is not traced). The player's record must exist (its
// Name identifies the player when the result is applied); without one nothing
// is queued. Blocks while the worker runs a job (QueueJob). Game thread.
void QueueTraceForPlayer(int playerId, const char* address);

// The WorkerJob function: traces argument->Address, then hands a copy of the
// argument with the result to the finished list. Always 0 (finished). Worker
// thread; touches neither the host nor the player records.
int32_t TracePlayerJob(void* argument);

// Applies every finished trace, oldest first. For each: when the record in
// the player's slot still belongs to him (same Name, and the host still gives
// the traced address for that id), an error text is reported ("%s") and the
// node emptied; otherwise the last hop that is neither "TimeOut" nor his own
// address is his node ("%S's node is: %s", then CheckNodeBan), or, without
// such a hop, "%S's IP is: %s" and an empty node. A player who left or whose
// id now belongs to someone else gets "%S's IP is: %s" with the name "None"
// and nothing is written. Game thread.
void ApplyFinishedTraces();

// Boots the record's player when a NodeBans row matches his Name or Node:
// BootPlayer with "You were banned on %s for \"%s\" by %s." (Date, Reason,
// Banner of the first row), then "msg %s was kicked from the game (banned)".
// Game thread.
void CheckNodeBan(PlayerRecord* record);

// Shut-down, after the job queue: frees the finished traces not yet applied;
// results of traces finishing later are dropped.
void FreeFinishedTraces();

}  // namespace brox
