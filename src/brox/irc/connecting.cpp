// Connecting: a connect order goes to the link thread, which resolves the
// name without blocking, connects (within the connect time-out), runs the
// TLS handshake when configured, and installs the new connection with its
// registration lines queued.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "host/console.h"
#include "irc/connection_parts.h"
#include "irc/secure_link.h"
#include "runtime/fatal.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace brox {
namespace link {

void FreeOrder(ConnectOrder* order) {
  if (!order) return;
  BroxFree(order->Host);
  BroxFree(order->Nick);
  BroxFree(order->Password);
  BroxFree(order);
}

void Finish(ConnectResult* result, const char* error) {
  if (!result) return;
  MutexLock<Mutex> guard(g_controlLock);
  result->Error = error;
  result->Done = true;
  g_controlChanged.notify_all();
}

namespace {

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

}  // namespace

void EndAttempt(Link& link, const char* error) {
  CancelLookup(link);
  if (link.Connecting >= 0 && error) close(link.Connecting);
  link.Connecting = -1;
  if (link.Handshaking >= 0) {
    // Failed or abandoned: the session and its socket go (success handed
    // both to the connection first).
    DestroyTls(link.Tls);
    link.Tls = nullptr;
    close(link.Handshaking);
    link.Handshaking = -1;
  }
  ConnectOrder* order = link.Order;
  link.Order = nullptr;
  if (!order) return;
  if (link.Retry) {
    if (error == link.Failure) {
      ConsolePrint("Failed (%s)\n", error);  // a TLS failure says why
    } else if (error) {
      ConsolePrint("Failed\n");
    } else {
      ConsolePrint("Connected\n");
    }
    if (error) {
      link.RetryAtMs = NowMs() + link.RetryWaitMs;
      link.RetryWaitMs = std::min(link.RetryWaitMs * 2, kLongestReconnectWaitMs);
    } else {
      link.Retrying = false;
    }
  } else if (error && order->Startup && order->Host && *order->Host) {
    // The server is down at start-up: tried again as after a lost link.
    ConsolePrint("IRC: Couldn't connect \"%s\": %s\n", order->Host, error);
    link.Retrying = true;
    link.Tries = 1;
    link.RetryAtMs = NowMs() + kFirstReconnectWaitMs;
    link.RetryWaitMs = kFailedReconnectWaitMs;
  } else if (error) {
    if (order->Startup) ConsolePrint("IRC: Couldn't connect \"%s\": %s\n", order->Host, error);
    // No connection will follow (no server named, or a caller that was told):
    // the lines held for one are dropped.
    MutexLock<RecursiveMutex> guard(g_IrcLock);
    if (!g_Irc) {
      g_linkExpected = false;
      FreeAllHeld();
    }
  }
  Finish(order->Result, error);
  FreeOrder(order);
}

namespace {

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

}  // namespace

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

namespace {

// The SASL login's lines: registration, so urgent and not paced.
void QueueRegistrationLine(void*, const char* line) {
  QueueLine(line, std::strlen(line), LineKind::Protocol);
}

// Installs a new connection on the connected socket `fd` (link thread).
void GoOnline(Link& link, int fd) {
  ConnectOrder* order = link.Order;
  auto* connection = new (BroxAlloc(sizeof(IrcConnection))) IrcConnection{};
  connection->Commands = order->Commands;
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
    MutexLock<RecursiveMutex> guard(g_IrcLock);
    connection->JoinedChannels = PtrArrayCreate();
    connection->Inbound = PtrArrayCreate();
    connection->Socket = fd;
    previous = Detach();
    g_Irc = connection;
    ChannelListChanged();
    g_live.store(connection);
    SetFatalBroadcast(BroadcastFatal);
    // Registration goes first and is not paced: servers count a client's
    // flood only once it is registered.
    const char* nick = order->Nick ? order->Nick : "";
    char line[kMaxLineChars + 1];
    // "CAP LS 302" first when SASL is configured: the server then holds
    // registration until the login is over ("CAP END").
    link.Sasl.Reset();
    link.SaslSinceMs = now;
    if (g_IrcSettings) BeginSaslLogin(&link.Sasl, *g_IrcSettings, QueueRegistrationLine, nullptr);
    QueueLine(line, BroxFormat(line, sizeof(line), "NICK %s", nick), LineKind::Protocol);
    QueueLine(line, BroxFormat(line, sizeof(line), "USER %s 0 * :%s", nick, nick),
              LineKind::Protocol);
    if (previous) DestroyConnection(previous);
  }
  EndAttempt(link, nullptr);
}

// TCP is up on `fd`: goes online, or first starts the TLS handshake.
void Connected(Link& link, int fd) {
  bool failed = false;
  link.Tls = g_IrcSettings
                 ? CreateTls(fd, *g_IrcSettings, link.Failure, sizeof(link.Failure), &failed)
                 : nullptr;
  if (failed) {
    close(fd);
    return EndAttempt(link, link.Failure);
  }
  if (!link.Tls) return GoOnline(link, fd);
  link.Handshaking = fd;
  link.HandshakeEvents = POLLOUT;
}

// One step of the TLS handshake (within the connect time limit).
void ServiceHandshake(Link& link, int64_t now) {
  TlsStatus status = link.Tls->Handshake();
  if (status == TlsStatus::Done) {
    int fd = link.Handshaking;
    link.Handshaking = -1;
    ReportTlsPeer(link.Tls, link.Order->Host);
    return GoOnline(link, fd);
  }
  if (status == TlsStatus::WantRead || status == TlsStatus::WantWrite) {
    link.HandshakeEvents = status == TlsStatus::WantRead ? POLLIN : POLLOUT;
    if (now < link.DeadlineMs) return;
    std::snprintf(link.Failure, sizeof(link.Failure), "TLS: the handshake timed out.");
  } else {
    std::snprintf(link.Failure, sizeof(link.Failure), "TLS: %s", link.Tls->Error());
  }
  EndAttempt(link, link.Failure);
}

}  // namespace

void ServiceAttempt(Link& link, int64_t now) {
  if (link.Handshaking >= 0) return ServiceHandshake(link, now);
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
      return Connected(link, fd);
    }
    if (error != EINPROGRESS && error != EALREADY)
      return EndAttempt(link, error == ETIMEDOUT ? kTimedOut : kRefused);
  }
  if (now >= link.DeadlineMs) EndAttempt(link, kTimedOut);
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

void PostOrder(ConnectOrder* order) {
  StartLinkThread();
  {
    MutexLock<RecursiveMutex> guard(g_IrcLock);
    g_linkExpected = true;
  }
  {
    MutexLock<Mutex> guard(g_controlLock);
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

}  // namespace link

using namespace link;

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
  MutexLock<Mutex> guard(g_controlLock);
  // The link thread writes the outcome under g_controlLock.
  g_controlChanged.wait(g_controlLock, [&]() NO_THREAD_SAFETY_ANALYSIS { return result.Done; });
  return result.Error;
}

void ConnectIrcAtStartup() {
  ConnectOrder* order = OrderFromSettings();
  order->Startup = true;
  PostOrder(order);
}

}  // namespace brox
