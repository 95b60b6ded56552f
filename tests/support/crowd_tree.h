// The crowd's tree of routes, shared by the crowd trace tests and the trace
// benchmark: 16 branches behind a trunk of three answering routers, with the
// silent hops a real server's routes have, and the careful reference traces
// that say which node each branch's players must get.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "route_tracer.h"
#include "support/netns.h"

namespace brox::test {

constexpr int kCrowdBranches = 16;

// Branch b (from 1): a silent router before its last one (b % 4 == 1), a
// silent hop after it (b % 4 == 3), a silent last router (b == 4, which
// makes the third trunk router the node of everyone behind it), or one
// answering router. `players` are spread over the branches, the first ones
// one more; one tracer source per branch.
TreeSpec CrowdTree(int players);

// The last hop that is neither "TimeOut" nor the player's own address.
std::string NodeOf(const std::vector<std::string>& hops, const std::string& player);

// Runs one trace to `target` from `source` (network order, 0: the system's
// choice) on the calling thread, appending its hops to *hops. False with the
// trace's error in *problem.
bool TraceHops(const std::string& target, broxtrace::Strategy strategy, uint32_t source,
               std::vector<std::string>* hops, std::string* problem);

// The careful trace of each branch: hop after hop, three probes each, to the
// branch's first player, from the branch's own tracer source (so no trace
// uses up a router's budget for another), inside the tracer's namespace.
// nodes[b] is the node it found and probes[b] the probes it sent (index 0
// unused). False with the reason in *problem when a trace failed.
bool CarefulTraces(const NetnsTree& tree, std::vector<std::string>* nodes,
                   std::vector<uint64_t>* probes, std::string* problem);

}  // namespace brox::test
