#include "support/crowd_tree.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace brox::test {

TreeSpec CrowdTree(int players) {
  TreeSpec spec;
  spec.trunk = 3;
  for (int b = 1; b <= kCrowdBranches; ++b) {
    BranchSpec branch;
    if (b == 4) {
      branch.silent = {true};
    } else if (b % 4 == 1) {
      branch.silent = {true, false};
    } else if (b % 4 == 3) {
      branch.silent = {false, true};
    } else {
      branch.silent = {false};
    }
    branch.players = players / kCrowdBranches + (b <= players % kCrowdBranches ? 1 : 0);
    spec.branches.push_back(branch);
  }
  spec.sources = kCrowdBranches;
  return spec;
}

std::string NodeOf(const std::vector<std::string>& hops, const std::string& player) {
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (*hop != "TimeOut" && *hop != player) return *hop;
  }
  return "";
}

bool TraceHops(const std::string& target, broxtrace::Strategy strategy, uint32_t source,
               std::vector<std::string>* hops, std::string* problem) {
  static const broxtrace::Allocators kMalloc{
      [](size_t bytes) { return std::calloc(1, bytes); },
      [](void* block, size_t bytes) { return std::realloc(block, bytes); }};
  brox::PtrArray list{nullptr, 0, 0};
  broxtrace::TraceOptions options;
  options.strategy = strategy;
  options.source = source;
  char* error = broxtrace::RunTrace(target.c_str(), &list, options, kMalloc);
  for (int i = 0; i < list.count; ++i) {
    hops->emplace_back(static_cast<const char*>(list.items[i]));
    std::free(list.items[i]);
  }
  std::free(list.items);
  if (error != nullptr) {
    *problem = error;
    std::free(error);
    return false;
  }
  return true;
}

bool CarefulTraces(const NetnsTree& tree, std::vector<std::string>* nodes,
                   std::vector<uint64_t>* probes, std::string* problem) {
  const int branches = static_cast<int>(tree.Spec().branches.size());
  nodes->assign(static_cast<size_t>(branches) + 1, "");
  probes->assign(static_cast<size_t>(branches) + 1, 0);
  for (int b = 1; b <= branches; ++b) {
    const std::string player = tree.PlayerAddress(b, 1);
    std::vector<std::string> hops;
    bool ok = false;
    const uint64_t before = broxtrace::ProbesSent();
    const bool entered = tree.RunInTracer(
        [&] {
          ok = TraceHops(player, broxtrace::Strategy::kSequential,
                         inet_addr(tree.TracerSource(b).c_str()), &hops, problem);
        },
        problem);
    (*probes)[static_cast<size_t>(b)] = broxtrace::ProbesSent() - before;
    if (!entered || !ok) return false;
    (*nodes)[static_cast<size_t>(b)] = NodeOf(hops, player);
  }
  return true;
}

}  // namespace brox::test
