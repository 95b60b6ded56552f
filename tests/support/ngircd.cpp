#include "support/ngircd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brox::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kNgircdPath = "/usr/sbin/ngircd";

// Gives a connected blocking socket that the caller must close, or -1. Start uses it as a probe
// and closes it at once; ConnectRaw keeps it as the client's connection.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Builds the whole configuration for one start. The operator name and password come from the same
// constants that BecomeOperator sends, so the two cannot drift apart. MaxConnectionsIP is 0 (no
// limit) because all test clients share the address 127.0.0.1.
std::string Configuration(const std::string& folder, int port, int ping, int pong, bool penalties) {
  std::ostringstream conf;
  conf << "[Global]\n"
       << "  Name = " << NgircdServer::kServerName << "\n"
       << "  Info = Brox test server\n"
       << "  AdminInfo1 = Brox tests\n"
       << "  AdminInfo2 = loopback\n"
       << "  AdminEMail = tests@brox.test\n"
       << "  Listen = 127.0.0.1\n"
       << "  Ports = " << port << "\n"
       << "  MotdPhrase = \"Brox test server\"\n"
       << "[Limits]\n"
       << "  MaxConnectionsIP = 0\n"
       << "  MaxNickLength = 30\n"
       << "  MaxJoins = 0\n"
       // Penalty delays off only for the tests that flood the server.
       << (penalties ? "" : "  MaxPenaltyTime = 0\n") << "  PingTimeout = " << ping << "\n"
       << "  PongTimeout = " << pong << "\n"
       << "[Options]\n"
       << "  DNS = no\n"
       << "  Ident = no\n"
       << "  PAM = no\n"
       << "  OperCanUseMode = yes\n"
       << "  IncludeDir = " << folder << "/conf.d\n"
       << "[Operator]\n"
       << "  Name = " << NgircdServer::kOperName << "\n"
       << "  Password = " << NgircdServer::kOperPassword << "\n";
  return conf.str();
}

}  // namespace

// Binds to port 0, left by the zeroed address, so the kernel picks a free port, then reads it back
// with getsockname. Returns 0 on failure. Closing the socket releases the port, so another process
// may take it before the caller binds it.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// If mkdtemp fails, folder_ stays empty; Start then refuses to run and the destructor deletes
// nothing.
NgircdServer::NgircdServer() {
  char pattern[] = "/tmp/brox-ngircd-XXXXXX";
  if (char* made = mkdtemp(pattern)) {
    folder_ = made;
    std::filesystem::create_directories(folder_ + "/conf.d");
    // ngircd drops root for "nobody"; it must still be able to read here.
    std::filesystem::permissions(
        folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                     std::filesystem::perms::others_exec);
  }
}

// The server must be stopped first, since its configuration and log live in the folder. The
// error_code overload keeps a failed removal from throwing out of the destructor.
NgircdServer::~NgircdServer() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool NgircdServer::Available() { return access(kNgircdPath, X_OK) == 0; }

bool NgircdServer::Start(int port) {
  error_.clear();
  if (pid_ > 0) return true;
  if (folder_.empty()) {
    error_ = "no temporary folder";
    return false;
  }
  if (!Available()) {
    error_ = std::string(kNgircdPath) + " is not installed (scripts/install-deps.sh)";
    return false;
  }
  const bool fixedPort = port != 0;
  for (int attempt = 0; attempt < (fixedPort ? 1 : 3); ++attempt) {
    port_ = fixedPort ? port : FreeLoopbackPort();
    std::string conf = folder_ + "/ngircd.conf";
    std::ofstream(conf) << Configuration(folder_, port_, pingTimeout_, pongTimeout_, penalties_);
    std::string log = folder_ + "/ngircd.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const char* argv[] = {kNgircdPath, "-n", "-f", conf.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kNgircdPath, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      error_ = std::string("posix_spawn: ") + std::strerror(rc);
      return false;
    }
    pid_ = pid;

    // Bounded wait until the port accepts (or the server gives up).
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      int fd = ConnectLoopback(port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    Stop();
    error_ = "ngircd did not start on port " + std::to_string(port_) + ":\n" + Log();
  }
  return false;
}

