#include "irc/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "host/console.h"
#include "irc/link_internal.h"
#include "irc/link_state.h"
#include "irc/outbound.h"
#include "irc/send_queue.h"
#include "runtime/fatal.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "settings/irc_settings.h"

namespace brox {

IrcConnection* g_Irc = nullptr;

namespace {

constexpr int64_t kFirstReconnectWaitMs = 1000;
constexpr int64_t kFailedReconnectWaitMs = 5000;
constexpr int64_t kLookupPollMs = 10;
// How long the link thread sleeps at most while connected: the longest a
// queued line waits before the writer sees it.
constexpr int64_t kQueueLookMs = 5;
constexpr int64_t kReportEveryMs = 5000;
constexpr size_t kReadChunk = 16384;
constexpr int kReadsPerPass = 8;
constexpr size_t kWriteChunk = 4096;  // also what one take copies under the queue's lock
constexpr int kWritesPerPass = 64;
// One drain hands on at most this many lines, and stops early once it has
// used its time: a flood never stalls a frame.
constexpr int kDrainLines = 256;
constexpr auto kDrainBudget = std::chrono::microseconds(500);
// Lines that keep the member list exact are kept past the inbound bound, up
// to this many times the bound; beyond that the link is dropped and rebuilt.
constexpr int kKeptLinesFactor = 4;

const char* const kRefused = "Connection refused by host.";
const char* const kTimedOut = "Connection timed out.";
const char* const kNotResolved = "Could not resolve host.";
const char* const kNoSocket = "Could not create socket.";

int Setting(int IrcSettings::*field, int fallback) {
  return g_IrcSettings ? g_IrcSettings->*field : fallback;
}

// ---- lines held while the link is down (IrcLock) --------------------------

// Class 0: a whole line taken back from the send queue when the link was lost.
struct HeldLine {
  int64_t AtMs;
  char Class;
  size_t Length;
  char* Text;
};

PtrArray* g_held = nullptr;  // HeldLine*, oldest first; guarded by IrcLock
int g_heldDropped = 0;       // guarded by IrcLock: dropped, not yet reported
// Whether a connection is to be expected: from a connect order until it
// fails without a retry to follow (a failed start-up connect) or shut-down.
// Broadcasts are held only then. Guarded by IrcLock.
bool g_linkExpected = false;

void FreeHeld(HeldLine* held) {
  BroxFree(held->Text);
  BroxFree(held);
}

void Hold(char cls, const char* text, size_t length) {
  const int bound = Setting(&IrcSettings::HeldLines, kDefaultHeldLines);
  if (!g_held) g_held = PtrArrayCreate();
  if (bound <= 0) {
    ++g_heldDropped;
    return;
  }
  while (g_held->count >= bound) {
    FreeHeld(static_cast<HeldLine*>(g_held->items[0]));
    PtrArrayRemoveAt(g_held, 0);
    ++g_heldDropped;
  }
  auto* held = static_cast<HeldLine*>(BroxAlloc(sizeof(HeldLine)));
  held->AtMs = NowMs();
  held->Class = cls;
  held->Length = length;
  held->Text = static_cast<char*>(BroxAlloc(length + 1));
  std::memcpy(held->Text, text, length);
  PtrArrayPush(g_held, held);
}

bool IsChannelName(const char* target, size_t length) {
  return length > 0 &&
         (target[0] == '#' || target[0] == '&' || target[0] == '+' || target[0] == '!');
}

bool Joined(IrcConnection* connection, const char* name, size_t length) {
  PtrArray* channels = connection->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    const char* joined = static_cast<JoinedChannel*>(channels->items[i])->Name;
    if (std::strlen(joined) == length && strncasecmp(joined, name, length) == 0) return true;
  }
  return false;
}

// A line kept from the send queue goes out again unless it is for a channel
// the new connection has not joined.
bool ResendKeptLine(IrcConnection* connection, const HeldLine* held) {
  const char* target = std::strchr(held->Text, ' ');
  if (!target) return false;
  ++target;
  const char* end = std::strchr(target, ' ');
  size_t length = end ? static_cast<size_t>(end - target) : std::strlen(target);
  if (IsChannelName(target, length) && !Joined(connection, target, length)) return false;
  return QueueLine(held->Text, held->Length, false);
}

// Sends what was held, in order, to the channels joined now (IrcLock held).
void FlushHeld(IrcConnection* connection) {
  if (!g_held) return;
  const int64_t maxAge =
      static_cast<int64_t>(Setting(&IrcSettings::HeldLineAge, kDefaultHeldLineAge)) * 1000;
  const int64_t now = NowMs();
  int dropped = g_heldDropped;
  for (int i = 0; i < g_held->count; ++i) {
    auto* held = static_cast<HeldLine*>(g_held->items[i]);
    if (now - held->AtMs > maxAge) {
      ++dropped;
    } else if (held->Class) {
      RouteBroadcast(held->Class, held->Text, held->Length, false);
    } else if (!ResendKeptLine(connection, held)) {
      ++dropped;
    }
    FreeHeld(held);
  }
  BroxFree(g_held->items);
  g_held->items = nullptr;
  g_held->count = 0;
  g_heldDropped = 0;
  if (dropped > 0)
    ConsolePrint("[Brox] IRC: %d lines made while the link was down were dropped.\n", dropped);
}

void FreeAllHeld() {
  if (!g_held) return;
  for (int i = 0; i < g_held->count; ++i) FreeHeld(static_cast<HeldLine*>(g_held->items[i]));
  BroxFree(g_held->items);
  BroxFree(g_held);
  g_held = nullptr;
  g_heldDropped = 0;
}

// ---- connections ----------------------------------------------------------

// The current connection while it is not lost, else null: what the link
// thread checks on every pass without taking IrcLock. Written under IrcLock.
std::atomic<IrcConnection*> g_live{nullptr};

void Unlive(IrcConnection* connection) {
  IrcConnection* expected = connection;
  g_live.compare_exchange_strong(expected, nullptr);
}

void BroadcastFatal(const char* text) {
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    char line[512];
    size_t length = BroxFormat(line, sizeof(line), "\x03%.2d[FATAL ERROR]: %s", 4, text);
    for (size_t i = 0; i < length; ++i)
      if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
    // Straight to the joined channels, past anything held or paced.
    if (g_Irc && !g_Irc->Lost) RouteBroadcast('b', line, length, true);
  }
  WaitForQueuedLines(1000);
}

