// Node bans against real route traces: the game thread (with the plug-in's
// worker, its IRC thread and ngircd) runs inside the tracer namespace of a
// namespace route, the players join from addresses behind its routers, and
// the worker traces them with real ICMP. Router 3 is silent, so every
// player's node is router 2. Without root or ngircd these tests skip.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "commands/ban_world.h"
#include "support/netns.h"

namespace brox::test {
namespace {

using namespace std::chrono_literals;

// The date as the plug-in stores it: the C locale's "%x".
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
  std::strftime(text, sizeof text, "%x", &local);
#pragma GCC diagnostic pop
  return text;
}

class NodeBanCommands : public BanWorldTest {
 protected:
  void SetUp() override {
    const std::string reason = NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "node-ban tests skipped: " << reason;
    if (!NgircdServer::Available()) GTEST_SKIP() << "node-ban tests skipped: needs ngircd";
    originalNamespace_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(originalNamespace_, 0);
    std::string error;
    ASSERT_TRUE(route_.Build({3, {3}, true, 4, 0}, &error)) << error;
    ASSERT_TRUE(route_.EnterTracer(&error)) << error;
    node_ = route_.RouterAddress(2);
    StartWorld();
    if (HasFatalFailure()) return;
    world_->Run(6.0);
  }
  void TearDown() override {
    world_.reset();
    if (originalNamespace_ >= 0) {
      EXPECT_EQ(setns(originalNamespace_, CLONE_NEWNET), 0);
      close(originalNamespace_);
    }
  }

  // Joins `name` from player address `k` behind the route and waits for his
  // trace to report his node.
  int JoinBehindRoute(const std::wstring& name, int k) {
    int id = Join(name, route_.PlayerAddress(k));
    if (id <= 0) return id;
    std::string line = world_->WaitForChannelText(
        world_->Admin(), kAdminChannel, hostsim::Narrow(name) + "'s node is: " + node_, 30000ms);
    return line.empty() ? -1 : id;
  }
  // Waits until the moderator has `count` pages since `from`.
  std::vector<std::string> ModPagesAwait(size_t from, size_t count) {
    world_->RunUntil([&] { return ModPagesSince(from).size() >= count; }, 30000ms);
    world_->Run(0.2);
    return ModPagesSince(from);
  }

