// Shared between the connection, the senders and the inbound handler; not for
// other parts.
#pragma once

#include <cstddef>

#include "irc/connection.h"
#include "irc/sasl.h"
#include "irc/send_queue.h"

namespace brox {

// The dispatcher installed with SetIrcCommandDispatch, or null.
IrcCommandDispatch CurrentIrcCommandDispatch();

// Tells the link thread to give up the socket of `connection` without a
// disconnect marker of its own (the caller queues one). IrcLock held.
void StopReceiving(IrcConnection* connection) REQUIRES(g_IrcLock);

// ---- the outbound side ----------------------------------------------------

// Longest line sent, without its line feed: 512 bytes with CR LF.
constexpr size_t kMaxLineChars = 510;
// Room the server's relay prefix takes in front of a message we send; a
// message line stays within kMaxLineChars less this.
size_t RelayPrefixReserve();

// Queues one line (no line feed; at most kMaxLineChars) for the link thread
// and wakes it. Protocol lines (PONG, our keep-alive PING, registration) go
// before the paced ones, and the paced ones by kind (send_queue.h); with
// pacing off every line goes into one lane and keeps its order. False
// when the queue refused it (full, or no link): the line is dropped and
// counted. Any thread; never blocks on the network.
bool QueueLine(const char* line, size_t length, LineKind kind);

// While one lives, the replies its thread queues answer `origin` (send_queue.h):
// the drain sets one around each command it dispatches. Scopes nest.
class ReplyOriginScope {
 public:
  explicit ReplyOriginScope(ReplyOrigin origin);
  ~ReplyOriginScope();
  ReplyOriginScope(const ReplyOriginScope&) = delete;
  ReplyOriginScope& operator=(const ReplyOriginScope&) = delete;

 private:
  ReplyOrigin outer_;
};

// Lines the send queue has refused since start-up (for the benchmarks).
uint64_t LinesRefusedByTheSendQueue();

// Whether a broadcast must be held now instead of sent: no connection, the
// link is being lost, the channels are not joined yet (or none is joined
// after the join wait), or older lines are still held. IrcLock held.
bool BroadcastsHeld() REQUIRES(g_IrcLock);
// Keeps a broadcast (class and expanded text) for when the link is back;
// past the count bound the oldest held line is dropped and counted. IrcLock
// held.
void HoldBroadcast(char cls, const char* text, size_t length, LineKind kind) REQUIRES(g_IrcLock);

// Sends "PRIVMSG <channel> :<text>" to every joined channel class `cls`
// selects, splitting a long text over several lines. Returns how many
// channels it went to. IrcLock held.
int RouteBroadcast(char cls, const char* text, size_t length, LineKind kind) REQUIRES(g_IrcLock);
// Says that the current connection or its list of joined channels changed:
// the routes RouteBroadcast keeps are worked out anew. IrcLock held.
void ChannelListChanged() REQUIRES(g_IrcLock);

// Queues "<command> <target> :<text>", split into as many lines as the text
// needs so that each line, also as the server relays it with our prefix in
// front, stays within 512 bytes. Cuts fall between characters, never inside
// a UTF-8 sequence or a colour code. Any thread.
void QueueMessage(const char* command, const char* target, const char* text, size_t length,
                  LineKind kind);

// Length of the longest prefix of text[0, length) of at most `limit` bytes
// that ends on a character boundary: not inside a UTF-8 sequence, and not
// between a colour byte (0x03) and its digits. At least one character when
// `limit` allows any.
size_t MessageCutLength(const char* text, size_t length, size_t limit);

// Waits (at most `ms`) until the link thread has written every queued line.
// For the last words before the process ends.
void WaitForQueuedLines(int ms);

// ---- the receive path -------------------------------------------------------

// Splits the bytes as they come off the socket into lines. A CR or LF ends a
// line; empty lines are skipped; a line that reaches kLineBuffer bytes
// without its end is dropped up to its end.
constexpr size_t kLineBuffer = 2048;
struct LineReader {
  char Line[kLineBuffer];
  size_t Length;
  bool Discarding;  // inside an over-long line
};

// The link thread's work on one chunk of bytes off the socket: splits it into
// lines and appends them to the Inbound queue of `connection` within its
// bound (channel messages and notices past it are dropped and counted; PING
// and the lines that keep the member list exact are kept). Returns false when the server sends so
// much that even those cannot be kept: the link must be dropped. Takes IrcLock for the append;
// appends nothing when `connection` is no longer current or lost.
//
// With a pending SASL `sasl` login, its lines are answered here (through the
// send queue) and not queued; `host` names the server in its report. Link
// thread only.
bool ReceiveBytes(IrcConnection* connection, LineReader* reader, const char* data, size_t size,
                  SaslLogin* sasl = nullptr, const char* host = nullptr) EXCLUDES(g_IrcLock);

// Notes a channel message from a known member for the command dispatcher
// (copies of the speaker, the channel and the text); the drain hands it on
// once it has let IrcLock go. `source` is the message's prefix
// ("nick!user@host"), whose host the command budget goes by. Game thread,
// inside the drain.
// `spent`: a command whose speaker's budget was spent already.
void NoteChannelCommand(const ChannelMember* speaker, const char* source, const char* channel,
                        const char* text, bool spent = false) REQUIRES(g_IrcLock);
// Spends one command from the budget of `nick` at `source` ("nick!user@host"),
// as the drain does for every command; false (and the speaker told once) when
// it is spent. Game thread.
bool SpendCommandBudget(const char* nick, const char* source);
// The bot's own messages: every PRIVMSG queued is noted (a fingerprint of
// its text, kept a short while); IsOwnMessage says whether `text` is one of
// them. Any thread. ForgetOwnMessages at shut-down.
void NoteOwnMessage(const char* line, size_t length, int64_t nowMs);
bool IsOwnMessage(const char* text);
void ForgetOwnMessages();
// The warning about Moderators lines without an account may be said again
// (shut-down). IrcLock held.
void ForgetAccountsWarning() REQUIRES(g_IrcLock);
// How many channel messages are noted and not yet handed on.
int NotedChannelMessages() REQUIRES(g_IrcLock);

}  // namespace brox