// Polls every 10 ms for up to five seconds so the server can shut down by itself. port_ is left as
// it was, so a caller can pass Port() to Start to return on the same port.
void NgircdServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  kill(pid_, SIGKILL);
  // This wait may block because SIGKILL cannot be caught or ignored.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string NgircdServer::Log() const {
  std::ifstream in(folder_ + "/ngircd.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- IrcTestClient ---------------------------------------------------------

IrcTestClient::~IrcTestClient() { Close(); }

bool IrcTestClient::ConnectRaw(int port) {
  Close();
  fd_ = ConnectLoopback(port);
  return fd_ >= 0;
}

// A refused nick produces no 001, so the call then lasts the full `wait` unless the server closes
// the connection.
bool IrcTestClient::Connect(int port, const std::string& nick, milliseconds wait) {
  if (!ConnectRaw(port)) return false;
  nick_ = nick;
  Send("NICK " + nick);
  Send("USER " + nick + " 0 * :" + nick);
  bool timedOut = false;
  WaitFor([](const std::string& line) { return line.find(" 001 ") != std::string::npos; }, wait,
          &timedOut);
  return !timedOut;
}

void IrcTestClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Drops a half-received line so it cannot be joined to the first line of the next connection.
  buffer_.clear();
}

bool IrcTestClient::Send(const std::string& line) {
  if (fd_ < 0) return false;
  std::string data = line + "\r\n";
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, so the loop continues from `done`. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the test
    // process.
    ssize_t sent = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool IrcTestClient::ReadLine(std::string* line, Clock::time_point deadline) {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      *line = buffer_.substr(0, end);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      buffer_.erase(0, end + 1);
      return true;
    }
    if (fd_ < 0) return false;
    // Rounded up: a wait of a millisecond or less still looks at the socket.
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[8192];
    ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd_);
      fd_ = -1;
      continue;  // hand out what is still buffered
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

// A closed connection ends the loop just as the deadline does, so *timedOut is also true then.
std::string IrcTestClient::WaitFor(const std::function<bool(const std::string&)>& match,
                                   milliseconds wait, bool* timedOut) {
  auto deadline = Clock::now() + wait;
  std::string line;
  while (ReadLine(&line, deadline)) {
    {
      // Guards only received_, so another thread may call Received() during a wait. The lock is
      // released before Send and `match` run.
      std::lock_guard<std::mutex> guard(receivedLock_);
      received_.push_back(line);
    }
    // Echoes the server's token: "PING :abc" is answered with "PONG :abc".
    if (line.rfind("PING ", 0) == 0) Send("PONG " + line.substr(5));
    if (match(line)) {
      if (timedOut) *timedOut = false;
      return line;
    }
  }
  if (timedOut) *timedOut = true;
  return std::string();
}

std::string IrcTestClient::WaitForText(const std::string& needle, milliseconds wait,
                                       bool* timedOut) {
  return WaitFor([&](const std::string& line) { return line.find(needle) != std::string::npos; },
                 wait, timedOut);
}

// The predicate refuses each line, so the wait runs until the time is up or the connection closes.
std::vector<std::string> IrcTestClient::Collect(milliseconds wait) {
  std::vector<std::string> lines;
  WaitFor(
      [&](const std::string& line) {
        lines.push_back(line);
        return false;
      },
      wait);
  return lines;
}

bool IrcTestClient::BecomeOperator() {
  Send(std::string("OPER ") + NgircdServer::kOperName + " " + NgircdServer::kOperPassword);
  bool timedOut = false;
  WaitFor([](const std::string& line) { return line.find(" 381 ") != std::string::npos; }, kIrcWait,
          &timedOut);
  return !timedOut;
}

// A refused join sends no 366 for the channel, so it shows up as false after kIrcWait.
bool IrcTestClient::Join(const std::string& channel) {
  Send("JOIN " + channel);
  bool timedOut = false;
  WaitFor(
      [&](const std::string& line) {
        return line.find(" 366 ") != std::string::npos && line.find(channel) != std::string::npos;
      },
      kIrcWait, &timedOut);
  return !timedOut;
}

std::vector<std::string> IrcTestClient::Names(const std::string& channel) {
  Send("NAMES " + channel);
  std::vector<std::string> nicks;
  WaitFor([&](const std::string& line) {
    if (line.find(" 353 ") != std::string::npos) {
      // The first " :" starts the names, as the line's leading colon has no space before it:
      // ":irc.brox.test 353 me = #a :@me bob" gives "@me" and "bob".
      size_t colon = line.find(" :");
      if (colon != std::string::npos) {
        std::istringstream words(line.substr(colon + 2));
        for (std::string word; words >> word;) nicks.push_back(word);
      }
    }
    return line.find(" 366 ") != std::string::npos;
  });
  return nicks;
}

std::vector<std::string> IrcTestClient::Received() const {
  std::lock_guard<std::mutex> guard(receivedLock_);
  return received_;
}

}  // namespace brox::test
