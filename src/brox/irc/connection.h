// The IRC link: one client connection, the link thread that owns its socket,
// the inbound queue drained on the game thread, and reconnection.
//
// Threads: the link thread resolves, connects (never without a time limit),
// reads, writes the outbound queue at the paced rate, keeps the link alive
// and reconnects; it appends received lines to Inbound (under IrcLock). Every
// line is handled on the game thread inside DrainIrcInbound. Senders on any
// thread only queue their lines (outbound.h): nothing the game
// thread calls waits for the network. Lock order: JobQueueLock before
// IrcLock before the send queue's lock; the link's control lock is a leaf.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/ptr_array.h"
#include "runtime/thread_annotations.h"

namespace brox {

// Guards g_Irc, its channel and member lists and its Inbound queue, and the
// lines held while the link is down. Recursive: the line handlers run with it
// held, and they send (every sender takes it). Command handlers do not run
// under it. No thread holds it across a system call that can wait.
extern RecursiveMutex g_IrcLock;
inline RecursiveMutex& IrcLock() RETURN_CAPABILITY(g_IrcLock) { return g_IrcLock; }
// Start-up stage: creates IrcLock (before the first connection).
void CreateIrcLock();

struct ChannelMember {
  char* Nick;  // heap text, without its status prefix
  char Mode;   // the highest of Statuses that is one of "+%@&~", or 0 for none
  // Every status symbol the server gave the member (NAMES, MODE), highest
  // first in the order of the server's PREFIX.
  char Statuses[16];
  // The services account he is logged in to, "" for none; meaningful only
  // once AccountKnown (the server told it: extended-join, ACCOUNT, an
  // account tag, WHOX or WHOIS). It follows the user across nick changes.
  char Account[64];
  bool AccountKnown;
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

// Private heap; made by the link thread when a connect succeeds, freed by the
// drain after the disconnect marker or by IrcShutdown. Guarded by IrcLock.
// Set when the connection is made and not changed after: Commands, Host,
// NSPassword, LineHandler, ConnectedAtMs.
struct IrcConnection {
  PtrArray* Commands;  // raw lines sent after the welcome; not owned (IrcSettings)
  // JoinedChannel*, from the bot's JOINs, members from NAMES.
  PtrArray* JoinedChannels GUARDED_BY(g_IrcLock);
  // Received lines (heap texts), oldest first; null = disconnect marker.
  PtrArray* Inbound GUARDED_BY(g_IrcLock);
  int Socket GUARDED_BY(g_IrcLock);  // the link thread's socket; -1 once it has given it up
  char* Host;                        // heap copy of the server name, for messages
  char* NSPassword;                  // heap copy; only ever sent in the IDENTIFY line
  IrcLineHandler LineHandler;        // HandleIrcLine

  // Transport state.
  // The socket is given up; a disconnect marker is (being) queued.
  bool Lost GUARDED_BY(g_IrcLock);
  // Joined (or JoinWait passed): broadcasts go straight out.
  bool Ready GUARDED_BY(g_IrcLock);
  int64_t ConnectedAtMs;  // monotonic time of the connect
  // Channel messages dropped at the inbound bound, not yet reported.
  int InboundDropped GUARDED_BY(g_IrcLock);
  // Nick, server features, rejoins (irc/link_state.h); null until the first line.
  IrcLinkState* State GUARDED_BY(g_IrcLock);
  // The SASL login succeeded: no IDENTIFY after the welcome.
  bool SaslLoggedIn GUARDED_BY(g_IrcLock);
};

// The current connection; null while there is none.
extern IrcConnection* g_Irc GUARDED_BY(g_IrcLock);

// Connects through the link thread (starting it when needed) and waits for
// the outcome: null once the new connection is current (a previous one is
// closed) and NICK and USER are queued, else one of the error texts ("Could
// not resolve host.", "Could not create socket.", "Connection refused by
// host.", "Connection timed out."). Blocks for at most the connect time-out;
// not for the game thread. `commands` is referenced, not copied.
const char* IrcConnect(const char* host, int port, const char* nick, const char* password,
                       PtrArray* commands);

struct IrcSettings;
// The IRC settings are published to the link thread once, before it starts,
// and it reads them without a lock: they change only while it is stopped
// (before start-up, or after IrcShutdown). Applies `change` to g_IrcSettings
// and returns true then; while the link thread runs it changes nothing and
// returns false. Game thread.
bool ChangeIrcSettings(const std::function<void(IrcSettings&)>& change);

// Start-up stage: starts the link thread, which connects with the IRC
// settings; returns at once. A failure is printed ("IRC: Couldn't connect
// ...") by the link thread and tried again as after a lost link, with a
// growing wait, unless no server is named.
void ConnectIrcAtStartup();

// Game thread, every 0.1 s; must not be called while holding IrcLock. Hands
// queued lines to the line handler in order, a bounded number per call (the
// rest wait for the next call); at a disconnect marker it drops the rest,
// frees the connection and tells the link thread to reconnect. Sends the
// lines held while the link was down once the channels are joined again.
// Then, without IrcLock, hands the channel messages to the dispatcher.
void DrainIrcInbound() EXCLUDES(g_IrcLock);

// Shut-down stage: while the link is up, sends what is queued of replies,
// alerts and the feed for at most QuitTime ms (kill and purchase reports are
// dropped), then "QUIT :<reason>"; then stops the link thread (promptly, also
// while it connects) and frees the connection with its queues and lists and
// the held lines. Game thread, not holding IrcLock.
void IrcShutdown() EXCLUDES(g_IrcLock);

// Exact, case-sensitive lookup of `nick` in the member list of `channel`;
// stores its Mode and returns true when found. Game thread (takes IrcLock).
bool FindChannelMemberMode(const char* nick, const char* channel, char* mode);

// Where channel messages from known members go: the command framework
// installs its dispatcher; null (the default) drops them. `text` is the
// message without its leading colon; `speaker` a copy of the member as he was
// when the line was handled. Called on the game thread inside the drain,
// without IrcLock: `connection` may be looked at only under IrcLock, and only
// while it is still g_Irc.
using IrcCommandDispatch = void (*)(IrcConnection* connection, ChannelMember* speaker,
                                    const char* channel, const char* text);
void SetIrcCommandDispatch(IrcCommandDispatch fn);
// Inside the dispatcher, for a plain line it carries on: spends one from the
// budget of the line's speaker (nick and host), the same budget his commands
// spend (CommandBurst, CommandInterval), and returns whether it was left; a
// speaker past it gets one NOTICE until he may again. Outside a dispatch:
// true. Game thread.
bool SpendSpeakerBudget();

// Handles one line from the server (PING, welcome, NAMES, MODE/KICK/PART,
// NICK, ERROR, PRIVMSG). Game thread, IrcLock held. Any byte sequence is safe.
// A channel message for the command dispatcher is only noted (with a copy of
// its speaker); the drain hands it on once it has let IrcLock go.
void HandleIrcLine(IrcConnection* connection, const char* line) REQUIRES(g_IrcLock);

}  // namespace brox
