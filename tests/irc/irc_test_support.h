// Helpers for the IRC link tests: console capture, a raw loopback peer for
// exact wire checks, IRC settings built in code, and the game-thread pump.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "irc/connection.h"
#include "runtime/heap.h"
#include "settings/irc_settings.h"
#include "support/ngircd.h"

namespace brox::test {

// Everything written to standard output (where the console goes while no host
// is bound) is kept and passed on to the real output.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string Text();
  // Waits until the captured text contains `needle` (at or after `from`).
  bool WaitFor(const std::string& needle, milliseconds wait = kIrcWait, size_t from = 0);
  // How often `needle` occurs in the captured text.
  size_t Count(const std::string& needle);

 private:
  int saved_ = -1;
  int read_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
};

// A TCP listener on 127.0.0.1 that accepts one client: a server that says
// exactly what the test tells it to.
class RawPeer {
 public:
  RawPeer();
  ~RawPeer();
  int Port() const { return port_; }
  bool Accept(milliseconds wait = kIrcWait);
  bool Send(const std::string& bytes);
  // Reads until the received bytes contain `needle`; returns all bytes
  // received so far (also on time-out). Only needles that start at or
  // received after offset `from`.
  std::string ReadUntil(const std::string& needle, milliseconds wait = kIrcWait, size_t from = 0);
  std::string Received() const { return received_; }
  void ForgetReceived() { received_.clear(); }
  // True once a read found the client's side closed.
  bool ClientClosed() const { return clientClosed_; }
  // Closes the accepted client and forgets what it sent.
  void CloseClient();
  // A small receive buffer for the clients accepted from now on, so that a
  // peer that stops reading pushes back on the sender quickly.
  void SetReceiveBuffer(int bytes);
  void CloseListener();

 private:
  int listen_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::string received_;
  bool clientClosed_ = false;
};

struct ChannelSpec {
  std::string Name;
  std::string Key;
  char Class;
};

// Installs g_IrcSettings built from these values (private heap, as loading
// would), with the default transport limits except pacing, which is off:
// the peers of these tests are loopback servers, and the pacing tests set
// their own numbers.
inline void InstallIrcSettings(const std::string& host, int port, const std::string& nick,
                               const std::string& password,
                               const std::vector<std::string>& commands,
                               const std::vector<ChannelSpec>& channels);

// The game thread's part: drains the inbound queue every few milliseconds
// until `done` is true or `wait` passes. Returns `done()`.
inline bool PumpUntil(const std::function<bool()>& done, milliseconds wait = kIrcWait);
// Drains for `wait`, whatever happens.
inline void PumpFor(milliseconds wait);

// Channel messages that reached the command dispatcher, in order.
struct DispatchedMessage {
  std::string Nick;
  char Mode;
  std::string Channel;
  std::string Text;
  bool LockFree;  // another thread could take IrcLock meanwhile (no handler runs under it)
  // The speaker's services account as the dispatcher was told it: "?" while
  // unknown, "" for none.
  std::string Account;
};
inline std::vector<DispatchedMessage>& DispatchedMessages();
inline void RecordDispatchedMessages();  // installs the recording dispatcher

// What a server sends when the bot (BroxBot) joins `channel` whose members
// are `names` (a NAMES list such as "@Op Plain"): its JOIN, 353 and 366.
inline std::string JoinLines(const std::string& channel, const std::string& names) {
  return ":BroxBot!~BroxBot@127.0.0.1 JOIN :" + channel + "\r\n:irc.test 353 BroxBot = " + channel +
         " :" + names + "\r\n:irc.test 366 BroxBot " + channel + " :End of NAMES list\r\n";
}

// Under IrcLock: whether the current connection has joined `channel`
// (the server confirmed the bot's JOIN); the number of queued inbound entries.
inline bool BotHasChannel(const std::string& channel);
inline int InboundCount();
inline bool IrcConnected();

// ---- definitions ----------------------------------------------------------

using Clock = std::chrono::steady_clock;

inline ConsoleCapture::ConsoleCapture() {
  std::fflush(stdout);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  saved_ = dup(STDOUT_FILENO);
  read_ = fds[0];
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  reader_ = std::thread([this] {
    char chunk[4096];
    for (;;) {
      ssize_t got = read(read_, chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (write(saved_, chunk, static_cast<size_t>(got)) < 0) {
      }
      std::lock_guard<std::mutex> guard(lock_);
      text_.append(chunk, static_cast<size_t>(got));
      changed_.notify_all();
    }
  });
}

inline ConsoleCapture::~ConsoleCapture() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);  // closes the pipe's write end: the reader ends
  if (reader_.joinable()) reader_.join();
  close(read_);
  close(saved_);
}

