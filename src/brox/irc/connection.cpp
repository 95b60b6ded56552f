#include "irc/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "host/console.h"
#include "irc/link_internal.h"
#include "irc/link_state.h"
#include "irc/outbound.h"
#include "runtime/fatal.h"
#include "runtime/heap.h"
#include "runtime/worker.h"
#include "settings/irc_settings.h"

namespace brox {

IrcConnection* g_Irc = nullptr;

namespace {

constexpr size_t kLineBuffer = 2048;  // a line holds at most 2047 bytes
constexpr size_t kReadChunk = 4096;
constexpr int32_t kFirstReconnectWait = 1000;  // worker passes (about 1 ms each)
constexpr int32_t kFailedReconnectWait = 5000;

void BroadcastFatal(const char* text) { IrcBroadcast('b', "\x03%.2d[FATAL ERROR]: %s", 4, text); }

void FreeChannel(JoinedChannel* channel) {
  if (PtrArray* members = channel->Members) {
    for (int i = 0; i < members->count; ++i)
      BroxFree(static_cast<ChannelMember*>(members->items[i])->Nick);
    PtrArrayDestroy(members);
  }
  BroxFree(channel->Name);
  BroxFree(channel);
}

// Makes `connection` current (IrcLock held) and installs the fatal-error report.
void Install(IrcConnection* connection) {
  g_Irc = connection;
  SetFatalBroadcast(BroadcastFatal);
}

// Clears the current connection (IrcLock held); returns what it was.
IrcConnection* Detach() {
  IrcConnection* connection = g_Irc;
  g_Irc = nullptr;
  SetFatalBroadcast(nullptr);
  return connection;
}

// Stops the receive thread and frees everything `connection` owns. The
// connection must no longer be current, and the caller must not hold IrcLock:
// the receive thread may be waiting for it to queue its last lines.
void DestroyConnection(IrcConnection* connection) {
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    connection->StopReceive.store(true);
  }
  if (connection->Socket >= 0) shutdown(connection->Socket, SHUT_RDWR);
  if (connection->HasReceiveThread) pthread_join(connection->ReceiveThread, nullptr);
  if (connection->Socket >= 0) close(connection->Socket);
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

// Appends `count` entries to Inbound in one step; false (nothing appended)
// once the thread has been told to stop.
bool QueueLines(IrcConnection* connection, char** lines, size_t count) {
  std::lock_guard<std::recursive_mutex> guard(IrcLock());
  if (connection->StopReceive.load()) return false;
  PtrArray* inbound = connection->Inbound;
  size_t bytes = sizeof(void*) * (static_cast<size_t>(inbound->count) + count);
  inbound->items = static_cast<void**>(BroxRealloc(inbound->items, bytes));
  std::memcpy(inbound->items + inbound->count, lines, sizeof(char*) * count);
  inbound->count += static_cast<int>(count);
  return true;
}

// Reads the socket and queues complete lines. A CR or LF ends a line (so a
// CR LF pair gives an empty line after it); 2048 bytes without a line end are
// dropped. The chunked read queues exactly the lines a byte-by-byte reader
// would, in the same order.
void* IrcReceiveThread(void* argument) {
  auto* connection = static_cast<IrcConnection*>(argument);
  char chunk[kReadChunk];
  char line[kLineBuffer];
  size_t length = 0;
  char* pending[kReadChunk];  // at most one line per byte read
  for (;;) {
    ssize_t got = recv(connection->Socket, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t count = 0;
    for (ssize_t i = 0; i < got; ++i) {
      char byte = chunk[i];
      if (byte == '\n' || byte == '\r') {
        line[length] = '\0';
        pending[count++] = HeapStrDup(line);  // a NUL byte ends the text, as it would
        length = 0;
      } else {
        line[length++] = byte;
        if (length == kLineBuffer) length = 0;
      }
    }
    if (count > 0 && !QueueLines(connection, pending, count)) {
      for (size_t i = 0; i < count; ++i) BroxFree(pending[i]);
      return nullptr;
    }
    if (connection->StopReceive.load()) return nullptr;
  }
  // Lost: the disconnect marker, unless the link stopped us on purpose.
  char* marker = nullptr;
  QueueLines(connection, &marker, 1);
  return nullptr;
}

void QueueReconnect() {
  WorkerJob job{};
  job.Run = IrcReconnectJob;
  auto* tries = static_cast<int32_t*>(BroxAlloc(sizeof(int32_t)));
  *tries = 1;
  job.Argument = tries;
  std::strcpy(job.Tag, "CALL");
  job.Counter = kFirstReconnectWait;
  QueueJob(job);
}

IrcCommandDispatch g_dispatch = nullptr;

}  // namespace

std::recursive_mutex& IrcLock() {
  static std::recursive_mutex lock;
  return lock;
}

void CreateIrcLock() { (void)IrcLock(); }

void SetIrcCommandDispatch(IrcCommandDispatch fn) { g_dispatch = fn; }

IrcCommandDispatch CurrentIrcCommandDispatch() { return g_dispatch; }

void StopReceiving(IrcConnection* connection) {
  connection->StopReceive.store(true);
  if (connection->Socket >= 0) shutdown(connection->Socket, SHUT_RDWR);
}

const char* IrcConnect(const char* host, int port, const char* nick, const char* password,
                       PtrArray* commands) {
  // "Start Winsock": nothing to start with BSD sockets.
  if (!host || !*host) return "Could not resolve host.";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &addresses) != 0 || !addresses) {
    if (addresses) freeaddrinfo(addresses);
    return "Could not resolve host.";
  }
  sockaddr_in address{};
  std::memcpy(&address, addresses->ai_addr, sizeof(address));
  freeaddrinfo(addresses);
  address.sin_port = htons(static_cast<uint16_t>(port));

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "Could not create socket.";
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return "Connection refused by host.";
  }

  auto* connection = new (BroxAlloc(sizeof(IrcConnection))) IrcConnection{};
  connection->Commands = commands;
  connection->JoinedChannels = PtrArrayCreate();
  connection->Inbound = PtrArrayCreate();
  connection->Socket = fd;
  connection->Host = HeapStrDup(host);
  connection->NSPassword = HeapStrDup(password);
  connection->LineHandler = HandleIrcLine;

  IrcConnection* previous;
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    previous = Detach();
    Install(connection);
    IrcSendRaw("NICK %s\n", nick ? nick : "");
    IrcSendRaw("USER %s 0 * :%s\n", nick ? nick : "", nick ? nick : "");
    if (pthread_create(&connection->ReceiveThread, nullptr, IrcReceiveThread, connection) == 0) {
      connection->HasReceiveThread = true;
    } else {
      // Without a reader the link is as good as lost: let the drain reconnect.
      PtrArrayPush(connection->Inbound, nullptr);
    }
  }
  if (previous) DestroyConnection(previous);
  return nullptr;
}

