// The demo's IRC user and transcript printer (scripts/run-demo.sh).
//
//   irc_watch --free-port
//       prints a free loopback TCP port
//   irc_watch --port P --nick N [--oper NAME] [--channel #C]... [--script FILE]
//             [--note FILE] [--timeout S] -- COMMAND [ARG...]
//       connects to 127.0.0.1:P as N, becomes the IRC operator NAME when asked (the
//       password in the environment, IRC_WATCH_OPER_PASSWORD, kept off the command
//       line; COMMAND does not inherit it), joins the
//       channels, and once every channel is joined runs COMMAND (the game server) with
//       its standard output and error on a pipe. Until COMMAND ends it prints one merged
//       timeline: each console line of COMMAND and each line the channels show, with the
//       seconds since start and a side label, IRC colour and formatting bytes stripped.
//       The script makes the user type: one step a line, run in order,
//         after TEXT         wait until a console or IRC line contains TEXT (at most 60 s)
//         wait SECONDS       pause
//         say #CHANNEL TEXT  send TEXT to the channel
//       The note file is printed once the script is done. --timeout (seconds, 0 = none)
//       ends COMMAND with SIGTERM when it runs longer. The exit status is COMMAND's
//       (1 when the IRC server cannot be reached or a channel cannot be joined).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAfterLimit = std::chrono::seconds(60);
constexpr auto kJoinLimit = std::chrono::seconds(20);
// After the game server ends: time for the last channel lines to arrive.
constexpr auto kLinger = std::chrono::milliseconds(1500);

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

// Drops mIRC colour codes (0x03 with up to two digits, optional ",bg") and
// the other formatting bytes; other control bytes become '?'.
std::string Plain(const std::string& text) {
  const auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])); };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 3) {
      for (int n = 0; n < 2 && i + 1 < text.size() && digit(i + 1); ++n) ++i;
      if (i + 2 < text.size() && text[i + 1] == ',' && digit(i + 2)) {
        i += 2;
        if (i + 1 < text.size() && digit(i + 1)) ++i;
      }
      continue;
    }
    if (c == 2 || c == 15 || c == 22 || c == 29 || c == 31) continue;
    out += c < 32 ? '?' : static_cast<char>(c);
  }
  return out;
}

// One parsed IRC line: ":prefix COMMAND param... :trailing".
struct Message {
  std::string nick;  // the prefix up to '!' (the server's name for server lines)
  std::string command;
  std::vector<std::string> params;
};

Message Parse(const std::string& line) {
  Message m;
  size_t i = 0;
  if (!line.empty() && line[0] == ':') {
    size_t space = line.find(' ');
    std::string prefix = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    m.nick = prefix.substr(0, prefix.find('!'));
    i = space == std::string::npos ? line.size() : space + 1;
  }
  size_t space = line.find(' ', i);
  m.command = line.substr(i, space == std::string::npos ? std::string::npos : space - i);
  i = space == std::string::npos ? line.size() : space + 1;
  while (i < line.size()) {
    if (line[i] == ':') {
      m.params.push_back(line.substr(i + 1));
      break;
    }
    space = line.find(' ', i);
    m.params.push_back(line.substr(i, space == std::string::npos ? std::string::npos : space - i));
    i = space == std::string::npos ? line.size() : space + 1;
  }
  return m;
}

struct Step {
  std::string verb;  // "after", "wait", "say"
  std::string argument;
  std::string text;  // say: the text
};

bool ReadScript(const char* path, std::vector<Step>* steps) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    Step step;
    size_t space = line.find(' ');
    step.verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (step.verb == "say") {
      size_t split = rest.find(' ');
      step.argument = rest.substr(0, split);
      step.text = split == std::string::npos ? "" : rest.substr(split + 1);
    } else {
      step.argument = rest;
    }
    if (step.verb != "after" && step.verb != "wait" && step.verb != "say") {
      std::fprintf(stderr, "irc_watch: %s: unknown step \"%s\"\n", path, line.c_str());
      return false;
    }
    steps->push_back(step);
  }
  return true;
}

class Watcher {
 public:
  Watcher(std::string nick, std::vector<std::string> channels)
      : nick_(std::move(nick)), channels_(std::move(channels)), start_(Clock::now()) {
    width_ = 7;  // "console"
    for (const std::string& c : channels_) width_ = std::max(width_, c.size());
  }

