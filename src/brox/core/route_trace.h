// Node lookup: the plug-in side of route tracing.
//
// The join hook asks for the joining player's trace (game thread). Requests
// wait in a short line on the game thread, at most one per player id, and
// are handed to the worker one at a time: a request goes out only when the
// previous trace's result has come back, and only after the game thread has
// checked that its player is still in the game, so a player who left (or
// whose id now belongs to someone else) is never traced, and a backlog stays
// here, bounded, instead of in the worker's queue. The worker runs only
// BroxTrace's Trace for the player's address (no host call, no record
// access) and hands the result back; ApplyFinishedTraces, called by the level
// think script's 0.1 s timer on the game thread, applies it (the reports to
// IRC class 'a', the node written into the player's record when that record
// still belongs to him, the node-ban check) and sends the next request out.
#pragma once

#include <cstdint>

#include "players/player_table.h"
#include "runtime/ptr_array.h"

namespace brox {

constexpr int kTraceAddressBytes = 256;
// Requests that may wait for the worker. At most one per player id; a join
// that finds the line full of players still in the game is not traced (said
// on the console). A silent route costs about 0.6 s and a request goes out
// on a 0.1 s tick, so the last request in a full line starts within about
// 45 s of its join.
constexpr int kMaxWaitingTraces = 64;

// A trace request, then the trace job's argument block (a heap block owned by
// the job, freed by the worker when the job finishes). Filled on the game
// thread at the join; the worker writes only the result fields.
struct TraceJobArgument {
  int32_t PlayerId;
  uint32_t Ticket;                   // identifies the join (see QueueTraceForPlayer)
  char Address[kTraceAddressBytes];  // the player's address text at the join
  char Name[kPlayerNameBytes];       // his record's Name at the join
  PtrArray* Hops;                    // result: hop texts (heap), null until traced
  char* Error;                       // result: Trace's error text (heap), or null
};

// Start-up: loads BroxTrace.so from the directory of Brox.so (dladdr), else
// through the loader's search path, looks up SetFunctions and Trace, and hands
// the library BroxAlloc and BroxRealloc. A missing library or export ends the
// process through FatalError. The library is never unloaded. Also starts the
// empty lines of waiting requests and finished traces. Game thread.
void LoadTraceLibrary();
// The same with `path` tried first instead of the file beside Brox.so.
void LoadTraceLibraryFrom(const char* path);

// Join hook: asks for the trace of `playerId` at `address` (copied; an
// address longer than 255 bytes is not traced). Every call marks a new join
// on that id: a request or result of the id's earlier occupant is dropped.
// The player's record must exist (its Name identifies the player when the
// result is applied); without one nothing is traced. When no trace is out,
// the request goes to the worker at once; otherwise it waits (see
// kMaxWaitingTraces). Never waits for the worker. Game thread.
void QueueTraceForPlayer(int playerId, const char* address);

// The WorkerJob function: traces argument->Address, then hands a copy of the
// argument with the result to the finished list. Always 0 (finished). Worker
// thread; touches neither the host nor the player records.
int32_t TracePlayerJob(void* argument);

// Applies the finished trace, then sends the next waiting request of a
// player still in the game to the worker. A result is applied when the
// record in the player's slot still belongs to him (the same join, the same
// Name, and the host still gives the traced address for that id): an error
// text is reported ("%s") and the node emptied; otherwise the last hop that is
// neither "TimeOut" nor his own address is his node ("%S's node is: %s", then
// CheckNodeBan), or, without such a hop, "%S's IP is: %s" and an empty node.
// A player who left or whose id now belongs to someone else gets "%S's IP is:
// %s" with the name "None" and nothing is written. Game thread.
void ApplyFinishedTraces();

// Boots the record's player when a NodeBans row matches his Name or Node:
// BootPlayer with "You were banned on %s for \"%s\" by %s." (Date, Reason,
// Banner of the first row), then "msg %s was kicked from the game (banned)".
// Game thread.
void CheckNodeBan(PlayerRecord* record);

// Shut-down, after the job queue: frees the waiting requests and the finished
// traces not yet applied; results of traces finishing later are dropped.
void FreeFinishedTraces();

}  // namespace brox
