// A 64-player fight for two minutes of wall time, as the IRC link sees it, at
// the pacing the plug-in ships with, against a loopback server that applies
// the rule those defaults assume (every line costs 2 s plus a second per 120
// bytes on a clock; a line comes too soon while that clock is more than 10 s
// ahead of the wall clock).
//
// The game thread (this loop, a tick every 0.1 s) makes what such a fight
// makes: a kill report on most seconds, chat now and then, a player leaving
// and another joining every 15 s (each join with two administrators'
// alerts, the address and the node), and it drains the link, answering a
// moderator who gives a command every 6 s (a one-line answer) and a helper
// who asks for the player list every 30 s (a four-line answer). Every text carries its own number,
// so the server's side tells when each one arrived.
//
// Reported (goals in brackets):
//   reply_p50/p99/max_ms         moderator's command to his answer's first line (p99 <= 3000)
//   long_answer_max_ms           the player list's command to its last line
//   alert_p99_ms / alert_max_ms  alert queued to alert received (p99 <= 10000)
//   feed_max_ms                  feed line queued to received (never above FeedLineAge)
//   <kind>_made / _delivered / _joined / _left_out   feed and report events
//                                (made but neither: still queued at the end)
//   lines_sent, lines_over_rule  lines the server got, and those the rule
//                                would have held back (0 expected; _by_50ms:
//                                by more than the server side's reading
//                                granularity)
//   rule_allows                  lines the rule allows in the time, at the
//                                lines' mean length
//   broadcast_p50_us / _p99_us / _max_us  the game thread's cost per broadcast (< 5)
//   control_p50_us / _p99_us / _max_us    the same clock around a fixed workload
//                                (a line's bytes copied and fingerprinted, no
//                                lock, no library call) at the same point of
//                                the ticks without a broadcast: what the
//                                machine itself costs a few cold cache lines
// It runs in real time (the pacing clock is the wall clock) and is not part
// of the test suite. BROX_BENCH_SECONDS shortens it; BROX_BENCH_BUSY=1 lets
// the game thread spin between its ticks instead of sleeping.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "irc/connection.h"
#include "irc/irc_test_support.h"
#include "irc/link_internal.h"
#include "irc/outbound.h"
#include "settings/irc_settings.h"

using namespace brox;
using namespace brox::test;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Texts carry "[<kind><number>]"; the kinds: F feed, R report, A alert,
// P answer to a moderator's command (its first line), L the last line of a
// long answer.
constexpr char kKinds[] = "FRAPL";

struct Sent {
  std::vector<int64_t> at;  // by number: ms when queued (or asked)
  std::vector<int64_t> arrived;
  size_t joined = 0;  // arrived in a line that already held one of its kind
};

Sent g_sent[5];
Clock::time_point g_start;

// The control workload: 96 bytes copied into the next slot of a 64 KiB ring
// (as a queued line lands in fresh memory) and fingerprinted.
char g_controlRing[65536];
size_t g_controlAt = 0;
uint64_t g_controlHash = 0;
[[gnu::noinline]] void FixedWorkload(const char* line) {
  char* slot = g_controlRing + g_controlAt;
  g_controlAt = (g_controlAt + 128) % sizeof(g_controlRing);
  std::memcpy(slot, line, 96);
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < 96; ++i)
    hash = (hash ^ static_cast<unsigned char>(slot[i])) * 1099511628211ull;
  g_controlHash += hash;
}

int KindIndex(char kind) { return static_cast<int>(std::strchr(kKinds, kind) - kKinds); }

int Mark(char kind) {
  Sent& sent = g_sent[KindIndex(kind)];
  sent.at.push_back(MsSince(g_start));
  sent.arrived.push_back(-1);
  return static_cast<int>(sent.at.size()) - 1;
}

// Answers "!ping <n>" with one line, "!players <n>" with four (the last
// marked); the answer's number is the command's.
void Answer(IrcConnection*, ChannelMember*, const char* channel, const char* text) {
  int number = 0, last = 0;
  if (std::sscanf(text, "!ping %d", &number) == 1) {
    IrcPrivmsg(channel, "[P%d] pong", number);
  } else if (std::sscanf(text, "!players %d", &last) == 1) {
    IrcPrivmsg(channel, "64 players:");
    for (int i = 0; i < 2; ++i)
      IrcPrivmsg(channel, "Players %d-%d: Fighter%d Fighter%d Fighter%d Fighter%d", i * 20,
                 i * 20 + 19, i, i + 1, i + 2, i + 3);
    IrcPrivmsg(channel, "[L%d] Players 40-63: Fighter40 Fighter41 Fighter42", last);
  }
}

