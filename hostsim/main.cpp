// hostsim [--plugin PATH] [--bhs PATH] [--scenario FILE] [--fast]
//         [--table-size N] [--table-version N]
//
// Runs the simulated game server in the current directory with the plug-in
// loaded, reads commands from standard input or the scenario file (one per
// line), prints the console on standard output. Exit status 0 at the end of
// input or on quit; a plug-in's fatal error ends the process with its status.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server.h"
#include "text.h"

namespace {

std::string ExecutableDirectory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  path[length] = '\0';
  std::string text = path;
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

int Usage() {
  std::fprintf(stderr,
               "usage: hostsim [--plugin PATH] [--bhs PATH] [--scenario FILE] [--fast]\n"
               "               [--table-size N] [--table-version N]\n");
  return 2;
}

// Lines from a stream, read on a thread of their own so that real-time mode
// keeps running frames while it waits for input.
class LineSource {
 public:
  explicit LineSource(std::istream& in) : in_(in) {}
  void Start() {
    std::thread([this] {
      std::string line;
      while (std::getline(in_, line)) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
        ready_.notify_one();
      }
      std::lock_guard<std::mutex> guard(lock_);
      ended_ = true;
      ready_.notify_one();
    }).detach();  // it may still block in a read when the server ends
  }
  // Waits up to `wait` for a line; false when none is there.
  bool Next(std::string& line, bool& ended, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait_for(guard, wait, [this] { return !lines_.empty() || ended_; });
    ended = ended_ && lines_.empty();
    if (lines_.empty()) return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }

 private:
  std::istream& in_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

bool ParseNumber(const char* text, uint32_t& value) {
  long long parsed = 0;
  if (!hostsim::ParseInt(text, parsed) || parsed < 0 || parsed > 0xFFFFFFFFLL) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  hostsim::ServerOptions options;
  options.fast = false;
  std::string plugin = ExecutableDirectory() + "/Brox.so";
  std::string bhs;
  std::string scenario;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--fast") {
      options.fast = true;
    } else if (arg == "--plugin" && hasValue) {
      plugin = argv[++i];
    } else if (arg == "--bhs" && hasValue) {
      bhs = argv[++i];
    } else if (arg == "--scenario" && hasValue) {
      scenario = argv[++i];
    } else if (arg == "--table-size" && hasValue) {
      if (!ParseNumber(argv[++i], options.tableSize)) return Usage();
    } else if (arg == "--table-version" && hasValue) {
      if (!ParseNumber(argv[++i], options.tableVersion)) return Usage();
    } else {
      return Usage();
    }
  }
  std::ifstream file;
  if (!scenario.empty()) {
    file.open(scenario);
    if (!file) {
      std::fprintf(stderr, "hostsim: cannot read scenario %s\n", scenario.c_str());
      return 2;
    }
  }
  std::istream& input = scenario.empty() ? std::cin : file;

  // Not destroyed at exit(): a plug-in's fatal error may end the process
  // while the server is in use.
  auto* server = new hostsim::Server(options);
  if (!server->LoadPlugin(plugin, bhs)) return 1;
  server->Start();

  if (options.fast) {
    std::string line;
    while (!server->QuitRequested() && std::getline(input, line)) server->ExecuteLine(line);
  } else {
    LineSource source(input);
    source.Start();
    while (!server->QuitRequested()) {
      std::string line;
      bool ended = false;
      if (source.Next(line, ended, std::chrono::milliseconds(0))) {
        server->ExecuteLine(line);  // "sim wait" runs its frames in real time
        continue;
      }
      if (ended) break;
      server->RunFrame();  // paced at 30 frames per second
    }
  }
  server->UnloadPlugin();
  std::fflush(stdout);
  delete server;
  return 0;
}