inline std::string ConsoleCapture::Text() {
  std::fflush(stdout);
  std::lock_guard<std::mutex> guard(lock_);
  return text_;
}

inline bool ConsoleCapture::WaitFor(const std::string& needle, milliseconds wait, size_t from) {
  std::fflush(stdout);
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, wait,
                           [&] { return text_.find(needle, from) != std::string::npos; });
}

inline size_t ConsoleCapture::Count(const std::string& needle) {
  std::string text = Text();
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

inline RawPeer::RawPeer() {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      listen(listen_, 4) == 0 &&
      getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

inline RawPeer::~RawPeer() {
  CloseClient();
  CloseListener();
}

inline bool RawPeer::Accept(milliseconds wait) {
  pollfd waiting{listen_, POLLIN, 0};
  if (poll(&waiting, 1, static_cast<int>(wait.count())) != 1) return false;
  client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  return client_ >= 0;
}

inline bool RawPeer::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

inline std::string RawPeer::ReadUntil(const std::string& needle, milliseconds wait, size_t from) {
  auto deadline = Clock::now() + wait;
  while (received_.find(needle, from) == std::string::npos && client_ >= 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{client_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left > 0 ? left : 0)) != 1) break;
    char chunk[8192];
    ssize_t got = recv(client_, chunk, sizeof(chunk), 0);
    if (got <= 0) {
      clientClosed_ = true;
      break;
    }
    received_.append(chunk, static_cast<size_t>(got));
  }
  return received_;
}

inline void RawPeer::CloseClient() {
  if (client_ >= 0) close(client_);
  client_ = -1;
  received_.clear();
  clientClosed_ = false;
}

inline void RawPeer::SetReceiveBuffer(int bytes) {
  setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

inline void RawPeer::CloseListener() {
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
}

inline void InstallIrcSettings(const std::string& host, int port, const std::string& nick,
                               const std::string& password,
                               const std::vector<std::string>& commands,
                               const std::vector<ChannelSpec>& channels) {
  CreateEmptyIrcSettings();
  IrcSettings* settings = g_IrcSettings;
  settings->Host = HeapStrDup(host.c_str());
  settings->Port = port;
  settings->Nick = HeapStrDup(nick.c_str());
  settings->NSPassword = HeapStrDup(password.c_str());
  settings->FloodLineTime = 0;
  for (const std::string& command : commands)
    PtrArrayPush(settings->Commands, HeapStrDup(command.c_str()));
  for (const ChannelSpec& spec : channels) {
    auto* channel = static_cast<ChannelConfig*>(BroxAlloc(sizeof(ChannelConfig)));
    channel->Name = HeapStrDup(spec.Name.c_str());
    channel->Key = HeapStrDup(spec.Key.c_str());
    channel->Class = spec.Class;
    PtrArrayPush(settings->Channels, channel);
  }
}

inline bool PumpUntil(const std::function<bool()>& done, milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    DrainIrcInbound();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

inline void PumpFor(milliseconds wait) {
  PumpUntil([] { return false; }, wait);
}

inline std::vector<DispatchedMessage>& DispatchedMessages() {
  static std::vector<DispatchedMessage> messages;
  return messages;
}

inline void RecordDispatchedMessages() {
  SetIrcCommandDispatch(
      [](IrcConnection*, ChannelMember* speaker, const char* channel, const char* text) {
        bool free = std::async(std::launch::async, [] {
                      if (!IrcLock().try_lock()) return false;
                      IrcLock().unlock();
                      return true;
                    }).get();
        DispatchedMessages().push_back({speaker->Nick, speaker->Mode, channel, text, free,
                                        speaker->AccountKnown ? speaker->Account : "?"});
      });
}

inline bool BotHasChannel(const std::string& channel) {
  MutexLock<RecursiveMutex> guard(IrcLock());
  if (!g_Irc) return false;
  for (int i = 0; i < g_Irc->JoinedChannels->count; ++i) {
    auto* joined = static_cast<JoinedChannel*>(g_Irc->JoinedChannels->items[i]);
    if (channel == joined->Name) return true;
  }
  return false;
}

inline int InboundCount() {
  MutexLock<RecursiveMutex> guard(IrcLock());
  return g_Irc ? g_Irc->Inbound->count : 0;
}

inline bool IrcConnected() {
  MutexLock<RecursiveMutex> guard(IrcLock());
  return g_Irc != nullptr;
}

}  // namespace brox::test
