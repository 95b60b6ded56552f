// The join hook against a database that fails every statement, with the
// plug-in's code started in this process so its private heap can be read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "config/in_process_host.h"
#include "core/lifecycle.h"
#include "runtime/heap.h"

extern "C" void SSGM_Player_Join_Hook(int id, const wchar_t* name);

namespace {

class JoinHeap : public brox_test::InProcessHost {
 protected:
  void StartPlugin() {
    WriteMinimalConfig("[Brox]\nDefenceChance = -1\n");
    // Port 1 on loopback refuses at once: no IRC.
    WriteConfig("IRC.ini", "[IRC]\nHost = 127.0.0.1\nPort = 1\nNick = Brox\nC01 = #b None a\n");
    brox::PluginStartup();
    ASSERT_TRUE(brox::PluginRunning());
  }
  void TearDown() override {
    brox::PluginShutdown();
    InProcessHost::TearDown();
  }
};

// Every failed statement hands back a copy of SQLite's error text; the join
// once dropped all of them, about 92 bytes a join, until the heap limit
// ended the server.
TEST_F(JoinHeap, AJoinAgainstAFailingDatabaseKeepsNoErrorTexts) {
  struct Case {
    const char* what;
    bool garbageFile;
    const char* dropAfterStart;
  } cases[] = {
      {"a file that is not a database", true, nullptr},
      {"tables dropped while running", false, "DROP TABLE Bans; DROP TABLE Players;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.garbageFile) WriteFile("Brox.db", std::string(8192, 'x'));
    StartPlugin();
    if (c.dropAfterStart) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open("Brox.db", &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.dropAfterStart, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    // Ids the host does not know: the ban checks and the profile statements
    // run, and no record or trace job follows.
    SSGM_Player_Join_Hook(90, L"Warmup");
    size_t before = brox::HeapBytesInUse();
    for (int i = 0; i < 50; ++i) SSGM_Player_Join_Hook(91 + i % 30, L"Joiner");
    EXPECT_EQ(brox::HeapBytesInUse(), before);
    EXPECT_NE(TakeConsole().find("Sqlite error: "), std::string::npos);
    brox::PluginShutdown();
    std::remove("Brox.db");
    std::remove("Brox.db-wal");
    std::remove("Brox.db-shm");
  }
}

}  // namespace