// The rule of the server: a line is over it when it comes while the clock
// runs more than the burst ahead of the wall clock.
struct Rule {
  int64_t clock = 0;
  size_t lines = 0;
  size_t over = 0;
  size_t overBy50 = 0;  // over by more than the server side's reading granularity
  size_t bytes = 0;
  void See(int64_t now, size_t length) {
    // As the servers do it: a line is taken while the clock is at most the
    // burst ahead, then its cost is added.
    clock = std::max(clock, now);
    if (clock - now > kDefaultFloodBurstTime) ++over;
    if (clock - now > kDefaultFloodBurstTime + 50) ++overBy50;
    clock +=
        kDefaultFloodLineTime + static_cast<int64_t>(length) * 1000 / kDefaultFloodBytesPerSecond;
    ++lines;
    bytes += length;
    if (std::getenv("BROX_BENCH_TRACE"))
      std::fprintf(stderr, "%6lld ms  %3zu bytes  ahead %6lld  ", static_cast<long long>(now),
                   length, static_cast<long long>(clock - now));
  }
};

// What one line from the bot says: the numbers it carries, the lines left out.
void Read(const std::string& line, int64_t now, Rule* rule, size_t leftOut[2]) {
  rule->See(now, line.size() + 1);
  if (std::getenv("BROX_BENCH_TRACE")) std::fprintf(stderr, "%s\n", line.c_str());
  bool seen[5] = {};
  for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1)) {
    if (at + 2 >= line.size()) break;
    const char* kind = std::strchr(kKinds, line[at + 1]);
    if (kind && *kind) {
      char* end = nullptr;
      long number = std::strtol(line.c_str() + at + 2, &end, 10);
      Sent& sent = g_sent[kind - kKinds];
      if (end && *end == ']' && number >= 0 && static_cast<size_t>(number) < sent.at.size()) {
        if (sent.arrived[static_cast<size_t>(number)] < 0)
          sent.arrived[static_cast<size_t>(number)] = now;
        if (seen[kind - kKinds]) ++sent.joined;
        seen[kind - kKinds] = true;
      }
      continue;
    }
    unsigned count = 0;
    char which[16] = "";
    if (std::sscanf(line.c_str() + at, "[%u %15s line", &count, which) == 2) {
      if (std::strcmp(which, "feed") == 0) leftOut[0] += count;
      if (std::strcmp(which, "report") == 0) leftOut[1] += count;
    }
  }
}

double Percentile(std::vector<int64_t> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return static_cast<double>(values[std::min(at, values.size() - 1)]);
}

// Delays of the arrived ones; a missing one counts as `missing` ms.
std::vector<int64_t> Delays(const Sent& sent, int64_t missing) {
  std::vector<int64_t> delays;
  for (size_t i = 0; i < sent.at.size(); ++i)
    delays.push_back(sent.arrived[i] < 0 ? missing : sent.arrived[i] - sent.at[i]);
  return delays;
}

size_t Arrived(const Sent& sent) {
  return static_cast<size_t>(
      std::count_if(sent.arrived.begin(), sent.arrived.end(), [](int64_t t) { return t >= 0; }));
}