void FreeChannel(JoinedChannel* channel) {
  if (PtrArray* members = channel->Members) {
    for (int i = 0; i < members->count; ++i)
      BroxFree(static_cast<ChannelMember*>(members->items[i])->Nick);
    PtrArrayDestroy(members);
  }
  BroxFree(channel->Name);
  BroxFree(channel);
}

// Frees everything `connection` owns. It must no longer be current; its
// socket belongs to the link thread, which closes it.
void DestroyConnection(IrcConnection* connection) {
  PtrArrayDestroy(connection->Inbound);  // texts; markers are null
  if (PtrArray* channels = connection->JoinedChannels) {
    for (int i = 0; i < channels->count; ++i)
      FreeChannel(static_cast<JoinedChannel*>(channels->items[i]));
    BroxFree(channels->items);
    BroxFree(channels);
  }
  BroxFree(connection->Host);
  BroxFree(connection->NSPassword);
  FreeLinkState(connection);
  connection->~IrcConnection();
  BroxFree(connection);
}

// Clears the current connection (IrcLock held); returns what it was.
IrcConnection* Detach() {
  IrcConnection* connection = g_Irc;
  g_Irc = nullptr;
  g_live.store(nullptr);
  SetFatalBroadcast(nullptr);
  return connection;
}

// Whether every configured channel's join has settled: joined, or refused
// by the server (a refused channel gets nothing, so nothing waits for it).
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

// ---- the link thread --------------------------------------------------------

SendQueue g_sendQueue;
std::atomic<int> g_wakeFd{-1};
std::atomic<bool> g_writerBusy{false};  // the link thread has bytes it has not written yet
// Set by the link thread just before it may sleep in poll; a sender that
// finds it set wakes it (and clears it), so a busy link costs no system call.
std::atomic<bool> g_linkSleeping{false};
std::atomic<uint64_t> g_linesRefused{0};  // lines the send queue refused, ever

void Wake() {
  int fd = g_wakeFd.load();
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof(one));
  (void)ignored;
}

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
  ConnectResult* Result;  // null at start-up
};

void FreeOrder(ConnectOrder* order) {
  if (!order) return;
  BroxFree(order->Host);
  BroxFree(order->Nick);
  BroxFree(order->Password);
  BroxFree(order);
}

// What other threads tell the link thread. g_controlLock is a leaf lock.
std::mutex g_controlLock;
std::condition_variable g_controlChanged;
bool g_stop = false;                  // guarded by g_controlLock
bool g_reconnect = false;             // guarded by g_controlLock
ConnectOrder* g_order = nullptr;      // guarded by g_controlLock
std::thread* g_linkThread = nullptr;  // started and joined under g_startLock
std::mutex g_startLock;

void Finish(ConnectResult* result, const char* error) {
  if (!result) return;
  std::lock_guard<std::mutex> guard(g_controlLock);
  result->Error = error;
  result->Done = true;
  g_controlChanged.notify_all();
}

// The link thread's own state. Nothing here is shared.
struct Link {
  // A connect in progress.
  ConnectOrder* Order = nullptr;  // what is being connected
  bool Retry = false;             // a reconnect try: "Failed"/"Connected" on the console
  int64_t DeadlineMs = 0;
  gaicb* Lookup = nullptr;  // malloc'd with its name and hints; null when not resolving
  int Connecting = -1;      // socket of a connect in progress
  sockaddr_in Address{};

