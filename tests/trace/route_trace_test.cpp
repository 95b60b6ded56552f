// Route traces with real ICMP through network-namespace routes the tests
// build (routers, silent routers, answering or silent destinations).
// Without root these tests skip and say why.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "route_knowledge.h"
#include "route_tracer.h"
#include "runtime/ptr_array.h"
#include "support/crowd_tree.h"
#include "support/netns.h"

extern "C" void SetFunctions(void* (*allocator)(size_t), void* (*reallocator)(void*, size_t));
extern "C" char* Trace(const char* address, brox::PtrArray* hops);

namespace {

using brox::test::NetnsRoute;
using brox::test::RouteSpec;
using broxtrace::Strategy;

// The callbacks handed to the tracer: plain calloc/realloc that remember every
// live block, so a test can prove that each text and slot block came from
// them, and see how the slot block grew.
class TrackingHeap {
 public:
  static void* Allocate(size_t bytes) {
    void* block = std::calloc(1, bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    live_[block] = bytes;
    events_.push_back("allocate " + std::to_string(bytes));
    return block;
  }
  static void* Reallocate(void* block, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block != nullptr && live_.erase(block) == 0) foreign_ = true;
    void* moved = std::realloc(block, bytes);
    live_[moved] = bytes;
    events_.push_back("reallocate " + std::to_string(bytes));
    return moved;
  }
  static void Free(void* block) {
    if (block == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (live_.erase(block) == 0) foreign_ = true;
    }
    std::free(block);
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    foreign_ = false;
  }
  static size_t LiveBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  static bool SawForeignBlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    return foreign_;
  }
  static std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  static inline std::mutex mutex_;
  static inline std::map<void*, size_t> live_;
  static inline std::vector<std::string> events_;
  static inline bool foreign_ = false;
};

const broxtrace::Allocators kTracking{&TrackingHeap::Allocate, &TrackingHeap::Reallocate};

struct Outcome {
  std::vector<std::string> hops;
  std::string error;  // empty on success
};

// Takes the hop texts and error out of a finished trace and frees them with
// the tracking heap (a block it did not hand out is flagged).
Outcome Collect(brox::PtrArray* hops, char* error) {
  Outcome outcome;
  for (int i = 0; i < hops->count; ++i) {
    outcome.hops.emplace_back(static_cast<const char*>(hops->items[i]));
    TrackingHeap::Free(hops->items[i]);
  }
  TrackingHeap::Free(hops->items);
  *hops = brox::PtrArray{nullptr, 0, 0};
  if (error != nullptr) {
    outcome.error = error;
    TrackingHeap::Free(error);
  }
  return outcome;
}

// A trace with `strategy`, from `source` (a tracer address, "" for the
// system's choice).
Outcome TraceNow(const std::string& target, Strategy strategy, const std::string& source = "") {
  brox::PtrArray hops{nullptr, 0, 0};
  broxtrace::TraceOptions options;
  options.strategy = strategy;
  options.source = source.empty() ? 0 : inet_addr(source.c_str());
  char* error = broxtrace::RunTrace(target.c_str(), &hops, options, kTracking);
  return Collect(&hops, error);
}

using brox::test::NodeOf;

std::string Join(const std::vector<std::string>& hops) {
  std::string text;
  for (const std::string& hop : hops) text += (text.empty() ? "" : " ") + hop;
  return text;
}

class RouteTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = brox::test::NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "route-trace namespace tests skipped: " << reason;
    // Routes of earlier tests used the same addresses.
    broxtrace::ForgetRoutes();
  }

  Outcome TraceIn(const NetnsRoute& route, const std::string& target, Strategy strategy,
                  const std::string& source = "") {
    Outcome outcome;
    std::string error;
    EXPECT_TRUE(route.RunInTracer([&] { outcome = TraceNow(target, strategy, source); }, &error))
        << error;
    return outcome;
  }
};

