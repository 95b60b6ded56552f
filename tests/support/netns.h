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
// forwarding everyone else's traffic. net.ipv4.icmp_ratelimit is set in every
// router and in the destination (0 by default: no limiting, so a silent hop
// is one the test made silent).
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
  int players = 0;          // player addresses 198.19.0.1 .. 198.19.0.<players> on the destination
  int icmpRatelimitMs = 0;  // net.ipv4.icmp_ratelimit of routers and destination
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

 private:
  std::string Name(int node) const;

  RouteSpec spec_;
  int serial_;
  std::vector<std::string> names_;  // tracer, routers, destination
  bool made_ = false;
};

// Runs `script` with /bin/sh -e; returns true when it exits with status 0.
// Its standard output and error are placed in *output (may be null).
bool RunShell(const std::string& script, std::string* output);

}  // namespace brox::test
