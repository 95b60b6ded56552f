// The route tracer behind the library's Trace export.
//
// Three strategies. The two careful ones give every hop of the route:
// - kSequential: one hop after another. Each hop's time-to-live is set, then
//   three echo requests are sent, each followed by a wait of up to 200 ms for
//   an answer to this hop's probe; the hop's text is the source of its last
//   answer or "TimeOut". A silent hop costs 600 ms.
// - kParallel: every hop is probed at once (kParallelWindow covers all
//   kMaxHops), replies are matched to hops by sequence number. A hop gets up
//   to three probes, each followed by 200 ms without an answer before the
//   next one; it is silent ("TimeOut") after the third wait. A whole trace,
//   even one that no hop answers, ends in about 0.6 s.
// Both stop after the first hop answered by the destination itself or after
// kMaxHops hops.
//
// - kNodeFirst (what the export runs): finds the player's node, the last
//   router before him that answers, with few probes, so that many traces at
//   once do not use up the ICMP budget of the routers near the server that
//   every route shares. One probe with the largest time-to-live reaches the
//   player; the time-to-live left in his reply tells how far away he is.
//   The hop at that distance must be reached and the one before it not; from
//   there the trace walks towards the server and stops at the first hop
//   that answers. A hop that does not answer is probed once more a little
//   later; when the router judged to be there has just used up its budget
//   (see route_knowledge.h), up to three more times, each when that router
//   can answer again, and the hops nearer the server wait: a rate limit is
//   not taken for a router that never answers. (So a router that answers
//   one a second serves about nine players' walks within 3.5 s; players
//   beyond that behind the same router in the same moment may be given the
//   router before it.) The hops from the node on are this trace's own answers;
//   the hops before the node are taken from a route another trace found
//   through the same router at the same time-to-live, and are "TimeOut" when
//   no trace knows them. The node is the one the careful traces find. A
//   player who does not answer, a route that refuses (unreachable) or runs
//   past kMaxHops, and a walk that has not ended within kNodeFirstLimit get
//   the kParallel trace instead.
//
// Every strategy sends the same 10-byte echo request (sequence = hop number
// from 0, time-to-live = hop number + 1, one identifier per trace, held by no
// other running trace) and counts only answers to this trace's own probes
// (see ParseProbeReply).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "runtime/ptr_array.h"

namespace broxtrace {

constexpr int kMaxHops = 60;
constexpr int kProbesPerHop = 3;
constexpr int kWaitMilliseconds = 200;
constexpr int kParallelWindow = kMaxHops;
constexpr size_t kReceiveBytes = 1500;
// A silent hop's second probe follows its first wait by this much.
constexpr int kRetryGapMilliseconds = 300;
// Further probes of a silent hop while a router there is out of budget.
constexpr int kRateLimitRetries = 3;
constexpr std::chrono::milliseconds kNodeFirstLimit{10000};

// The caller's memory callbacks. allocate returns a zero-filled block and
// reallocate resizes one; neither returns null.
struct Allocators {
  void* (*allocate)(size_t bytes);
  void* (*reallocate)(void* block, size_t bytes);
};

enum class Strategy { kNodeFirst, kParallel, kSequential };

struct TraceOptions {
  Strategy strategy = Strategy::kNodeFirst;
  // Source address for the probes (network order), 0 for the system's
  // choice. Tests give each reference trace its own, so routers keep a
  // separate ICMP budget for it.
  uint32_t source = 0;
};

// Traces the route to `address` (a host name or dotted IPv4 text; its first
// IPv4 address is the destination) and appends one text per hop to `hops`,
// in time-to-live order: the dotted address that answered, or "TimeOut". The
// slot block grows by one slot per hop through `allocators`, and every text
// is allocated with allocators.allocate; the caller owns and frees them.
//
// Returns null on success, or an error text (allocated with
// allocators.allocate) "An error occured in <operation> operation: <code>",
// operation being gethostbyname, setsockopt, sendto, select (the wait for a
// reply) or recvfrom; the code is errno, or h_errno for gethostbyname. Hops
// appended before an error stay in the list. Without the right to open a raw
// ICMP socket the first time-to-live setting fails (setsockopt).
//
// Blocks for the whole trace (about 600 ms per silent hop for kSequential,
// at most about 0.8 s for kParallel, at most kNodeFirstLimit and then a
// kParallel trace for kNodeFirst). Thread-safe: each call uses its own
// socket and identifier; what traces learn is shared (route_knowledge.h).
char* RunTrace(const char* address, brox::PtrArray* hops, const TraceOptions& options,
               const Allocators& allocators);
char* RunTrace(const char* address, brox::PtrArray* hops, Strategy strategy,
               const Allocators& allocators);

// Echo requests sent by every trace of this process so far.
uint64_t ProbesSent();

}  // namespace broxtrace