TEST_F(RouteTraceTest, FindsEveryHopInTimeToLiveOrder) {
  struct Case {
    const char* name;
    RouteSpec spec;
    int player;  // 0: trace the destination's link address
  };
  const Case cases[] = {
      {"three answering routers", {3, {}, true, 0}, 0},
      {"ten hops, three of them silent", {9, {3, 6, 7}, true, 0}, 0},
      {"destination one hop away", {0, {}, true, 0}, 0},
      {"last routers silent before the player's own address", {4, {3, 4}, true, 1}, 1},
      {"silent destination: padded with TimeOut up to 60 hops", {3, {3}, false, 0}, 0},
      {"silent first router", {2, {1}, true, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetnsRoute route;
    std::string error;
    ASSERT_TRUE(route.Build(c.spec, &error)) << error;
    const std::string target =
        c.player == 0 ? route.DestinationAddress() : route.PlayerAddress(c.player);
    const Outcome outcome = TraceIn(route, target, Strategy::kParallel);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(Join(outcome.hops), Join(route.ExpectedHops(target)));
  }
  EXPECT_EQ(TrackingHeap::LiveBlocks(), 0u);
  EXPECT_FALSE(TrackingHeap::SawForeignBlock());
}

// The parallel trace must give exactly the list the one-hop-after-another
// trace gives. Each trace comes from its own source address: a router's
// rate limit counts answers per source, and the same route is traced six
// times here.
TEST_F(RouteTraceTest, ParallelAndSequentialGiveTheSameHops) {
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({5, {2, 4}, true, 3, 4}, &error)) << error;
  const std::string targets[] = {route.PlayerAddress(1), route.DestinationAddress()};
  int source = 0;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const Outcome parallel =
        TraceIn(route, target, Strategy::kParallel, route.TracerSource(++source));
    const Outcome sequential =
        TraceIn(route, target, Strategy::kSequential, route.TracerSource(++source));
    EXPECT_EQ(parallel.error, "");
    EXPECT_EQ(sequential.error, "");
    EXPECT_EQ(Join(parallel.hops), Join(route.ExpectedHops(target)));
    EXPECT_EQ(Join(sequential.hops), Join(parallel.hops));
  }
}

// A router that refuses the player (Destination Unreachable) answers every
// later hop. Under its rate limit only some of those answers come, but the
// node is that router. (The sequential trace would wait 0.6 s for each of
// the 50-odd hops the limit silences.)
TEST_F(RouteTraceTest, ARouterThatRefusesThePlayerIsHisNode) {
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({5, {2, 4}, true, 3, 3}, &error)) << error;
  ASSERT_TRUE(route.MakeUnreachableAt(3, route.PlayerAddress(3), &error)) << error;
  const Strategy strategies[] = {Strategy::kNodeFirst, Strategy::kParallel};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Outcome outcome =
        TraceIn(route, route.PlayerAddress(3), strategies[i], route.TracerSource(i + 1));
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(NodeOf(outcome.hops, route.PlayerAddress(3)), route.RouterAddress(3));
  }
}

// Near the player first: one probe reaches him, one confirms his distance,
// one finds the last router; a silent hop costs two. Before the node nothing
// is probed: those hops read "TimeOut" until a trace has been through the
// same router at the same distance, then they come from that route.
TEST_F(RouteTraceTest, NodeFirstProbesNearThePlayerAndTakesKnownHopsFromOtherTraces) {
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({5, {3, 5}, true, 3, 3}, &error)) << error;
  const std::string player = route.PlayerAddress(1);
  const std::vector<std::string> careful = route.ExpectedHops(player);
  ASSERT_EQ(Join(careful), route.RouterAddress(1) + " " + route.RouterAddress(2) + " TimeOut " +
                               route.RouterAddress(4) + " TimeOut " + player);

  uint64_t before = broxtrace::ProbesSent();
  const Outcome first = TraceIn(route, player, Strategy::kNodeFirst, route.TracerSource(1));
  const uint64_t firstProbes = broxtrace::ProbesSent() - before;
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(Join(first.hops),
            "TimeOut TimeOut TimeOut " + route.RouterAddress(4) + " TimeOut " + player);
  // Distance, the player's hop, the silent hop twice, the node.
  EXPECT_EQ(firstProbes, 5u);

  // A careful trace to another player behind the same routers ...
  const Outcome other =
      TraceIn(route, route.PlayerAddress(2), Strategy::kParallel, route.TracerSource(2));
  EXPECT_EQ(Join(other.hops), Join(route.ExpectedHops(route.PlayerAddress(2))));
  // ... makes the hops before the node known, with no probe more.
  before = broxtrace::ProbesSent();
  const Outcome again = TraceIn(route, player, Strategy::kNodeFirst, route.TracerSource(3));
  EXPECT_EQ(broxtrace::ProbesSent() - before, 5u);
  EXPECT_EQ(Join(again.hops), Join(careful));
  // At most a third of a hop-by-hop trace's three probes for each hop.
  EXPECT_LE(firstProbes, careful.size());
}

