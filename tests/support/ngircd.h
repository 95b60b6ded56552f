// A real IRC server for tests: ngircd from Debian, started on a free loopback
// port with a configuration written into a temporary folder, and small
// blocking IRC clients that talk to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brox::test {

using std::chrono::milliseconds;

// Bounded waits used throughout the IRC tests.
constexpr milliseconds kIrcWait{30000};

class NgircdServer {
 public:
  // IRC operator that may set every channel user mode (q a o h v).
  static constexpr const char* kOperName = "TestOper";
  static constexpr const char* kOperPassword = "OperPass";
  static constexpr const char* kServerName = "irc.brox.test";

  NgircdServer();
  ~NgircdServer();
  NgircdServer(const NgircdServer&) = delete;
  NgircdServer& operator=(const NgircdServer&) = delete;

  // Keep-alive: the server sends PING after `ping` idle seconds and drops a
  // client that has not answered `pong` seconds later (ngircd's minimum is 5
  // each). Takes effect at the next Start.
  void SetPingTimeouts(int ping, int pong) {
    pingTimeout_ = ping;
    pongTimeout_ = pong;
  }

  // ngircd's own flood limit (penalty delays) is on unless a test that
  // floods the server turns it off. Takes effect at the next Start.
  void SetPenalties(bool on) { penalties_ = on; }

  // Writes the configuration and starts "ngircd -n -f <conf>" on a free port
  // (or on `port` when it is not 0, e.g. to come back on the same one); waits
  // until the port accepts. False (with the reason in Error()) on failure.
  bool Start(int port = 0);
  // SIGTERM, then SIGKILL after a bounded wait; reaps the process. Idempotent.
  void Stop();
  bool Running() const { return pid_ > 0; }

  int Port() const { return port_; }
  const std::string& Folder() const { return folder_; }
  const std::string& Error() const { return error_; }
  // The server's own log (its standard output and error).
  std::string Log() const;

  // True when ngircd is installed where the tests expect it.
  static bool Available();

 private:
  std::string folder_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
  int pingTimeout_ = 120;
  int pongTimeout_ = 20;
  bool penalties_ = true;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int FreeLoopbackPort();

// A minimal IRC user: registers, answers PING, reads lines with time-outs.
class IrcTestClient {
 public:
  IrcTestClient() = default;
  ~IrcTestClient();
  IrcTestClient(const IrcTestClient&) = delete;
  IrcTestClient& operator=(const IrcTestClient&) = delete;

  // Connects and registers `nick`; true once the welcome (001) arrived.
  bool Connect(int port, const std::string& nick, milliseconds wait = kIrcWait);
  // Connects without registering.
  bool ConnectRaw(int port);
  void Close();
  bool Connected() const { return fd_ >= 0; }

  // Sends `line` followed by "\r\n".
  bool Send(const std::string& line);
  // Reads until a line satisfies `match` (returned) or `wait` passes (empty
  // result, and `*timedOut` set when given). Every line read is kept in
  // Received(). PING is answered on the way.
  std::string WaitFor(const std::function<bool(const std::string&)>& match,
                      milliseconds wait = kIrcWait, bool* timedOut = nullptr);
  // Lines containing `needle`.
  std::string WaitForText(const std::string& needle, milliseconds wait = kIrcWait,
                          bool* timedOut = nullptr);
  // Every line that arrives within `wait` (for checking that nothing comes).
  std::vector<std::string> Collect(milliseconds wait);

  // OPER with the server's operator; true on 381.
  bool BecomeOperator();
  // JOIN and wait for the end of the NAMES list (366).
  bool Join(const std::string& channel);
  // NAMES of `channel`: the nick words of its 353 reply (with prefixes).
  std::vector<std::string> Names(const std::string& channel);

  const std::string& Nick() const { return nick_; }
  std::vector<std::string> Received() const;

 private:
  // One line from the socket, or false at time-out / close.
  bool ReadLine(std::string* line, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string nick_;
  std::string buffer_;
  mutable std::mutex receivedLock_;
  std::vector<std::string> received_;
};

}  // namespace brox::test
