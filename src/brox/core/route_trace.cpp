#include "core/route_trace.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

#include "host/game_host.h"
#include "db/database.h"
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
PtrArray* g_finished = nullptr;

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

// True when the player in slot `id` is still the one the trace was queued
// for: a record with the same name, and the host still gives the traced
// address for that id. Game thread.
bool StillSamePlayer(const TraceJobArgument& trace, PlayerRecord* record) {
  if (record == nullptr || std::strcmp(record->Name, trace.Name) != 0) return false;
  char* address = GameHost::GetPlayerAddress(trace.PlayerId);
  const bool same = address != nullptr && std::strcmp(address, trace.Address) == 0;
  GameHost::Free(address);
  return same;
}

void ApplyOne(const TraceJobArgument& trace) {
  PlayerRecord* record = GetPlayerRecord(trace.PlayerId);
  if (!StillSamePlayer(trace, record)) {
    IrcBroadcast('a', "%S's IP is: %s", L"None", trace.Address);
    return;
  }
  const wchar_t* wideName = GameHost::GetPlayerName(trace.PlayerId);
  if (wideName == nullptr) wideName = L"None";
  if (trace.Error != nullptr) {
    IrcBroadcast('a', "%s", trace.Error);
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
    IrcBroadcast('a', "%S's IP is: %s", wideName, trace.Address);
    record->Node[0] = '\0';
    return;
  }
  IrcBroadcast('a', "%S's node is: %s", wideName, node);
  CopyText(record->Node, sizeof record->Node, node);
  CheckNodeBan(record);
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
  std::lock_guard<std::mutex> guard(g_finishedLock);
  // A list left from an earlier run went with that run's heap.
  g_finished = PtrArrayCreate();
}

void LoadTraceLibrary() {
  const std::string besideUs = OwnDirectory() + kLibraryName;
  LoadTraceLibraryFrom(OwnDirectory().empty() ? nullptr : besideUs.c_str());
}

void QueueTraceForPlayer(int playerId, const char* address) {
  PlayerRecord* record = GetPlayerRecord(playerId);
  if (record == nullptr || address == nullptr || std::strlen(address) >= kTraceAddressBytes) {
    return;
  }
  auto* argument = static_cast<TraceJobArgument*>(BroxAlloc(sizeof(TraceJobArgument)));
  argument->PlayerId = playerId;
  std::memcpy(argument->Address, address, std::strlen(address) + 1);
  CopyText(argument->Name, sizeof argument->Name, record->Name);
  WorkerJob job{};
  job.Run = &TracePlayerJob;
  job.Argument = argument;
  std::memcpy(job.Tag, "CALL", 5);
  job.Counter = 1;
  QueueJob(job);
}

int32_t TracePlayerJob(void* argument) {
  auto* job = static_cast<TraceJobArgument*>(argument);
  if (job == nullptr || g_trace == nullptr) return 0;
  // The worker frees the argument block when this returns, so the result
  // travels in a copy.
  auto* result = static_cast<TraceJobArgument*>(BroxAlloc(sizeof(TraceJobArgument)));
  std::memcpy(result, job, sizeof *result);
  result->Hops = PtrArrayCreate();
  result->Error = g_trace(result->Address, result->Hops);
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
    if (g_finished == nullptr || g_finished->count == 0) return;
    taken = *g_finished;
    *g_finished = PtrArray{nullptr, 0, 0};
  }
  for (int i = 0; i < taken.count; ++i) {
    auto* result = static_cast<TraceJobArgument*>(taken.items[i]);
    ApplyOne(*result);
    FreeResult(result);
  }
  BroxFree(taken.items);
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
