/*
 * Shares what concurrent traces learn, in fixed tables behind one lock. NoteRouterAnswer and
 * NoteSilence supply the evidence from which RateLimitedUntil judges whether a missing answer may
 * be a spent budget; NoteRoute stores the hops that KnownPrefix hands to later traces. Entries
 * expire by an age test when they are used, not by a cleanup pass, and a full table overwrites its
 * oldest entry. Identifiers are kept apart in a bitmap, where a bit stays set from
 * AcquireIdentifier to ReleaseIdentifier.
 */
#include "route_knowledge.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "runtime/thread_annotations.h"

namespace broxtrace {
namespace {

// A router's ICMP budget towards us as Linux keeps it by default
// (net.ipv4.icmp_ratelimit 1000 ms with its burst of six).
constexpr double kBurst = 6.0;
constexpr std::chrono::milliseconds kRefill{1000};
// Routers and routes not seen for this long are forgotten: budgets are full
// again long before, and routes change.
constexpr std::chrono::seconds kRemember{60};

constexpr int kMaxRouters = 1024;
constexpr int kMaxRoutes = 512;
constexpr int kMaxSilences = 1024;
constexpr int kNetworksPerRouter = 16;
// Neighbours' unanswered first probes at a time-to-live, with none of them
// answered, that make it a silent hop for the network.
constexpr int kSilentEvidence = 2;

// A token bucket for one router. The token count holds only for the moment in stamp, so the two
// must be updated together; stamp also serves as the last-seen time for expiry and eviction.
struct RouterEntry {
  uint32_t address = 0;  // 0: free
  double tokens = 0;     // answers left at `stamp`
  Clock::time_point stamp{};
  uint64_t ttls = 0;  // bit t - 1: answered at time-to-live t
  // Networks (/24) it answered for, with the time-to-live (0: free).
  uint32_t networks[kNetworksPerRouter] = {};
  uint8_t networkTtls[kNetworksPerRouter] = {};
  int nextNetwork = 0;
};

// Keyed by network and ttl together; count covers a run of silences with no gap of 60 seconds or
// more between them.
struct SilenceEntry {
  uint32_t network = 0;  // 0: free
  int ttl = 0;
  int count = 0;
  Clock::time_point stamp{};
};

struct RouteEntry {
  uint32_t router = 0;  // 0: free
  int ttl = 0;
  Clock::time_point learned{};
  uint32_t prefix[kKnowledgeMaxHops] = {};
};

struct Knowledge {
  brox::Mutex lock;
  uint8_t inUse[65536 / 8] GUARDED_BY(lock) = {};
  RouterEntry routers[kMaxRouters] GUARDED_BY(lock);
  RouteEntry routes[kMaxRoutes] GUARDED_BY(lock);
  SilenceEntry silences[kMaxSilences] GUARDED_BY(lock);
};

uint32_t NetworkOf(uint32_t address) { return address & htonl(0xffffff00u); }

// A free slot has time-to-live 0, so a ttl of 1 or more cannot match one, even for network 0.
bool AnsweredNetwork(const RouterEntry& entry, uint32_t network, int ttl) {
  for (int i = 0; i < kNetworksPerRouter; ++i) {
    if (entry.networks[i] == network && entry.networkTtls[i] == ttl) return true;
  }
  return false;
}

Knowledge& Shared() {
  static Knowledge knowledge;
  return knowledge;
}

// Works out the refill on demand and leaves the entry unchanged: 0.5 tokens and 1500 ms elapsed
// give 2.0, while 10 seconds give the cap of 6. A time before the stamp adds nothing instead of
// taking tokens away.
double TokensAt(const RouterEntry& entry, Clock::time_point now) {
  const double refilled =
      std::chrono::duration<double>(now - entry.stamp) / std::chrono::duration<double>(kRefill);
  return std::min(kBurst, entry.tokens + std::max(0.0, refilled));
}

bool Recent(Clock::time_point seen, Clock::time_point now) { return now - seen < kRemember; }

uint16_t RandomStart() {
  uint16_t value = 0;
  // GRND_NONBLOCK fails instead of stalling while the kernel's random pool is not ready. The
  // weaker fallback is enough because the bitmap, not this value, keeps identifiers apart.
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<uint16_t>(Clock::now().time_since_epoch().count() ^ getpid());
  }
  return value;
}

}  // namespace

