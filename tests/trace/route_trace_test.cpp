// Route traces with real ICMP through network-namespace routes the tests
// build (routers, silent routers, answering or silent destinations).
// Without root these tests skip and say why.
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

#include "route_tracer.h"
#include "runtime/ptr_array.h"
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

Outcome TraceNow(const std::string& target, Strategy strategy) {
  brox::PtrArray hops{nullptr, 0, 0};
  char* error = broxtrace::RunTrace(target.c_str(), &hops, strategy, kTracking);
  return Collect(&hops, error);
}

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
  }

  Outcome TraceIn(const NetnsRoute& route, const std::string& target, Strategy strategy) {
    Outcome outcome;
    std::string error;
    EXPECT_TRUE(route.RunInTracer([&] { outcome = TraceNow(target, strategy); }, &error)) << error;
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
      {"three answering routers", {3, {}, true, 0, 0}, 0},
      {"ten hops, three of them silent", {9, {3, 6, 7}, true, 0, 0}, 0},
      {"destination one hop away", {0, {}, true, 0, 0}, 0},
      {"last routers silent before the player's own address", {4, {3, 4}, true, 1, 0}, 1},
      {"silent destination: padded with TimeOut up to 60 hops", {3, {3}, false, 0, 0}, 0},
      {"silent first router", {2, {1}, true, 2, 0}, 2},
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
// trace gives, also where a router answers with Destination Unreachable for
// every later hop (then the list runs to 60 hops of that router).
TEST_F(RouteTraceTest, ParallelAndSequentialGiveTheSameHops) {
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({5, {2, 4}, true, 3, 0}, &error)) << error;
  ASSERT_TRUE(route.MakeUnreachableAt(3, route.PlayerAddress(3), &error)) << error;

  std::vector<std::string> unreachable = {route.RouterAddress(1), "TimeOut"};
  while (unreachable.size() < 60) unreachable.push_back(route.RouterAddress(3));
  const struct {
    std::string target;
    std::vector<std::string> expected;
  } cases[] = {
      {route.PlayerAddress(1), route.ExpectedHops(route.PlayerAddress(1))},
      {route.DestinationAddress(), route.ExpectedHops(route.DestinationAddress())},
      {route.PlayerAddress(3), unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Outcome parallel = TraceIn(route, c.target, Strategy::kParallel);
    const Outcome sequential = TraceIn(route, c.target, Strategy::kSequential);
    EXPECT_EQ(parallel.error, "");
    EXPECT_EQ(sequential.error, "");
    EXPECT_EQ(Join(parallel.hops), Join(c.expected));
    EXPECT_EQ(Join(sequential.hops), Join(parallel.hops));
  }
}

// Every trace's raw socket sees every ICMP packet of the namespace, so
// several traces at once (two of them to the same player) each see the
// others' replies. Only answers to a trace's own probes may count.
TEST_F(RouteTraceTest, ConcurrentTracesCountOnlyTheirOwnReplies) {
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({6, {2, 5}, true, 3, 0}, &error)) << error;
  const int players[] = {1, 1, 2, 3};
  const Strategy strategies[] = {Strategy::kParallel, Strategy::kParallel, Strategy::kSequential,
                                 Strategy::kParallel};
  Outcome outcomes[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      route.RunInTracer(
          [&] { outcomes[i] = TraceNow(route.PlayerAddress(players[i]), strategies[i]); });
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("trace " + std::to_string(i) + " to player " + std::to_string(players[i]));
    EXPECT_EQ(outcomes[i].error, "");
    EXPECT_EQ(Join(outcomes[i].hops), Join(route.ExpectedHops(route.PlayerAddress(players[i]))));
  }
}

// Through the exported functions: every text and the slot block come from the
// callbacks given to SetFunctions, and the block grows one slot per hop.
TEST_F(RouteTraceTest, ExportAllocatesEverythingThroughTheCallbacks) {
  NetnsRoute route;
  std::string error;
  ASSERT_TRUE(route.Build({2, {2}, true, 0, 0}, &error)) << error;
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
