// The connection records: the current connection and its lock, freeing a
// connection with its lists, and the lookups other parts make in them.
#include "irc/connection.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "irc/connection_parts.h"
#include "irc/link_state.h"
#include "irc/outbound.h"
#include "runtime/fatal.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace brox {

RecursiveMutex g_IrcLock;
IrcConnection* g_Irc = nullptr;

namespace link {

// Static texts, so the pointer handed out through ConnectResult::Error stays good after the order
// itself is freed.
const char* const kRefused = "Connection refused by host.";
const char* const kTimedOut = "Connection timed out.";
const char* const kNotResolved = "Could not resolve host.";
const char* const kNoSocket = "Could not create socket.";

// Can be null while g_Irc is still set: StopReceiving clears this one alone.
std::atomic<IrcConnection*> g_live{nullptr};

// Clears g_live only if it still names this connection, so a newer one already published stays
// live. The exchange overwrites its first argument on a mismatch, hence the local copy.
void Unlive(IrcConnection* connection) {
  IrcConnection* expected = connection;
  g_live.compare_exchange_strong(expected, nullptr);
}

void BroadcastFatal(const char* text) {
  {
    MutexLock<RecursiveMutex> guard(g_IrcLock);
    char line[512];
    // The precision pads 4 to "04", giving the colour code its full two digits.
    size_t length = BroxFormat(line, sizeof(line), "\x03%.2d[FATAL ERROR]: %s", 4, text);
    // A line break would end the IRC message early, so each becomes a space.
    for (size_t i = 0; i < length; ++i)
      if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
    // Straight to the joined channels, past anything held or paced.
    if (g_Irc && !g_Irc->Lost) RouteBroadcast('b', line, length, LineKind::Protocol);
  }
  // Waits after the guard is gone, because the link thread takes g_IrcLock too.
  WaitForQueuedLines(1000);
}

namespace {

void FreeChannel(JoinedChannel* channel) {
  if (PtrArray* members = channel->Members) {
    // Nicks go first, while the array still leads to their members.
    for (int i = 0; i < members->count; ++i)
      BroxFree(static_cast<ChannelMember*>(members->items[i])->Nick);
    PtrArrayDestroy(members);
  }
  BroxFree(channel->Name);
  BroxFree(channel);
}

}  // namespace

void DestroyConnection(IrcConnection* connection) {
  PtrArrayDestroy(connection->Inbound);  // texts; markers are null
  if (PtrArray* channels = connection->JoinedChannels) {
    for (int i = 0; i < channels->count; ++i)
      FreeChannel(static_cast<JoinedChannel*>(channels->items[i]));
    // FreeChannel has already released the entries, so just the item storage and the array header
    // remain.
    BroxFree(channels->items);
    BroxFree(channels);
  }
  BroxFree(connection->Host);
  BroxFree(connection->NSPassword);
  FreeLinkState(connection);
  // GoOnline builds the object with placement new in BroxAlloc memory, so destruction and freeing
  // are separate steps.
  connection->~IrcConnection();
  BroxFree(connection);
}

// Ownership passes to the caller, who gets null when there was no connection. GoOnline sets the
// fatal broadcast again after calling this.
IrcConnection* Detach() {
  IrcConnection* connection = g_Irc;
  g_Irc = nullptr;
  g_live.store(nullptr);
  SetFatalBroadcast(nullptr);
  return connection;
}

bool Joined(IrcConnection* connection, const char* name, size_t length) {
  PtrArray* channels = connection->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    const char* joined = static_cast<JoinedChannel*>(channels->items[i])->Name;
    // The length test rules out prefixes: with "#foo" and length 4, strncasecmp alone would also
    // accept "#foobar".
    if (std::strlen(joined) == length && strncasecmp(joined, name, length) == 0) return true;
  }
  return false;
}

// True as well when no settings or no channel list exist, since there is nothing to wait for.
bool AllChannelsJoined(IrcConnection* connection) {
  if (!g_IrcSettings || !g_IrcSettings->Channels) return true;
  PtrArray* channels = g_IrcSettings->Channels;
  for (int i = 0; i < channels->count; ++i) {
    const char* name = static_cast<ChannelConfig*>(channels->items[i])->Name;
    if (!Joined(connection, name, std::strlen(name)) && !IrcJoinRefused(connection, name))
      return false;
  }
  return true;
}

}  // namespace link

namespace {
IrcCommandDispatch g_dispatch = nullptr;
}  // namespace

void CreateIrcLock() {}  // a plain global: made before any start-up stage runs

void SetIrcCommandDispatch(IrcCommandDispatch fn) { g_dispatch = fn; }

IrcCommandDispatch CurrentIrcCommandDispatch() { return g_dispatch; }

// The caller holds g_IrcLock, which guards Lost. The wake comes last so that the link thread finds
// g_live already cleared; nothing is freed here.
void StopReceiving(IrcConnection* connection) {
  connection->Lost = true;
  link::Unlive(connection);
  link::Wake();
}

bool FindChannelMemberMode(const char* nick, const char* channel, char* mode) {
  if (!nick || !channel) return false;
  MutexLock<RecursiveMutex> guard(g_IrcLock);
  if (!g_Irc) return false;
  PtrArray* channels = g_Irc->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    auto* joined = static_cast<JoinedChannel*>(channels->items[i]);
    if (std::strcmp(joined->Name, channel) != 0) continue;
    for (int j = 0; j < joined->Members->count; ++j) {
      auto* member = static_cast<ChannelMember*>(joined->Members->items[j]);
      if (std::strcmp(member->Nick, nick) == 0) {
        // Written only on a match, and may be 0 for a member without status; a null `mode` just
        // tests membership.
        if (mode) *mode = member->Mode;
        return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace brox