uint16_t AcquireIdentifier() {
  Knowledge& k = Shared();
  const uint16_t start = RandomStart();
  brox::MutexLock<brox::Mutex> guard(k.lock);
  // At most a few hundred traces run at once, so a free one is near.
  for (uint32_t step = 0; step < 65536; ++step) {
    // The cast wraps the search around: from start 65535, step 1 tries 0.
    const uint16_t id = static_cast<uint16_t>(start + step);
    uint8_t& byte = k.inUse[id / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (id % 8));
    if ((byte & bit) == 0) {
      byte |= bit;
      return id;
    }
  }
  return start;  // all 65,536 taken: cannot happen with bounded traces
}

// The bit records no owner, so an identifier must be released once, by the trace that acquired it;
// a second release could free one since handed to another trace.
void ReleaseIdentifier(uint16_t identifier) {
  Knowledge& k = Shared();
  brox::MutexLock<brox::Mutex> guard(k.lock);
  k.inUse[identifier / 8] &= static_cast<uint8_t>(~(1u << (identifier % 8)));
}

void NoteRouterAnswer(uint32_t router, int ttl, uint32_t destination, Clock::time_point when) {
  // The upper bound also keeps the shift by ttl - 1 within the 64 bits of ttls.
  if (router == 0 || ttl < 1 || ttl > kKnowledgeMaxHops) return;
  Knowledge& k = Shared();
  brox::MutexLock<brox::Mutex> guard(k.lock);
  RouterEntry* slot = nullptr;
  RouterEntry* oldest = &k.routers[0];
  for (RouterEntry& entry : k.routers) {
    if (entry.address == router) {
      slot = &entry;
      break;
    }
    // A free slot is only remembered, as the router's own entry may come later in the table;
    // stopping here could create a duplicate.
    if (slot == nullptr && entry.address == 0) slot = &entry;
    if (entry.stamp < oldest->stamp) oldest = &entry;
  }
  if (slot == nullptr) slot = oldest;
  // True for a free slot, an evicted router and one not seen for 60 seconds; each starts over with
  // a full budget and no networks.
  if (slot->address != router || !Recent(slot->stamp, when)) {
    *slot = RouterEntry{};
    slot->address = router;
    slot->tokens = kBurst;
    slot->stamp = when;
  }
  // The answer spent one of the router's tokens.
  slot->tokens = std::max(0.0, TokensAt(*slot, when) - 1.0);
  // Must follow the token update, which needs the old stamp to work out the refill. The max keeps
  // an answer noted out of time order from moving the stamp back, which would credit the same
  // refill twice.
  slot->stamp = std::max(slot->stamp, when);
  slot->ttls |= uint64_t{1} << (ttl - 1);
  const uint32_t network = NetworkOf(destination);
  if (network != 0 && !AnsweredNetwork(*slot, network, ttl)) {
    slot->networks[slot->nextNetwork] = network;
    slot->networkTtls[slot->nextNetwork] = static_cast<uint8_t>(ttl);
    slot->nextNetwork = (slot->nextNetwork + 1) % kNetworksPerRouter;
  }
}

void NoteSilence(int ttl, uint32_t destination, Clock::time_point when) {
  const uint32_t network = NetworkOf(destination);
  if (network == 0 || ttl < 1 || ttl > kKnowledgeMaxHops) return;
  Knowledge& k = Shared();
  brox::MutexLock<brox::Mutex> guard(k.lock);
  SilenceEntry* slot = nullptr;
  SilenceEntry* oldest = &k.silences[0];
  for (SilenceEntry& entry : k.silences) {
    if (entry.network == network && entry.ttl == ttl) {
      slot = &entry;
      break;
    }
    if (slot == nullptr && entry.network == 0) slot = &entry;
    if (entry.stamp < oldest->stamp) oldest = &entry;
  }
  if (slot == nullptr) slot = oldest;
  if (slot->network != network || slot->ttl != ttl || !Recent(slot->stamp, when)) {
    *slot = SilenceEntry{network, ttl, 0, when};
  }
  ++slot->count;
  slot->stamp = when;
}