void ConnectIrcAtStartup() {
  IrcSettings* settings = g_IrcSettings;
  const char* host = settings && settings->Host ? settings->Host : "";
  const char* error = settings ? IrcConnect(settings->Host, settings->Port, settings->Nick,
                                            settings->NSPassword, settings->Commands)
                               : "Could not resolve host.";
  if (error) ConsolePrint("IRC: Couldn't connect \"%s\": %s\n", host, error);
}

void DrainIrcInbound() {
  std::unique_lock<std::recursive_mutex> lock(IrcLock());
  IrcConnection* connection = g_Irc;
  if (!connection) return;
  PtrArray* inbound = connection->Inbound;
  bool lost = false;
  // By index: a handler may append (ERROR adds the disconnect marker).
  for (int i = 0; i < inbound->count; ++i) {
    auto* text = static_cast<char*>(inbound->items[i]);
    inbound->items[i] = nullptr;
    if (!text) {
      lost = true;
      break;
    }
    connection->LineHandler(connection, text);
    BroxFree(text);
  }
  PtrArrayFreeAll(inbound);  // the rest after a marker is dropped
  if (!lost) {
    IrcLinkTick(connection);  // rejoins and nick checks that are due
    return;
  }

  ConsolePrint("[Brox] %s has disconnected! Attempting to reconnect...\n", connection->Host);
  Detach();
  lock.unlock();
  DestroyConnection(connection);
  // Only now: JobQueueLock comes before IrcLock.
  QueueReconnect();
}

int32_t IrcReconnectJob(void* argument) {
  auto* tries = static_cast<int32_t*>(argument);
  ConsolePrint("[Brox] Connect try #%d...", tries ? *tries : 1);
  if (tries) ++*tries;
  IrcSettings* settings = g_IrcSettings;
  const char* error = settings ? IrcConnect(settings->Host, settings->Port, settings->Nick,
                                            settings->NSPassword, settings->Commands)
                               : "Could not resolve host.";
  if (error) {
    ConsolePrint("Failed\n");
    return kFailedReconnectWait;
  }
  ConsolePrint("Connected\n");
  return 0;
}

void IrcShutdown() {
  IrcConnection* connection;
  {
    std::lock_guard<std::recursive_mutex> guard(IrcLock());
    connection = Detach();
  }
  if (connection) DestroyConnection(connection);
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
