// The route tracer behind the library's Trace export.
//
// Two strategies give the same hop list on the same route:
// - kSequential: one hop after another. Each hop's time-to-live is set, then
//   three echo requests are sent, each followed by a wait of up to 200 ms for
//   an answer to this hop's probe; the hop's text is the source of its last
//   answer or "TimeOut". A silent hop costs 600 ms.
// - kParallel: every hop is probed at once (kParallelWindow covers all
//   kMaxHops), replies are matched to hops by sequence number. A hop gets up
//   to three probes, each followed by 200 ms without an answer before the
//   next one; it is silent ("TimeOut") after the third wait. A route's silent
//   hops then cost 600 ms together instead of 600 ms each, so a whole trace,
//   even one that no hop answers, ends in about 0.6 s: the worker, and a
//   shut-down waiting for it, never wait longer for a trace.
// Both send the same 10-byte echo request (sequence = hop number from 0,
// time-to-live = hop number + 1, one identifier per trace), stop after the
// first hop answered by the destination itself or after kMaxHops hops, and
// count only answers to this trace's own probes (see ParseProbeReply).
#pragma once

#include <cstddef>

#include "runtime/ptr_array.h"

namespace broxtrace {

constexpr int kMaxHops = 60;
constexpr int kProbesPerHop = 3;
constexpr int kWaitMilliseconds = 200;
constexpr int kParallelWindow = kMaxHops;
constexpr size_t kReceiveBytes = 1500;

// The caller's memory callbacks. allocate returns a zero-filled block and
// reallocate resizes one; neither returns null.
struct Allocators {
  void* (*allocate)(size_t bytes);
  void* (*reallocate)(void* block, size_t bytes);
};

enum class Strategy { kParallel, kSequential };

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
// at most about 600 ms for kParallel). Thread-safe: each
// call uses its own socket and identifier.
char* RunTrace(const char* address, brox::PtrArray* hops, Strategy strategy,
               const Allocators& allocators);

}  // namespace broxtrace
