/*
 * Builds small IPv4 networks out of Linux network namespaces joined by veth pairs, so that route
 * tracing can be tested on one machine. One type makes a straight chain of routers, the other a
 * trunk that forks into branches. In both, Build validates the description, writes a single shell
 * script of ip, sysctl and nft commands and passes it to RunShell, and the destructor deletes the
 * namespaces whose names Build recorded. The expected hops are computed from the stored
 * description and the same address scheme, so the scripts and the address methods must change
 * together. Code under test runs inside the first namespace, either on a temporary thread or by
 * moving the calling thread there.
 */
#include "support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace brox::test {
namespace {

// Followed directly by the process id in namespace names; SweepStaleNamespaces parses that id
// back, so the prefix must stay first and the id right after it.
constexpr const char* kPrefix = "bxtr";
constexpr int kMaxHops = 60;  // the tracer's bound: a silent end is padded up to it

// Shared by both network types, so two networks alive in one process get different namespace
// names.
std::atomic<int> g_nextSerial{0};

// RunShell reports the exit status of the script's last command, and "command -v" exits non-zero
// when the name is not found.
bool HasTool(const char* name) {
  std::string output;
  return RunShell(std::string("command -v ") + name + " >/dev/null", &output);
}

// True when the effective capability set holds bit `cap`.
bool HasCapability(int cap) {
  // The value is hexadecimal after the seven characters of "CapEff:", and strtoull skips the tab
  // in between. For example 0000000000003000 has bits 12 and 13 set. A file that cannot be read
  // counts as not having the capability.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      const unsigned long long bits = std::strtoull(line.c_str() + 7, nullptr, 16);
      return ((bits >> cap) & 1ULL) != 0;
    }
  }
  return false;
}

// Deletes namespaces of this naming scheme whose process is gone.
void SweepStaleNamespaces() {
  DIR* dir = opendir("/run/netns");
  if (dir == nullptr) return;
  std::string script;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // strtol stops at the first non-digit, so "bxtr4321n0_r2" and "bxtr4321t0_k1" both give 4321.
    // A name without digits gives 0 and is left alone.
    const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
    // Namespaces of this very process may belong to another network object that is still in use.
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only probes. Success means the process exists, and an error other than ESRCH, such
    // as EPERM, does not prove it gone, so in both cases the namespace stays.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    script += "ip netns del " + name + " 2>/dev/null || true\n";
  }
  closedir(dir);
  if (!script.empty()) RunShell(script, nullptr);
}

