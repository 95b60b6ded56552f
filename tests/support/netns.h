// Network-namespace routes for route-trace tests and benchmarks.
//
// A NetnsRoute is a chain of namespaces:
//
//   tracer -- router 1 -- router 2 -- ... -- router n -- destination
//
// Link j joins node j and node j+1 (the tracer is node 0, the destination
// node n+1) with a veth pair, 198.18.j.1/24 on the left end and 198.18.j.2/24
// on the right. Router i therefore answers from 198.18.(i-1).2. The
// destination also holds player addresses 198.19.0.k/32 (k from 1) on its
// loopback. Routers forward; a silent router (or destination) drops every
// ICMP packet it sends itself, with nftables, so it never answers while
// forwarding everyone else's traffic. The kernel's ICMP rate limits stay as
// they are by default: a router answers one source a burst of six errors,
// then one a second. A test that traces one route many times gives each
// trace its own source address (TracerSource), which the routers budget
// apart.
//
// A NetnsTree is the shape of a server's real routes: trunk routers that
// every route crosses, then branches, each a chain of routers ending at a
// host that holds its players' addresses.
//
// Namespace names carry the process id; every namespace is deleted by the
// destructor, and Build first deletes namespaces left by dead processes.
// Needs root (CAP_NET_ADMIN and CAP_NET_RAW), ip and nft; see
// NetnsUnavailableReason.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace brox::test {

// Empty when namespace routes can be built here; otherwise why not.
std::string NetnsUnavailableReason();

struct RouteSpec {
  int routers = 0;                 // routers between the tracer and the destination
  std::vector<int> silentRouters;  // positions (1 = next to the tracer) that never answer
  bool destinationAnswers = true;
  int players = 0;  // player addresses 198.19.0.1 .. 198.19.0.<players> on the destination
  int sources = 0;  // extra tracer addresses, TracerSource(1 .. sources)
};

class NetnsRoute {
 public:
  NetnsRoute();
  ~NetnsRoute();
  NetnsRoute(const NetnsRoute&) = delete;
  NetnsRoute& operator=(const NetnsRoute&) = delete;

  // Creates the namespaces, links, addresses, routes and filters. On failure
  // returns false with the failing commands' output in *error; what was made
  // is still deleted by the destructor.
  bool Build(const RouteSpec& spec, std::string* error);

  // Adds a route in router `position` that makes `address` unreachable: the
  // router answers probes towards it with Destination Unreachable.
  bool MakeUnreachableAt(int position, const std::string& address, std::string* error);

  const RouteSpec& Spec() const { return spec_; }
  std::string RouterAddress(int position) const;  // 1-based
  std::string DestinationAddress() const;         // the destination's link address
  std::string PlayerAddress(int k) const;         // 1-based
  std::string TracerSource(int k) const;          // 1-based, k <= Spec().sources
  const std::string& TracerNamespace() const { return names_.front(); }
  const std::string& DestinationNamespace() const { return names_.back(); }
  const std::string& RouterNamespace(int position) const { return names_.at(position); }

  // The hop list a trace from the tracer to `target` (the destination's link
  // address or one of its player addresses) must give on this route.
  std::vector<std::string> ExpectedHops(const std::string& target) const;

  // Moves the calling thread into the tracer's namespace (threads it starts
  // later start there too). False with a reason on failure.
  bool EnterTracer(std::string* error) const;
  // Runs `body` on a new thread inside the tracer's namespace and waits for
  // it. False (body not run) when the thread could not enter.
  bool RunInTracer(const std::function<void()>& body, std::string* error = nullptr) const;

  // Echo requests the destination has received so far (its Icmp InEchos),
  // -1 when it cannot be read: a test sees that a trace has begun.
  int EchoRequestsAtDestination() const;

 private:
  std::string Name(int node) const;

  RouteSpec spec_;
  int serial_;
  std::vector<std::string> names_;  // tracer, routers, destination
  bool made_ = false;
};

struct BranchSpec {
  std::vector<bool> silent;  // the branch's routers after the trunk, in order: true never answers
  int players = 0;           // addresses 198.19.<branch>.1 .. <players> on the branch's host
};

struct TreeSpec {
  int trunk = 3;  // answering routers next to the tracer that every route crosses
  std::vector<BranchSpec> branches;
  int sources = 0;  // extra tracer addresses, TracerSource(1 .. sources)
};

// tracer -- trunk 1 -- ... -- trunk n -+- branch 1 routers -- host 1
//                                      +- branch 2 routers -- host 2 ...
// Link j joins two nodes with 198.18.j.1/24 (nearer the tracer) and
// 198.18.j.2/24; every router answers from its address nearer the tracer.
// Branches are numbered from 1; players from 1 within their branch.
class NetnsTree {
 public:
  NetnsTree();
  ~NetnsTree();
  NetnsTree(const NetnsTree&) = delete;
  NetnsTree& operator=(const NetnsTree&) = delete;

  // As NetnsRoute::Build; at most 250 branches and 250 links.
  bool Build(const TreeSpec& spec, std::string* error);

  const TreeSpec& Spec() const { return spec_; }
  std::string PlayerAddress(int branch, int k) const;
  std::string TracerSource(int k) const;
  // The route's node as it is built: the last answering router before the
  // player ("" when none answers).
  std::string NodeOf(int branch) const;
  // The routers of the route, trunk first ("TimeOut" for a silent one), then
  // the player.
  std::vector<std::string> RouteTo(int branch, int k) const;

  bool EnterTracer(std::string* error) const;
  bool RunInTracer(const std::function<void()>& body, std::string* error = nullptr) const;

 private:
  TreeSpec spec_;
  int serial_;
  std::vector<std::string> names_;             // tracer first
  std::vector<std::vector<int>> branchLinks_;  // per branch: its links, tracer side first
  bool made_ = false;
};

// Runs `script` with /bin/sh -e; returns true when it exits with status 0.
// Its standard output and error are placed in *output (may be null).
bool RunShell(const std::string& script, std::string* output);

}  // namespace brox::test
