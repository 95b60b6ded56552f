// Node lookup: the plug-in side of route tracing.
//
// The join hook asks for the joining player's trace (game thread): one
// request per player id, so every player in the game is traced, whatever the
// crowd. Requests wait in a line that the trace threads take from in join
// order, woken by the level clock's next tick; the trace threads (MainSettings::Parallel_Traces of
// them, made when the library is loaded, never at a join) each run BroxTrace's Trace for one
// player's address at a time (no host call, no record access) and hand the
// result back. The worker thread and its jobs are not involved, so traces
// never hold up other work. A player who leaves (or whose id gets a new
// join) before his trace has started is taken out of the line and never
// traced. ApplyFinishedTraces, called by the level think script's 0.1 s
// timer on the game thread, applies the results (the reports to IRC class
// 'a', the node written into the player's record when that record still
// belongs to him, the node-ban check).
#pragma once

#include <cstdint>

#include "players/player_table.h"
#include "runtime/ptr_array.h"

namespace brox {

constexpr int kTraceAddressBytes = 256;
// Trace threads: Parallel_Traces clamped to this range; 0 or a missing key
// gives the default.
constexpr int kDefaultParallelTraces = 64;
constexpr int kMaxParallelTraces = kPlayerSlots;

// A trace request (a heap block owned by the line of waiting requests, then
// by the trace thread that takes it), and in a copy the finished trace.
// Filled on the game thread at the join; the trace thread writes only the
// result fields of the copy.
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
// empty lines of waiting requests and finished traces, and the trace threads
// (g_MainSettings.Parallel_Traces, read now; a rehash does not change their
// number). The threads run in the network namespace of the calling thread.
// Game thread.
void LoadTraceLibrary();
// The same with `path` tried first instead of the file beside Brox.so.
void LoadTraceLibraryFrom(const char* path);
// The number of trace threads running.
int TraceThreadCount();

// Join hook: asks for the trace of `playerId` at `address` (copied; an
// address longer than 255 bytes is not traced). Every call marks a new join
// on that id: a waiting request or a result of the id's earlier occupant is
// dropped. The player's record must exist (its Name identifies the player
// when the result is applied); without one nothing is traced. The request
// waits for the next level tick (ApplyFinishedTraces), which wakes the trace
// threads, so none of them competes with the rest of the join's frame; then
// it waits for a free thread. Costs a heap block and a short lock, never a
// wait for a trace. Game thread.
void QueueTraceForPlayer(int playerId, const char* address);

// Leave hook: the player's request, when it still waits, is dropped unrun
// (a trace already running is reported with the name "None"). Game thread.
void ForgetTraceForPlayer(int playerId);

// Traces argument->Address, then hands a copy of the argument with the
// result to the finished list; the caller still owns and frees `argument`.
// Always 0 (finished), so it also serves as a WorkerJob function. Trace
// thread (or any thread but the game thread); touches neither the host nor
// the player records.
int32_t TracePlayerJob(void* argument);

// Wakes the trace threads for the waiting requests, then applies the
// finished traces. A result is applied when the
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

// Shut-down, after the job queue: frees the waiting requests unrun, lets the
// running traces end (most in well under a second, none in more than about
// 11 s), stops the trace threads and frees the finished traces not yet
// applied. Game thread.
void FreeFinishedTraces();

}  // namespace brox
