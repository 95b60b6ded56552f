// The plug-in's spine, loaded by hostsim through its exported entry points:
// the ScriptCommands check, the bhs.so lookups, the start-up order, repeated
// loading, and fatal errors ending the server.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocator.h"
#include "core/lifecycle.h"
#include "hostkit/host_types.h"
#include "hostkit/plugin_entry.h"
#include "server.h"
#include "support/server_dir.h"

namespace fs = std::filesystem;

namespace {

// Drives the built Brox.so in two ways: inside this process, through hostsim::Server or plain
// dlopen, and as a hostsim child process started by the shell, where exit status, printed text and
// system calls are the evidence. Tests that start the plug-in make a ServerDir first, because its
// configuration is looked up relative to the working directory. An in-process server is declared
// after the ServerDir, so it is destroyed while that directory still exists. The path here also
// goes into shell commands between single quotes, so it must not contain one.
const std::string kBin = BROX_BIN_DIR;

// A server directory with a minimal configuration; the test runs inside it.
class ServerDir {
 public:
  // The old directory is saved before anything else, since the destructor has to go back to it. A
  // failed expectation in here is recorded but does not stop the constructor.
  ServerDir() : old_(fs::current_path()) {
    char pattern[] = "/tmp/brox-spine-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so the pattern has to be a writable
    // local array and not a string literal.
    path_ = mkdtemp(pattern);
    fs::create_directories(path_ / "config");
    EXPECT_TRUE(brox::test::WriteSampleConfig(path_, brox::test::TestDefaults()));
    // Port 1 on loopback refuses at once: start-up goes on without IRC.
    Write("config/IRC.ini",
          "[IRC]\nHost = 127.0.0.1\nPort = 1\nNick = Brox\nNSPassword = x\n"
          "C01 = #brox None a\n");
    // The working directory belongs to the whole process, so two ServerDir objects must not
    // overlap unless they are nested.
    fs::current_path(path_);
  }
  // Leaves the directory before deleting it. The error_code form of remove_all keeps a failed
  // clean-up from throwing out of a destructor.
  ~ServerDir() {
    fs::current_path(old_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  void Write(const std::string& file, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk when
    // Write returns. An existing file is replaced, and the parent folder must already exist.
    std::ofstream(path_ / file) << text;
  }
  void Remove(const std::string& file) { fs::remove(path_ / file); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path old_;
  fs::path path_;
};

hostsim::ServerOptions Quiet() {
  hostsim::ServerOptions options;
  options.echoConsole = false;
  return options;
}

// A plain substring search, so a short text such as "IRC:" can also prove that no line of that
// kind was printed.
bool ConsoleHas(hostsim::Server& server, const std::string& text) {
  return server.ConsoleText().find(text) != std::string::npos;
}

TEST(Spine, LoadsThroughItsEntryPointsAndStartsUp) {
  ServerDir dir;
  hostsim::Server server(Quiet());
  ASSERT_TRUE(server.LoadPlugin(kBin + "/Brox.so")) << server.LoadError();
  EXPECT_STREQ(server.VersionRecord().Version, "2.0.2");
  EXPECT_EQ(server.VersionRecord().Flag, 0);
  EXPECT_STREQ(server.PluginInfo().Name, "Brox");
  EXPECT_STREQ(server.PluginInfo().Version, "0.6.1");
  EXPECT_TRUE(server.ScriptCommandsAccepted());
  // Start-up ran as far as the IRC connect, which reports and goes on.
  EXPECT_TRUE(
      ConsoleHas(server, "IRC: Couldn't connect \"127.0.0.1\": Connection refused by host."));
  EXPECT_TRUE(server.MessageBoxes().empty());
  server.AdvanceTime(2.0);
  server.UnloadPlugin();
  EXPECT_TRUE(server.LastUnloadResult());
  // Read after the unload, so that violations during shutdown count too.
  EXPECT_TRUE(server.ThreadViolations().empty());
}

TEST(Spine, WrongScriptCommandsTableStartsNothing) {
  struct Case {
    uint32_t size;
    uint32_t version;
  } cases[] = {{816, 175}, {812, 174}, {0, 0}};
  // The three pairs are the one difference from a normal load. Each gets a fresh directory, so a
  // Brox.db left by one case could not fail the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.version));
    ServerDir dir;
    hostsim::ServerOptions options = Quiet();
    options.tableSize = c.size;
    options.tableVersion = c.version;
    hostsim::Server server(options);
    // The result is not checked: what this test relies on is ScriptCommandsAccepted below.
    server.LoadPlugin(kBin + "/Brox.so");
    EXPECT_FALSE(server.ScriptCommandsAccepted());
    server.AdvanceTime(1.0);
    // A player joins and time passes although nothing was started, so whatever the host calls in
    // the plug-in must cope with having no state.
    server.Connect(L"Early", "127.0.0.1", 1);
    server.AdvanceTime(1.0);
    EXPECT_FALSE(ConsoleHas(server, "IRC:"));  // nothing started
    EXPECT_FALSE(fs::exists(dir.Path() / "Brox.db"));
    server.UnloadPlugin();  // harmless
    EXPECT_TRUE(server.ThreadViolations().empty());
  }
}

TEST(Spine, EachMissingBhsFunctionGivesOneWarningAndStartUpGoesOn) {
  ServerDir dir;
  hostsim::Server server(Quiet());
  // The second path supplies the bhs library for this load. The warning text still has to name
  // bhs.so, not the file given here.
  ASSERT_TRUE(server.LoadPlugin(kBin + "/Brox.so", kBin + "/bhs_missing.so"));
  std::vector<std::string> captions;
  for (const auto& box : server.MessageBoxes()) {
    EXPECT_EQ(box.text, "Error getting function address from bhs.so");
    captions.push_back(box.caption);
  }
  // Comparing whole vectors fixes the number of warnings and the order of the lookups, not just
  // their presence.
  EXPECT_EQ(captions, (std::vector<std::string>{"GetPlayerKbps", "GetPlayerBandwidth"}));
  EXPECT_TRUE(server.ScriptCommandsAccepted());
  EXPECT_TRUE(ConsoleHas(server, "IRC: Couldn't connect"));
  server.UnloadPlugin();
}

TEST(Spine, LoadingAndUnloadingRepeatedlyLeavesNothingBehind) {
  ServerDir dir;
  hostsim::Server server(Quiet());
  // Taken once the server exists, so its own blocks are part of the baseline. The comparison comes
  // after four rounds with the same server still alive: one block lost per round would show as
  // before + 4.
  size_t before = hostsim::HostAllocator::LiveBlocks();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server.LoadPlugin(kBin + "/Brox.so")) << server.LoadError();
    ASSERT_TRUE(server.ScriptCommandsAccepted());
    int id = server.Connect(L"Player" + std::to_wstring(round), "127.0.0.9", round % 2);
    server.AdvanceTime(1.5);
    server.Disconnect(id);
    server.AdvanceTime(0.5);
    server.UnloadPlugin();
    EXPECT_TRUE(server.LastUnloadResult());
  }
  EXPECT_EQ(hostsim::HostAllocator::LiveBlocks(), before);
  EXPECT_EQ(hostsim::HostAllocator::BadFrees(), 0u);
  EXPECT_TRUE(server.ThreadViolations().empty());
}

TEST(Spine, PluginLoadOnlyRemembersItsHandles) {
  // No hostsim server is involved, so nothing but the two functions called below runs the plug-in.
  // RTLD_NOW makes an unresolved function fail here and not at its first call.
  void* library = dlopen((kBin + "/Brox.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using LoadFn = void* (*)(void*, HostIni*, void*, void*, PluginInfoRecord*);
  auto load = reinterpret_cast<LoadFn>(dlsym(library, "SSGM_Plugin_Load"));
  ASSERT_NE(load, nullptr);
  PluginInfoRecord info{};
  int marker = 0;
  // The address of a plain int stands in for two handles and the others are null, so a load that
  // did more with them than store them would be working on no real object.
  EXPECT_EQ(load(&marker, nullptr, &marker, nullptr, &info), nullptr);
  EXPECT_STREQ(info.Name, "Brox");
  // Nothing started: unloading now finds no state and reports success.
  auto unload = reinterpret_cast<bool (*)()>(dlsym(library, "SSGM_Plugin_Unload"));
  EXPECT_TRUE(unload());
  EXPECT_FALSE(fs::exists("Brox.db"));
  dlclose(library);
}

TEST(Spine, ExportsExactlyTheHostEntryPoints) {
  FILE* pipe = popen(("nm -D --defined-only '" + kBin + "/Brox.so'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    size_t at = text.find_last_of(' ');
    // Takes the last word without its newline. For "00001139 T SSGM_Plugin_Load\n" the last space
    // is at 10 and the newline at 27, so 27 - 10 - 1 = 16 characters are copied from index 11.
    names.push_back(text.substr(at + 1, text.find('\n') - at - 1));
  }
  pclose(pipe);
  std::sort(names.begin(), names.end());
  // The macro list is expanded with each name turned into a string, so the expectation follows the
  // host kit's header.
  std::vector<std::string> entryPoints = {
#define ENTRY_NAME(result, name, params, args) #name,
      HOSTKIT_PLUGIN_ENTRY_POINTS(ENTRY_NAME)
#undef ENTRY_NAME
  };
  std::sort(entryPoints.begin(), entryPoints.end());
  // Pins the count separately: an entry point dropped from both the header and the library would
  // otherwise go unnoticed.
  ASSERT_EQ(entryPoints.size(), 14u);
  EXPECT_EQ(names, entryPoints);
}

TEST(Spine, StartupAndShutdownFollowTheDesignedOrder) {
  // Copies the names out of the stage array, so that the two lists can be compared as vectors and
  // a mismatch prints readable text.
  auto names = [](const brox::LifecycleStage* stages, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(stages[i].Name);
    return out;
  };
  int count = 0;
  const brox::LifecycleStage* startup = brox::StartupStages(&count);
  EXPECT_EQ(names(startup, count), (std::vector<std::string>{"private heap",
                                                             "start time",
                                                             "team-change queues",
                                                             "message strings",
                                                             "main and IRC settings",
                                                             "IRC lock",
                                                             "IRC connection",
                                                             "command registry",
                                                             "database",
                                                             "player table",
                                                             "job queue",
                                                             "worker thread",
                                                             "route-tracing library",
                                                             "crate tables",
                                                             "object-create hook",
                                                             "scripts-version hook",
                                                             "scripts versions",
                                                             "chat interception",
                                                             "optional host patches",
                                                             "purchase hooks",
                                                             "purchase monitors"}));
  // Reuses count, so the start-up list must have been checked before this call. In the list below,
  // job queue, player table, database, command registry and IRC connection go down in the reverse
  // of the order they came up.
  const brox::LifecycleStage* shutdown = brox::ShutdownStages(&count);
  EXPECT_EQ(names(shutdown, count),
            (std::vector<std::string>{
                "crate tables", "background queries", "job queue", "finished traces",
                "finished background queries", "chat interception", "player table", "database",
                "command registry", "IRC connection", "pending boots", "settings",
                "team-change queues", "map name", "console log"}));
}

// The stages seen from outside, as the system calls of the real hostsim
// program with Brox.so show them under strace: each stage's first visible
// act, in the order they happened.
TEST(Spine, StartupAndShutdownStagesRunInTheDesignedOrder) {
  // A trial run, because strace may be installed and still be refused permission to trace.
  if (std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is missing or may not trace here";
  ServerDir dir;
  std::string command = "cd '" + dir.Path().string() +
                        "' && printf 'sim wait 1\\nsim quit\\n' | "
                        // The leak check of a sanitizer build does not run under ptrace.
                        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o trace.txt "
                        "-e trace=openat,connect,clone,clone3,close,exit -e signal=none '" +
                        kBin + "/hostsim' --fast >out.txt 2>err.txt";
  // A pipeline's status is that of its last command, and strace passes on the status of the
  // program it ran, so this also demands a clean exit from hostsim.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream trace(dir.Path() / "trace.txt");
  std::vector<std::string> seen;
  // Records the first occurrence of an event, so a file opened again later does not disturb the
  // order.
  auto once = [&](const std::string& event) {
    if (std::find(seen.begin(), seen.end(), event) == seen.end()) seen.push_back(event);
  };
  // Threads the main thread started once the database was open: the worker
  // (and, in a sanitizer build, the sanitizer's own thread, which runs on).
  std::string mainTid, databaseFd, databaseTid;
  std::vector<std::string> laterThreads;
  for (std::string line; std::getline(trace, line);) {
    std::string tid = line.substr(0, line.find(' '));
    // The return value follows the last "= ". A line cut off by another thread has none and yields
    // meaningless text, which is why the unfinished database open below does not use it.
    std::string result = line.substr(line.rfind("= ") + 2);
    // Whether the line is a call of `name` (not a path that holds the word,
    // such as a checkout in ".../ci-clone/").
    const size_t callAt = line.find_first_not_of(' ', line.find(' '));
    // The parenthesis is part of the comparison, so "clone" does not match "clone3(".
    auto is = [&](const char* name) {
      return callAt != std::string::npos &&
             line.compare(callAt, std::strlen(name) + 1, std::string(name) + "(") == 0;
    };
    // Either call can start a thread. What it means depends on the moment: from the main thread it
    // is the IRC link before the database is open, and a later thread afterwards.
    const bool clone = is("clone") || is("clone3");
    // Has to come before the matches below, or a failed attempt on a search path would count as
    // the stage's first act.
    if (line.find("ENOENT") != std::string::npos) continue;
    if (line.find("\"./config/Strings.ini\"") != std::string::npos) {
      // Whoever opens this file is the main thread. Until then mainTid is empty, so threads
      // started earlier match no stage.
      mainTid = tid;
      once("message strings");
    } else if (line.find("\"./config/Brox.ini\"") != std::string::npos) {
      once("main settings");
    } else if (line.find("\"./config/IRC.ini\"") != std::string::npos) {
      once("IRC settings");
    } else if ((is("connect") && line.find("htons(1)") != std::string::npos) ||
               (clone && tid == mainTid && databaseFd.empty())) {
      // The IRC stage starts the link thread, which makes the connect.
      once("IRC connection");
    } else if (line.find("/Brox.db\"") != std::string::npos && databaseFd.empty()) {
      // strace splits a call that another thread interrupts ("<unfinished
      // ...>"); its result then comes on the "resumed" line.
      if (line.find("<unfinished ...>") != std::string::npos) {
        // The descriptor is not known yet; the thread id is kept to find the matching "resumed"
        // line, since other threads may have interrupted opens too.
        databaseTid = tid;
      } else {
        databaseFd = result.substr(0, result.find(' '));
      }
      once("database");
    } else if (!databaseTid.empty() && tid == databaseTid &&
               line.find("<... openat resumed>") != std::string::npos) {
      databaseFd = result.substr(0, result.find(' '));
      // Cleared so that a later resumed open of the same thread cannot overwrite the descriptor.
      databaseTid.clear();
    } else if (clone && tid == mainTid && !databaseFd.empty()) {
      size_t at = line.find("parent_tid=[");
      // The text "parent_tid=[" is 12 characters long, so the id runs from at + 12 up to the
      // bracket. Without that field the call's return value is the new thread's id.
      laterThreads.push_back(at != std::string::npos
                                 ? line.substr(at + 12, line.find(']', at) - at - 12)
                                 : result.substr(0, result.find(' ')));
      once("worker thread");
    } else if (line.find("/BroxTrace.so\"") != std::string::npos) {
      once("route-tracing library");
    } else if (is("exit") &&
               std::find(laterThreads.begin(), laterThreads.end(), tid) != laterThreads.end()) {
      // The exit of the IRC link thread does not count, because it was started before the database
      // and is not in laterThreads.
      once("worker stopped");
    } else if (!databaseFd.empty() && tid == mainTid &&
               line.find("close(" + databaseFd + ")") != std::string::npos &&
               std::find(seen.begin(), seen.end(), "worker stopped") != seen.end()) {
      // Counts only after the worker has stopped, so closing the database too early adds no event
      // and the comparison below fails. The closing parenthesis in the search keeps descriptor 7
      // from matching close(70).
      once("database closed");
    }
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "message strings", "main settings", "IRC settings", "IRC connection", "database",
                "worker thread", "route-tracing library", "worker stopped", "database closed"}));
}

// Runs the hostsim program in `dir` with `input` on standard input; returns
// its exit status and fills `errors` with what it printed on standard error.
int RunHostsim(const fs::path& dir, const std::string& input, std::string* errors) {
  // The input becomes printf's format inside single quotes: callers write \\n for a line end and
  // must avoid quotes and percent signs.
  std::string command = "cd '" + dir.string() + "' && printf '" + input + "' | '" + kBin +
                        "/hostsim' --fast >out.txt 2>err.txt";
  int status = std::system(command.c_str());
  std::ifstream in(dir / "err.txt");
  errors->assign(std::istreambuf_iterator<char>(in), {});
  // The status comes through the shell, so a hostsim killed by signal 11 shows as 139. The value
  // -1 means that the shell itself did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Spine, FatalErrorsEndTheServerWithStatusOne) {
  struct Case {
    const char* missing;
    const char* box;
  } cases[] = {
      {"config/Strings.ini", "[MessageBox] Error!: /config/Strings.ini not found"},
      {"config/Brox.ini", "[MessageBox] Error!: Unable to load global settings from Brox.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    ServerDir dir;
    dir.Remove(c.missing);
    std::string errors;
    // A child process is needed because the fatal error ends the whole server. No "sim quit" is
    // sent, and the box text is looked for on standard error.
    EXPECT_EQ(RunHostsim(dir.Path(), "sim wait 1\\n", &errors), 1);
    EXPECT_NE(errors.find(c.box), std::string::npos) << errors;
  }
  // The counter-check: with the configuration complete the same program ends with 0, so the 1
  // above comes from the removed file.
  ServerDir ok;
  std::string errors;
  EXPECT_EQ(RunHostsim(ok.Path(), "sim wait 1\\nsim quit\\n", &errors), 0) << errors;
}

}  // namespace