  bool Connect(int port) {
    // The server may still be starting: try for a few seconds.
    for (int attempt = 0; attempt < 50 && socket_ < 0; ++attempt) {
      socket_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(socket_);
        socket_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (socket_ < 0) return false;
    Send("NICK " + nick_);
    Send("USER " + nick_ + " 0 * :Brox demo moderator");
    return true;
  }

  // Registers, opers up when asked and joins every channel; false after the
  // join limit or on a refusal.
  bool Register(const std::string& operName, const std::string& operPassword) {
    operName_ = operName;
    operPassword_ = operPassword;
    auto limit = Clock::now() + kJoinLimit;
    while (joined_.size() < channels_.size() && !failed_) {
      if (Clock::now() >= limit || g_interrupted) {
        Print("irc", "could not join every channel in time");
        return false;
      }
      if (!ReadIrc(100)) return false;
    }
    return !failed_;
  }

  void Say(const std::string& channel, const std::string& text) {
    Send("PRIVMSG " + channel + " :" + text);
    Print(channel, "<" + nick_ + "> " + Plain(text));
  }

  void Quit() {
    if (socket_ < 0) return;
    Send("QUIT :demo over");
    close(socket_);
    socket_ = -1;
  }

  // Waits up to timeoutMs for IRC data and handles every complete line;
  // false when the server closed the link.
  bool ReadIrc(int timeoutMs) {
    pollfd p{socket_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    return HandleIrcData();
  }

  bool HandleIrcData() {
    char buffer[4096];
    ssize_t n = read(socket_, buffer, sizeof(buffer));
    if (n <= 0) {
      Print("irc", "the IRC server closed the link");
      return false;
    }
    ircPending_.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = ircPending_.find('\n')) != std::string::npos) {
      std::string line = ircPending_.substr(0, end);
      ircPending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      HandleIrcLine(line);
    }
    return true;
  }

  void ConsoleData(const char* data, size_t size) {
    consolePending_.append(data, size);
    size_t end;
    while ((end = consolePending_.find('\n')) != std::string::npos) {
      std::string line = consolePending_.substr(0, end);
      consolePending_.erase(0, end + 1);
      Print("console", Plain(line));
    }
  }

  void FlushConsole() {
    if (!consolePending_.empty()) Print("console", Plain(consolePending_));
    consolePending_.clear();
  }

  int Socket() const { return socket_; }

  // The text an "after" step waits for; cleared when seen.
  std::string awaited;

  void Print(const std::string& side, const std::string& text) {
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::printf("[%6.1f] %-*s | %s\n", seconds, static_cast<int>(width_), side.c_str(),
                text.c_str());
    std::fflush(stdout);
    if (!awaited.empty() && text.find(awaited) != std::string::npos) awaited.clear();
  }

 private:
  void Send(const std::string& line) {
    std::string wire = line + "\r\n";
    if (socket_ >= 0 && write(socket_, wire.data(), wire.size()) < 0)
      std::perror("irc_watch: write");
  }

  void JoinAll() {
    for (const std::string& channel : channels_) Send("JOIN " + channel);
  }

  void HandleIrcLine(const std::string& line) {
    Message m = Parse(line);
    const auto param = [&](size_t i) { return i < m.params.size() ? m.params[i] : std::string(); };
    if (m.command == "PING") {
      Send("PONG :" + param(0));
    } else if (m.command == "001") {
      if (operName_.empty()) {
        JoinAll();
      } else {
        Send("OPER " + operName_ + " " + operPassword_);
      }
    } else if (m.command == "381") {
      Print("irc", Plain(param(1)));
      JoinAll();
    } else if (m.command == "353") {
      Print(param(2), "* names: " + Plain(param(3)));
    } else if (m.command == "366") {
      joined_.insert(param(1));
    } else if (m.command == "PRIVMSG" || m.command == "NOTICE") {
      std::string target = param(0);
      std::string text = param(1);
      bool toChannel = !target.empty() && std::strchr("#&+!", target[0]);
      std::string side = toChannel ? target : (m.command == "NOTICE" ? "notice" : "private");
      if (text.size() > 8 && text.rfind("\x01"
                                        "ACTION ",
                                        0) == 0) {
        text = text.substr(8);
        if (!text.empty() && text.back() == '\x01') text.pop_back();
        Print(side, "* " + m.nick + " " + Plain(text));
      } else if (m.command == "NOTICE") {
        Print(side, "-" + m.nick + "- " + Plain(text));
      } else {
        Print(side, "<" + m.nick + "> " + Plain(text));
      }
    } else if (m.command == "JOIN") {
      Print(param(0), "* " + m.nick + " joined");
    } else if (m.command == "PART") {
      Print(param(0), "* " + m.nick + " left");
    } else if (m.command == "KICK") {
      Print(param(0), "* " + m.nick + " kicked " + param(1) + " (" + Plain(param(2)) + ")");
    } else if (m.command == "MODE" && !param(0).empty() && param(0)[0] == '#') {
      std::string modes;
      for (size_t i = 1; i < m.params.size(); ++i) modes += " " + m.params[i];
      Print(param(0), "* " + m.nick + " sets mode" + modes);
    } else if (m.command == "QUIT") {
      Print("irc", "* " + m.nick + " quit (" + Plain(param(0)) + ")");
    } else if (m.command.size() == 3 && (m.command[0] == '4' || m.command[0] == '5')) {
      std::string text;
      for (size_t i = 1; i < m.params.size(); ++i) text += " " + m.params[i];
      Print("irc", "error " + m.command + ":" + Plain(text));
      // A refused nick, oper login or join makes the demo meaningless.
      if (m.command == "433" || m.command == "464" || m.command == "491" ||
          (m.command >= "471" && m.command <= "477"))
        failed_ = true;
    }
  }

