// The link thread: the one thread that owns the socket. It connects and
// reconnects, reads (appending lines to the inbound queue), writes the send
// queue at the paced rate, keeps the link alive and gives up a link that
// stalls. Other threads reach it through the control lock, the send queue and
// the wake-up descriptor only.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "host/console.h"
#include "irc/connection_parts.h"
#include "irc/secure_link.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace brox {
namespace link {

SendQueue g_sendQueue;
std::atomic<int> g_wakeFd{-1};
std::atomic<bool> g_writerBusy{false};
std::atomic<bool> g_linkSleeping{false};
std::atomic<uint64_t> g_linesRefused{0};

Mutex g_controlLock;
std::condition_variable_any g_controlChanged;
bool g_stop = false;
bool g_reconnect = false;
ConnectOrder* g_order = nullptr;

namespace {

Mutex g_startLock;
std::thread* g_linkThread GUARDED_BY(g_startLock) = nullptr;

}  // namespace

void Wake() {
  int fd = g_wakeFd.load();
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof(one));
  (void)ignored;
}

void CloseTransport(Link& link) {
  if (link.Tls) link.Tls->Close();
  DestroyTls(link.Tls);
  link.Tls = nullptr;
  close(link.Fd);
  link.Fd = -1;
  link.Sasl.Reset();
}