// Eight players behind one last router, traced at once from one source: the
// router answers six of them at once and then one a second. The other two
// must still get him as their node, not the router before him: their
// silence is told apart from a router that never answers.
TEST_F(RouteTraceTest, ALastRouterOutOfItsRateLimitIsStillTheNode) {
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({3, {}, true, 8}, &error)) << error;
  Outcome outcomes[8];
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      route.RunInTracer(
          [&] { outcomes[i] = TraceNow(route.PlayerAddress(i + 1), Strategy::kNodeFirst); });
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("player " + std::to_string(i + 1));
    EXPECT_EQ(outcomes[i].error, "");
    EXPECT_EQ(NodeOf(outcomes[i].hops, route.PlayerAddress(i + 1)), route.RouterAddress(3));
  }
}

// Every trace's raw socket sees every ICMP packet of the namespace, so
// several traces at once (two of them to the same player) each see the
// others' replies. Only answers to a trace's own probes may count. The
// sequential trace has a source of its own: its three probes a hop would
// take the routers past their burst of six answers for one source.
TEST_F(RouteTraceTest, ConcurrentTracesCountOnlyTheirOwnReplies) {
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({6, {2, 5}, true, 3, 1}, &error)) << error;
  const int players[] = {1, 1, 2, 3, 3};
  const Strategy strategies[] = {Strategy::kParallel, Strategy::kParallel, Strategy::kSequential,
                                 Strategy::kParallel, Strategy::kNodeFirst};
  Outcome outcomes[5];
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    const std::string source = strategies[i] == Strategy::kSequential ? route.TracerSource(1) : "";
    threads.emplace_back([&, i, source] {
      route.RunInTracer(
          [&] { outcomes[i] = TraceNow(route.PlayerAddress(players[i]), strategies[i], source); });
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("trace " + std::to_string(i) + " to player " + std::to_string(players[i]));
    const std::string player = route.PlayerAddress(players[i]);
    EXPECT_EQ(outcomes[i].error, "");
    if (strategies[i] == Strategy::kNodeFirst) {
      EXPECT_EQ(NodeOf(outcomes[i].hops, player), route.RouterAddress(6));
    } else {
      EXPECT_EQ(Join(outcomes[i].hops), Join(route.ExpectedHops(player)));
    }
  }
}

// Through the exported functions: every text and the slot block come from the
// callbacks given to SetFunctions, and the block grows one slot per hop.
TEST_F(RouteTraceTest, ExportAllocatesEverythingThroughTheCallbacks) {
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({2, {2}, true, 0}, &error)) << error;
  SetFunctions(&TrackingHeap::Allocate, &TrackingHeap::Reallocate);
  Outcome outcome;
  std::vector<std::string> events;
  ASSERT_TRUE(route.RunInTracer([&] {
    TrackingHeap::Reset();
    brox::PtrArray hops{nullptr, 0, 0};
    char* failure = Trace(route.DestinationAddress().c_str(), &hops);
    events = TrackingHeap::Events();
    outcome = Collect(&hops, failure);
  }));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(Join(outcome.hops),
            Join({route.RouterAddress(1), "TimeOut", route.DestinationAddress()}));
  // Text, first slot, text, second slot, text, third slot.
  const std::vector<std::string> expected = {"allocate 11",   "allocate 8",  "allocate 8",
                                             "reallocate 16", "allocate 11", "reallocate 24"};
  EXPECT_EQ(Join(events), Join(expected));
  EXPECT_EQ(TrackingHeap::LiveBlocks(), 0u);
  EXPECT_FALSE(TrackingHeap::SawForeignBlock());
}