  NetnsRoute route_;
  std::string node_;
  int originalNamespace_ = -1;
};

// The ban of a player's node: the row and the log, the number (the row
// count: 003 after one of three bans was lifted, though the new row's uID is
// 4), the kick and the announcement; then a player with a new name from a new
// address behind the same node is booted once his trace is done.
TEST_F(NodeBanCommands, ANodeBanKicksHimAndBootsANewNameFromANewAddressOnTheSameNode) {
  ASSERT_TRUE(world_->SqlExec(
      "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES ('A', '192.0.2.1', 'r', "
      "'M', 'd');"
      "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES ('B', '192.0.2.2', 'r', "
      "'M', 'd');"
      "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES ('C', '192.0.2.3', 'r', "
      "'M', 'd');"));
  size_t from = Server().PlayerLogLines(L"Mod").size();
  ModSays(L"!delnodeban 192.0.2.2");
  ASSERT_EQ(ModPagesAwait(from, 1),
            std::vector<std::string>{std::string(kPage) +
                                     "Ban ID: 2 Nick: B Node: 192.0.2.2 was lifted."});

  ASSERT_GT(JoinBehindRoute(L"Alice", 1), 0);
  ASSERT_GT(Join(L"Watcher", "127.0.0.20"), 0);
  from = Server().PlayerLogLines(L"Mod").size();
  ModSays(L"!nodeban ali proxy 'abuse' 100%");
  EXPECT_EQ(ModPagesAwait(from, 1),
            std::vector<std::string>{std::string(kPage) + "Ban ID: 003 added for Alice. Node: " +
                                     node_ + ". Reason: \"proxy 'abuse' 100%\""});
  const std::string date = Today();
  EXPECT_EQ(world_->Sql("SELECT uID, Nick, Node, Reason, Banner, Date FROM NodeBans WHERE "
                        "Nick = 'Alice'"),
            std::vector<std::string>{"4|Alice|" + node_ + "|proxy 'abuse' 100%|Mod|" + date});
  EXPECT_EQ(
      world_->Sql("SELECT Type, Action, typeof(time) FROM Log"),
      std::vector<std::string>{"NODEBAN|Alice was banned by Mod for: proxy 'abuse' 100%|integer"});
  EXPECT_TRUE(SeenHas(L"Watcher", "[host] Alice was kicked from the game (banned)"));
  ASSERT_TRUE(GoneSoon(L"Alice"));
  EXPECT_TRUE(SeenHas(L"Alice", "[admin] You were banned by Mod for: proxy 'abuse' 100%"));

  ASSERT_GT(JoinBehindRoute(L"Bob", 2), 0);
  EXPECT_TRUE(GoneSoon(L"Bob"));
  EXPECT_TRUE(
      SeenHas(L"Bob", "You were banned on " + date + " for \"proxy 'abuse' 100%\" by Mod."));
  EXPECT_NE(Server().PlayerByName(L"Watcher"), nullptr);
}

// A deletion and a new ban of the same node typed in one burst: the ban
// typed second is made after the deletion, so the node stays banned under
// the new name and its player is kicked.
TEST_F(NodeBanCommands, ADeletionThenABanOfTheSameNodeInOneBurstLeavesTheNewBan) {
  ASSERT_GT(JoinBehindRoute(L"Eve", 1), 0);
  ASSERT_GT(JoinBehindRoute(L"Frank", 2), 0);
  ASSERT_TRUE(
      world_->SqlExec("INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES ('Eve', '" +
                      node_ + "', 'r', 'M', 'd');"));
  size_t from = Server().PlayerLogLines(L"Mod").size();
  EXPECT_TRUE(ModSays(L"!delnodeban Eve").empty());
  EXPECT_TRUE(ModSays(L"!nodeban Frank proxy").empty());  // waits for the deletion
  EXPECT_EQ(ModPagesAwait(from, 2),
            (std::vector<std::string>{
                std::string(kPage) + "Ban ID: 1 Nick: Eve Node: " + node_ + " was lifted.",
                std::string(kPage) + "Ban ID: 001 added for Frank. Node: " + node_ +
                    ". Reason: \"proxy\""}));
  EXPECT_EQ(world_->Sql("SELECT Nick, Node FROM NodeBans"),
            std::vector<std::string>{"Frank|" + node_});
  EXPECT_TRUE(GoneSoon(L"Frank"));
}

// A target whose trace has not come back has no node: nothing is stored and
// he is not kicked.
TEST_F(NodeBanCommands, ATargetWhoseTraceHasNotFinishedIsNotBanned) {
  ASSERT_GT(Join(L"Carol", route_.PlayerAddress(3)), 0);
  EXPECT_EQ(ModSays(L"!nodeban Carol too early"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Brox was unable to retrieve Carol's node, sorry."});
  EXPECT_TRUE(world_->Sql("SELECT * FROM NodeBans").empty());
  EXPECT_TRUE(world_->Sql("SELECT * FROM Log").empty());
  ASSERT_FALSE(
      world_
          ->WaitForChannelText(world_->Admin(), kAdminChannel, "Carol's node is: " + node_, 30000ms)
          .empty());
  world_->Run(2.0);
  EXPECT_NE(Server().PlayerByName(L"Carol"), nullptr);
  EXPECT_FALSE(SeenHas(L"Carol", "You were banned"));

  // Now the node is known; a ban that cannot be stored still kicks and logs
  // him, and the moderator is told that the ban did not hold.
  ASSERT_TRUE(world_->SqlExec("DROP TABLE NodeBans;"));
  EXPECT_EQ(ModSays(L"!nodeban Carol proxy"),
            std::vector<std::string>{
                std::string(kErrorPage) +
                "Brox could not store the node ban of Carol: he was kicked but can come back."});
  EXPECT_EQ(world_->Sql("SELECT Action FROM Log"),
            std::vector<std::string>{"Carol was banned by Mod for: proxy"});
  EXPECT_TRUE(GoneSoon(L"Carol"));
}

// From IRC: no reason is "None", the banner is the nick with "@IRC", the
// answer comes to the channel. A second player on the banned node (traced
// before the ban) is shown the stored ban with its own number and stays.
TEST_F(NodeBanCommands, ASecondPlayerOnABannedNodeIsShownTheStoredBanAndStays) {
  ASSERT_GT(JoinBehindRoute(L"Dan", 1), 0);
  ASSERT_GT(JoinBehindRoute(L"Erin", 2), 0);
  EXPECT_EQ(OpSays("!nodeban Dan", 1),
            std::vector<std::string>{"PRIVMSG Ban ID: 001 added for Dan. Node: " + node_ +
                                     ". Reason: \"None\""});
  const std::string date = Today();
  EXPECT_EQ(world_->Sql("SELECT Nick, Node, Reason, Banner, Date FROM NodeBans"),
            std::vector<std::string>{"Dan|" + node_ + "|None|Op@IRC|" + date});
  EXPECT_EQ(world_->Sql("SELECT Action FROM Log"),
            std::vector<std::string>{"Dan was banned by Op@IRC for: None"});
  ASSERT_TRUE(GoneSoon(L"Dan"));
  EXPECT_TRUE(SeenHas(L"Dan", "[admin] You were banned by Op@IRC for: None"));

  EXPECT_EQ(ModSays(L"!nodeban Erin same node"),
            (std::vector<std::string>{std::string(kErrorPage) + "This node is already banned.",
                                      std::string(kPage) + "Ban ID: 001 Nick: Dan Node: " + node_ +
                                          " By: Op@IRC on " + date + " for: \"None\""}));
  EXPECT_EQ(OpSays("!nodeban Erin", 2),
            (std::vector<std::string>{"PRIVMSG This node is already banned.",
                                      "PRIVMSG Ban ID: 001 Nick: Dan Node: " + node_ +
                                          " By: Op@IRC on " + date + " for: \"None\""}));
  world_->Run(2.0);
  EXPECT_NE(Server().PlayerByName(L"Erin"), nullptr);
  EXPECT_EQ(world_->Sql("SELECT COUNT(*) FROM NodeBans"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace brox::test