int GiveUpSocket(Link& link, bool discard) {
  if (link.Fd < 0) return 0;
  CloseTransport(link);
  int counts[2] = {0, 0};  // kept, lost
  {
    MutexLock<RecursiveMutex> guard(g_IrcLock);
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

namespace {

// Milliseconds until the next waiting paced line may go: a reply may use the
// whole burst, the lower kinds all but its reserve.
int64_t NextLineWaitMs(const Link& link, int64_t now) {
  if (g_sendQueue.ReplyDue()) return link.Pace.WaitMs(now);
  return link.Pace.WaitMs(now, link.Pace.ReplyReserveMs());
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

// Reads what the socket has; false when the link is lost (handled).
bool ReadSocket(Link& link, int64_t now) {
  char chunk[kReadChunk];
  for (int i = 0; i < kReadsPerPass; ++i) {
    size_t got = 0;
    TlsStatus status = LinkRead(link.Tls, link.Fd, chunk, sizeof(chunk), &got, nullptr, 0);
    if (status == TlsStatus::WantRead || status == TlsStatus::WantWrite) return true;
    if (status != TlsStatus::Done) {
      LoseLink(link, LossReason::Closed, 0);
      return false;
    }
    link.LastHeardMs = now;
    link.PingSentMs = 0;
    if (!ReceiveBytes(link.Connection, &link.Reader, chunk, got, &link.Sasl, link.Host)) {
      LoseLink(link, LossReason::Flooded, 0);
      return false;
    }
    // A short read drained the socket; TLS reads one record at a time, so
    // only WantRead says that there.
    if (!link.Tls && got < sizeof(chunk)) return true;
  }
  return true;
}

// Writes queued lines as the pacing allows; false when the link is lost.
bool WriteSocket(Link& link, int64_t now) {
  for (int i = 0; i < kWritesPerPass; ++i) {
    if (link.OutSent == link.OutUsed) {
      link.OutUsed = link.OutSent = 0;
      size_t got = g_sendQueue.Take(link.Out, sizeof(link.Out), SIZE_MAX, true);
      // Protocol lines go at once, but the server counts them as any other:
      // their cost is charged, line by line.
      for (size_t at = 0; at < got;) {
        const void* end = std::memchr(link.Out + at, '\n', got - at);
        size_t length =
            end ? static_cast<size_t>(static_cast<const char*>(end) - link.Out) + 1 - at : got - at;
        link.Pace.Charge(now, length);
        at += length;
      }
      if (got == 0) {
        if (link.Pace.LineTime <= 0) {
          got = g_sendQueue.Take(link.Out, sizeof(link.Out), SIZE_MAX, false);
        } else if (link.Pace.WaitMs(now, link.Pace.ReplyReserveMs()) == 0) {
          got = g_sendQueue.Take(link.Out, sizeof(link.Out), 1, false);
        } else if (link.Pace.WaitMs(now) == 0) {
          // The rest of the burst is kept for answers to people.
          got = g_sendQueue.Take(link.Out, sizeof(link.Out), 1, false, LineKind::Reply);
        }
        if (got > 0) link.Pace.Charge(now, got);
      }
      if (got == 0) {
        g_writerBusy.store(false);
        link.LastWriteMs = now;
        return true;
      }
      g_writerBusy.store(true);
      link.OutUsed = got;
    }
    size_t sent = 0;
    TlsStatus status = LinkWrite(link.Tls, link.Fd, link.Out + link.OutSent,
                                 link.OutUsed - link.OutSent, &sent, nullptr, 0);
    if (status == TlsStatus::WantRead || status == TlsStatus::WantWrite) return true;
    if (status != TlsStatus::Done || sent == 0) {
      LoseLink(link, LossReason::Closed, 0);
      return false;
    }
    link.OutSent += sent;
    link.LastWriteMs = now;
  }
  return true;
}

}  // namespace

short ServiceOnline(Link& link, int64_t now, int* timeout) {
  // The ERROR handler (or the drain, or IrcShutdown) gave the connection up.
  if (g_live.load() != link.Connection) link.Connection = nullptr;
  if (!link.Connection) {
    GiveUpSocket(link, false);
    return 0;
  }
  if (!ReadSocket(link, now)) return 0;
  if (link.Sasl.Pending() && now - link.SaslSinceMs >= kSaslTimeLimitMs) {
    // A server that never finishes the login would hold registration for ever.
    link.Sasl.Abandon("no answer from the server in time");
    ConsolePrint("[Brox] SASL login to %s failed: %s.\n", link.Host, link.Sasl.Reason());
  }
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
    QueueLine(kPing, sizeof(kPing) - 1, LineKind::Protocol);
    link.PingSentMs = now;
    if (!WriteSocket(link, now)) return 0;
  }
  if (link.PingSentMs != 0 && now - link.PingSentMs >= int64_t{waitSeconds} * 1000) {
    LoseLink(link, LossReason::Silent, idleSeconds + waitSeconds);
    return 0;
  }

  link.SendDropped += g_sendQueue.TakeDropped(link.SendDroppedByKind);
  if (link.SendDropped > 0 && now - link.SendReportMs >= kReportEveryMs) {
    // How many of each kind, so the operator sees what was left out.
    char kinds[128] = "";
    size_t used = 0;
    for (int kind = 0; kind < kLineKinds; ++kind) {
      if (link.SendDroppedByKind[kind] == 0) continue;
      used += BroxFormat(kinds + used, sizeof(kinds) - used, "%s%d %s", used ? ", " : "",
                         static_cast<int>(link.SendDroppedByKind[kind]),
                         LineKindName(static_cast<LineKind>(kind)));
      link.SendDroppedByKind[kind] = 0;
    }
    ConsolePrint("[Brox] IRC: the send queue is full: %d lines dropped (%s).\n",
                 static_cast<int>(link.SendDropped), kinds);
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
    lower(NextLineWaitMs(link, now));
  }
  // Bytes already decrypted wait in the session, not in the socket.
  if (link.Tls && link.Tls->Pending()) lower(0);
  if (link.Sasl.Pending()) lower(link.SaslSinceMs + kSaslTimeLimitMs - now);
  if (link.PingSentMs == 0)
    lower(link.LastHeardMs + int64_t{idleSeconds} * 1000 - now);
  else
    lower(link.PingSentMs + int64_t{waitSeconds} * 1000 - now);
  return events;
}

namespace {

void LinkMain() {
  Link link;
  for (;;) {
    ConnectOrder* order = nullptr;
    bool reconnect = false;
    {
      MutexLock<Mutex> guard(g_controlLock);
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
      link.RetryWaitMs = kFailedReconnectWaitMs;
    }
    if (link.Retrying && !link.Order && link.Fd < 0 && now >= link.RetryAtMs) {
      ConsolePrint("[Brox] Connect try #%d...", link.Tries++);
      BeginAttempt(link, OrderFromSettings(), true);
    }
    if (link.Order) ServiceAttempt(link, now);

    pollfd fds[3];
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
      if (link.Handshaking >= 0) fds[count++] = pollfd{link.Handshaking, link.HandshakeEvents, 0};
      timeout = static_cast<int>(std::clamp<int64_t>(link.DeadlineMs - now, 0, timeout));
    } else if (link.Retrying && link.Fd < 0) {
      timeout = static_cast<int>(std::clamp<int64_t>(link.RetryAtMs - now, 0, timeout));
    }
    g_linkSleeping.store(true);
    // A line queued just before the flag was set found no sleeper to wake.
    if (link.Fd >= 0 && link.OutSent == link.OutUsed && !g_sendQueue.Empty())
      timeout = static_cast<int>(std::min<int64_t>(timeout, NextLineWaitMs(link, NowMs())));
    int ready = poll(fds, count, timeout);
    g_linkSleeping.store(false);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t value;
      ssize_t ignored = read(fds[0].fd, &value, sizeof(value));
      (void)ignored;
    }
  }
  if (link.Order) EndAttempt(link, kRefused);
  if (link.Fd >= 0) CloseTransport(link);
  link.Sasl.Reset();
  BroxFree(link.Host);
}

}  // namespace