  // The connection.
  IrcConnection* Connection = nullptr;  // compared and used under IrcLock only
  int Fd = -1;
  char* Host = nullptr;  // for console lines
  LineReader Reader{};
  char Out[kWriteChunk];
  size_t OutUsed = 0;
  size_t OutSent = 0;
  Pacer Pace;
  int64_t LastHeardMs = 0;
  int64_t PingSentMs = 0;  // 0: no keep-alive PING outstanding
  int64_t LastWriteMs = 0;
  size_t SendDropped = 0;
  int64_t SendReportMs = 0;

  // Reconnection.
  bool Retrying = false;
  int Tries = 1;
  int64_t RetryAtMs = 0;
};

void CancelLookup(Link& link) {
  if (!link.Lookup) return;
  // A lookup glibc cannot cancel any more still writes into its block: leave
  // that block to it (a few hundred bytes, once per hung lookup).
  if (gai_cancel(link.Lookup) == EAI_CANCELED || gai_error(link.Lookup) != EAI_INPROGRESS) {
    if (gai_error(link.Lookup) == 0 && link.Lookup->ar_result) freeaddrinfo(link.Lookup->ar_result);
    std::free(link.Lookup);
  }
  link.Lookup = nullptr;
}

// Ends the connect in progress with `error` (null: it succeeded).
void EndAttempt(Link& link, const char* error) {
  CancelLookup(link);
  if (link.Connecting >= 0 && error) close(link.Connecting);
  link.Connecting = -1;
  ConnectOrder* order = link.Order;
  link.Order = nullptr;
  if (!order) return;
  if (link.Retry) {
    if (error) {
      ConsolePrint("Failed\n");
    } else {
      ConsolePrint("Connected\n");
    }
    if (error)
      link.RetryAtMs = NowMs() + kFailedReconnectWaitMs;
    else
      link.Retrying = false;
  } else if (error) {
    if (order->Startup) ConsolePrint("IRC: Couldn't connect \"%s\": %s\n", order->Host, error);
    // No connection will follow: the lines held for one are dropped.
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    if (!g_Irc) {
      g_linkExpected = false;
      FreeAllHeld();
    }
  }
  Finish(order->Result, error);
  FreeOrder(order);
}

// Starts the TCP connect to link.Address; false (after EndAttempt) on failure.
void StartTcpConnect(Link& link) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return EndAttempt(link, kNoSocket);
  link.Connecting = fd;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&link.Address), sizeof(link.Address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) EndAttempt(link, errno == ETIMEDOUT ? kTimedOut : kRefused);
}

void BeginAttempt(Link& link, ConnectOrder* order, bool retry) {
  link.Order = order;
  link.Retry = retry;
  link.DeadlineMs =
      NowMs() +
      static_cast<int64_t>(Setting(&IrcSettings::ConnectTimeout, kDefaultConnectTimeout)) * 1000;
  // "Start Winsock": nothing to start with BSD sockets.
  if (!order->Host || !*order->Host) return EndAttempt(link, kNotResolved);
  link.Address = sockaddr_in{};
  link.Address.sin_family = AF_INET;
  link.Address.sin_port = htons(static_cast<uint16_t>(order->Port));
  if (inet_pton(AF_INET, order->Host, &link.Address.sin_addr) == 1) return StartTcpConnect(link);

  // A name: resolved without blocking, so a hung lookup is cut off like a
  // hung connect and never holds up shut-down.
  size_t nameBytes = std::strlen(order->Host) + 1;
  auto* block = static_cast<char*>(std::calloc(1, sizeof(gaicb) + sizeof(addrinfo) + nameBytes));
  if (!block) return EndAttempt(link, kNotResolved);
  auto* lookup = reinterpret_cast<gaicb*>(block);
  auto* hints = reinterpret_cast<addrinfo*>(block + sizeof(gaicb));
  char* name = block + sizeof(gaicb) + sizeof(addrinfo);
  std::memcpy(name, order->Host, nameBytes);
  hints->ai_family = AF_INET;
  hints->ai_socktype = SOCK_STREAM;
  lookup->ar_name = name;
  lookup->ar_request = hints;
  gaicb* list[] = {lookup};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    std::free(block);
    return EndAttempt(link, kNotResolved);
  }
  link.Lookup = lookup;
}

