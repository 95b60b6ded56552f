// What the files of the connection share among themselves: the lines held
// while the link is down (held_lines.cpp), the connection records
// (connection.cpp), connecting (connecting.cpp), the link thread
// (link_thread.cpp), the inbound queue (inbound_queue.cpp) and the drain
// (drain.cpp). Not for other parts.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "irc/connection.h"
#include "irc/link_internal.h"
#include "irc/sasl.h"
#include "irc/send_queue.h"
#include "irc/tls.h"
#include "settings/irc_settings.h"

namespace brox::link {

constexpr int64_t kFirstReconnectWaitMs = 1000;
constexpr int64_t kFailedReconnectWaitMs = 5000;
// Each failed try doubles the wait before the next, up to this.
constexpr int64_t kLongestReconnectWaitMs = 60000;
constexpr int64_t kLookupPollMs = 10;
// How long the link thread sleeps at most while connected: the longest a
// queued line waits before the writer sees it.
constexpr int64_t kQueueLookMs = 5;
constexpr int64_t kReportEveryMs = 5000;
constexpr size_t kReadChunk = 16384;
constexpr int kReadsPerPass = 8;
constexpr size_t kWriteChunk = 4096;  // also what one take copies under the queue's lock
constexpr int kWritesPerPass = 64;
// How long the SASL login may take before registration goes on without it.
constexpr int64_t kSaslTimeLimitMs = 30000;
// One drain hands on at most this many lines, and stops early once it has
// used its time: a flood never stalls a frame.
constexpr int kDrainLines = 256;
constexpr auto kDrainBudget = std::chrono::microseconds(500);
// Lines that keep the member list exact are kept past the inbound bound, up
// to this many times the bound; beyond that the link is dropped and rebuilt.
constexpr int kKeptLinesFactor = 4;

extern const char* const kRefused;
extern const char* const kTimedOut;
extern const char* const kNotResolved;
extern const char* const kNoSocket;

// An IRC setting, or `fallback` while there are none.
inline int Setting(int IrcSettings::*field, int fallback) {
  return g_IrcSettings ? g_IrcSettings->*field : fallback;
}

// ---- lines held while the link is down (held_lines.cpp; IrcLock) ----------

// Whether a connection is to be expected: from a connect order until it
// fails without a retry to follow (a failed start-up connect) or shut-down.
// Broadcasts are held only then.
extern bool g_linkExpected GUARDED_BY(g_IrcLock);

// Keeps a line: class 0 for a whole line taken back from the send queue.
void Hold(char cls, const char* text, size_t length, LineKind kind) REQUIRES(g_IrcLock);
// Whether lines are held now.
bool AnyHeld() REQUIRES(g_IrcLock);
// Sends what was held, in order, to the channels joined now.
void FlushHeld(IrcConnection* connection) REQUIRES(g_IrcLock);
void FreeAllHeld() REQUIRES(g_IrcLock);
// A message not yet written when the link went is held for the next
// connection (counts[0]) unless the bound is reached (counts[1]); protocol
// lines belong to the lost connection and go.
void KeepUnsentLine(const char* line, size_t length, void* context) REQUIRES(g_IrcLock);

// ---- connection records (connection.cpp) ------------------------------------

// The current connection while it is not lost, else null: what the link
// thread checks on every pass without taking IrcLock. Written under IrcLock.
extern std::atomic<IrcConnection*> g_live;

void Unlive(IrcConnection* connection);
// Said in every joined channel before the process ends on a fatal error.
void BroadcastFatal(const char* text);
// Frees everything `connection` owns. It must no longer be current; its
// socket belongs to the link thread, which closes it.
void DestroyConnection(IrcConnection* connection) REQUIRES(g_IrcLock);
// Clears the current connection (IrcLock held); returns what it was.
IrcConnection* Detach() REQUIRES(g_IrcLock);
// Whether `connection` has joined the channel name[0, length) (letter case aside).
bool Joined(IrcConnection* connection, const char* name, size_t length) REQUIRES(g_IrcLock);
// Whether every configured channel's join has settled: joined, or refused
// by the server (a refused channel gets nothing, so nothing waits for it).
bool AllChannelsJoined(IrcConnection* connection) REQUIRES(g_IrcLock);

// ---- the link thread (link_thread.cpp) ---------------------------------------

extern SendQueue g_sendQueue;
extern std::atomic<int> g_wakeFd;
extern std::atomic<bool> g_writerBusy;  // the link thread has bytes it has not written yet
// Set by the link thread just before it may sleep in poll; a sender that
// finds it set wakes it (and clears it), so a busy link costs no system call.
extern std::atomic<bool> g_linkSleeping;
extern std::atomic<uint64_t> g_linesRefused;  // lines the send queue refused, ever

void Wake();

// Where the outcome of a connect goes when a caller waits for it.
struct ConnectResult {
  bool Done = false;
  const char* Error = nullptr;
};

// A connect ordered by IrcConnect or at start-up. Heap copies, owned by
// whoever holds the order.
struct ConnectOrder {
  bool Startup;  // report a failure on the console; nobody waits
  char* Host;
  int Port;
  char* Nick;
  char* Password;
  PtrArray* Commands;     // not owned
  ConnectResult* Result;  // null at start-up; its fields are written under g_controlLock
};

// What other threads tell the link thread. g_controlLock is a leaf lock.
extern Mutex g_controlLock;
extern std::condition_variable_any g_controlChanged;
extern bool g_stop GUARDED_BY(g_controlLock);
extern bool g_reconnect GUARDED_BY(g_controlLock);
extern ConnectOrder* g_order GUARDED_BY(g_controlLock);

// The link thread's own state. Nothing here is shared.
struct Link {
  // A connect in progress.
  ConnectOrder* Order = nullptr;  // what is being connected
  bool Retry = false;             // a reconnect try: "Failed"/"Connected" on the console
  int64_t DeadlineMs = 0;
  gaicb* Lookup = nullptr;  // malloc'd with its name and hints; null when not resolving
  int Connecting = -1;      // socket of a connect in progress
  sockaddr_in Address{};
  // The TLS handshake of a connect in progress: its socket, and what it
  // waits for (POLLIN or POLLOUT).
  int Handshaking = -1;
  short HandshakeEvents = 0;
  // Why the last connect failed when the reason is more than a fixed text
  // (TLS); what ConnectResult::Error then points to.
  char Failure[640] = {};

