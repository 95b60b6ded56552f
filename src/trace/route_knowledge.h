// What the traces of this process have learned about the routers between
// the server and its players, shared by every trace that runs at once.
//
// - Identifiers: each running trace holds its own, so no two traces running
//   at once can take each other's replies.
// - Router budgets: a router answers one source with only so many ICMP
//   errors (Linux: a burst of six, then one a second). Every answer a router
//   gives any of our traces is counted here, so a trace whose probe went
//   unanswered can tell whether the router there may have just spent its
//   budget (then the silence may be that limit, and the probe is tried again
//   once the router can answer) or not (then it is a router that does not
//   answer). Which router is there is judged from the player's neighbours
//   (his /24 network, usually behind the same last router): a router that
//   answered them at that time-to-live; when neighbours were probed there
//   and none was answered, nobody (a silent hop); without such knowledge,
//   any router seen at that time-to-live.
// - Known routes: the hops before a router, as a trace that went through it
//   at that time-to-live found them. A trace that meets that router stops
//   there and takes the hops before it from here.
//
// Fixed tables, no allocation; every function takes the tables' own lock
// and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace broxtrace {

using Clock = std::chrono::steady_clock;

constexpr int kKnowledgeMaxHops = 60;  // the tracer's bound on time-to-live

// A 16-bit identifier no other running trace holds (a random one while
// most are free). Release it when the trace ends.
uint16_t AcquireIdentifier();
void ReleaseIdentifier(uint16_t identifier);

// Counts an ICMP error (time exceeded or unreachable) from `router` that
// answered a probe to `destination` sent with time-to-live `ttl`.
void NoteRouterAnswer(uint32_t router, int ttl, uint32_t destination, Clock::time_point when);
// Counts a trace's first probe to `destination` at `ttl` that went
// unanswered.
void NoteSilence(int ttl, uint32_t destination, Clock::time_point when);

// For a probe to `destination` with time-to-live `ttl` that went
// unanswered: when the router judged to be there (see above) has no answer
// left in its budget, the time it can answer again (the earliest of them);
// otherwise Clock::time_point{}.
Clock::time_point RateLimitedUntil(int ttl, uint32_t destination, Clock::time_point now);

// Records a whole route: hops[i] is the router that answered at
// time-to-live i + 1, 0 for a hop that did not answer; the last entry is the
// destination itself. Each router's hops before it become known.
void NoteRoute(const uint32_t* hops, int count, Clock::time_point when);

// The hops before `router` at time-to-live `ttl` (ttl - 1 entries, 0 for a
// silent one) into `prefix`, when a recent route went through it there.
bool KnownPrefix(uint32_t router, int ttl, Clock::time_point now,
                 uint32_t prefix[kKnowledgeMaxHops]);

// Forgets everything (budgets and routes). Identifiers in use stay taken.
void ForgetRoutes();

}  // namespace broxtrace
