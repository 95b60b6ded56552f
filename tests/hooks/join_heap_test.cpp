// The join hook against a database that fails every statement, in the
// Brox.so that hostsim loaded; its private heap is read through the
// plug-in's own HeapBytesInUse.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/brox_world.h"
#include "support/plugin_symbols.h"

using namespace brox::test;

namespace {

// Every failed statement hands back a copy of SQLite's error text; the join
// once dropped all four of them, about 92 bytes a join, until the heap limit
// ended the server.
TEST(JoinHeap, AJoinAgainstAFailingDatabaseKeepsNoErrorTexts) {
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
    // An IRC.ini without a Host: the plug-in runs with no link at all (no
    // connect, no retries, no held lines), so the heap is the joins' alone.
    BroxWorld world(Offline({}, {{"IRC.ini", "[IRC]\nPort = 6667\nNick = Brox\n"}}));
    if (c.garbageFile) std::ofstream(world.Dir() / "Brox.db") << std::string(8192, 'x');
    ASSERT_TRUE(world.Start()) << world.Error();
    if (c.dropAfterStart) {
      ASSERT_TRUE(world.SqlExec(c.dropAfterStart));
    }
    const std::string plugin = std::string(BROX_BIN_DIR) + "/Brox.so";
    auto heapBytesInUse =
        reinterpret_cast<size_t (*)()>(FindLoadedFunction(plugin, "_ZN4brox14HeapBytesInUseEv"));
    ASSERT_NE(heapBytesInUse, nullptr) << "Brox.so has no symbol table";
    void* library = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto join =
        reinterpret_cast<void (*)(int, const wchar_t*)>(dlsym(library, "SSGM_Player_Join_Hook"));
    ASSERT_NE(join, nullptr);
    // Ids the host does not know: the ban checks and the profile statements
    // run, and no record or trace job follows, so the heap must come back to
    // the very same figure.
    ASSERT_NE(world.Server().ConsoleText().find("\"Host\" not specified"), std::string::npos)
        << world.Server().ConsoleText();
    join(90, L"Warmup");
    // The plug-in's start-up threads may still allocate or free a little
    // meanwhile (a loaded machine): a round of joins is tried again, a few
    // times at most, until one runs alone. A leak grows every round (about
    // 92 bytes a join), so no round would come back to its figure.
    size_t before = 0, after = 1;
    for (int round = 0; round < 10 && after != before; ++round) {
      before = heapBytesInUse();
      for (int i = 0; i < 50; ++i) join(91 + i % 30, L"Joiner");
      after = heapBytesInUse();
    }
    EXPECT_EQ(after, before);
    EXPECT_NE(world.Server().ConsoleText().find("Sqlite error: "), std::string::npos);
    dlclose(library);
  }
}

}  // namespace