// Installs a new connection on the connected socket `fd` (link thread).
void GoOnline(Link& link, int fd) {
  ConnectOrder* order = link.Order;
  auto* connection = new (BroxAlloc(sizeof(IrcConnection))) IrcConnection{};
  connection->Commands = order->Commands;
  connection->JoinedChannels = PtrArrayCreate();
  connection->Inbound = PtrArrayCreate();
  connection->Socket = fd;
  connection->Host = HeapStrDup(order->Host);
  connection->NSPassword = HeapStrDup(order->Password);
  connection->LineHandler = HandleIrcLine;
  const int64_t now = NowMs();
  connection->ConnectedAtMs = now;

  link.Connection = connection;
  link.Fd = fd;
  BroxFree(link.Host);
  link.Host = HeapStrDup(order->Host);
  link.Reader = LineReader{};
  link.OutUsed = link.OutSent = 0;
  link.Pace = Pacer{};
  link.Pace.LineTime = Setting(&IrcSettings::FloodLineTime, kDefaultFloodLineTime);
  link.Pace.BytesPerSecond =
      Setting(&IrcSettings::FloodBytesPerSecond, kDefaultFloodBytesPerSecond);
  link.Pace.BurstTime = Setting(&IrcSettings::FloodBurstTime, kDefaultFloodBurstTime);
  link.LastHeardMs = link.LastWriteMs = now;
  link.PingSentMs = 0;

  IrcConnection* previous;
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    previous = Detach();
    g_Irc = connection;
    g_live.store(connection);
    SetFatalBroadcast(BroadcastFatal);
    // Registration goes first and is not paced: servers count a client's
    // flood only once it is registered.
    const char* nick = order->Nick ? order->Nick : "";
    char line[kMaxLineChars + 1];
    QueueLine(line, BroxFormat(line, sizeof(line), "NICK %s", nick), true);
    QueueLine(line, BroxFormat(line, sizeof(line), "USER %s 0 * :%s", nick, nick), true);
    if (previous) DestroyConnection(previous);
  }
  EndAttempt(link, nullptr);
}

// Advances a connect in progress (lookup done? TCP connected? time up?).
void ServiceAttempt(Link& link, int64_t now) {
  if (link.Lookup) {
    int rc = gai_error(link.Lookup);
    if (rc == EAI_INPROGRESS) {
      if (now >= link.DeadlineMs) EndAttempt(link, kNotResolved);
      return;
    }
    addrinfo* result = rc == 0 ? link.Lookup->ar_result : nullptr;
    bool found = result && result->ai_addr && result->ai_family == AF_INET;
    if (found) link.Address.sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    if (result) freeaddrinfo(result);
    std::free(link.Lookup);
    link.Lookup = nullptr;
    if (!found) return EndAttempt(link, kNotResolved);
    StartTcpConnect(link);
    if (!link.Order) return;
  }
  if (link.Connecting < 0) return;
  pollfd waiting{link.Connecting, POLLOUT, 0};
  if (poll(&waiting, 1, 0) == 1) {
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(link.Connecting, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) {
      int fd = link.Connecting;
      link.Connecting = -1;
      return GoOnline(link, fd);
    }
    if (error != EINPROGRESS && error != EALREADY)
      return EndAttempt(link, error == ETIMEDOUT ? kTimedOut : kRefused);
  }
  if (now >= link.DeadlineMs) EndAttempt(link, kTimedOut);
}

void KeepUnsentLine(const char* line, size_t length, void* context) {
  auto* counts = static_cast<int*>(context);
  // Messages are kept for the next connection; protocol lines belong to this one.
  bool message = (length > 8 && std::memcmp(line, "PRIVMSG ", 8) == 0) ||
                 (length > 7 && std::memcmp(line, "NOTICE ", 7) == 0);
  if (!message) return;
  const int bound = Setting(&IrcSettings::HeldLines, kDefaultHeldLines);
  if (!g_held || g_held->count < bound) {
    Hold(0, line, length);
    ++counts[0];
  } else {
    ++counts[1];
  }
}

// Closes the socket. Unless `discard`, the messages not yet written are held
// for the next connection and, when the connection is still current, it is
// marked lost and the disconnect marker queued; with `discard` (a new connect
// replaces it) the lines and the current connection are dropped at once.
// Takes IrcLock. Returns how many messages could not be kept.
int GiveUpSocket(Link& link, bool discard) {
  if (link.Fd < 0) return 0;
  close(link.Fd);
  link.Fd = -1;
  int counts[2] = {0, 0};  // kept, lost
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    if (discard) {
      g_sendQueue.TakeAll(nullptr, 0);
    } else {
      // The line being written when the link went is sent again whole.
      size_t from = link.OutSent;
      while (from > 0 && link.Out[from - 1] != '\n') --from;
      for (size_t at = from; at < link.OutUsed;) {
        const char* end =
            static_cast<const char*>(std::memchr(link.Out + at, '\n', link.OutUsed - at));
        size_t length = end ? static_cast<size_t>(end - (link.Out + at)) : link.OutUsed - at;
        KeepUnsentLine(link.Out + at, length, counts);
        at += length + 1;
      }
      // Copied out first and kept outside the queue's lock (keeping allocates,
      // and a fatal error then still reaches the queue).
      size_t room = g_sendQueue.BytesWaiting();
      auto* waiting = static_cast<char*>(BroxAlloc(room + 1));
      size_t bytes = g_sendQueue.TakeAll(waiting, room);
      for (size_t at = 0; at < bytes;) {
        const char* end = static_cast<const char*>(std::memchr(waiting + at, '\n', bytes - at));
        size_t length = end ? static_cast<size_t>(end - (waiting + at)) : bytes - at;
        KeepUnsentLine(waiting + at, length, counts);
        at += length + 1;
      }
      BroxFree(waiting);
    }
    if (g_Irc == link.Connection && link.Connection) {
      if (discard) {
        // Replaced by a new connect: it goes without a disconnect marker.
        DestroyConnection(Detach());
      } else if (!link.Connection->Lost) {
        link.Connection->Lost = true;
        Unlive(link.Connection);
        link.Connection->Socket = -1;
        PtrArrayPush(link.Connection->Inbound, nullptr);
      }
    }
  }
  link.Connection = nullptr;
  link.OutUsed = link.OutSent = 0;
  g_writerBusy.store(false);
  g_sendQueue.TakeDropped();
  return counts[1];
}