// setns moves only the calling thread, and the thread stays there after the return. Threads that
// already exist keep their namespace, while threads it starts later inherit the new one.
bool EnterNamespace(const std::string& name, std::string* error) {
  const std::string path = "/run/netns/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  const int rc = setns(fd, CLONE_NEWNET);
  // close may overwrite errno, so the reason setns failed is kept first.
  const int saved = errno;
  close(fd);
  if (rc != 0) {
    if (error != nullptr) *error = "setns " + name + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

// Runs `body` on a new thread inside namespace `name` and waits for it.
bool RunInNamespace(const std::string& name, const std::function<void()>& body,
                    std::string* error) {
  if (name.empty()) {
    if (error != nullptr) *error = "not built";
    return false;
  }
  bool entered = false;
  std::string reason;
  // A separate thread takes the namespace change with it when it ends, so the caller stays in its
  // own network. The join makes it sound to read entered and reason afterwards. An exception that
  // escapes body ends the process, because it leaves a thread function.
  std::thread worker([&] {
    entered = EnterNamespace(name, &reason);
    if (entered) body();
  });
  worker.join();
  if (!entered && error != nullptr) *error = reason;
  return entered;
}

}  // namespace

// Writes the script to a temporary file and runs it with /bin/sh, which spares callers from
// quoting a long script for a command line. "set -e" stops at the first failing command, so
// clean-up lines that may fail end in "|| true". The output, if wanted, holds stdout and stderr
// together, which is how callers get the text of the failing command.
bool RunShell(const std::string& script, std::string* output) {
  char path[] = "/tmp/brox_netns_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    if (output != nullptr) *output = std::string("mkstemp: ") + std::strerror(errno);
    return false;
  }
  const std::string body = "set -e\n" + script;
  // A short write counts as failure, since running half a script would leave a half-built network
  // that looks complete.
  const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  close(fd);
  bool ok = false;
  std::string text;
  if (written) {
    const std::string command = std::string("/bin/sh ") + path + " 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      size_t got;
      while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
      const int status = pclose(pipe);
      // Only a normal exit with status 0 is success; a shell killed by a signal fails WIFEXITED.
      ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  unlink(path);
  if (output != nullptr) *output = text;
  return ok;
}

// Returns an empty string when namespaces can be used, otherwise the first missing requirement as
// text.
std::string NetnsUnavailableReason() {
  constexpr int kCapNetAdmin = 12;
  constexpr int kCapNetRaw = 13;
  if (!HasCapability(kCapNetAdmin) || !HasCapability(kCapNetRaw)) {
    return "needs root (CAP_NET_ADMIN and CAP_NET_RAW) to build network namespaces and send "
           "raw ICMP";
  }
  if (!HasTool("ip")) return "needs the ip tool (Debian package iproute2)";
  if (!HasTool("nft")) return "needs the nft tool (Debian package nftables)";
  // The directory is created on demand because it may not exist before the first named namespace
  // is made.
  if (access("/run/netns", F_OK) != 0 && !RunShell("mkdir -p /run/netns", nullptr)) {
    return "cannot create /run/netns";
  }
  return "";
}

NetnsRoute::NetnsRoute() : serial_(g_nextSerial.fetch_add(1)) {}

// Removing the namespaces also removes the veth devices inside them. Each line tolerates failure,
// so after a partial Build a namespace that was not created does not stop the removal of the rest.
NetnsRoute::~NetnsRoute() {
  if (!made_) return;
  std::string script;
  for (const std::string& name : names_)
    script += "ip netns del " + name + " 2>/dev/null || true\n";
  RunShell(script, nullptr);
}

// Node 0 is the tracer, 1 to routers are the routers and routers + 1 is the destination. With two
// routers the suffixes are t, r1, r2 and d.
std::string NetnsRoute::Name(int node) const {
  std::ostringstream name;
  name << kPrefix << getpid() << "n" << serial_ << "_";
  if (node == 0) {
    name << "t";
  } else if (node == spec_.routers + 1) {
    name << "d";
  } else {
    name << "r" << node;
  }
  return name.str();
}

bool NetnsRoute::Build(const RouteSpec& spec, std::string* error) {
  // The bounds keep numbers within one address octet: 200 routers use links 0 to 200, players end
  // at .250, and tracer sources run from .101 to .250.
  if (made_ || spec.routers < 0 || spec.routers > 200 || spec.players < 0 || spec.players > 250 ||
      spec.sources < 0 || spec.sources > 150) {
    if (error != nullptr) *error = "bad route description or route already built";
    return false;
  }
  SweepStaleNamespaces();
  // Must precede the calls to Name, which reads the router count from spec_ to recognise the
  // destination.
  spec_ = spec;
  const int nodes = spec.routers + 2;
  for (int node = 0; node < nodes; ++node) names_.push_back(Name(node));
  // Set before the script runs, so the destructor also cleans up after a build that fails halfway.
  // It also means one object can be built only once.
  made_ = true;

  std::ostringstream script;
  for (const std::string& name : names_) {
    script << "ip netns add " << name << "\n";
    script << "ip -n " << name << " link set dev lo up\n";
  }
  // Link j: node j's "r" end to node j+1's "l" end.
  for (int j = 0; j + 1 < nodes; ++j) {
    const std::string& left = names_[j];
    const std::string& right = names_[j + 1];
    script << "ip -n " << left << " link add name r type veth peer name l netns " << right << "\n";
    script << "ip -n " << left << " addr add 198.18." << j << ".1/24 dev r\n";
    script << "ip -n " << right << " addr add 198.18." << j << ".2/24 dev l\n";
    script << "ip -n " << left << " link set dev r up\n";
    script << "ip -n " << right << " link set dev l up\n";
  }
  // Towards the destination by default; back to the tracer's link through the
  // left neighbour.
  script << "ip -n " << names_[0] << " route add default via 198.18.0.2\n";
  for (int node = 1; node < nodes; ++node) {
    const std::string& name = names_[node];
    if (node > 1)
      script << "ip -n " << name << " route add 198.18.0.0/24 via 198.18." << node - 1 << ".1\n";
    if (node + 1 < nodes) {
      script << "ip -n " << name << " route add default via 198.18." << node << ".2\n";
    } else {
      script << "ip -n " << name << " route add default via 198.18." << node - 1 << ".1\n";
    }
    // ICMP rate limits stay at the kernel's defaults.
    if (node + 1 < nodes) {
      script << "ip netns exec " << name << " sysctl -qw net.ipv4.ip_forward=1\n";
    }
  }
  for (int k = 1; k <= spec.sources; ++k) {
    script << "ip -n " << names_[0] << " addr add " << TracerSource(k) << "/24 dev r\n";
  }
  const std::string& destination = names_.back();
  for (int k = 1; k <= spec.players; ++k) {
    // Player addresses are local to the destination, so it answers for them although the packets
    // arrive on another device. The default routes along the chain carry 198.19.0.x there.
    script << "ip -n " << destination << " addr add 198.19.0." << k << "/32 dev lo\n";
  }
  // printf keeps the ruleset on separate lines, as nft -f wants it.
  const char* silence =
      "table ip broxsilent {\\n chain out {\\n  type filter hook output priority 0; policy "
      "accept;\\n  ip protocol icmp drop\\n }\\n}\\n";
  // The filter hooks output, so it drops ICMP the router itself sends, such as time exceeded, but
  // not ICMP it forwards for later hops. A silent router therefore hides itself and not the route
  // behind it.
  for (int position : spec.silentRouters) {
    if (position < 1 || position > spec.routers) {
      if (error != nullptr) *error = "silent router position out of range";
      return false;
    }
    script << "printf '" << silence << "' | ip netns exec " << names_[position] << " nft -f -\n";
  }
  if (!spec.destinationAnswers) {
    script << "printf '" << silence << "' | ip netns exec " << destination << " nft -f -\n";
  }
  std::string output;
  if (!RunShell(script.str(), &output)) {
    if (error != nullptr) *error = "building the namespace route failed: " + output;
    return false;
  }
  return true;
}

// Positions count from 1 at the tracer's side. The rule hooks forwarding, so it affects packets
// passing through this router to the address, while other destinations still get through.
bool NetnsRoute::MakeUnreachableAt(int position, const std::string& address, std::string* error) {
  if (!made_ || position < 1 || position > spec_.routers) {
    if (error != nullptr) *error = "no such router";
    return false;
  }
  std::string output;
  // An nftables reject sends its ICMP through the namespace's own ICMP rate
  // limit (icmp_ratelimit, set by Build); an "unreachable" route would use the
  // host-wide route error limit instead.
  const std::string ruleset =
      "table ip broxreject {\\n chain passing {\\n  type filter hook forward "
      "priority 0; policy accept;\\n  ip daddr " +
      address + " reject with icmp type host-unreachable\\n }\\n}\\n";
  if (!RunShell("printf '" + ruleset + "' | ip netns exec " + names_[position] + " nft -f -\n",
                &output)) {
    if (error != nullptr) *error = output;
    return false;
  }
  return true;
}

// A router is seen by its tracer-facing end: router 3 is the right end of link 2, hence
// 198.18.2.2.
std::string NetnsRoute::RouterAddress(int position) const {
  return "198.18." + std::to_string(position - 1) + ".2";
}

std::string NetnsRoute::DestinationAddress() const {
  return "198.18." + std::to_string(spec_.routers) + ".2";
}

std::string NetnsRoute::PlayerAddress(int k) const { return "198.19.0." + std::to_string(k); }

std::string NetnsRoute::TracerSource(int k) const { return "198.18.0." + std::to_string(100 + k); }

// Reads the destination's own kernel counter by running awk inside its namespace. The first Icmp:
// line maps column numbers to names, so the column is found by name and not by a fixed position.
// Returns -1 when the route is not built or no value could be read. The counter is cumulative, so
// compare two readings to measure one action.
int NetnsRoute::EchoRequestsAtDestination() const {
  if (!made_) return -1;
  std::string output;
  // Two "Icmp:" lines: the names, then the values.
  if (!RunShell("ip netns exec " + DestinationNamespace() +
                    " awk '/^Icmp:/ { if (names) { for (i = 1; i <= NF; i++) if (n[i] == "
                    "\"InEchos\") print $i; exit } else { for (i = 1; i <= NF; i++) n[i] = $i; "
                    "names = 1 } }' /proc/net/snmp\n",
                &output)) {
    return -1;
  }
  return output.empty() ? -1 : std::atoi(output.c_str());
}

std::vector<std::string> NetnsRoute::ExpectedHops(const std::string& target) const {
  std::vector<std::string> hops;
  for (int position = 1; position <= spec_.routers; ++position) {
    bool silent = false;
    for (int s : spec_.silentRouters) silent = silent || s == position;
    hops.push_back(silent ? "TimeOut" : RouterAddress(position));
  }
  if (spec_.destinationAnswers) {
    hops.push_back(target);
  } else {
    while (static_cast<int>(hops.size()) < kMaxHops) hops.push_back("TimeOut");
  }
  return hops;
}

// The calling thread remains in the tracer's namespace afterwards; use RunInTracer when it must
// keep its own network.
bool NetnsRoute::EnterTracer(std::string* error) const {
  if (!made_) {
    if (error != nullptr) *error = "route not built";
    return false;
  }
  return EnterNamespace(TracerNamespace(), error);
}

bool NetnsRoute::RunInTracer(const std::function<void()>& body, std::string* error) const {
  // An empty name makes RunInNamespace fail with "not built" without running body.
  return RunInNamespace(made_ ? TracerNamespace() : std::string(), body, error);
}

NetnsTree::NetnsTree() : serial_(g_nextSerial.fetch_add(1)) {}

NetnsTree::~NetnsTree() {
  if (!made_) return;
  std::string script;
  for (const std::string& name : names_)
    script += "ip netns del " + name + " 2>/dev/null || true\n";
  RunShell(script, nullptr);
}

// Numbers all links in one sequence, trunk first and then branch by branch, and uses the link
// number as the third octet of 198.18.x. With a trunk of 2 and a first branch of one router, links
// 0 and 1 form the trunk, link 2 joins the fork to b1r1 and link 3 joins b1r1 to the host b1h.
bool NetnsTree::Build(const TreeSpec& spec, std::string* error) {
  int links = spec.trunk;
  // Each branch needs one link per router plus one to its host. The sum is checked against 250
  // because link numbers become address octets.
  for (const BranchSpec& branch : spec.branches)
    links += static_cast<int>(branch.silent.size()) + 1;
  if (made_ || spec.trunk < 1 || spec.branches.empty() || spec.branches.size() > 250 ||
      links > 250 || spec.sources < 0 || spec.sources > 150) {
    if (error != nullptr) *error = "bad tree description or tree already built";
    return false;
  }
  for (const BranchSpec& branch : spec.branches) {
    if (branch.silent.empty() || branch.players < 0 || branch.players > 250) {
      if (error != nullptr) *error = "a branch needs a router and at most 250 players";
      return false;
    }
  }
  SweepStaleNamespaces();
  spec_ = spec;
  made_ = true;
  const std::string base =
      std::string(kPrefix) + std::to_string(getpid()) + "t" + std::to_string(serial_) + "_";
  std::ostringstream script;  // namespaces and links
  // Kept apart because a gateway must already be reachable when its route is added: trunk router i
  // names link i as its default, and that link is only created in the next round of the loop.
  std::ostringstream routes;  // then routes, forwarding and filters
  auto add = [&](const std::string& suffix) {
    names_.push_back(base + suffix);
    script << "ip netns add " << names_.back() << "\n";
    script << "ip -n " << names_.back() << " link set dev lo up\n";
    return static_cast<int>(names_.size()) - 1;
  };
  // Link `j` from node `left` (its device "d<j>") to node `right` ("u<j>").
  auto link = [&](int j, int left, int right) {
    const std::string l = names_[left];
    const std::string r = names_[right];
    const std::string down = "d" + std::to_string(j);
    const std::string up = "u" + std::to_string(j);
    script << "ip -n " << l << " link add name " << down << " type veth peer name " << up
           << " netns " << r << "\n";
    script << "ip -n " << l << " addr add 198.18." << j << ".1/24 dev " << down << "\n";
    script << "ip -n " << r << " addr add 198.18." << j << ".2/24 dev " << up << "\n";
    script << "ip -n " << l << " link set dev " << down << " up\n";
    script << "ip -n " << r << " link set dev " << up << " up\n";
  };
  auto forward = [&](int node) {
    routes << "ip netns exec " << names_[node] << " sysctl -qw net.ipv4.ip_forward=1\n";
  };
  const char* silence =
      "table ip broxsilent {\\n chain out {\\n  type filter hook output priority 0; policy "
      "accept;\\n  ip protocol icmp drop\\n }\\n}\\n";

  const int tracer = add("t");
  int previous = tracer;
  for (int i = 1; i <= spec.trunk; ++i) {
    const int router = add("k" + std::to_string(i));
    link(i - 1, previous, router);
    forward(router);
    if (i > 1) {
      routes << "ip -n " << names_[router] << " route add 198.18.0.0/24 via 198.18." << i - 1
             << ".1\n";
    }
    // The last trunk router gets no default route; it is the fork and chooses a branch by the
    // players' subnets added below.
    if (i < spec.trunk) {
      routes << "ip -n " << names_[router] << " route add default via 198.18." << i << ".2\n";
    }
    previous = router;
  }
  const int fork = previous;
  routes << "ip -n " << names_[tracer] << " route add default via 198.18.0.2\n";
  for (int k = 1; k <= spec.sources; ++k) {
    script << "ip -n " << names_[tracer] << " addr add " << TracerSource(k) << "/24 dev d0\n";
  }
  // The trunk used links 0 to trunk - 1, so the branches continue from there.
  int nextLink = spec.trunk;
  for (size_t b = 0; b < spec.branches.size(); ++b) {
    const BranchSpec& branch = spec.branches[b];
    const std::string players = "198.19." + std::to_string(b + 1) + ".0/24";
    std::vector<int> chain;
    int left = fork;
    // Runs once more than there are routers; the extra round adds the host that holds the branch's
    // players.
    for (size_t r = 0; r <= branch.silent.size(); ++r) {
      const bool host = r == branch.silent.size();
      const int node =
          add("b" + std::to_string(b + 1) + (host ? "h" : "r" + std::to_string(r + 1)));
      const int j = nextLink++;
      link(j, left, node);
      chain.push_back(j);
      routes << "ip -n " << names_[left] << " route add " << players << " via 198.18." << j
             << ".2\n";
      if (host) {
        routes << "ip -n " << names_[node] << " route add default via 198.18." << j << ".1\n";
        for (int k = 1; k <= branch.players; ++k) {
          script << "ip -n " << names_[node] << " addr add "
                 << PlayerAddress(static_cast<int>(b) + 1, k) << "/32 dev lo\n";
        }
      } else {
        forward(node);
        // Replies to the tracer's addresses go back one link at a time, as in the trunk.
        routes << "ip -n " << names_[node] << " route add 198.18.0.0/24 via 198.18." << j << ".1\n";
        if (branch.silent[r]) {
          routes << "printf '" << silence << "' | ip netns exec " << names_[node] << " nft -f -\n";
        }
      }
      left = node;
    }
    // RouteTo needs these numbers to rebuild router addresses; the last entry is the host's link.
    branchLinks_.push_back(chain);
  }
  std::string output;
  if (!RunShell(script.str() + routes.str(), &output)) {
    if (error != nullptr) *error = "building the namespace tree failed: " + output;
    return false;
  }
  return true;
}

std::string NetnsTree::PlayerAddress(int branch, int k) const {
  return "198.19." + std::to_string(branch) + "." + std::to_string(k);
}

std::string NetnsTree::TracerSource(int k) const { return "198.18.0." + std::to_string(100 + k); }

// Branches and players count from 1. A branch outside the built tree makes at() throw, including
// 0, which wraps to a huge index. The last hop is the player's address itself, so the host's link
// address does not appear.
std::vector<std::string> NetnsTree::RouteTo(int branch, int k) const {
  std::vector<std::string> hops;
  for (int i = 1; i <= spec_.trunk; ++i) hops.push_back("198.18." + std::to_string(i - 1) + ".2");
  const BranchSpec& spec = spec_.branches.at(static_cast<size_t>(branch - 1));
  const std::vector<int>& links = branchLinks_.at(static_cast<size_t>(branch - 1));
  for (size_t r = 0; r < spec.silent.size(); ++r) {
    hops.push_back(spec.silent[r] ? "TimeOut" : "198.18." + std::to_string(links[r]) + ".2");
  }
  hops.push_back(PlayerAddress(branch, k));
  return hops;
}

std::string NetnsTree::NodeOf(int branch) const {
  const std::vector<std::string> hops = RouteTo(branch, 1);
  for (size_t i = hops.size() - 1; i-- > 0;) {
    if (hops[i] != "TimeOut") return hops[i];
  }
  return "";
}

bool NetnsTree::EnterTracer(std::string* error) const {
  if (!made_) {
    if (error != nullptr) *error = "tree not built";
    return false;
  }
  // The tracer is the first namespace Build adds, so it is the front of names_.
  return EnterNamespace(names_.front(), error);
}

bool NetnsTree::RunInTracer(const std::function<void()>& body, std::string* error) const {
  return RunInNamespace(made_ ? names_.front() : std::string(), body, error);
}

}  // namespace brox::test