  // The connection.
  IrcConnection* Connection = nullptr;  // compared and used under IrcLock only
  int Fd = -1;
  TlsSession* Tls = nullptr;  // the connection's TLS session; null for plain TCP
  SaslLogin Sasl;             // the login during registration
  int64_t SaslSinceMs = 0;    // when the login began
  char* Host = nullptr;       // for console lines
  LineReader Reader{};
  char Out[kWriteChunk];
  size_t OutUsed = 0;
  size_t OutSent = 0;
  Pacer Pace;
  int64_t LastHeardMs = 0;
  int64_t PingSentMs = 0;  // 0: no keep-alive PING outstanding
  int64_t LastWriteMs = 0;
  size_t SendDropped = 0;
  size_t SendDroppedByKind[kLineKinds] = {};
  int64_t SendReportMs = 0;

  // Reconnection.
  bool Retrying = false;
  int Tries = 1;
  int64_t RetryAtMs = 0;
  int64_t RetryWaitMs = kFailedReconnectWaitMs;  // after the next failed try
};

// Closes the connection's socket and its TLS session (sending the close
// notice when it can without waiting); forgets the login.
void CloseTransport(Link& link);
// Closes the socket. Unless `discard`, the messages not yet written are held
// for the next connection and, when the connection is still current, it is
// marked lost and the disconnect marker queued; with `discard` (a new connect
// replaces it) the lines and the current connection are dropped at once.
// Takes IrcLock. Returns how many messages could not be kept.
int GiveUpSocket(Link& link, bool discard) EXCLUDES(g_IrcLock);
// One pass over the connection: handler stop, reads, writes, keep-alive and
// stall limits, drop reports. Returns the poll events wanted and lowers
// *timeout to the next deadline.
short ServiceOnline(Link& link, int64_t now, int* timeout);
void StartLinkThread() EXCLUDES(g_controlLock);
void StopLinkThread() EXCLUDES(g_controlLock, g_IrcLock);

// ---- connecting (connecting.cpp) ---------------------------------------------

void FreeOrder(ConnectOrder* order);
// Ends the connect in progress with `error` (null: it succeeded).
void EndAttempt(Link& link, const char* error) EXCLUDES(g_IrcLock, g_controlLock);
void BeginAttempt(Link& link, ConnectOrder* order, bool retry);
// Advances a connect in progress (lookup done? TCP connected? time up?).
void ServiceAttempt(Link& link, int64_t now);
// A connect order made from the IRC settings.
ConnectOrder* OrderFromSettings();
// Hands `order` to the link thread (starting it); a pending order is replaced.
void PostOrder(ConnectOrder* order) EXCLUDES(g_IrcLock, g_controlLock);

}  // namespace brox::link