// Why the link thread gives a link up.
enum class LossReason { Closed, Flooded, Stalled, TooSlow, Silent };

// The link is lost: closes it (keeping the unsent messages) and says why on
// the console, with how many queued lines could not be kept.
void LoseLink(Link& link, LossReason reason, int seconds) {
  char host[128];
  BroxFormat(host, sizeof(host), "%s", link.Host ? link.Host : "");
  int lost = GiveUpSocket(link, false);
  switch (reason) {
    case LossReason::Closed:
      break;  // the drain's disconnect line says it all
    case LossReason::Flooded:
      ConsolePrint(
          "[Brox] IRC: %s sends more than the game can handle: link dropped, %d queued lines "
          "lost.\n",
          host, lost);
      break;
    case LossReason::Stalled:
      ConsolePrint(
          "[Brox] IRC: %s has read nothing for %d seconds: link dropped, %d queued lines lost.\n",
          host, seconds, lost);
      break;
    case LossReason::TooSlow:
      ConsolePrint(
          "[Brox] IRC: %s reads too slowly (send queue full for %d seconds): link dropped, %d "
          "queued lines lost.\n",
          host, seconds, lost);
      break;
    case LossReason::Silent:
      ConsolePrint(
          "[Brox] IRC: no answer from %s for %d seconds: link dropped, %d queued lines lost.\n",
          host, seconds, lost);
      break;
  }
}

