// brox-web: the web panel beside the game server.
//   brox-web --config FILE                    serve the panel
//   brox-web --config FILE --set-password NAME LEVEL
//                                             set a staff account's password
//                                             (read from standard input) and
//                                             level (+ % @ & ~)
#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "auth.h"
#include "config.h"
#include "panel.h"
#include "postgres_store.h"
#include "store.h"

namespace {

// Wrong usage ends with status 2, while failures at run time end with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: brox-web --config FILE\n"
               "       brox-web --config FILE --set-password NAME LEVEL   (password on stdin)\n");
  return 2;
}

// One line from standard input, without echo when it is a terminal.
std::string ReadPassword() {
  bool tty = isatty(STDIN_FILENO);
  termios old{};
  // The prompt and the echo switch apply only to a terminal, so a password can also be piped in.
  // The prompt goes to stderr and leaves stdout to the result message.
  if (tty) {
    std::fprintf(stderr, "Password: ");
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // The Enter key was not echoed either, so the line is ended here.
    std::fprintf(stderr, "\n");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int SetPassword(const brox::web::WebConfig& config, const std::string& name,
                const std::string& level) {
  using namespace brox::web;
  // Name and level are checked before the password is asked for, so a typing error in the
  // arguments shows at once.
  if (!ValidAccountName(name)) {
    std::fprintf(stderr, "brox-web: a name is 1 to 32 of A-Z a-z 0-9 . _ -\n");
    return 2;
  }
  if (level.size() != 1 || !AccessLevelOf(level[0])) {
    std::fprintf(stderr, "brox-web: the level is one of + %% @ & ~\n");
    return 2;
  }
  std::string password = ReadPassword();
  if (password.size() < 8) {
    std::fprintf(stderr, "brox-web: a password has at least 8 characters\n");
    return 2;
  }
  Account account{name, AccessLevelOf(level[0]), HashPassword(password)};
  // Wiped as soon as the hash exists and before either way out below.
  sodium_memzero(password.data(), password.size());
  std::string error;
  if (account.hash.empty() || !SaveAccount(config.accounts, account, &error)) {
    std::fprintf(stderr, "brox-web: %s\n", account.hash.empty() ? "hashing failed" : error.c_str());
    return 1;
  }
  std::printf("brox-web: %s set with level %c in %s\n", name.c_str(), level[0],
              config.accounts.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath, setName, setLevel;
  bool setPassword = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (arg == "--set-password" && i + 2 < argc) {
      setPassword = true;
      setName = argv[++i];
      setLevel = argv[++i];
    } else {
      return Usage();
    }
  }
  if (configPath.empty()) return Usage();
  if (sodium_init() < 0) {
    std::fprintf(stderr, "brox-web: libsodium cannot start\n");
    return 1;
  }
  brox::web::WebConfig config;
  std::string error;
  if (!brox::web::LoadWebConfig(configPath, &config, &error)) {
    std::fprintf(stderr, "brox-web: %s\n", error.c_str());
    return 1;
  }
  if (setPassword) return SetPassword(config, setName, setLevel);

  // A fleet's PostgreSQL database when one is named, else the server's Brox.db.
  std::unique_ptr<brox::web::Store> owned;
  if (config.databaseConnection.empty())
    owned = std::make_unique<brox::web::SqliteStore>(config.database);
  else
    owned = std::make_unique<brox::web::PostgresStore>(config.databaseConnection);
  brox::web::Store& store = *owned;
  if (!store.Prepare(config.createIndexes, &error)) {
    std::fprintf(stderr, "brox-web: %s\n", error.c_str());
    return 1;
  }
  if (!store.Ready() && config.databaseConnection.empty())
    std::fprintf(stderr, "brox-web: %s does not exist yet; the pages say so until it does\n",
                 config.database.c_str());
  brox::web::Auth auth(brox::web::LoadAccounts(config.accounts),
                       std::chrono::minutes(config.sessionMinutes),
                       std::chrono::hours(config.sessionHours), config.loginFailures);
  brox::web::Panel panel(config, &store, &auth);
  httplib::Server server;
  panel.Mount(server);

  // SIGINT and SIGTERM end the server; a thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int port = config.port;
  if (port == 0) {
    port = server.bind_to_any_port(config.listen);
  } else if (!server.bind_to_port(config.listen, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "brox-web: cannot listen on %s port %d\n", config.listen.c_str(),
                 config.port);
    return 1;
  }
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&stop, &signal);
    server.stop();
  });
  std::printf("brox-web: listening on http://%s:%d/\n", config.listen.c_str(), port);
  std::fflush(stdout);
  server.listen_after_bind();
  // A stop that came from elsewhere: wake the waiter.
  kill(getpid(), SIGTERM);
  waiter.join();
  return 0;
}