// Without the right to open a raw socket the first time-to-live setting
// fails: the setsockopt text with the socket error (no socket: EBADF).
TEST(TraceFailure, NoRawSocketPermissionGivesTheSetsockoptText) {
  Outcome outcome;
  std::thread unprivileged([&] {
    // Capabilities belong to the thread: drop CAP_NET_RAW from this one only.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &= ~(1u << CAP_NET_RAW);
      syscall(SYS_capset, &header, data);
    }
    outcome = TraceNow("127.0.0.1", Strategy::kParallel);
  });
  unprivileged.join();
  EXPECT_EQ(outcome.error, "An error occured in setsockopt operation: 9");
  EXPECT_TRUE(outcome.hops.empty());
}

// A name that cannot be resolved gives the gethostbyname text with the
// resolver's code. The lookup runs in a fresh namespace without any network,
// so no query leaves the machine.
TEST(TraceFailure, UnresolvableAddressGivesTheGethostbynameText) {
  Outcome outcome;
  bool isolated = false;
  std::thread resolver([&] {
    isolated = unshare(CLONE_NEWNET) == 0;
    if (isolated) outcome = TraceNow("brox-no-such-host.invalid", Strategy::kParallel);
  });
  resolver.join();
  if (!isolated) GTEST_SKIP() << "needs root (CAP_SYS_ADMIN) for an isolated network namespace";
  EXPECT_TRUE(outcome.hops.empty());
  const std::string prefix = "An error occured in gethostbyname operation: ";
  ASSERT_EQ(outcome.error.rfind(prefix, 0), 0u) << outcome.error;
  const std::string code = outcome.error.substr(prefix.size());
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_NE(code, "0");

  EXPECT_EQ(TraceNow(std::string(), Strategy::kSequential).error.rfind(prefix, 0), 0u);
}

// The shipped library: only the two exports, usable through dlopen.
TEST(BroxTraceLibrary, ExportsOnlySetFunctionsAndTraceAndTracesLoopback) {
  const std::string path = std::string(BROX_BIN_DIR) + "/BroxTrace.so";
  std::string symbols;
  ASSERT_TRUE(brox::test::RunShell(
      "nm -D --defined-only " + path + " | awk '$2 ~ /^[TtDdBbWwVv]$/ {print $3}' | sort",
      &symbols));
  EXPECT_EQ(symbols, "SetFunctions\nTrace\n");

  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto setFunctions = reinterpret_cast<void (*)(void* (*)(size_t), void* (*)(void*, size_t))>(
      dlsym(library, "SetFunctions"));
  auto trace = reinterpret_cast<char* (*)(const char*, brox::PtrArray*)>(dlsym(library, "Trace"));
  ASSERT_NE(setFunctions, nullptr);
  ASSERT_NE(trace, nullptr);
  setFunctions(&TrackingHeap::Allocate, &TrackingHeap::Reallocate);
  brox::PtrArray hops{nullptr, 0, 0};
  const Outcome outcome = Collect(&hops, trace("127.0.0.1", &hops));
  if (brox::test::NetnsUnavailableReason().empty()) {
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(Join(outcome.hops), "127.0.0.1");
  } else {
    EXPECT_EQ(outcome.error, "An error occured in setsockopt operation: 9");
  }
  EXPECT_FALSE(TrackingHeap::SawForeignBlock());
}

}  // namespace
