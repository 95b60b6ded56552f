// The drain: on the game thread, every 0.1 s, the queued lines go to the line
// handler; a disconnect marker ends the connection and orders a reconnect.
// Also shut-down, which frees what the drain would have.
#include <chrono>
#include <cstring>
#include <mutex>

#include "host/console.h"
#include "irc/connection_parts.h"
#include "irc/link_state.h"
#include "runtime/heap.h"

namespace brox {
namespace {

using namespace link;

int64_t g_inboundReportMs = 0;  // guarded by IrcLock

}  // namespace

void DrainIrcInbound() {
  std::unique_lock<std::recursive_mutex> lock(IrcLock());
  IrcConnection* connection = g_Irc;
  if (!connection) return;
  PtrArray* inbound = connection->Inbound;
  bool lost = false;
  int taken = 0;
  const auto started = std::chrono::steady_clock::now();
  // By index: a handler may append (ERROR adds the disconnect marker).
  while (taken < inbound->count) {
    auto* text = static_cast<char*>(inbound->items[taken]);
    ++taken;
    if (!text) {
      lost = true;
      break;
    }
    inbound->items[taken - 1] = nullptr;
    connection->LineHandler(connection, text);
    BroxFree(text);
    if (taken >= kDrainLines || std::chrono::steady_clock::now() - started >= kDrainBudget) break;
  }
  if (lost) {
    PtrArrayFreeAll(inbound);  // the rest after a marker is dropped
    ConsolePrint("[Brox] %s has disconnected! Attempting to reconnect...\n", connection->Host);
    Detach();
    DestroyConnection(connection);
    lock.unlock();
    std::lock_guard<std::mutex> guard(g_controlLock);
    g_reconnect = true;
    Wake();
    return;
  }
  // The handled lines leave the front; the rest waits for the next drain.
  int left = inbound->count - taken;
  if (left > 0) {
    std::memmove(inbound->items, inbound->items + taken, sizeof(void*) * static_cast<size_t>(left));
    inbound->count = left;
    inbound->items =
        static_cast<void**>(BroxRealloc(inbound->items, sizeof(void*) * static_cast<size_t>(left)));
  } else {
    PtrArrayFreeAll(inbound);
  }

  const int64_t now = NowMs();
  if (connection->InboundDropped > 0 && now - g_inboundReportMs >= kReportEveryMs) {
    ConsolePrint(
        "[Brox] IRC: %d lines from %s dropped: they came faster than the game handles them.\n",
        connection->InboundDropped, connection->Host);
    connection->InboundDropped = 0;
    g_inboundReportMs = now;
  }
  if (!connection->Ready && !connection->Lost) {
    const int64_t wait = int64_t{Setting(&IrcSettings::JoinWait, kDefaultJoinWait)} * 1000;
    if (AllChannelsJoined(connection) || now - connection->ConnectedAtMs >= wait)
      connection->Ready = true;
  }
  IrcLinkTick(connection);  // rejoins and nick checks that are due
  // Held lines wait for a joined channel, however long the joins take (their
  // bounds of count and age still apply, and what they drop is said).
  if (connection->Ready && !connection->Lost && connection->JoinedChannels->count > 0 && AnyHeld())
    FlushHeld(connection);
}

void IrcShutdown() {
  StopLinkThread();
  IrcConnection* connection;
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    connection = Detach();
    g_linkExpected = false;
    FreeAllHeld();
    g_inboundReportMs = 0;
    if (connection) DestroyConnection(connection);
  }
  g_sendQueue.Destroy();
}

}  // namespace brox
