#include "route_tracer.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "icmp_packet.h"
#include "route_knowledge.h"
#include "runtime/thread_annotations.h"

namespace broxtrace {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{kWaitMilliseconds};
constexpr milliseconds kRetryGap{kRetryGapMilliseconds};
// A retry due to a router's budget comes this long after its token is due,
// and never later than kLongestRateWait after the previous probe.
constexpr milliseconds kRateMargin{60};
constexpr milliseconds kLongestRateWait{1100};
// The distance probe: the largest time-to-live, sent twice at most.
constexpr int kDistanceProbes = 2;

std::atomic<uint64_t> g_probesSent{0};
constexpr const char* kTimeOut = "TimeOut";
// Datagrams read per readiness before the deadlines are looked at again.
constexpr int kMaxDrainPerWake = 64;

class TraceSession {
 public:
  TraceSession(brox::PtrArray* hops, const Allocators& allocators)
      : hops_(hops), allocators_(allocators) {}
  ~TraceSession() {
    if (socket_ >= 0) close(socket_);
    if (haveIdentifier_) ReleaseIdentifier(identifier_);
  }
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  char* Run(const char* address, const TraceOptions& options) {
    char* error = Resolve(address);
    if (error != nullptr) return error;
    // No failure path of its own: without a socket the first time-to-live
    // setting fails and reports it.
    socket_ = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (socket_ >= 0 && options.source != 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = options.source;
      // A source that cannot be used shows as a failing send.
      (void)bind(socket_, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    identifier_ = AcquireIdentifier();
    haveIdentifier_ = true;
    if (socket_ >= 0) AttachIdentifierFilter();
    switch (options.strategy) {
      case Strategy::kSequential:
        return RunSequential();
      case Strategy::kParallel:
        return RunParallel();
      case Strategy::kNodeFirst:
        break;
    }
    bool careful = false;
    error = RunNodeFirst(&careful);
    if (error != nullptr || !careful) return error;
    return RunParallel();
  }

 private:
  struct HopState {
    int probes = 0;
    Clock::time_point lastSent{};
    bool answered = false;
    uint32_t source = 0;
  };

  char* RunSequential() {
    for (int hop = 0; hop < kMaxHops; ++hop) {
      if (char* error = SetTimeToLive(hop + 1)) return error;
      bool answered = false;
      uint32_t source = 0;
      for (int probe = 0; probe < kProbesPerHop; ++probe) {
        if (char* error = SendProbe(static_cast<uint16_t>(hop))) return error;
        const Clock::time_point deadline = Clock::now() + kWait;
        // The wait ends at this hop's answer or after 200 ms; datagrams that
        // answer nothing of ours do not end it.
        for (;;) {
          bool readable = false;
          if (char* error = WaitReadable(deadline, &readable)) return error;
          if (!readable) break;
          bool ours = false;
          ProbeReply reply{};
          if (char* error = ReceiveOne(&ours, &reply)) return error;
          if (ours && reply.sequence == hop) {
            answered = true;
            source = reply.source;
            break;
          }
        }
      }
      AppendHop(answered, source);
      route_[hop] = answered ? source : 0;
      if (answered && source == destination_) {
        NoteRoute(route_, hop + 1, Clock::now());
        break;
      }
    }
    return nullptr;
  }

  char* RunParallel() {
    HopState hops[kMaxHops];
    int limit = kMaxHops;  // hops [0, limit) make up the result
    int done = 0;          // hops [0, done) are finished
    int opened = 0;        // hops [0, opened) have been probed at least once
    // A hard bound on the whole trace (hops still open then are "TimeOut"):
    // each window of hops takes three waits, plus one wait of slack.
    constexpr int kWindows = (kMaxHops + kParallelWindow - 1) / kParallelWindow;
    const Clock::time_point giveUp = Clock::now() + kWait * (kWindows * kProbesPerHop + 1);
    auto finished = [&](int hop, Clock::time_point now) {
      const HopState& state = hops[hop];
      return state.answered || (state.probes == kProbesPerHop && now >= state.lastSent + kWait);
    };
    auto fail = [&](char* error) {
      for (int hop = 0; hop < done; ++hop) AppendHop(hops[hop].answered, hops[hop].source);
      return error;
    };

    for (;;) {
      Clock::time_point now = Clock::now();
      while (done < limit && finished(done, now)) ++done;
      if (done >= limit || now >= giveUp) break;

      int inFlight = 0;
      for (int hop = done; hop < opened && hop < limit; ++hop) {
        if (!finished(hop, now)) ++inFlight;
      }
      while (opened < limit && inFlight < kParallelWindow) {
        if (char* error = SendHopProbe(opened, &hops[opened])) return fail(error);
        ++opened;
        ++inFlight;
      }
      now = Clock::now();
      Clock::time_point wake = giveUp;
      for (int hop = done; hop < opened && hop < limit; ++hop) {
        HopState& state = hops[hop];
        if (state.answered || state.probes >= kProbesPerHop) continue;
        if (now >= state.lastSent + kWait) {
          if (char* error = SendHopProbe(hop, &state)) return fail(error);
        }
      }
      // Wake at the next hop's wait end (a new probe, or its time-out).
      for (int hop = done; hop < opened && hop < limit; ++hop) {
        const HopState& state = hops[hop];
        if (!state.answered && state.lastSent + kWait < wake) wake = state.lastSent + kWait;
      }

      bool readable = false;
      if (char* error = WaitReadable(wake, &readable)) return fail(error);
      for (int drained = 0; readable && drained < kMaxDrainPerWake; ++drained) {
        bool ours = false;
        bool received = false;
        ProbeReply reply{};
        if (char* error = ReceiveOne(&ours, &reply, &received)) return fail(error);
        if (!received) break;
        if (!ours || reply.sequence >= opened || reply.sequence >= limit) continue;
        HopState& state = hops[reply.sequence];
        state.answered = true;
        state.source = reply.source;
        if (reply.source == destination_ && reply.sequence + 1 < limit) {
          limit = reply.sequence + 1;
        }
      }
    }
    for (int hop = 0; hop < limit; ++hop) {
      AppendHop(hops[hop].answered, hops[hop].source);
      route_[hop] = hops[hop].answered ? hops[hop].source : 0;
    }
    if (limit < kMaxHops || (hops[limit - 1].answered && hops[limit - 1].source == destination_)) {
      NoteRoute(route_, limit, Clock::now());
    }
    return nullptr;
  }

  // One hop of the node-first walk (index = time-to-live).
  struct WalkHop {
    int probes = 0;
    int allowed = 0;  // probes this hop may get in all (set after its first wait)
    Clock::time_point lastSent{};
    Clock::time_point retryAt{};  // next probe, when one is planned
    bool answered = false;        // a router answered (time exceeded)
    bool reached = false;         // the player answered (echo reply)
    bool silent = false;          // every allowed probe went unanswered
    bool rateLimited = false;     // the last silence may be a router's budget
    uint32_t source = 0;
    uint8_t replyTtl = 0;
  };

  // Sets *careful (and appends nothing) when the careful trace must run
  // instead; otherwise appends the hops up to the player.
  char* RunNodeFirst(bool* careful) {
    WalkHop walk[kMaxHops + 1];
    const Clock::time_point start = Clock::now();
    const Clock::time_point giveUp = start + kNodeFirstLimit;
    int estimate = 0;  // the player's distance, from his first reply
    int top = 0;       // highest hop probed on the way up from the estimate
    int node = 0;      // the node's time-to-live, once the walk is over
    int reachedAt = 0;
    auto send = [&](int ttl) -> char* {
      WalkHop& hop = walk[ttl];
      if (char* error = SetTimeToLive(ttl)) return error;
      if (char* error = SendProbe(static_cast<uint16_t>(ttl - 1))) return error;
      ++hop.probes;
      hop.lastSent = Clock::now();
      hop.retryAt = Clock::time_point{};
      return nullptr;
    };
    auto waiting = [&](const WalkHop& hop, Clock::time_point now) {
      return hop.probes > 0 && !hop.answered && !hop.reached && !hop.silent &&
             hop.retryAt == Clock::time_point{} && now < hop.lastSent + kWait;
    };
    if (char* error = send(kMaxHops)) return error;

    for (;;) {
      Clock::time_point now = Clock::now();
      if (now >= giveUp) {
        *careful = true;
        return nullptr;
      }
      // Waits that ended without an answer: plan the next probe or give up.
      for (int ttl = 1; ttl <= kMaxHops; ++ttl) {
        WalkHop& hop = walk[ttl];
        if (hop.probes == 0 || hop.answered || hop.reached || hop.silent ||
            hop.retryAt != Clock::time_point{} || now < hop.lastSent + kWait) {
          continue;
        }
        if (ttl == kMaxHops && estimate == 0) {
          // The player has not answered yet: once more, then the careful trace.
          if (hop.probes >= kDistanceProbes) {
            *careful = true;
            return nullptr;
          }
          hop.retryAt = now;
          continue;
        }
        if (hop.probes == 1) NoteSilence(ttl, destination_, now);
        const Clock::time_point limited = RateLimitedUntil(ttl, destination_, now);
        hop.rateLimited = limited != Clock::time_point{};
        if (hop.probes == 1) hop.allowed = 2;
        if (hop.rateLimited) hop.allowed = std::min(hop.probes + 1, 1 + kRateLimitRetries);
        if (hop.probes >= hop.allowed) {
          hop.silent = true;
          continue;
        }
        if (hop.rateLimited) {
          hop.retryAt = std::min(std::max(limited + kRateMargin, now), now + kLongestRateWait);
        } else {
          hop.retryAt = hop.lastSent + kWait + kRetryGap;
        }
      }

      reachedAt = 0;
      for (int ttl = 1; ttl <= kMaxHops && reachedAt == 0; ++ttl) {
        if (walk[ttl].reached) reachedAt = ttl;
      }
      if (estimate == 0 && walk[kMaxHops].reached) {
        estimate = DistanceFrom(walk[kMaxHops].replyTtl);
        top = estimate;
        if (walk[top].probes == 0) {
          if (char* error = send(top)) return error;
        }
        if (top > 1 && walk[top - 1].probes == 0) {
          if (char* error = send(top - 1)) return error;
        }
      }
      if (estimate != 0 && reachedAt > top) {
        // Not there yet at `top`: one hop further once it has answered as a
        // router or waited in vain.
        const WalkHop& hop = walk[top];
        if ((hop.answered || (hop.probes > 0 && !waiting(hop, now))) && top < kMaxHops) {
          ++top;
          if (walk[top].probes == 0) {
            if (char* error = send(top)) return error;
          }
        }
      } else if (estimate != 0) {
        // Walk from the player towards the server to the first hop that
        // answers; hops above it must all be silent for good.
        bool allSilent = true;
        bool over = false;
        for (int ttl = reachedAt - 1; ttl >= 1; --ttl) {
          WalkHop& hop = walk[ttl];
          if (hop.answered) {
            if (allSilent) {
              node = ttl;
              over = true;
            }
            break;
          }
          if (hop.probes == 0) {
            if (char* error = send(ttl)) return error;
            allSilent = false;
            break;
          }
          if (hop.silent) continue;
          allSilent = false;
          // A hop waiting for its second probe does not hold up the next
          // one, unless its silence may be a router's budget: then the hops
          // nearer the server (whose routers other routes share) wait.
          if (hop.retryAt != Clock::time_point{} && !hop.rateLimited) continue;
          break;
        }
        if (allSilent && !over) over = true;  // no hop before the player answered
        if (over) break;
      }

      // Planned probes that are due.
      now = Clock::now();
      Clock::time_point wake = giveUp;
      for (int ttl = 1; ttl <= kMaxHops; ++ttl) {
        WalkHop& hop = walk[ttl];
        if (hop.retryAt != Clock::time_point{} && !hop.answered && !hop.reached) {
          if (now >= hop.retryAt) {
            if (char* error = send(ttl)) return error;
          } else {
            wake = std::min(wake, hop.retryAt);
            continue;
          }
        }
        if (waiting(hop, now)) wake = std::min(wake, hop.lastSent + kWait);
      }

      bool readable = false;
      if (char* error = WaitReadable(wake, &readable)) return error;
      for (int drained = 0; readable && drained < kMaxDrainPerWake; ++drained) {
        bool ours = false;
        bool received = false;
        ProbeReply reply{};
        if (char* error = ReceiveOne(&ours, &reply, &received)) return error;
        if (!received) break;
        if (!ours || reply.sequence >= kMaxHops) continue;
        WalkHop& hop = walk[reply.sequence + 1];
        if (reply.kind == ReplyKind::kUnreachable ||
            (reply.kind == ReplyKind::kTimeExceeded && reply.sequence + 1 == kMaxHops)) {
          // Refused, or farther than any trace goes: the careful trace says
          // what the route is.
          *careful = true;
          return nullptr;
        }
        hop.retryAt = Clock::time_point{};
        if (reply.kind == ReplyKind::kEchoReply) {
          hop.reached = true;
          hop.replyTtl = reply.ttl;
        } else {
          hop.answered = true;
          hop.source = reply.source;
        }
      }
    }

    // The hops: before the node from a known route through it, the node and
    // the silent hops after it from this walk, then the player.
    uint32_t prefix[kKnowledgeMaxHops] = {};
    const bool known = node > 1 && KnownPrefix(walk[node].source, node, Clock::now(), prefix);
    for (int ttl = 1; ttl <= reachedAt; ++ttl) {
      uint32_t hop = 0;
      if (ttl == reachedAt) {
        hop = destination_;
      } else if (walk[ttl].answered) {
        hop = walk[ttl].source;
      } else if (ttl < node && known) {
        hop = prefix[ttl - 1];
      }
      route_[ttl - 1] = hop;
      AppendHop(hop != 0, hop);
    }
    bool whole = true;
    for (int ttl = 1; ttl < node; ++ttl) whole = whole && (walk[ttl].probes > 0 || known);
    if (whole) NoteRoute(route_, reachedAt, Clock::now());
    return nullptr;
  }

  // Hops to the player, from the time-to-live left in his reply: senders
  // start at 64, 128 or 255 (some at 32), so the smallest of these not below
  // it is taken as his start.
  static int DistanceFrom(uint8_t replyTtl) {
    int initial = 255;
    for (int start : {32, 64, 128, 255}) {
      if (replyTtl <= start) {
        initial = start;
        break;
      }
    }
    const int distance = initial - replyTtl + 1;
    return std::max(1, std::min(kMaxHops, distance));
  }

  // A dotted address needs no resolver. Names go through the resolver one
  // at a time: its configuration is loaded inside the C library under locks
  // the thread checker cannot see, and a name is rare (players come with
  // their addresses).
  char* Resolve(const char* address) {
    if (address == nullptr) return ErrorText("gethostbyname", HOST_NOT_FOUND);
    in_addr numeric{};
    if (inet_pton(AF_INET, address, &numeric) == 1) {
      destination_ = numeric.s_addr;
      return nullptr;
    }
    static brox::Mutex resolverLock;
    brox::MutexLock<brox::Mutex> guard(resolverLock);
    hostent entry{};
    hostent* result = nullptr;
    char buffer[4096];
    int resolverError = 0;
    const int rc = gethostbyname_r(address, &entry, buffer, sizeof buffer, &result, &resolverError);
    if (rc != 0 || result == nullptr || result->h_addrtype != AF_INET || result->h_length != 4 ||
        result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr) {
      return ErrorText("gethostbyname", resolverError != 0 ? resolverError : rc);
    }
    std::memcpy(&destination_, result->h_addr_list[0], sizeof destination_);
    return nullptr;
  }

  // Every raw ICMP socket gets a copy of every ICMP datagram. With many
  // traces at once each would wake for all the others' replies; this kernel
  // filter (as ping uses) passes only echo replies and errors quoting an
  // echo request that carry our identifier. ParseProbeReply still checks
  // every datagram that passes. Without the filter (it is refused) the
  // trace works the same, only wakes more often.
  void AttachIdentifierFilter() {
    const uint32_t id = identifier_;
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = IP header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),   // A = ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIcmpEchoReply, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // echo reply: its identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 11, 12),
        BPF_STMT(BPF_RET | BPF_K, 0),  // (not reached)
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIcmpTimeExceeded, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIcmpDestinationUnreachable, 0, 9),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),  // the quoted IP header's first byte
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),  // its length
        BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),  // + ours
        BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 8),  // + the error's header
        BPF_STMT(BPF_MISC | BPF_TAX, 0),         // X = the quoted request
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),   // its identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    (void)setsockopt(socket_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
  }

  char* SetTimeToLive(int ttl) {
    if (setsockopt(socket_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
      return ErrorText("setsockopt", errno);
    }
    return nullptr;
  }

  char* SendProbe(uint16_t sequence) {
    uint8_t packet[kEchoRequestBytes];
    BuildEchoRequest(identifier_, sequence, packet);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination_;
    if (sendto(socket_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
      return ErrorText("sendto", errno);
    }
    g_probesSent.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }

  char* SendHopProbe(int hop, HopState* state) {
    if (char* error = SetTimeToLive(hop + 1)) return error;
    if (char* error = SendProbe(static_cast<uint16_t>(hop))) return error;
    ++state->probes;
    state->lastSent = Clock::now();
    return nullptr;
  }

  // poll rather than select: the socket's descriptor may be above
  // FD_SETSIZE in a server process with many open files.
  char* WaitReadable(Clock::time_point deadline, bool* readable) {
    *readable = false;
    for (;;) {
      const auto left = deadline - Clock::now();
      int timeoutMs = 0;
      if (left > Clock::duration::zero()) {
        // Round up so the wait never ends before the deadline.
        timeoutMs = static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
      }
      pollfd entry{socket_, POLLIN, 0};
      const int rc = poll(&entry, 1, timeoutMs);
      if (rc < 0) {
        if (errno == EINTR && Clock::now() < deadline) continue;
        if (errno == EINTR) return nullptr;
        return ErrorText("select", errno);
      }
      if (rc > 0 && (entry.revents & POLLNVAL) != 0) return ErrorText("select", EBADF);
      *readable = rc > 0;
      return nullptr;
    }
  }

  char* ReceiveOne(bool* ours, ProbeReply* reply, bool* received = nullptr) {
    uint8_t buffer[kReceiveBytes];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t length = recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
    *ours = false;
    if (received != nullptr) *received = length >= 0;
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return nullptr;
      return ErrorText("recvfrom", errno);
    }
    *ours = ParseProbeReply(buffer, static_cast<size_t>(length), identifier_, destination_, reply);
    if (*ours && reply->kind != ReplyKind::kEchoReply) {
      NoteRouterAnswer(reply->source, reply->sequence + 1, destination_, Clock::now());
    }
    return nullptr;
  }

  void AppendHop(bool answered, uint32_t source) {
    char text[INET_ADDRSTRLEN] = "";
    if (answered) {
      in_addr address{};
      address.s_addr = source;
      inet_ntop(AF_INET, &address, text, sizeof text);
    } else {
      std::snprintf(text, sizeof text, "%s", kTimeOut);
    }
    const size_t bytes = std::strlen(text) + 1;
    char* copy = static_cast<char*>(allocators_.allocate(bytes));
    std::memcpy(copy, text, bytes);
    const size_t slots = static_cast<size_t>(hops_->count) + 1;
    void** items =
        hops_->items == nullptr
            ? static_cast<void**>(allocators_.allocate(sizeof(void*)))
            : static_cast<void**>(allocators_.reallocate(hops_->items, slots * sizeof(void*)));
    items[slots - 1] = copy;
    hops_->items = items;
    hops_->count = static_cast<int>(slots);
  }

  char* ErrorText(const char* operation, int code) {
    char text[96];
    const int length =
        std::snprintf(text, sizeof text, "An error occured in %s operation: %d", operation, code);
    const size_t bytes = static_cast<size_t>(length) + 1;
    char* copy = static_cast<char*>(allocators_.allocate(bytes));
    std::memcpy(copy, text, bytes);
    return copy;
  }

  brox::PtrArray* hops_;
  Allocators allocators_;
  int socket_ = -1;
  uint16_t identifier_ = 0;
  bool haveIdentifier_ = false;
  uint32_t destination_ = 0;
  uint32_t route_[kMaxHops] = {};  // a careful trace's hops, 0 for a silent one
};

}  // namespace

char* RunTrace(const char* address, brox::PtrArray* hops, const TraceOptions& options,
               const Allocators& allocators) {
  TraceSession session(hops, allocators);
  return session.Run(address, options);
}

char* RunTrace(const char* address, brox::PtrArray* hops, Strategy strategy,
               const Allocators& allocators) {
  TraceOptions options;
  options.strategy = strategy;
  return RunTrace(address, hops, options, allocators);
}

uint64_t ProbesSent() { return g_probesSent.load(std::memory_order_relaxed); }

}  // namespace broxtrace