void BM_BusyLink(benchmark::State& state) {
  const char* text = std::getenv("BROX_BENCH_SECONDS");
  const int seconds = text && std::atoi(text) > 0 ? std::atoi(text) : 120;
  RawPeer peer;
  InstallIrcSettings("127.0.0.1", peer.Port(), "BroxBot", "pw", {},
                     {{"#admin", "None", 'a'}, {"#public", "None", 'p'}});
  // Everything as shipped, but the join wait: the server below answers at once.
  ChangeIrcSettings([](IrcSettings& s) {
    s.FloodLineTime = kDefaultFloodLineTime;
    s.FloodBytesPerSecond = kDefaultFloodBytesPerSecond;
    s.FloodBurstTime = kDefaultFloodBurstTime;
    s.CommandBurst = kDefaultCommandBurst;
    s.CommandInterval = kDefaultCommandInterval;
    s.FeedLineAge = kDefaultFeedLineAge;
    s.SendQueueBytes = kDefaultSendQueueBytes;
    s.JoinWait = 0;
  });
  for (Sent& sent : g_sent) sent = Sent{};
  g_start = Clock::now();
  std::vector<int64_t> costs;     // ns per broadcast call
  std::vector<int64_t> controls;  // ns per control workload
  auto measure = [](std::vector<int64_t>* into, auto call) {
    auto before = Clock::now();
    call();
    into->push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
  };
  auto timed = [&](auto call) { measure(&costs, call); };
  static const char kControlLine[97] =
      "PRIVMSG #admin,#public :Fighter12 killed Fighter40 (Rifle) [R1234] and the rest of the line";
  std::mt19937 random(42);
  std::uniform_int_distribution<int> percent(0, 99);
  Rule rule;
  size_t leftOut[2] = {};  // feed, report
  size_t readFrom = 0;
  int fighter = 64;
  auto readPeer = [&] {
    peer.ReadUntil("\x01", std::chrono::milliseconds(0));
    std::string got = peer.Received();
    const int64_t now = MsSince(g_start);
    for (size_t end; (end = got.find('\n', readFrom)) != std::string::npos; readFrom = end + 1) {
      std::string line = got.substr(readFrom, end - readFrom);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Read(line, now, &rule, leftOut);
    }
  };

  if (IrcConnect("127.0.0.1", peer.Port(), "BroxBot", "pw", g_IrcSettings->Commands) ||
      !peer.Accept()) {
    FreeIrcSettings();
    return state.SkipWithError("could not connect the bot to the local server");
  }
  peer.ReadUntil("USER BroxBot 0 * :BroxBot\n");
  readPeer();  // the server's rule counts every line, from the first
  peer.Send(
      ":irc.test 001 BroxBot :hi\r\n:irc.test 005 BroxBot TARGMAX=PRIVMSG:4 :are supported\r\n" +
      JoinLines("#admin", "@Mod %Helper") + JoinLines("#public", "@Mod Fighter0"));
  SetIrcCommandDispatch(Answer);
  PumpUntil([&] {
    readPeer();
    char mode;
    return FindChannelMemberMode("Mod", "#admin", &mode);
  });

  // The greetings and the bot's own start-up lines go first, as at a map
  // start; the server's rule counts them too.
  for (const auto warm = Clock::now() + std::chrono::seconds(15); Clock::now() < warm;) {
    DrainIrcInbound();
    readPeer();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A game thread sleeps between frames; BROX_BENCH_BUSY=1 keeps it busy
  // instead (its caches warm, as on a loaded server).
  const bool busy = std::getenv("BROX_BENCH_BUSY") && std::atoi(std::getenv("BROX_BENCH_BUSY"));
  auto wait = [&](Clock::time_point until) {
    if (!busy) return std::this_thread::sleep_until(until);
    while (Clock::now() < until) {
    }
  };
  for (auto _ : state) {
    const auto fightStart = Clock::now();
    const int ticks = seconds * 10;
    for (int tick = 0; tick < ticks; ++tick) {
      DrainIrcInbound();
      const size_t costsBefore = costs.size();
      if (tick % 10 == 0 && percent(random) < 85) {
        int killer = percent(random) % 64, victim = (killer + 1 + percent(random) % 63) % 64;
        int n = Mark('R');
        timed(
            [&] { IrcReport('b', "Fighter%d killed Fighter%d (Rifle) [R%d]", killer, victim, n); });
      }
      if (percent(random) < 3) {
        int n = Mark('F');
        timed([&] { IrcBroadcast('b', "Fighter%d: push the left side now [F%d]", tick % 64, n); });
      }
      if (tick % 150 == 75) {
        int n = Mark('F');
        timed([&] { IrcBroadcast('b', "Fighter%d has left the game. [F%d]", fighter - 64, n); });
      }
      if (tick % 150 == 80) {
        int n = Mark('F');
        timed([&] { IrcBroadcast('b', "Fighter%d has joined the game. [F%d]", fighter, n); });
        int ip = Mark('A');
        timed([&] {
          IrcAlert('a', "Fighter%d's IP is: 127.0.2.%d [A%d]", fighter, fighter % 250, ip);
        });
        int node = Mark('A');
        timed([&] { IrcAlert('a', "Fighter%d's node is: 10.0.0.1 [A%d]", fighter, node); });
        ++fighter;
      }
      if (costs.size() == costsBefore) measure(&controls, [&] { FixedWorkload(kControlLine); });
      if (tick % 60 == 30) {
        peer.Send(":Mod!m@mod.example PRIVMSG #admin :!ping " + std::to_string(Mark('P')) + "\r\n");
      }
      if (tick % 300 == 280) {
        peer.Send(":Helper!h@helper.example PRIVMSG #admin :!players " + std::to_string(Mark('L')) +
                  "\r\n");
      }
      // Ten reads per tick: arrival times to within 10 ms.
      const auto next = fightStart + std::chrono::milliseconds(100) * (tick + 1);
      for (int read = 1; read <= 10; ++read) {
        readPeer();
        wait(std::min(next, Clock::now() + std::chrono::milliseconds(10)));
      }
      wait(next);
    }
    // Answers and alerts still under way get up to 30 s more.
    const auto until = Clock::now() + std::chrono::seconds(30);
    auto pending = [&] {
      for (char kind : {'P', 'L', 'A'})
        if (Arrived(g_sent[KindIndex(kind)]) < g_sent[KindIndex(kind)].at.size()) return true;
      return false;
    };
    while (pending() && Clock::now() < until) {
      DrainIrcInbound();
      readPeer();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const int64_t elapsed = MsSince(g_start);
  IrcShutdown();
  FreeIrcSettings();

  const int64_t missing = elapsed;  // never arrived: as late as the run
  if (std::getenv("BROX_BENCH_TRACE")) {
    for (int kind = 0; kind < 5; ++kind)
      for (size_t i = 0; i < g_sent[kind].at.size(); ++i)
        std::fprintf(stderr, "%c%zu queued %lld arrived %lld\n", kKinds[kind], i,
                     static_cast<long long>(g_sent[kind].at[i]),
                     static_cast<long long>(g_sent[kind].arrived[i]));
  }
  const Sent& replies = g_sent[KindIndex('P')];
  const Sent& alerts = g_sent[KindIndex('A')];
  const Sent& feed = g_sent[KindIndex('F')];
  const Sent& reports = g_sent[KindIndex('R')];
  auto counters = [&](const char* name, double value) { state.counters[name] = value; };
  counters("reply_p99_ms", Percentile(Delays(replies, missing), 0.99));
  counters("reply_max_ms", Percentile(Delays(replies, missing), 1.0));
  counters("replies", static_cast<double>(replies.at.size()));
  counters("reply_p50_ms", Percentile(Delays(replies, missing), 0.5));
  counters("replies_unanswered", static_cast<double>(replies.at.size() - Arrived(replies)));
  const Sent& longAnswers = g_sent[KindIndex('L')];
  counters("long_answer_max_ms", Percentile(Delays(longAnswers, missing), 1.0));
  counters("long_answers", static_cast<double>(longAnswers.at.size()));
  counters("alert_p99_ms", Percentile(Delays(alerts, missing), 0.99));
  counters("alert_max_ms", Percentile(Delays(alerts, missing), 1.0));
  counters("alerts_lost", static_cast<double>(alerts.at.size() - Arrived(alerts)));
  std::vector<int64_t> feedDelays;
  for (size_t i = 0; i < feed.at.size(); ++i)
    if (feed.arrived[i] >= 0) feedDelays.push_back(feed.arrived[i] - feed.at[i]);
  counters("feed_max_ms", Percentile(feedDelays, 1.0));
  counters("feed_made", static_cast<double>(feed.at.size()));
  counters("feed_delivered", static_cast<double>(Arrived(feed)));
  counters("feed_joined", static_cast<double>(feed.joined));
  counters("feed_left_out", static_cast<double>(leftOut[0]));
  counters("report_made", static_cast<double>(reports.at.size()));
  counters("report_delivered", static_cast<double>(Arrived(reports)));
  counters("report_joined", static_cast<double>(reports.joined));
  counters("report_left_out", static_cast<double>(leftOut[1]));
  counters("lines_sent", static_cast<double>(rule.lines));
  counters("lines_over_rule", static_cast<double>(rule.over));
  counters("lines_over_rule_by_50ms", static_cast<double>(rule.overBy50));
  const double meanBytes =
      rule.lines ? static_cast<double>(rule.bytes) / static_cast<double>(rule.lines) : 0;
  counters("rule_allows",
           static_cast<double>(elapsed + kDefaultFloodBurstTime) /
               (kDefaultFloodLineTime + meanBytes * 1000 / kDefaultFloodBytesPerSecond));
  counters("broadcasts", static_cast<double>(costs.size()));
  counters("broadcast_p50_us", Percentile(costs, 0.5) / 1000);
  counters("broadcast_p99_us", Percentile(costs, 0.99) / 1000);
  counters("broadcast_max_us", Percentile(costs, 1.0) / 1000);
  counters("control_p50_us", Percentile(controls, 0.5) / 1000);
  counters("control_p99_us", Percentile(controls, 0.99) / 1000);
  counters("control_max_us", Percentile(controls, 1.0) / 1000);
  benchmark::DoNotOptimize(g_controlHash);
}
BENCHMARK(BM_BusyLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