// Narrows down the candidates first, then looks at their budgets. A router that answered this
// network at ttl outweighs recorded silences; with neither kind of evidence, every recent router
// seen at ttl is a candidate.
Clock::time_point RateLimitedUntil(int ttl, uint32_t destination, Clock::time_point now) {
  if (ttl < 1 || ttl > kKnowledgeMaxHops) return {};
  const uint32_t network = NetworkOf(destination);
  Knowledge& k = Shared();
  brox::MutexLock<brox::Mutex> guard(k.lock);
  const uint64_t bit = uint64_t{1} << (ttl - 1);
  // Routers that answered the neighbours there, if any did.
  bool neighboursAnswered = false;
  for (const RouterEntry& entry : k.routers) {
    if (entry.address != 0 && (entry.ttls & bit) != 0 && Recent(entry.stamp, now) &&
        AnsweredNetwork(entry, network, ttl)) {
      neighboursAnswered = true;
      break;
    }
  }
  if (!neighboursAnswered) {
    for (const SilenceEntry& entry : k.silences) {
      if (entry.network == network && entry.ttl == ttl && Recent(entry.stamp, now) &&
          entry.count >= kSilentEvidence) {
        return {};  // the neighbours' silence there too: a hop that does not answer
      }
    }
  }
  Clock::time_point earliest{};
  for (const RouterEntry& entry : k.routers) {
    if (entry.address == 0 || (entry.ttls & bit) == 0 || !Recent(entry.stamp, now)) continue;
    if (neighboursAnswered && !AnsweredNetwork(entry, network, ttl)) continue;
    const double tokens = TokensAt(entry, now);
    // A router with a whole token adds no wait, but it does not cancel the wait of another
    // candidate.
    if (tokens >= 1.0) continue;
    // Time until the fraction grows to one token: 0.25 left means 750 ms.
    const auto wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kRefill) * (1.0 - tokens));
    const Clock::time_point due = now + wait;
    if (earliest == Clock::time_point{} || due < earliest) earliest = due;
  }
  return earliest;
}

// For hops {a, 0, c, d} only c gets an entry, with ttl 3 and prefix {a, 0}: a has nothing before
// it, the silent hop has no address to look up, and d is the destination.
void NoteRoute(const uint32_t* hops, int count, Clock::time_point when) {
  if (hops == nullptr || count < 2 || count > kKnowledgeMaxHops) return;
  Knowledge& k = Shared();
  brox::MutexLock<brox::Mutex> guard(k.lock);
  // Every answering router but the destination (the last entry).
  for (int i = 1; i + 1 < count; ++i) {
    if (hops[i] == 0) continue;
    RouteEntry* slot = nullptr;
    RouteEntry* oldest = &k.routes[0];
    for (RouteEntry& entry : k.routes) {
      if (entry.router == hops[i] && entry.ttl == i + 1) {
        slot = &entry;
        break;
      }
      if (slot == nullptr && entry.router == 0) slot = &entry;
      if (entry.learned < oldest->learned) oldest = &entry;
    }
    if (slot == nullptr) slot = oldest;
    slot->router = hops[i];
    slot->ttl = i + 1;
    slot->learned = when;
    // A reused entry may hold a longer prefix, so the array is cleared before the copy.
    std::memset(slot->prefix, 0, sizeof slot->prefix);
    std::memcpy(slot->prefix, hops, sizeof(uint32_t) * static_cast<size_t>(i));
  }
}

bool KnownPrefix(uint32_t router, int ttl, Clock::time_point now,
                 uint32_t prefix[kKnowledgeMaxHops]) {
  if (router == 0 || ttl < 2 || ttl > kKnowledgeMaxHops) return false;
  Knowledge& k = Shared();
  brox::MutexLock<brox::Mutex> guard(k.lock);
  for (const RouteEntry& entry : k.routes) {
    if (entry.router != router || entry.ttl != ttl || !Recent(entry.learned, now)) continue;
    // Entries from index ttl - 1 on stay as the caller had them, as does the whole array when
    // false is returned.
    std::memcpy(prefix, entry.prefix, sizeof(uint32_t) * static_cast<size_t>(ttl - 1));
    return true;
  }
  return false;
}

// Clears the three tables under one hold of the lock, so no caller sees them half cleared. The
// bitmap is left alone because running traces still hold their identifiers, which new traces could
// otherwise be given too.
void ForgetRoutes() {
  Knowledge& k = Shared();
  brox::MutexLock<brox::Mutex> guard(k.lock);
  for (RouterEntry& entry : k.routers) entry = RouterEntry{};
  for (RouteEntry& entry : k.routes) entry = RouteEntry{};
  for (SilenceEntry& entry : k.silences) entry = SilenceEntry{};
}

}  // namespace broxtrace
