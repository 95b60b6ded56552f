// The configuration, the database and the player records as the loaded
// plug-in uses them inside hostsim: fatal start-ups, the console messages of
// bad lines, the map section at a level load, and what reaches Brox.db.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "support/hostsim_fixture.h"

namespace {

class ConfigInHostsim : public hostsim_test::HostsimFixture {
 protected:
  std::string Sample(const std::string& name) {
    std::ifstream in(std::string(BROX_SOURCE_DIR) + "/config/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The shipped configuration; `broxExtra` is appended to Brox.ini.
  void WriteSampleConfig(const std::string& broxExtra = "") {
    WriteConfig("Brox.ini", Sample("Brox.ini") + broxExtra);
    WriteConfig("Sounds.ini", Sample("Sounds.ini"));
    WriteConfig("Strings.ini", Sample("Strings.ini"));
  }
  // Rows of a query on the working folder's Brox.db, as "a|b" lines.
  std::vector<std::string> DbRows(const std::string& query) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((WorkDir() + "/Brox.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    char* error = nullptr;
    sqlite3_exec(
        db, query.c_str(),
        [](void* out, int n, char** values, char**) {
          std::string line;
          for (int i = 0; i < n; ++i)
            line += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(out)->push_back(line);
          return 0;
        },
        &rows, &error);
    EXPECT_EQ(error, nullptr) << error;
    sqlite3_free(error);
    sqlite3_close(db);
    return rows;
  }
};

TEST_F(ConfigInHostsim, MissingBroxIniStopsTheServerWithStatus1) {
  WriteConfig("Strings.ini", Sample("Strings.ini"));
  EXPECT_EXIT(StartServer(), testing::ExitedWithCode(1),
              "\\[MessageBox\\] Error!: Unable to load global settings from Brox.ini");
}

TEST_F(ConfigInHostsim, MissingStringsIniStopsTheServerWithStatus1) {
  WriteConfig("Brox.ini", Sample("Brox.ini"));
  EXPECT_EXIT(StartServer(), testing::ExitedWithCode(1),
              "\\[MessageBox\\] Error!: /config/Strings.ini not found");
}

// A host that reads its console input on a thread of its own: that thread
// waits in read() while it holds the lock of stdin. A fatal error flushing
// every stream would wait for that lock for as long as no input comes.
TEST_F(ConfigInHostsim, AFatalErrorEndsTheServerWhileAThreadWaitsForConsoleInput) {
  WriteConfig("Strings.ini", Sample("Strings.ini"));  // no Brox.ini: fatal at start-up
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int input[2];
    if (pipe(input) != 0 || dup2(input[0], STDIN_FILENO) < 0) _exit(10);
    std::atomic<pid_t> readerTid{0};
    std::thread([&] {
      readerTid = static_cast<pid_t>(syscall(SYS_gettid));
      std::fgetc(stdin);  // never gets a byte: the write end stays open
    }).detach();
    // Handshake: the reader is inside read() (system call 0) before the
    // plug-in starts. Bounded to 30 s.
    bool waiting = false;
    for (int i = 0; i < 30000 && !waiting; ++i) {
      if (pid_t tid = readerTid.load()) {
        std::ifstream state("/proc/self/task/" + std::to_string(tid) + "/syscall");
        std::string number;
        waiting = (state >> number) && number == "0";
      }
      if (!waiting) usleep(1000);
    }
    if (!waiting) _exit(11);
    hostsim::ServerOptions options;
    options.echoConsole = false;
    hostsim::Server server(options);
    server.LoadPlugin(PluginPath());
    _exit(12);  // start-up went on: not what this test is about
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 6000 && done == 0; ++i) {  // 60 s at most
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the fatal error did not end the process";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(ConfigInHostsim, BadLinesAreReportedAndStartUpGoesOn) {
  std::string brox = Sample("Brox.ini");
  // A broken moderator line and a map section with a bad position, for the
  // map hostsim loads first.
  brox.replace(brox.find("04=Helper Helper %"), 18, "04=Helper Helper\n05=Late late @");
  brox.replace(brox.find("GDIDefence=(8,-120.5,1) (-6.25,-118,1)"), 38,
               "GDIDefence=(8,-120.5,1) (1,2)");
  brox.replace(brox.find("[C&C_Under.mix]"), 15, "[C&C_Under_old.mix]");
  WriteConfig("Brox.ini", brox);
  WriteConfig("Sounds.ini", "[sounds]\n001=lol laugh.wav\n002=single\n");
  WriteConfig("Strings.ini", Sample("Strings.ini"));
  StartServer();
  EXPECT_TRUE(
      ConsoleHas("Error loading moderator #04 syntax error: <Game nick> <IRC nick> <access>"));
  EXPECT_TRUE(ConsoleHas("[Brox]: Malformed sound string 002 \"single\"."));
  EXPECT_TRUE(ConsoleHas("Malformed defence string \"(1,2)\""));
  EXPECT_EQ(ConsoleCount("Malformed defence string"), 1u);
  EXPECT_FALSE(ConsoleHas("could not open database"));
  EXPECT_FALSE(ConsoleHas("Sqlite error"));

  // A map without a section reports both missing keys at its level load,
  // then both "ERR" values as malformed.
  size_t before = Console().size();
  Run({"sim map C&C_Under.mix"});
  std::vector<std::string> reports;
  std::vector<std::string> lines = Console();
  for (size_t i = before; i < lines.size(); ++i)
    if (lines[i].rfind("Unable to load", 0) == 0 || lines[i].rfind("Malformed", 0) == 0)
      reports.push_back(lines[i]);
  EXPECT_EQ(reports, (std::vector<std::string>{"Unable to load \"NodDefence\" from [C&C_Under.mix]",
                                               "Unable to load \"GDIDefence\" from [C&C_Under.mix]",
                                               "Malformed defence string \"ERR\"",
                                               "Malformed defence string \"ERR\""}));
}

TEST_F(ConfigInHostsim, StartUpCreatesTheSchemaAndGameOverWritesRanks) {
  WriteSampleConfig();
  StartServer();
  Run({"sim join Alice", "sim join O'Brien", "sim gameover"});
  // Every map of the rotation has its section in the shipped Brox.ini.
  EXPECT_FALSE(ConsoleHas("Unable to load"));
  EXPECT_FALSE(ConsoleHas("Malformed"));
  StopServer();
  // The search indexes' tables aside.
  EXPECT_EQ(DbRows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                   "'%Search%' ORDER BY name;"),
            (std::vector<std::string>{"Bans", "Log", "NodeBans", "Players", "Ranks"}));
  EXPECT_EQ(DbRows("PRAGMA journal_mode;"), std::vector<std::string>{"wal"});
  // The join made each profile with the default page colour and sound.
  EXPECT_EQ(DbRows("SELECT Nick, PPageC, PPageS FROM Players ORDER BY Nick;"),
            (std::vector<std::string>{"Alice|0000FF|yo1.wav", "O'Brien|0000FF|yo1.wav"}));
  EXPECT_EQ(DbRows("SELECT Nick, Points FROM Ranks ORDER BY Nick;"),
            (std::vector<std::string>{"Alice|0", "O'Brien|0"}));
}

TEST_F(ConfigInHostsim, ADamagedDatabaseIsReportedAndTheGameGoesOn) {
  WriteSampleConfig();
  WriteFile("Brox.db", std::string(8192, 'x'));
  StartServer();
  EXPECT_TRUE(ConsoleHas("Sqlite error: file is not a database"));
  Run({"sim join Alice", "sim gameover", "sim join Bob"});
  EXPECT_NE(PlayerId("Alice"), -1);
  EXPECT_NE(PlayerId("Bob"), -1);
}

}  // namespace
