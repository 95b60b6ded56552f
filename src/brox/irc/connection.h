// The IRC link: one client connection, its receive thread, the inbound queue
// drained on the game thread, and reconnection through the worker.
//
// Threads: the receive thread only appends to Inbound (under IrcLock); every
// line is handled on the game thread inside DrainIrcInbound; the reconnect job
// runs on the worker. Lock order: JobQueueLock before IrcLock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/ptr_array.h"

namespace brox {

// Guards g_Irc, its channel and member lists and its Inbound queue. Recursive:
// the drain holds it while handlers run, and handlers broadcast.
std::recursive_mutex& IrcLock();
// Start-up stage: creates IrcLock (before the first connection).
void CreateIrcLock();

struct ChannelMember {
  char* Nick;  // heap text, without its status prefix
  char Mode;   // the highest of Statuses that is one of "+%@&~", or 0 for none
  // Every status symbol the server gave the member (NAMES, MODE), highest
  // first in the order of the server's PREFIX.
  char Statuses[16];
};

// Exists from the bot's own JOIN to its own PART or KICK (or the end of the
// connection): a channel counts as joined while its entry is in the list.
struct JoinedChannel {
  char* Name;         // heap text, exactly as the server wrote it in the bot's JOIN
  PtrArray* Members;  // ChannelMember*
};

struct IrcConnection;
struct IrcLinkState;
using IrcLineHandler = void (*)(IrcConnection* connection, const char* line);

// Private heap; owned by the link. Guarded by IrcLock, including the writes
// to Socket (one whole line at a time). Socket is fixed for the connection's
// life, so the receive thread reads from it without the lock.
struct IrcConnection {
  PtrArray* Commands;        // raw lines sent after the welcome; not owned (IrcSettings)
  PtrArray* JoinedChannels;  // JoinedChannel*, from the bot's JOINs, members from NAMES
  PtrArray* Inbound;         // received lines (heap texts), oldest first; null = disconnect marker
  int Socket;                // connected TCP socket; -1 when none
  char* Host;                // heap copy of the server name, for messages
  char* NSPassword;          // heap copy; only ever sent in the IDENTIFY line
  IrcLineHandler LineHandler;  // HandleIrcLine
  pthread_t ReceiveThread;
  bool HasReceiveThread;
  std::atomic<bool> StopReceive;  // set (under IrcLock) to end the receive thread
  IrcLinkState*
      State;  // nick, server features, rejoins (irc/link_state.h); null until the first line
};

// The current connection; null while there is none. Guarded by IrcLock.
extern IrcConnection* g_Irc;

// Connects, makes the new connection current (a previous one is closed),
// sends NICK and USER and starts the receive thread. Returns null on success,
// else one of the four error texts. Blocks while resolving and connecting; it
// takes IrcLock only to install the connection, so a slow server never holds
// up the game thread. `commands` is referenced, not copied. Any thread.
const char* IrcConnect(const char* host, int port, const char* nick, const char* password,
                       PtrArray* commands);

// Start-up stage: connects with the IRC settings; a failure is printed
// ("IRC: Couldn't connect ...") and not retried.
void ConnectIrcAtStartup();

// Game thread, every 0.1 s; must not be called while holding IrcLock. Hands
// each queued line to the line handler in order; at a disconnect marker it
// drops the rest, frees the connection and queues IrcReconnectJob.
void DrainIrcInbound();

// Worker job: `argument` is a heap int32_t try counter (owned by the job).
// Returns 5000 after a failed try (run again), 0 once connected.
int32_t IrcReconnectJob(void* argument);

// Shut-down stage: stops the receive thread (cooperatively), frees the
// connection with its queue and lists. No QUIT is sent. Game thread, not
// holding IrcLock.
void IrcShutdown();

// Exact, case-sensitive lookup of `nick` in the member list of `channel`;
// stores its Mode and returns true when found. Game thread (takes IrcLock).
bool FindChannelMemberMode(const char* nick, const char* channel, char* mode);

// Where channel messages from known members go: the command framework
// installs its dispatcher; null (the default) drops them. `text` is the
// message without its leading colon. Called on the game thread under IrcLock.
using IrcCommandDispatch = void (*)(IrcConnection* connection, ChannelMember* speaker,
                                    const char* channel, const char* text);
void SetIrcCommandDispatch(IrcCommandDispatch fn);

// Handles one line from the server (PING, welcome, NAMES, MODE/KICK/PART,
// NICK, ERROR, PRIVMSG). Game thread, IrcLock held. Any byte sequence is safe.
void HandleIrcLine(IrcConnection* connection, const char* line);

}  // namespace brox
