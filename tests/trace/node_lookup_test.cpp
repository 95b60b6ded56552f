// Node lookup in the running plug-in: hostsim loads Brox.so, the players join
// from addresses behind a namespace route, the plug-in's worker traces them
// with real ICMP, and the reports arrive on the administrators' channel of a
// real ngircd. The game thread (and with it the worker, the IRC thread and
// ngircd, which it starts) runs inside the route's tracer namespace.
// Without root or ngircd these tests skip and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/hostsim_fixture.h"
#include "support/netns.h"
#include "support/ngircd.h"
#include "text.h"

namespace {

using brox::test::IrcTestClient;
using brox::test::NetnsRoute;
using brox::test::NgircdServer;
using brox::test::RouteSpec;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdminChannel = "#admin";

// Sets or clears CAP_NET_RAW in the calling thread's effective set (threads
// started later inherit it). The permitted set is kept, so it can come back.
bool SetRawSocketRight(bool allowed) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  if (allowed) {
    data[0].effective |= 1u << CAP_NET_RAW;
  } else {
    data[0].effective &= ~(1u << CAP_NET_RAW);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

class NodeLookupTest : public hostsim_test::HostsimFixture {
 protected:
  void SetUp() override {
    const std::string reason = brox::test::NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "node lookup tests skipped: " << reason;
    if (!NgircdServer::Available()) GTEST_SKIP() << "node lookup tests skipped: needs ngircd";
    HostsimFixture::SetUp();
    originalNamespace_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(originalNamespace_, 0);
  }

  void TearDown() override {
    HostsimFixture::TearDown();
    watcher_.Close();
    irc_.Stop();
    if (rawSocketDropped_) SetRawSocketRight(true);
    if (originalNamespace_ >= 0) {
      EXPECT_EQ(setns(originalNamespace_, CLONE_NEWNET), 0);
      close(originalNamespace_);
    }
  }

  // Builds the route, moves this (the game) thread into its tracer
  // namespace, starts ngircd and a watcher in #admin there, then the server
  // with the plug-in, and waits until the plug-in's bot has joined #admin.
  void StartAll(const RouteSpec& spec, const std::string& extraSettings = "") {
    std::string error;
    ASSERT_TRUE(route_.Build(spec, &error)) << error;
    ASSERT_TRUE(route_.EnterTracer(&error)) << error;
    ASSERT_TRUE(irc_.Start()) << irc_.Error();
    ASSERT_TRUE(watcher_.Connect(irc_.Port(), "Watcher"));
    ASSERT_TRUE(watcher_.Join(kAdminChannel));
    for (const char* file : {"Brox.ini", "Sounds.ini", "Strings.ini"}) {
      std::string text = ReadSource(std::string("config/") + file);
      // The first occurrence of a key counts: extra [Brox] keys go first.
      const size_t section = text.find("[Brox]\n");
      if (std::string(file) == "Brox.ini" && section != std::string::npos) {
        text.insert(section + 7, extraSettings);
      }
      WriteConfig(file, text);
    }
    WriteConfig(
        "IRC.ini",
        "[IRC]\nHost = 127.0.0.1\nPort = " + std::to_string(irc_.Port()) +
            "\nNick = BroxBot\nNSPassword = secret\nFloodLineTime = 0\nC01 = #admin None a\n");
    StartServer();
    ASSERT_TRUE(PumpUntil([](const std::string& line) {
      return line.rfind(":BroxBot!", 0) == 0 && line.find(" JOIN :#admin") != std::string::npos;
    })) << "the plug-in's bot never joined #admin";
  }

  static std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(BROX_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs the game (0.1 s of game time per step) until the watcher reads a
  // line that satisfies `match`, for at most `wall` of real time.
  bool PumpUntil(const std::function<bool(const std::string&)>& match,
                 milliseconds wall = milliseconds(20000)) {
    const Clock::time_point end = Clock::now() + wall;
    while (Clock::now() < end) {
      Wait(0.1);
      bool timedOut = true;
      watcher_.WaitFor(match, milliseconds(5), &timedOut);
      if (!timedOut) return true;
    }
    return false;
  }
  bool PumpUntilAdminSays(const std::string& text) {
    const std::string wanted = std::string(" PRIVMSG ") + kAdminChannel + " :" + text;
    return PumpUntil([&](const std::string& line) {
      return line.size() >= wanted.size() &&
             line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0;
    });
  }
  // Runs the game until the watcher has read every one of `texts` in #admin,
  // in any order (traces run side by side).
  bool PumpUntilAdminSaidAll(const std::vector<std::string>& texts) {
    const Clock::time_point end = Clock::now() + milliseconds(20000);
    while (Clock::now() < end) {
      bool all = true;
      for (const std::string& text : texts) all = all && AdminCount(text) > 0;
      if (all) return true;
      Wait(0.1);
      bool timedOut = true;
      watcher_.WaitFor([](const std::string&) { return false; }, milliseconds(5), &timedOut);
    }
    return false;
  }
  // Lines the watcher has read in #admin that end with `text`.
  int AdminCount(const std::string& text) const {
    const std::string wanted = std::string(" PRIVMSG ") + kAdminChannel + " :" + text;
    int count = 0;
    for (const std::string& line : watcher_.Received()) {
      if (line.size() >= wanted.size() &&
          line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
        ++count;
      }
    }
    return count;
  }

  // A NodeBans row, written into the plug-in's database file.
  void AddNodeBan(const std::string& nick, const std::string& node, const std::string& reason,
                  const std::string& banner, const std::string& date) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("Brox.db", &db), SQLITE_OK);
    char* sql = sqlite3_mprintf(
        "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES('%q', '%q', '%q', '%q', "
        "'%q');",
        nick.c_str(), node.c_str(), reason.c_str(), banner.c_str(), date.c_str());
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_free(sql);
    sqlite3_close(db);
  }

  int Join(const std::string& name, const std::string& address) {
    return Srv().Connect(hostsim::Widen(name), address);
  }

  NetnsRoute route_;
  NgircdServer irc_;
  IrcTestClient watcher_;
  int originalNamespace_ = -1;
  bool rawSocketDropped_ = false;
};

// Router 3 is silent, so each player's route ends "TimeOut", his own address:
// the node is router 2. A node ban on that node alone boots a player who
// comes with a name and an address nobody banned.
TEST_F(NodeLookupTest, NodeIsReportedAndANodeBanBootsANewNameFromANewAddress) {
  StartAll({3, {3}, true, 2});
  const std::string node = route_.RouterAddress(2);
  ASSERT_GT(Join("Alice", route_.PlayerAddress(1)), 0);
  ASSERT_TRUE(PumpUntilAdminSays("Alice's node is: " + node));

  AddNodeBan("SomebodyElse", node, "proxy abuse", "Moderator", "2026-12-01");
  const int bob = Join("Bob", route_.PlayerAddress(2));
  ASSERT_GT(bob, 0);
  ASSERT_TRUE(PumpUntilAdminSays("Bob's node is: " + node));
  // The boot pages him, then kicks him 1.5 s of game time later; a game over
  // and the map load after it, which come in between, lose neither.
  Srv().EndGame(2);
  for (int step = 0; step < 40 && PlayerId("Bob") != -1; ++step) Wait(0.1);
  EXPECT_EQ(PlayerId("Bob"), -1);
  EXPECT_TRUE(SeenHas("Bob", "You were banned on 2026-12-01 for \"proxy abuse\" by Moderator."));
  EXPECT_TRUE(ConsoleHas("Bob was kicked from the game (banned)"));
  EXPECT_NE(PlayerId("Alice"), -1);
}

// Carol leaves while her trace runs (she leaves once her host has seen its
// first probe; a silent hop keeps it going for another half second) and Dave
// takes her id. Her node is banned, his (he is one hop away, so he
// has none) is not. Carol's result is reported with the name "None" and is
// never applied to Dave, so the ban on her node does not boot him; Dave's
// own trace gives him his address line.
TEST_F(NodeLookupTest, APlayerWhoLeavesDuringHisTraceGetsNoNodeAndHisIdsNextOwnerNeither) {
  StartAll({3, {3}, true, 2});
  const std::string node = route_.RouterAddress(2);
  AddNodeBan("SomebodyElse", node, "proxy abuse", "Moderator", "2026-12-01");
  const int echoesBefore = route_.EchoRequestsAtDestination();
  ASSERT_GE(echoesBefore, 0);
  const int carol = Join("Carol", route_.PlayerAddress(2));
  ASSERT_GT(carol, 0);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  // Her trace starts at the next level tick.
  while (route_.EchoRequestsAtDestination() == echoesBefore && Clock::now() < end) Wait(0.05);
  ASSERT_GT(route_.EchoRequestsAtDestination(), echoesBefore) << "her trace never began";
  Srv().Disconnect(carol);
  const std::string daveAddress = route_.RouterAddress(1);
  ASSERT_EQ(Join("Dave", daveAddress), carol);

  ASSERT_TRUE(PumpUntilAdminSaidAll(
      {"None's IP is: " + route_.PlayerAddress(2), "Dave's IP is: " + daveAddress}));
  Wait(3.0);  // a boot would page him and kick him 1.5 s later
  EXPECT_NE(PlayerId("Dave"), -1);
  EXPECT_FALSE(SeenHas("Dave", "You were banned on"));
  EXPECT_EQ(AdminCount("Dave's node is: " + node), 0);
  EXPECT_EQ(AdminCount("Carol's node is: " + node), 0);
}

// With one trace at a time, Alice's trace is out (half a second for the
// silent hop); Bob and Carol join behind it and Bob leaves before his turn.
// Bob is never traced: traces start in join order, so his result ("None's
// IP is: ...") would come before Carol's node.
TEST_F(NodeLookupTest, APlayerWhoLeavesBeforeHisTraceStartsIsNotTraced) {
  StartAll({3, {3}, true, 3}, "Parallel_Traces=1\n");
  const std::string node = route_.RouterAddress(2);
  ASSERT_GT(Join("Alice", route_.PlayerAddress(1)), 0);
  const int bob = Join("Bob", route_.PlayerAddress(2));
  ASSERT_GT(bob, 0);
  ASSERT_GT(Join("Carol", route_.PlayerAddress(3)), 0);
  Srv().Disconnect(bob);

  ASSERT_TRUE(PumpUntilAdminSays("Alice's node is: " + node));
  ASSERT_TRUE(PumpUntilAdminSays("Carol's node is: " + node));
  EXPECT_EQ(AdminCount("None's IP is: " + route_.PlayerAddress(2)), 0);
  EXPECT_EQ(AdminCount("Bob's node is: " + node), 0);
}

// A player one hop away: the only hop is his own address, so there is no
// node and the address line is reported.
TEST_F(NodeLookupTest, OnlyThePlayersOwnAddressAnsweringGivesTheAddressLine) {
  StartAll({1, {}, true, 0});
  const std::string address = route_.RouterAddress(1);  // next to the server
  ASSERT_GT(Join("Erin", address), 0);
  ASSERT_TRUE(PumpUntilAdminSays("Erin's IP is: " + address));
  Wait(1.0);
  EXPECT_EQ(AdminCount("Erin's node is: " + address), 0);
}

// Without the right to open a raw socket (dropped before the plug-in starts
// its worker, which inherits it) the trace fails: its setsockopt text is
// reported, the node stays empty and no node-ban check runs, so even a
// NodeBans row with his nick boots nobody.
TEST_F(NodeLookupTest, WithoutRawSocketRightTheErrorIsReportedAndNobodyIsBooted) {
  ASSERT_TRUE(SetRawSocketRight(false));
  rawSocketDropped_ = true;
  StartAll({2, {}, true, 1});
  AddNodeBan("Frank", "203.0.113.9", "nick ban", "Moderator", "2026-12-02");
  ASSERT_GT(Join("Frank", route_.PlayerAddress(1)), 0);
  ASSERT_TRUE(PumpUntilAdminSays("An error occured in setsockopt operation: 9"));
  Wait(3.0);
  EXPECT_NE(PlayerId("Frank"), -1);
  EXPECT_FALSE(SeenHas("Frank", "You were banned on"));
  EXPECT_EQ(AdminCount("Frank's node is: " + route_.RouterAddress(2)), 0);
}

}  // namespace
