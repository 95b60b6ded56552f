#include "route_tracer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "icmp_packet.h"

namespace broxtrace {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kWait{kWaitMilliseconds};
constexpr const char* kTimeOut = "TimeOut";
// Datagrams read per readiness before the deadlines are looked at again.
constexpr int kMaxDrainPerWake = 64;

class TraceSession {
 public:
  TraceSession(brox::PtrArray* hops, const Allocators& allocators)
      : hops_(hops), allocators_(allocators) {}
  ~TraceSession() {
    if (socket_ >= 0) close(socket_);
  }
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  char* Run(const char* address, Strategy strategy) {
    char* error = Resolve(address);
    if (error != nullptr) return error;
    // No failure path of its own: without a socket the first time-to-live
    // setting fails and reports it.
    socket_ = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    identifier_ = ChooseIdentifier();
    return strategy == Strategy::kSequential ? RunSequential() : RunParallel();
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
      if (answered && source == destination_) break;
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
    for (int hop = 0; hop < limit; ++hop) AppendHop(hops[hop].answered, hops[hop].source);
    return nullptr;
  }

  char* Resolve(const char* address) {
    if (address == nullptr) return ErrorText("gethostbyname", HOST_NOT_FOUND);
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

  static uint16_t ChooseIdentifier() {
    uint16_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
      value = static_cast<uint16_t>(Clock::now().time_since_epoch().count() ^ getpid());
    }
    return value;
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
  uint32_t destination_ = 0;
};

}  // namespace

char* RunTrace(const char* address, brox::PtrArray* hops, Strategy strategy,
               const Allocators& allocators) {
  TraceSession session(hops, allocators);
  return session.Run(address, strategy);
}

}  // namespace broxtrace
