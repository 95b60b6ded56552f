// A small IRC user for the demo: joins the given channels and prints what
// they show, without colour codes, until its time is up.
//
//   irc_watch --free-port                  prints a free loopback TCP port
//   irc_watch PORT SECONDS NICK #chan...   watches the channels on 127.0.0.1:PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  int port = ntohs(address.sin_port);
  close(s);
  return port;
}

// Drops mIRC colour codes (0x03 with up to two digits, optional ",bg") and
// the other formatting bytes.
std::string Plain(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 3) {
      for (int n = 0; n < 2 && i + 1 < text.size() && isdigit(text[i + 1]); ++n) ++i;
      if (i + 2 < text.size() && text[i + 1] == ',' && isdigit(text[i + 2])) {
        i += 2;
        if (i + 1 < text.size() && isdigit(text[i + 1])) ++i;
      }
      continue;
    }
    if (c == 2 || c == 15 || c == 22 || c == 29 || c == 31) continue;
    out += static_cast<char>(c);
  }
  return out;
}

void Send(int s, const std::string& line) {
  std::string wire = line + "\r\n";
  if (write(s, wire.data(), wire.size()) < 0) std::perror("irc_watch: write");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--free-port") == 0) {
    std::printf("%d\n", FreePort());
    return 0;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: irc_watch PORT SECONDS NICK #channel...\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  std::string nick = argv[3];
  std::vector<std::string> channels(argv + 4, argv + argc);

  int s = -1;
  // The server may still be starting: try for a few seconds.
  for (int attempt = 0; attempt < 50 && s < 0; ++attempt) {
    s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(s);
      s = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (s < 0) {
    std::fprintf(stderr, "irc_watch: cannot reach 127.0.0.1:%d\n", port);
    return 1;
  }
  Send(s, "NICK " + nick);
  Send(s, "USER " + nick + " 0 * :Brox demo watcher");

  std::string pending;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(s, buffer, sizeof(buffer));
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("PING ", 0) == 0) {
        Send(s, "PONG " + line.substr(5));
        continue;
      }
      // ":server 001 nick :Welcome" -> join the channels.
      size_t space = line.find(' ');
      std::string command = space == std::string::npos ? "" : line.substr(space + 1, 4);
      if (command == "001 ")
        for (const std::string& channel : channels) Send(s, "JOIN " + channel);
      size_t privmsg = line.find(" PRIVMSG ");
      if (line[0] == ':' && privmsg != std::string::npos) {
        std::string from = line.substr(1, line.find('!') - 1);
        std::string rest = line.substr(privmsg + 9);
        std::string target = rest.substr(0, rest.find(' '));
        size_t colon = rest.find(" :");
        std::string text = colon == std::string::npos ? "" : rest.substr(colon + 2);
        std::printf("[IRC %s] <%s> %s\n", target.c_str(), from.c_str(), Plain(text).c_str());
        std::fflush(stdout);
      }
    }
  }
  Send(s, "QUIT :demo over");
  close(s);
  return 0;
}