// The transport: every byte read from or written to the server goes through
// this pair (a TLS session takes their place). Both never block; like recv
// and send they return the bytes moved, 0 when the server closed the link
// (reads only), or -1 with errno (EAGAIN: try again when poll says so).
ssize_t TransportRead(Link& link, char* buffer, size_t size) {
  return recv(link.Fd, buffer, size, MSG_DONTWAIT);
}
ssize_t TransportWrite(Link& link, const char* data, size_t size) {
  return send(link.Fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads what the socket has; false when the link is lost (handled).
bool ReadSocket(Link& link, int64_t now) {
  char chunk[kReadChunk];
  for (int i = 0; i < kReadsPerPass; ++i) {
    ssize_t got = TransportRead(link, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) {
      LoseLink(link, LossReason::Closed, 0);
      return false;
    }
    link.LastHeardMs = now;
    link.PingSentMs = 0;
    if (!ReceiveBytes(link.Connection, &link.Reader, chunk, static_cast<size_t>(got))) {
      LoseLink(link, LossReason::Flooded, 0);
      return false;
    }
    if (static_cast<size_t>(got) < sizeof(chunk)) return true;
  }
  return true;
}

// Writes queued lines as the pacing allows; false when the link is lost.
bool WriteSocket(Link& link, int64_t now) {
  for (int i = 0; i < kWritesPerPass; ++i) {
    if (link.OutSent == link.OutUsed) {
      link.OutUsed = link.OutSent = 0;
      size_t got = g_sendQueue.Take(link.Out, sizeof(link.Out), SIZE_MAX, true);
      if (got == 0) {
        if (link.Pace.LineTime <= 0) {
          got = g_sendQueue.Take(link.Out, sizeof(link.Out), SIZE_MAX, false);
        } else if (link.Pace.WaitMs(now) == 0) {
          got = g_sendQueue.Take(link.Out, sizeof(link.Out), 1, false);
          if (got > 0) link.Pace.Charge(now, got);
        }
      }
      if (got == 0) {
        g_writerBusy.store(false);
        link.LastWriteMs = now;
        return true;
      }
      g_writerBusy.store(true);
      link.OutUsed = got;
    }
    ssize_t sent = TransportWrite(link, link.Out + link.OutSent, link.OutUsed - link.OutSent);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (sent <= 0) {
      LoseLink(link, LossReason::Closed, 0);
      return false;
    }
    link.OutSent += static_cast<size_t>(sent);
    link.LastWriteMs = now;
  }
  return true;
}

// One pass over the connection: handler stop, reads, writes, keep-alive and
// stall limits, drop reports. Returns the poll events wanted and lowers
// *timeout to the next deadline.
short ServiceOnline(Link& link, int64_t now, int* timeout) {
  // The ERROR handler (or the drain, or IrcShutdown) gave the connection up.
  if (g_live.load() != link.Connection) link.Connection = nullptr;
  if (!link.Connection) {
    GiveUpSocket(link, false);
    return 0;
  }
  if (!ReadSocket(link, now)) return 0;
  if (!WriteSocket(link, now)) return 0;

  const int stallSeconds = Setting(&IrcSettings::SendStallTimeout, kDefaultSendStallTimeout);
  const int64_t stall = static_cast<int64_t>(stallSeconds) * 1000;
  const bool pending = link.OutSent < link.OutUsed;
  if (pending && now - link.LastWriteMs >= stall) {
    LoseLink(link, LossReason::Stalled, stallSeconds);
    return 0;
  }
  int64_t fullSince = g_sendQueue.FullSinceMs();
  if (pending && fullSince != 0 && now - fullSince >= stall) {
    LoseLink(link, LossReason::TooSlow, stallSeconds);
    return 0;
  }

  const int idleSeconds = Setting(&IrcSettings::KeepAliveIdle, kDefaultKeepAliveIdle);
  const int waitSeconds = Setting(&IrcSettings::KeepAliveTimeout, kDefaultKeepAliveTimeout);
  if (link.PingSentMs == 0 && now - link.LastHeardMs >= int64_t{idleSeconds} * 1000) {
    static const char kPing[] = "PING :keepalive";
    QueueLine(kPing, sizeof(kPing) - 1, true);
    link.PingSentMs = now;
    if (!WriteSocket(link, now)) return 0;
  }
  if (link.PingSentMs != 0 && now - link.PingSentMs >= int64_t{waitSeconds} * 1000) {
    LoseLink(link, LossReason::Silent, idleSeconds + waitSeconds);
    return 0;
  }

  link.SendDropped += g_sendQueue.TakeDropped();
  if (link.SendDropped > 0 && now - link.SendReportMs >= kReportEveryMs) {
    ConsolePrint("[Brox] IRC: the send queue is full: %d lines dropped.\n",
                 static_cast<int>(link.SendDropped));
    link.SendDropped = 0;
    link.SendReportMs = now;
  }

  short events = POLLIN;
  auto lower = [&](int64_t ms) {
    if (ms < 0) ms = 0;
    if (ms < *timeout) *timeout = static_cast<int>(ms);
  };
  if (link.OutSent < link.OutUsed) {
    events |= POLLOUT;
    lower(link.LastWriteMs + stall - now);
  } else if (!g_sendQueue.Empty()) {
    lower(link.Pace.WaitMs(now));
  }
  if (link.PingSentMs == 0)
    lower(link.LastHeardMs + int64_t{idleSeconds} * 1000 - now);
  else
    lower(link.PingSentMs + int64_t{waitSeconds} * 1000 - now);
  return events;
}

ConnectOrder* OrderFromSettings() {
  auto* order = static_cast<ConnectOrder*>(BroxAlloc(sizeof(ConnectOrder)));
  IrcSettings* settings = g_IrcSettings;
  order->Host = HeapStrDup(settings ? settings->Host : "");
  order->Port = settings ? settings->Port : 0;
  order->Nick = HeapStrDup(settings ? settings->Nick : "");
  order->Password = HeapStrDup(settings ? settings->NSPassword : "");
  order->Commands = settings ? settings->Commands : nullptr;
  return order;
}

void LinkMain() {
  Link link;
  for (;;) {
    ConnectOrder* order = nullptr;
    bool reconnect = false;
    {
      std::lock_guard<std::mutex> guard(g_controlLock);
      if (g_stop) break;
      order = g_order;
      g_order = nullptr;
      reconnect = g_reconnect;
      g_reconnect = false;
    }
    int64_t now = NowMs();
    if (order) {
      // A new connect replaces whatever was going on.
      if (link.Order) EndAttempt(link, kRefused);
      GiveUpSocket(link, true);
      link.Retrying = false;
      BeginAttempt(link, order, false);
    }
    if (reconnect && !link.Order) {
      GiveUpSocket(link, false);
      link.Retrying = true;
      link.Tries = 1;
      link.RetryAtMs = now + kFirstReconnectWaitMs;
    }
    if (link.Retrying && !link.Order && link.Fd < 0 && now >= link.RetryAtMs) {
      ConsolePrint("[Brox] Connect try #%d...", link.Tries++);
      BeginAttempt(link, OrderFromSettings(), true);
    }
    if (link.Order) ServiceAttempt(link, now);

    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = pollfd{g_wakeFd.load(), POLLIN, 0};
    int timeout = 1000;
    if (link.Fd >= 0) {
      timeout = static_cast<int>(kQueueLookMs);
      short events = ServiceOnline(link, now, &timeout);
      if (link.Fd >= 0) fds[count++] = pollfd{link.Fd, events, 0};
    }
    if (link.Order) {
      if (link.Lookup) timeout = static_cast<int>(std::min<int64_t>(timeout, kLookupPollMs));
      if (link.Connecting >= 0) fds[count++] = pollfd{link.Connecting, POLLOUT, 0};
      timeout = static_cast<int>(std::clamp<int64_t>(link.DeadlineMs - now, 0, timeout));
    } else if (link.Retrying && link.Fd < 0) {
      timeout = static_cast<int>(std::clamp<int64_t>(link.RetryAtMs - now, 0, timeout));
    }
    g_linkSleeping.store(true);
    // A line queued just before the flag was set found no sleeper to wake.
    if (link.Fd >= 0 && link.OutSent == link.OutUsed && !g_sendQueue.Empty())
      timeout = static_cast<int>(std::min<int64_t>(timeout, link.Pace.WaitMs(NowMs())));
    int ready = poll(fds, count, timeout);
    g_linkSleeping.store(false);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t value;
      ssize_t ignored = read(fds[0].fd, &value, sizeof(value));
      (void)ignored;
    }
  }
  if (link.Order) EndAttempt(link, kRefused);
  if (link.Fd >= 0) {
    close(link.Fd);
    link.Fd = -1;
  }
  BroxFree(link.Host);
}

void StartLinkThread() {
  std::lock_guard<std::mutex> start(g_startLock);
  if (g_linkThread) return;
  {
    std::lock_guard<std::mutex> guard(g_controlLock);
    g_stop = false;
    g_reconnect = false;
  }
  g_sendQueue.Create(
      static_cast<size_t>(Setting(&IrcSettings::SendQueueBytes, kDefaultSendQueueBytes)));
  g_wakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  g_linkThread = new std::thread(LinkMain);
}

void StopLinkThread() {
  std::lock_guard<std::mutex> start(g_startLock);
  if (!g_linkThread) return;
  {
    std::lock_guard<std::mutex> guard(g_controlLock);
    g_stop = true;
    if (g_order) {
      ConnectOrder* order = g_order;
      g_order = nullptr;
      if (order->Result) {
        order->Result->Error = kRefused;
        order->Result->Done = true;
      }
      FreeOrder(order);
      g_controlChanged.notify_all();
    }
  }
  Wake();
  g_linkThread->join();
  delete g_linkThread;
  g_linkThread = nullptr;
  int fd = g_wakeFd.exchange(-1);
  if (fd >= 0) close(fd);
  g_writerBusy.store(false);
}

// Hands `order` to the link thread (starting it); a pending order is replaced.
void PostOrder(ConnectOrder* order) {
  StartLinkThread();
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    g_linkExpected = true;
  }
  {
    std::lock_guard<std::mutex> guard(g_controlLock);
    if (ConnectOrder* pending = g_order) {
      if (pending->Result) {
        pending->Result->Error = kRefused;
        pending->Result->Done = true;
        g_controlChanged.notify_all();
      }
      FreeOrder(pending);
    }
    g_order = order;
  }
  Wake();
}

