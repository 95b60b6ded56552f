// The line of waiting traces in the running plug-in: hostsim loads Brox.so
// (fast mode, with and without an IRC server), and a full server of players
// joins and leaves again and again, faster than traces can run. Every join
// asks for a trace; the plug-in's private heap is read through its own
// HeapBytesInUse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/brox_world.h"
#include "support/plugin_symbols.h"

namespace {

using brox::test::BroxWorld;
using brox::test::FindLoadedFunction;
using brox::test::Offline;

constexpr int kPlayers = 127;  // every player id the server gives

// One cycle: every player joins in the same frame, the game runs `between`
// seconds, every player leaves, and the game runs 0.2 s.
void JoinAndLeaveAll(BroxWorld& world, double between) {
  std::vector<int> ids;
  for (int k = 1; k <= kPlayers; ++k) {
    ids.push_back(
        world.Server().Connect(L"Looper" + std::to_wstring(k), "127.0.0." + std::to_string(k)));
  }
  world.Run(between);
  for (int id : ids) {
    if (id > 0) world.Server().Disconnect(id);
  }
  world.Run(0.2);
}

// The faults: each join queued a trace job and nothing bounded the backlog,
// so a join/leave loop filled the 20 MiB heap with jobs of players long gone
// (about 20 KB a cycle) and the out-of-memory error ended the server; then a
// bounded line refused the joins behind its 64th ("64 traces are waiting:
// ... is not traced."), so a crowd slipped past the node bans. Now every
// player in the game has his request (one per id), a player who leaves takes
// his waiting request with him, nobody is refused, and the heap is the same
// after 60 cycles as after 35.
void ExpectLoopKeepsTheHeapFlatAndRefusesNobody(BroxWorld& world) {
  auto heapBytesInUse = reinterpret_cast<size_t (*)()>(
      FindLoadedFunction(std::string(BROX_BIN_DIR) + "/Brox.so", "_ZN4brox14HeapBytesInUseEv"));
  ASSERT_NE(heapBytesInUse, nullptr) << "Brox.so has no symbol table";
  ASSERT_TRUE(world.Server().ExecuteLine("sim maxplayers 127"));

  // The first cycles fill what is bounded (lines waiting for the IRC pacing,
  // the texts the bot remembers having sent); a slow build or a loaded
  // machine needs more of them, so the heap is compared only once they are
  // well past.
  for (int cycle = 0; cycle < 35; ++cycle) JoinAndLeaveAll(world, cycle % 3 * 0.1);
  const size_t early = heapBytesInUse();
  for (int cycle = 35; cycle < 60; ++cycle) JoinAndLeaveAll(world, cycle % 3 * 0.1);
  const size_t late = heapBytesInUse();
  EXPECT_LT(late, early + 64 * 1024) << "after 35 cycles " << early << " bytes, after 60 " << late;
  for (const std::string& line : world.Server().ConsoleLines()) {
    EXPECT_EQ(line.find("not traced"), std::string::npos) << line;
  }
  EXPECT_TRUE(world.Server().MessageBoxes().empty());
}

TEST(TraceQueue, JoinLeaveLoopKeepsTheHeapFlatAndRefusesNobody) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  ExpectLoopKeepsTheHeapFlatAndRefusesNobody(world);
}
// The same with the IRC link up (a real ngircd), as on a live server: every
// join, leave and trace result is also relayed.
TEST(TraceQueue, JoinLeaveLoopWithIrcConnectedKeepsTheHeapFlat) {
  BroxWorld world;
  BROX_START_WORLD(world);
  ExpectLoopKeepsTheHeapFlatAndRefusesNobody(world);
}

}  // namespace
