// A crowd joining in one frame, as a full server sees it: hostsim loads
// Brox.so inside the tracer namespace of a tree of routes with the kernel's
// default ICMP rate limits. 16 last routers share the server's first three
// routers; some routes have silent hops (between the trunk and the last
// router, after the last router, or the last router itself, which makes the
// third trunk router the node of everyone behind it). Every player's node
// must be the one a careful one-at-a-time trace of his route finds, however
// many players share a router that answers only about once a second.
// Without root these tests skip and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "players/player_table.h"
#include "support/brox_world.h"
#include "support/crowd_tree.h"
#include "support/netns.h"
#include "support/plugin_symbols.h"

namespace {

using brox::test::BroxWorld;
using brox::test::CrowdTree;
using brox::test::kCrowdBranches;
using brox::test::NetnsTree;
using brox::test::Offline;

class CrowdTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = brox::test::NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "crowd trace tests skipped: " << reason;
    originalNamespace_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(originalNamespace_, 0);
  }

  void TearDown() override {
    world_.reset();
    if (originalNamespace_ >= 0) {
      EXPECT_EQ(setns(originalNamespace_, CLONE_NEWNET), 0);
      close(originalNamespace_);
    }
  }

  // All `players` join in one frame; waits until every record has a node;
  // every node must be the careful trace's, and nothing may be refused.
  // With `churn`, a full server joins and leaves twice in that frame first.
  void ExpectEveryNodeOfACrowd(int players, bool churn = false) {
    NetnsTree tree;
    std::string error;
    ASSERT_TRUE(tree.Build(CrowdTree(players), &error)) << error;
    // The careful traces see the routes as they were built.
    std::vector<std::string> careful;
    std::vector<uint64_t> probes;
    ASSERT_TRUE(brox::test::CarefulTraces(tree, &careful, &probes, &error)) << error;
    for (int b = 1; b <= kCrowdBranches; ++b)
      EXPECT_EQ(careful[b], tree.NodeOf(b)) << "branch " << b;

    // The game thread, and so the plug-in's trace threads made at load, in
    // the tracer's namespace.
    ASSERT_TRUE(tree.EnterTracer(&error)) << error;
    // No reserved slots: all 127 places are for the crowd.
    brox::test::WorldOptions options = Offline();
    options.removed.push_back({"Brox.ini", "Brox", "Slot01", ""});
    world_ = std::make_unique<BroxWorld>(options);
    ASSERT_TRUE(world_->Start()) << world_->Error();
    hostsim::Server& server = world_->Server();
    ASSERT_TRUE(server.ExecuteLine("sim maxplayers 127"));
    auto getRecord = reinterpret_cast<brox::PlayerRecord* (*)(int)>(brox::test::FindLoadedFunction(
        std::string(BROX_BIN_DIR) + "/Brox.so", "_ZN4brox15GetPlayerRecordEi"));
    ASSERT_NE(getRecord, nullptr) << "Brox.so has no symbol table";

    struct Joined {
      int id;
      int branch;
    };
    std::vector<Joined> joined;
    for (int round = 0; churn && round < 2; ++round) {
      std::vector<int> ids;
      for (int k = 1; k <= 127; ++k) {
        // Loopback: whatever of theirs is traced spends no router's budget.
        ids.push_back(server.Connect(L"Churn" + std::to_wstring(k), "127.0.0.1"));
      }
      for (int id : ids) {
        if (id > 0) server.Disconnect(id);
      }
    }
    for (int b = 1; b <= kCrowdBranches; ++b) {
      for (int k = 1; k <= tree.Spec().branches[b - 1].players; ++k) {
        const std::wstring name = L"P" + std::to_wstring(b) + L"_" + std::to_wstring(k);
        const int id = server.Connect(name, tree.PlayerAddress(b, k));
        ASSERT_GT(id, 0) << "player " << b << "." << k << " was refused";
        joined.push_back({id, b});
      }
    }
    ASSERT_EQ(static_cast<int>(joined.size()), players);

    auto known = [&] {
      for (const Joined& j : joined) {
        const brox::PlayerRecord* record = getRecord(j.id);
        if (record == nullptr || record->Node[0] == '\0') return false;
      }
      return true;
    };
    // Generous: the figure (within 2 s for 64, 4 s for 127) is the
    // benchmark's.
    EXPECT_TRUE(world_->RunUntil(known, std::chrono::milliseconds(60000)));
    for (const Joined& j : joined) {
      const brox::PlayerRecord* record = getRecord(j.id);
      ASSERT_NE(record, nullptr);
      SCOPED_TRACE(std::string(record->Name));
      EXPECT_EQ(std::string(record->Node), careful[j.branch]);
    }
    for (const std::string& line : server.ConsoleLines()) {
      EXPECT_EQ(line.find("not traced"), std::string::npos) << line;
    }
    EXPECT_TRUE(server.MessageBoxes().empty());
  }

  std::unique_ptr<BroxWorld> world_;
  int originalNamespace_ = -1;
};

// Before the crowd, in the same frame, a full server joins and leaves twice:
// the line of waiting traces must make room for the crowd (it once filled
// with the places of those who had left, and the crowd went untraced).
TEST_F(CrowdTraceTest, SixtyFourPlayersBehindSixteenLastRoutersAllGetTheCarefulTracesNode) {
  ExpectEveryNodeOfACrowd(64, true);
}

// Eight players a last router: more than a router's burst of six answers,
// so some wait for its next one. Everybody in the game is traced; the
// console refuses nobody.
TEST_F(CrowdTraceTest, HundredTwentySevenPlayersInOneFrameAreAllTracedAndNoneRefused) {
  ExpectEveryNodeOfACrowd(127);
}

}  // namespace