IrcCommandDispatch g_dispatch = nullptr;

bool IsWordChatter(const char* word, size_t length) {
  return (length == 7 && std::memcmp(word, "PRIVMSG", 7) == 0) ||
         (length == 6 && std::memcmp(word, "NOTICE", 6) == 0);
}

// Channel and private messages (and notices): the lines a flood is made of,
// and the only ones dropped at the inbound bound.
bool IsChatter(const char* line) {
  const char* word = line;
  for (int skip = 0; skip < 2 && (*word == '@' || *word == ':'); ++skip) {
    const char* space = std::strchr(word, ' ');
    if (!space) return false;
    word = space + 1;
  }
  const char* end = std::strchr(word, ' ');
  size_t length = end ? static_cast<size_t>(end - word) : std::strlen(word);
  return IsWordChatter(word, length);
}

// Appends `lines` to the Inbound queue of `connection` within its bound;
// frees what is not queued. False when the bound for kept lines overflowed.
bool AppendInbound(IrcConnection* connection, char** lines, size_t count) {
  const int bound = Setting(&IrcSettings::InboundLines, kDefaultInboundLines);
  bool overflow = false;
  std::lock_guard<std::recursive_mutex> guard(IrcLock());
  bool current = g_Irc == connection && connection && !connection->Lost;
  if (!current) {
    for (size_t i = 0; i < count; ++i) BroxFree(lines[i]);
    return true;
  }
  // One reallocation for the batch (the slot block then holds exactly the
  // queued lines again), not one per line.
  PtrArray* inbound = connection->Inbound;
  size_t queued = static_cast<size_t>(inbound->count);
  inbound->items =
      static_cast<void**>(BroxRealloc(inbound->items, sizeof(void*) * (queued + count)));
  for (size_t i = 0; i < count; ++i) {
    if (queued >= static_cast<size_t>(bound) && IsChatter(lines[i])) {
      ++connection->InboundDropped;
    } else if (queued >= static_cast<size_t>(bound) * kKeptLinesFactor) {
      overflow = true;
    } else {
      inbound->items[queued++] = lines[i];
      continue;
    }
    BroxFree(lines[i]);
  }
  inbound->count = static_cast<int>(queued);
  if (queued == 0) {
    BroxFree(inbound->items);
    inbound->items = nullptr;
  } else {
    inbound->items = static_cast<void**>(BroxRealloc(inbound->items, sizeof(void*) * queued));
  }
  return !overflow;
}

