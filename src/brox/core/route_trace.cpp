#include "core/route_trace.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "db/database.h"
#include "db/pg_store.h"
#include "host/console.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "runtime/fatal.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/thread_annotations.h"
#include "settings/main_settings.h"

namespace brox {
namespace {

using SetFunctionsFn = void (*)(void* (*)(size_t), void* (*)(void*, size_t));
using TraceFn = char* (*)(const char* address, PtrArray* hops);

constexpr const char* kLibraryName = "BroxTrace.so";
constexpr const char* kTimeOut = "TimeOut";

// Set at start-up on the game thread before any trace thread runs.
TraceFn g_trace = nullptr;

// Finished traces (TraceJobArgument blocks), oldest first. The trace threads
// append, the game thread takes them; g_finishedLock is never held while
// anything else is locked or called.
Mutex g_finishedLock;
PtrArray* g_finished GUARDED_BY(g_finishedLock) = nullptr;

// Requests waiting for a trace thread, in join order: a ring of
// TraceJobArgument blocks, at most one per player id, so it never fills; a
// dropped request leaves a null slot. Nothing is allocated or freed while
// g_lineLock is held (the game thread's heap calls never wait for it), and
// it is held only to take or change the line, never during a trace.
struct WaitingLine {
  TraceJobArgument* slots[kPlayerSlots];
  int head;   // oldest slot
  int count;  // slots in use from head on, nulls included
  bool open;  // between start-up and shut-down
};
Mutex g_lineLock;
// A request was added, or stop. A plain condition variable on the lock's
// own mutex: waking a thread then takes no lock of its own, so the level
// tick's wake never waits for a trace thread going to sleep.
std::condition_variable g_lineChanged;
WaitingLine g_line GUARDED_BY(g_lineLock) = {};
bool g_stopThreads GUARDED_BY(g_lineLock) = false;

// Game thread only.
std::thread* g_threads[kMaxParallelTraces] = {};
int g_threadCount = 0;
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

// Takes the waiting request of `playerId` out of the line, if there is one.
TraceJobArgument* TakeWaiting(int playerId) EXCLUDES(g_lineLock) {
  MutexLock<Mutex> guard(g_lineLock);
  for (int i = 0; i < g_line.count; ++i) {
    TraceJobArgument*& slot = g_line.slots[(g_line.head + i) % kPlayerSlots];
    if (slot != nullptr && slot->PlayerId == playerId) {
      TraceJobArgument* request = slot;
      slot = nullptr;
      return request;
    }
  }
  return nullptr;
}

void DropWaiting(int playerId) { BroxFree(TakeWaiting(playerId)); }

// Moves the waiting requests together, oldest first from slot 0.
void CloseGaps() REQUIRES(g_lineLock) {
  TraceJobArgument* kept[kPlayerSlots];
  int count = 0;
  for (int i = 0; i < g_line.count; ++i) {
    TraceJobArgument* request = g_line.slots[(g_line.head + i) % kPlayerSlots];
    if (request != nullptr) kept[count++] = request;
  }
  for (int i = 0; i < kPlayerSlots; ++i) g_line.slots[i] = i < count ? kept[i] : nullptr;
  g_line.head = 0;
  g_line.count = count;
}

// The oldest waiting request, or null. Also says whether more wait.
TraceJobArgument* PopOldest(bool* more) REQUIRES(g_lineLock) {
  TraceJobArgument* request = nullptr;
  while (request == nullptr && g_line.count > 0) {
    request = g_line.slots[g_line.head];
    g_line.slots[g_line.head] = nullptr;
    g_line.head = (g_line.head + 1) % kPlayerSlots;
    --g_line.count;
  }
  *more = false;
  for (int i = 0; i < g_line.count && !*more; ++i) {
    *more = g_line.slots[(g_line.head + i) % kPlayerSlots] != nullptr;
  }
  return request;
}

// A trace thread: takes the oldest waiting request, wakes another thread
// when more wait (so a crowd's join costs the game thread one wake-up, not
// one each), traces it, and hands the result on, until told to stop. A
// request is never left half-done: the stop is looked at only between
// traces.
void TraceThreadLoop() {
  for (;;) {
    TraceJobArgument* request = nullptr;
    bool more = false;
    {
      MutexLock<Mutex> guard(g_lineLock);
      for (;;) {
        if (g_stopThreads) return;  // shut-down frees the waiting requests
        request = PopOldest(&more);
        if (request != nullptr) break;
        std::unique_lock<std::mutex> held(g_lineLock.native(), std::adopt_lock);
        g_lineChanged.wait(held);
        held.release();  // still held, by the guard
      }
    }
    if (more) g_lineChanged.notify_one();
    TracePlayerJob(request);
    BroxFree(request);
  }
}

int ParallelTraces() {
  const int wanted = g_MainSettings.Parallel_Traces;
  if (wanted <= 0) return kDefaultParallelTraces;
  return wanted > kMaxParallelTraces ? kMaxParallelTraces : wanted;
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
  std::memset(g_slotTicket, 0, sizeof g_slotTicket);
  {
    // Lists left from an earlier run went with that run's heap.
    MutexLock<Mutex> guard(g_finishedLock);
    g_finished = PtrArrayCreate();
  }
  {
    MutexLock<Mutex> guard(g_lineLock);
    g_line = WaitingLine{};
    g_line.open = true;
    g_stopThreads = false;
  }
  // Made here, at load, so that no join ever waits for a thread to start.
  const int wanted = ParallelTraces();
  while (g_threadCount < wanted) g_threads[g_threadCount++] = new std::thread(TraceThreadLoop);
}

int TraceThreadCount() { return g_threadCount; }

void LoadTraceLibrary() {
  const std::string besideUs = OwnDirectory() + kLibraryName;
  LoadTraceLibraryFrom(OwnDirectory().empty() ? nullptr : besideUs.c_str());
}

void QueueTraceForPlayer(int playerId, const char* address) {
  if (!ValidSlot(playerId)) return;
  // A new join on this id: whoever had it before has left.
  if (++g_lastTicket == 0) ++g_lastTicket;
  g_slotTicket[playerId] = g_lastTicket;
  DropWaiting(playerId);
  PlayerRecord* record = GetPlayerRecord(playerId);
  if (record == nullptr || address == nullptr || std::strlen(address) >= kTraceAddressBytes) {
    return;
  }
  // Allocated before the lock is taken; the heap has its own.
  auto* request = static_cast<TraceJobArgument*>(BroxAlloc(sizeof(TraceJobArgument)));
  request->PlayerId = playerId;
  request->Ticket = g_lastTicket;
  std::memcpy(request->Address, address, std::strlen(address) + 1);
  CopyText(request->Name, sizeof request->Name, record->Name);
  {
    MutexLock<Mutex> guard(g_lineLock);
    // One request per id (its earlier one was dropped above), so closing the
    // gaps of dropped ones always makes room.
    if (g_line.count == kPlayerSlots) CloseGaps();
    if (g_line.open && !g_stopThreads && g_line.count < kPlayerSlots) {
      g_line.slots[(g_line.head + g_line.count) % kPlayerSlots] = request;
      ++g_line.count;
      request = nullptr;
    }
  }
  // Before start-up or after shut-down nobody traces. Otherwise the trace
  // threads are woken by the next level tick, not here: none of them then
  // competes with the rest of the join's frame.
  BroxFree(request);
}

void ForgetTraceForPlayer(int playerId) {
  if (ValidSlot(playerId)) DropWaiting(playerId);
}

int32_t TracePlayerJob(void* argument) {
  auto* job = static_cast<TraceJobArgument*>(argument);
  if (job == nullptr) return 0;
  // The caller frees the argument block when this returns, so the result
  // travels in a copy.
  auto* result = static_cast<TraceJobArgument*>(BroxAlloc(sizeof(TraceJobArgument)));
  std::memcpy(result, job, sizeof *result);
  result->Hops = PtrArrayCreate();
  result->Error = g_trace != nullptr ? g_trace(result->Address, result->Hops) : nullptr;
  MutexLock<Mutex> guard(g_finishedLock);
  if (g_finished != nullptr) {
    PtrArrayPush(g_finished, result);
  } else {
    FreeResult(result);
  }
  return 0;
}

// The game thread never waits here for a trace thread: when one holds a
// lock, the wake is sent anyway (a spare wake costs nothing) and the finished
// traces are taken at the next tick.
void ApplyFinishedTraces() {
  bool waiting = true;
  if (g_lineLock.try_lock()) {
    waiting = false;
    for (int i = 0; i < g_line.count && !waiting; ++i) {
      waiting = g_line.slots[(g_line.head + i) % kPlayerSlots] != nullptr;
    }
    g_lineLock.unlock();
  }
  // One thread; each wakes the next while requests wait.
  if (waiting) g_lineChanged.notify_one();
  PtrArray taken{nullptr, 0, 0};
  if (g_finishedLock.try_lock()) {
    if (g_finished != nullptr && g_finished->count > 0) {
      taken = *g_finished;
      *g_finished = PtrArray{nullptr, 0, 0};
    }
    g_finishedLock.unlock();
  }
  for (int i = 0; i < taken.count; ++i) {
    auto* result = static_cast<TraceJobArgument*>(taken.items[i]);
    if (ValidSlot(result->PlayerId)) ApplyOne(*result);
    FreeResult(result);
  }
  BroxFree(taken.items);
}

void CheckNodeBan(PlayerRecord* record) {
  if (record == nullptr) return;
  DbResult rows{nullptr, 0, 0};
  char* error = DbQuery(&rows, "SELECT * FROM NodeBans WHERE Nick = '%q' OR Node = '%q';",
                        record->Name, record->Node);
  // A file that cannot be read: the copy of the node bans answers.
  if (error && LocalCopyActive())
    BroxFree(DbCopyQuery(&rows, "SELECT * FROM NodeBans WHERE Nick = '%q' OR Node = '%q';",
                         record->Name, record->Node));
  BroxFree(error);
  if (PtrArray* row = DbRow(&rows, 0)) {
    BootPlayer(record->Id, "You were banned on %s for \"%s\" by %s.", DbColumn(row, "Date"),
               DbColumn(row, "Reason"), DbColumn(row, "Banner"));
    SendConsoleCommand("msg %s was kicked from the game (banned)", record->Name);
  }
  DbFreeResult(&rows);
}

void FreeFinishedTraces() {
  TraceJobArgument* unrun[kPlayerSlots];
  int unrunCount = 0;
  {
    MutexLock<Mutex> guard(g_lineLock);
    g_stopThreads = true;
    g_line.open = false;
    bool more = false;
    while (TraceJobArgument* request = PopOldest(&more)) unrun[unrunCount++] = request;
  }
  g_lineChanged.notify_all();
  for (int i = 0; i < unrunCount; ++i) BroxFree(unrun[i]);  // the waiting requests
  for (int i = 0; i < g_threadCount; ++i) {
    g_threads[i]->join();  // a running trace ends first
    delete g_threads[i];
    g_threads[i] = nullptr;
  }
  g_threadCount = 0;
  MutexLock<Mutex> guard(g_finishedLock);
  if (g_finished == nullptr) return;
  for (int i = 0; i < g_finished->count; ++i) {
    FreeResult(static_cast<TraceJobArgument*>(g_finished->items[i]));
  }
  BroxFree(g_finished->items);
  BroxFree(g_finished);
  g_finished = nullptr;
}

}  // namespace brox