  std::string nick_;
  std::vector<std::string> channels_;
  std::string operName_, operPassword_;
  Clock::time_point start_;
  size_t width_;
  int socket_ = -1;
  std::string ircPending_, consolePending_;
  std::set<std::string> joined_;
  bool failed_ = false;
};

pid_t StartCommand(char** argv, int* output) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    execvp(argv[0], argv);
    std::perror("irc_watch: exec");
    _exit(127);
  }
  close(pipeEnds[1]);
  *output = pipeEnds[0];
  return pid;
}

void PrintFile(Watcher* watcher, const std::string& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) watcher->Print("demo", line);
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: irc_watch --free-port\n"
      "       irc_watch --port P --nick N [--oper NAME] [--channel #C]...\n"
      "                 [--script FILE] [--note FILE] [--timeout S] -- COMMAND [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--free-port") == 0) {
    std::printf("%d\n", FreePort());
    return 0;
  }
  int port = 0, timeout = 0;
  std::string nick, operName, operPassword, scriptPath, notePath;
  std::vector<std::string> channels;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    bool value = i + 1 < argc;
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--port" && value) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--nick" && value) {
      nick = argv[++i];
    } else if (arg == "--oper" && value) {
      operName = argv[++i];
    } else if (arg == "--channel" && value) {
      channels.push_back(argv[++i]);
    } else if (arg == "--script" && value) {
      scriptPath = argv[++i];
    } else if (arg == "--note" && value) {
      notePath = argv[++i];
    } else if (arg == "--timeout" && value) {
      timeout = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (port <= 0 || nick.empty() || i >= argc) return Usage();
  if (const char* password = std::getenv("IRC_WATCH_OPER_PASSWORD")) {
    operPassword = password;
    unsetenv("IRC_WATCH_OPER_PASSWORD");
  }
  if (!operName.empty() && operPassword.empty()) {
    std::fprintf(stderr, "irc_watch: --oper needs IRC_WATCH_OPER_PASSWORD\n");
    return 2;
  }
  std::vector<Step> steps;
  if (!scriptPath.empty() && !ReadScript(scriptPath.c_str(), &steps)) {
    std::fprintf(stderr, "irc_watch: cannot read script %s\n", scriptPath.c_str());
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Watcher watcher(nick, channels);
  if (!watcher.Connect(port)) {
    std::fprintf(stderr, "irc_watch: cannot reach 127.0.0.1:%d\n", port);
    return 1;
  }
  if (!watcher.Register(operName, operPassword)) {
    watcher.Quit();
    return 1;
  }

  int output = -1;
  pid_t child = StartCommand(argv + i, &output);
  if (child < 0) {
    std::perror("irc_watch: cannot start the command");
    watcher.Quit();
    return 1;
  }
  auto started = Clock::now();
  size_t next = 0;
  bool stepStarted = false;
  Clock::time_point stepUntil{};
  bool noteShown = notePath.empty();
  bool ircOpen = true;
  bool terminated = false;

  while (output >= 0) {
    // The script: start the current step, or see whether it is done.
    while (next < steps.size()) {
      const Step& step = steps[next];
      if (!stepStarted) {
        stepStarted = true;
        if (step.verb == "after") {
          watcher.awaited = step.argument;
          stepUntil = Clock::now() + kAfterLimit;
        } else if (step.verb == "wait") {
          stepUntil =
              Clock::now() +
              std::chrono::milliseconds(static_cast<long>(std::atof(step.argument.c_str()) * 1000));
        } else {
          watcher.Say(step.argument, step.text);
        }
      }
      bool done = step.verb == "say" || (step.verb == "after" && watcher.awaited.empty()) ||
                  (step.verb == "wait" && Clock::now() >= stepUntil);
      if (!done && step.verb == "after" && Clock::now() >= stepUntil) {
        watcher.Print("demo", "gave up waiting for \"" + step.argument + "\"");
        watcher.awaited.clear();
        done = true;
      }
      if (!done) break;
      ++next;
      stepStarted = false;
    }
    if (next == steps.size() && !noteShown) {
      noteShown = true;
      PrintFile(&watcher, notePath);
    }
    if ((g_interrupted ||
         (timeout > 0 && Clock::now() - started > std::chrono::seconds(timeout))) &&
        !terminated) {
      if (!g_interrupted) watcher.Print("demo", "time is up: stopping the game server");
      kill(child, SIGTERM);
      terminated = true;
    }

    pollfd fds[2] = {{output, POLLIN, 0}, {ircOpen ? watcher.Socket() : -1, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      ssize_t n = read(output, buffer, sizeof(buffer));
      if (n > 0) {
        watcher.ConsoleData(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(output);
        output = -1;
      }
    }
    if (ircOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      ircOpen = watcher.HandleIrcData();
  }
  watcher.FlushConsole();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  auto lingerUntil = Clock::now() + kLinger;
  while (ircOpen && !g_interrupted && Clock::now() < lingerUntil) ircOpen = watcher.ReadIrc(100);
  watcher.Quit();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}