int64_t g_inboundReportMs = 0;  // guarded by IrcLock

}  // namespace

std::recursive_mutex& IrcLock() {
  static std::recursive_mutex lock;
  return lock;
}

void CreateIrcLock() { (void)IrcLock(); }

void SetIrcCommandDispatch(IrcCommandDispatch fn) { g_dispatch = fn; }

IrcCommandDispatch CurrentIrcCommandDispatch() { return g_dispatch; }

void StopReceiving(IrcConnection* connection) {
  connection->Lost = true;
  Unlive(connection);
  Wake();
}

bool QueueLine(const char* line, size_t length, bool urgent) {
  // Without pacing nothing waits, so every line keeps its place in the order.
  if (Setting(&IrcSettings::FloodLineTime, kDefaultFloodLineTime) <= 0) urgent = false;
  bool halfFull = false;
  if (!g_sendQueue.Push(line, length, urgent, &halfFull)) {
    g_linesRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The link thread looks at the queue every few milliseconds by itself, so
  // a sender makes no system call; only an urgent line or a filling queue
  // wakes it early (once per sleep).
  if ((urgent || halfFull) && g_linkSleeping.exchange(false)) Wake();
  return true;
}

bool BroadcastsHeld() {
  if (!g_Irc) return true;
  return g_Irc->Lost || !g_Irc->Ready || (g_held && g_held->count > 0);
}

uint64_t LinesRefusedByTheSendQueue() { return g_linesRefused.load(); }

void HoldBroadcast(char cls, const char* text, size_t length) {
  // Without a connection to come the line goes nowhere, as designed.
  if (g_Irc || g_linkExpected) Hold(cls, text, length);
}

void WaitForQueuedLines(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while ((!g_sendQueue.Empty() || g_writerBusy.load()) && g_wakeFd.load() >= 0 &&
         std::chrono::steady_clock::now() < deadline) {
    Wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool ReceiveBytes(IrcConnection* connection, LineReader* reader, const char* data, size_t size) {
  constexpr size_t kBatch = 256;
  char* batch[kBatch];
  size_t count = 0;
  bool ok = true;
  for (size_t i = 0; i < size; ++i) {
    char byte = data[i];
    if (byte != '\n' && byte != '\r') {
      if (reader->Discarding) continue;
      if (reader->Length == kLineBuffer - 1) {
        // Longer than any line we keep: dropped up to its end.
        reader->Discarding = true;
        reader->Length = 0;
        continue;
      }
      reader->Line[reader->Length++] = byte;
      continue;
    }
    bool complete = !reader->Discarding && reader->Length > 0;
    reader->Discarding = false;
    if (!complete) continue;
    reader->Line[reader->Length] = '\0';
    reader->Length = 0;
    // A NUL byte ends the text; an empty text changes nothing.
    if (!reader->Line[0]) continue;
    batch[count++] = HeapStrDup(reader->Line);
    if (count == kBatch) {
      ok = AppendInbound(connection, batch, count) && ok;
      count = 0;
    }
  }
  if (count > 0) ok = AppendInbound(connection, batch, count) && ok;
  return ok;
}

const char* IrcConnect(const char* host, int port, const char* nick, const char* password,
                       PtrArray* commands) {
  auto* order = static_cast<ConnectOrder*>(BroxAlloc(sizeof(ConnectOrder)));
  order->Host = HeapStrDup(host);
  order->Port = port;
  order->Nick = HeapStrDup(nick);
  order->Password = HeapStrDup(password);
  order->Commands = commands;
  ConnectResult result;
  order->Result = &result;
  PostOrder(order);
  std::unique_lock<std::mutex> guard(g_controlLock);
  g_controlChanged.wait(guard, [&] { return result.Done; });
  return result.Error;
}

void ConnectIrcAtStartup() {
  ConnectOrder* order = OrderFromSettings();
  order->Startup = true;
  PostOrder(order);
}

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
  if (connection->Ready && !connection->Lost && g_held && g_held->count > 0) FlushHeld(connection);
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

bool FindChannelMemberMode(const char* nick, const char* channel, char* mode) {
  if (!nick || !channel) return false;
  std::lock_guard<std::recursive_mutex> guard(IrcLock());
  if (!g_Irc) return false;
  PtrArray* channels = g_Irc->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    auto* joined = static_cast<JoinedChannel*>(channels->items[i]);
    if (std::strcmp(joined->Name, channel) != 0) continue;
    for (int j = 0; j < joined->Members->count; ++j) {
      auto* member = static_cast<ChannelMember*>(joined->Members->items[j]);
      if (std::strcmp(member->Nick, nick) == 0) {
        if (mode) *mode = member->Mode;
        return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace brox
