#include "core/route_trace.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

#include "db/database.h"
#include "host/console.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "runtime/fatal.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/worker.h"

namespace brox {
namespace {

using SetFunctionsFn = void (*)(void* (*)(size_t), void* (*)(void*, size_t));
using TraceFn = char* (*)(const char* address, PtrArray* hops);

constexpr const char* kLibraryName = "BroxTrace.so";
constexpr const char* kTimeOut = "TimeOut";

// Set at start-up on the game thread before the worker can run a trace job.
TraceFn g_trace = nullptr;

// Finished traces (TraceJobArgument blocks), oldest first. The worker appends,
// the game thread takes them; g_finishedLock guards the list and is never
// held while anything else is locked or called.
std::mutex g_finishedLock;
PtrArray* g_finished = nullptr;  // guarded by g_finishedLock

// Game thread only.
PtrArray* g_waiting = nullptr;        // TraceJobArgument requests in join order
bool g_traceOut = false;              // a request is with the worker, its result not yet taken
uint32_t g_slotTicket[kPlayerSlots];  // the ticket of each id's latest join
uint32_t g_lastTicket = 0;

void FreeResult(TraceJobArgument* result) {
  if (result == nullptr) return;
  PtrArrayDestroy(result->Hops);
  FreeIfSet(reinterpret_cast<void**>(&result->Error));
  BroxFree(result);
}

// Copies at most size-1 bytes of `text`, never half a UTF-8 character.
void CopyText(char* buffer, size_t size, const char* text) {
  const size_t length = Utf8CutLength(text, size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

// The directory of the module holding this code (Brox.so), with a trailing
// "/"; empty when unknown.
std::string OwnDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadTraceLibraryFrom), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// True when the player in slot `id` is still the one the trace was asked for:
// no join on that id since, a record with the same name, and the host still
// gives the traced address for that id. Game thread.
bool StillSamePlayer(const TraceJobArgument& trace, PlayerRecord* record) {
  if (record == nullptr || g_slotTicket[trace.PlayerId] != trace.Ticket ||
      std::strcmp(record->Name, trace.Name) != 0) {
    return false;
  }
  char* address = GameHost::GetPlayerAddress(trace.PlayerId);
  const bool same = address != nullptr && std::strcmp(address, trace.Address) == 0;
  GameHost::Free(address);
  return same;
}

void ApplyOne(const TraceJobArgument& trace) {
  PlayerRecord* record = GetPlayerRecord(trace.PlayerId);
  if (!StillSamePlayer(trace, record)) {
    IrcAlert('a', "%S's IP is: %s", L"None", trace.Address);
    return;
  }
  const wchar_t* wideName = GameHost::GetPlayerName(trace.PlayerId);
  if (wideName == nullptr) wideName = L"None";
  if (trace.Error != nullptr) {
    IrcAlert('a', "%s", trace.Error);
    record->Node[0] = '\0';
    return;
  }
  const char* node = nullptr;
  if (trace.Hops != nullptr) {
    for (int i = trace.Hops->count - 1; i >= 0 && node == nullptr; --i) {
      const char* hop = static_cast<const char*>(trace.Hops->items[i]);
      if (std::strcmp(hop, trace.Address) != 0 && std::strcmp(hop, kTimeOut) != 0) node = hop;
    }
  }
  if (node == nullptr) {
    IrcAlert('a', "%S's IP is: %s", wideName, trace.Address);
    record->Node[0] = '\0';
    return;
  }
  IrcAlert('a', "%S's node is: %s", wideName, node);
  CopyText(record->Node, sizeof record->Node, node);
  CheckNodeBan(record);
}

bool ValidSlot(int id) { return id >= 0 && id < kPlayerSlots; }

// Drops the waiting requests `drop` selects (not traced).
template <typename Drop>
void DropWaiting(Drop drop) {
  for (int i = g_waiting->count - 1; i >= 0; --i) {
    auto* request = static_cast<TraceJobArgument*>(g_waiting->items[i]);
    if (!drop(*request)) continue;
    PtrArrayRemoveAt(g_waiting, i);
    BroxFree(request);
  }
}

bool HasLeft(const TraceJobArgument& request) {
  return !StillSamePlayer(request, GetPlayerRecord(request.PlayerId));
}

// Hands the oldest request of a player still in the game to the worker,
// unless a trace is already out. Requests of players who left are dropped on
// the way. Game thread.
void SendNextRequest() {
  while (!g_traceOut && g_waiting != nullptr && g_waiting->count > 0) {
    auto* request = static_cast<TraceJobArgument*>(g_waiting->items[0]);
    PtrArrayRemoveAt(g_waiting, 0);
    if (HasLeft(*request)) {
      BroxFree(request);
      continue;
    }
    WorkerJob job{};
    job.Run = &TracePlayerJob;
    job.Argument = request;
    std::memcpy(job.Tag, "CALL", 5);
    job.Counter = 1;
    if (QueueJob(job)) {
      g_traceOut = true;
    } else {
      ConsolePrint("[Brox] The worker's queue is full: %s is not traced.\n", request->Name);
    }
  }
}

}  // namespace

void LoadTraceLibraryFrom(const char* path) {
  void* library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (library == nullptr) library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) FatalError("Unable to load BroxTrace.so");
  auto setFunctions = reinterpret_cast<SetFunctionsFn>(dlsym(library, "SetFunctions"));
  if (setFunctions == nullptr) FatalError("Unable to load \"SetFunctions\" from BroxTrace.so");
  auto trace = reinterpret_cast<TraceFn>(dlsym(library, "Trace"));
  if (trace == nullptr) FatalError("Unable to load \"Trace\" from BroxTrace.so");
  setFunctions(&BroxAlloc, &BroxRealloc);
  g_trace = trace;
  // Lists left from an earlier run went with that run's heap.
  g_waiting = PtrArrayCreate();
  g_traceOut = false;
  std::memset(g_slotTicket, 0, sizeof g_slotTicket);
  std::lock_guard<std::mutex> guard(g_finishedLock);
  g_finished = PtrArrayCreate();
}

void LoadTraceLibrary() {
  const std::string besideUs = OwnDirectory() + kLibraryName;
  LoadTraceLibraryFrom(OwnDirectory().empty() ? nullptr : besideUs.c_str());
}

void QueueTraceForPlayer(int playerId, const char* address) {
  if (!ValidSlot(playerId) || g_waiting == nullptr) return;
  // A new join on this id: whoever had it before has left.
  if (++g_lastTicket == 0) ++g_lastTicket;
  g_slotTicket[playerId] = g_lastTicket;
  DropWaiting([&](const TraceJobArgument& request) { return request.PlayerId == playerId; });
  PlayerRecord* record = GetPlayerRecord(playerId);
  if (record == nullptr || address == nullptr || std::strlen(address) >= kTraceAddressBytes) {
    return;
  }
  if (g_waiting->count >= kMaxWaitingTraces) DropWaiting(HasLeft);
  if (g_waiting->count >= kMaxWaitingTraces) {
    ConsolePrint("[Brox] %d traces are waiting: %s is not traced.\n", g_waiting->count,
                 record->Name);
    return;
  }
  auto* request = static_cast<TraceJobArgument*>(BroxAlloc(sizeof(TraceJobArgument)));
  request->PlayerId = playerId;
  request->Ticket = g_lastTicket;
  std::memcpy(request->Address, address, std::strlen(address) + 1);
  CopyText(request->Name, sizeof request->Name, record->Name);
  PtrArrayPush(g_waiting, request);
  SendNextRequest();
}

int32_t TracePlayerJob(void* argument) {
  auto* job = static_cast<TraceJobArgument*>(argument);
  if (job == nullptr) return 0;
  // The worker frees the argument block when this returns, so the result
  // travels in a copy. Every job gives a result: the game thread sends the
  // next request only once it has taken this one.
  auto* result = static_cast<TraceJobArgument*>(BroxAlloc(sizeof(TraceJobArgument)));
  std::memcpy(result, job, sizeof *result);
  result->Hops = PtrArrayCreate();
  result->Error = g_trace != nullptr ? g_trace(result->Address, result->Hops) : nullptr;
  std::lock_guard<std::mutex> guard(g_finishedLock);
  if (g_finished != nullptr) {
    PtrArrayPush(g_finished, result);
  } else {
    FreeResult(result);
  }
  return 0;
}

void ApplyFinishedTraces() {
  PtrArray taken{nullptr, 0, 0};
  {
    std::lock_guard<std::mutex> guard(g_finishedLock);
    if (g_finished != nullptr && g_finished->count > 0) {
      taken = *g_finished;
      *g_finished = PtrArray{nullptr, 0, 0};
    }
  }
  for (int i = 0; i < taken.count; ++i) {
    auto* result = static_cast<TraceJobArgument*>(taken.items[i]);
    g_traceOut = false;
    if (ValidSlot(result->PlayerId)) ApplyOne(*result);
    FreeResult(result);
  }
  BroxFree(taken.items);
  SendNextRequest();
}

void CheckNodeBan(PlayerRecord* record) {
  if (record == nullptr) return;
  DbResult rows{nullptr, 0, 0};
  char* error = DbQuery(&rows, "SELECT * FROM NodeBans WHERE Nick = '%q' OR Node = '%q';",
                        record->Name, record->Node);
  BroxFree(error);
  if (PtrArray* row = DbRow(&rows, 0)) {
    BootPlayer(record->Id, "You were banned on %s for \"%s\" by %s.", DbColumn(row, "Date"),
               DbColumn(row, "Reason"), DbColumn(row, "Banner"));
    SendConsoleCommand("msg %s was kicked from the game (banned)", record->Name);
  }
  DbFreeResult(&rows);
}

void FreeFinishedTraces() {
  PtrArrayDestroy(g_waiting);
  g_waiting = nullptr;
  g_traceOut = false;
  std::lock_guard<std::mutex> guard(g_finishedLock);
  if (g_finished == nullptr) return;
  for (int i = 0; i < g_finished->count; ++i) {
    FreeResult(static_cast<TraceJobArgument*>(g_finished->items[i]));
  }
  BroxFree(g_finished->items);
  BroxFree(g_finished);
  g_finished = nullptr;
}

}  // namespace brox