void StartLinkThread() {
  MutexLock<Mutex> start(g_startLock);
  if (g_linkThread) return;
  {
    MutexLock<Mutex> guard(g_controlLock);
    g_stop = false;
    g_reconnect = false;
  }
  g_sendQueue.Create(
      static_cast<size_t>(Setting(&IrcSettings::SendQueueBytes, kDefaultSendQueueBytes)));
  g_sendQueue.SetFeedRules(int64_t{Setting(&IrcSettings::FeedLineAge, kDefaultFeedLineAge)} * 1000,
                           kMaxLineChars - RelayPrefixReserve());
  g_wakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  g_linkThread = new std::thread(LinkMain);
}

void StopLinkThread() {
  MutexLock<Mutex> start(g_startLock);
  if (!g_linkThread) return;
  {
    MutexLock<Mutex> guard(g_controlLock);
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

}  // namespace link

using namespace link;

bool ChangeIrcSettings(const std::function<void(IrcSettings&)>& change) {
  MutexLock<Mutex> start(g_startLock);
  if (g_linkThread || !g_IrcSettings) return false;
  change(*g_IrcSettings);
  return true;
}

namespace {

thread_local ReplyOrigin t_replyOrigin;

}  // namespace

ReplyOriginScope::ReplyOriginScope(ReplyOrigin origin) : outer_(t_replyOrigin) {
  t_replyOrigin = origin;
}

ReplyOriginScope::~ReplyOriginScope() { t_replyOrigin = outer_; }

bool QueueLine(const char* line, size_t length, LineKind kind) {
  // One clock reading for the fingerprint and the queue's stamp: on the game
  // thread every call here is made with cold caches.
  const int64_t now = NowMs();
  NoteOwnMessage(line, length, now);  // its echo is never taken for somebody's line
  // Without pacing nothing waits, so every line keeps its place in the order.
  if (Setting(&IrcSettings::FloodLineTime, kDefaultFloodLineTime) <= 0) kind = LineKind::Reply;
  const bool urgent = kind == LineKind::Protocol;
  bool halfFull = false;
  const ReplyOrigin origin = kind == LineKind::Reply ? t_replyOrigin : ReplyOrigin{};
  if (!g_sendQueue.Push(line, length, kind, &halfFull, origin, now)) {
    g_linesRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The link thread looks at the queue every few milliseconds by itself, so
  // a sender makes no system call; only an urgent line or a filling queue
  // wakes it early (once per sleep).
  if ((urgent || halfFull) && g_linkSleeping.exchange(false)) Wake();
  return true;
}

uint64_t LinesRefusedByTheSendQueue() { return g_linesRefused.load(); }

void WaitForQueuedLines(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while ((!g_sendQueue.Empty() || g_writerBusy.load()) && g_wakeFd.load() >= 0 &&
         std::chrono::steady_clock::now() < deadline) {
    Wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace brox
