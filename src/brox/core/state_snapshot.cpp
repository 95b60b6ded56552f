#include "core/state_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/game_host.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "runtime/worker.h"

namespace brox {

namespace {

constexpr const char* kStatePath = "Brox.state";
// Level clock ticks (0.1 s each) between writes and between player samples.
constexpr int kWriteTicks = kSnapshotSeconds * 10;
constexpr int kSampleTicks = kPlayerSampleSeconds * 10;
// Room for the largest file: every field of 128 players and both histories
// escaped at three bytes a character.
constexpr size_t kFileBytes = 96 * 1024;

// The game thread's state: the history lives here between copies.
StateSnapshot* g_state = nullptr;
int g_ticks = 0;
// Kills this map of players who have left, and what each slot held at the
// last look (a leaver's kills leave the host with him).
int32_t g_departedKills = 0;
int32_t g_slotKills[kSnapshotPlayers];
char g_slotName[kSnapshotPlayers][40];
int32_t g_mapKills = 0;
// The map whose kills are being counted; empty once its count is closed
// (the host names the next map already at game over).
char g_countedMap[64];
// A copy waits in the job queue or is being written: the next one is skipped
// rather than queued behind it.
std::atomic<bool> g_writePending{false};

// Copies `from` (null: empty), cut to fit `size` with its NUL.
void CopyText(char* to, size_t size, const char* from) {
  size_t n = from ? strnlen(from, size - 1) : 0;
  if (n) std::memcpy(to, from, n);
  to[n] = '\0';
}

void PushPlayerSample(StateSnapshot* state, const PlayerSample& sample) {
  if (state->PlayerSampleCount == kPlayerSamples) {
    std::memmove(state->PlayerHistory, state->PlayerHistory + 1,
                 sizeof(PlayerSample) * (kPlayerSamples - 1));
    --state->PlayerSampleCount;
  }
  state->PlayerHistory[state->PlayerSampleCount++] = sample;
}

void PushMapSample(StateSnapshot* state, const MapSample& sample) {
  if (state->MapSampleCount == kMapSamples) {
    std::memmove(state->MapHistory, state->MapHistory + 1, sizeof(MapSample) * (kMapSamples - 1));
    --state->MapSampleCount;
  }
  state->MapHistory[state->MapSampleCount++] = sample;
}

// Appends `text` escaped; returns the new length (past `size` when cut).
size_t PutEscaped(char* buffer, size_t size, size_t at, const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    bool raw = *p > 0x20 && *p != 0x7f && *p != '%';
    size_t need = raw ? 1 : 3;
    if (at + need < size) {
      if (raw) {
        buffer[at] = static_cast<char>(*p);
      } else {
        buffer[at] = '%';
        buffer[at + 1] = kHex[*p >> 4];
        buffer[at + 2] = kHex[*p & 15];
      }
    }
    at += need;
  }
  if (size) buffer[at < size ? at : size - 1] = '\0';
  return at;
}

__attribute__((format(printf, 4, 5))) size_t Put(char* buffer, size_t size, size_t at,
                                                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n =
      std::vsnprintf(at < size ? buffer + at : nullptr, at < size ? size - at : 0, format, args);
  va_end(args);
  return at + (n > 0 ? static_cast<size_t>(n) : 0);
}

void Unescape(const char* from, char* to, size_t size) {
  size_t n = 0;
  for (const char* p = from; *p && n + 1 < size; ++p) {
    if (*p == '%' && p[1] && p[2]) {
      char hex[3] = {p[1], p[2], 0};
      to[n++] = static_cast<char>(std::strtol(hex, nullptr, 16));
      p += 2;
    } else {
      to[n++] = *p;
    }
  }
  if (size) to[n] = '\0';
}

// Worker half: formats the copy and replaces the file.
int32_t WriteSnapshotJob(void* argument) {
  WriteStateFile(kStatePath, *static_cast<StateSnapshot*>(argument));
  g_writePending = false;
  return 0;
}

// Game-thread half: the current state into g_state, the kill count updated.
void CollectState() {
  StateSnapshot* s = g_state;
  s->Written = static_cast<int64_t>(std::time(nullptr));
  const GameInfo* info = GameHost::GetGameInfo();
  CopyText(s->Map, sizeof s->Map, info ? info->MapName : "");
  s->GameSeconds = info ? info->TimeValue : 0;
  s->MaxPlayers = info ? info->MaxPlayers : 0;
  for (int team = 0; team < 2; ++team) {
    CopyText(s->TeamName[team], sizeof s->TeamName[team], GameHost::GetTeamName(team));
    s->TeamPlayers[team] = 0;
    s->TeamScore[team] = GameHost::GetTeamScore(team);
  }
  s->PlayerCount = 0;
  int32_t kills = 0;
  for (int id = 0; id < kSnapshotPlayers; ++id) {
    PlayerRecord* record = PlayerTable ? PlayerTable[id] : nullptr;
    if (!record || !record->HostPlayer) {
      if (g_slotName[id][0]) g_departedKills += g_slotKills[id];
      g_slotName[id][0] = '\0';
      g_slotKills[id] = 0;
      continue;
    }
    if (g_slotName[id][0] && std::strcmp(g_slotName[id], record->Name) != 0)
      g_departedKills += g_slotKills[id];
    SnapshotPlayer& p = s->Players[s->PlayerCount++];
    CopyText(p.Name, sizeof p.Name, record->Name);
    p.Team = GameHost::GetPlayerTeam(id);
    p.Kills = GameHost::GetPlayerKills(record->HostPlayer);
    p.Deaths = GameHost::GetPlayerDeaths(record->HostPlayer);
    p.Points = record->Points;
    p.Ping = GameHost::GetPlayerPing(id);
    if (p.Team == 0 || p.Team == 1) ++s->TeamPlayers[p.Team];
    CopyText(g_slotName[id], sizeof g_slotName[id], record->Name);
    g_slotKills[id] = p.Kills;
    kills += p.Kills;
  }
  g_mapKills = g_departedKills + kills;
}

void QueueWrite() {
  if (g_writePending.exchange(true)) return;
  auto* copy = static_cast<StateSnapshot*>(BroxAlloc(sizeof(StateSnapshot)));
  std::memcpy(copy, g_state, sizeof(StateSnapshot));
  WorkerJob job{};
  job.Run = WriteSnapshotJob;
  job.Argument = copy;
  std::snprintf(job.Tag, sizeof job.Tag, "CALL");
  job.Counter = 0;
  // A refused job's argument is freed by the queue.
  if (!QueueJob(job)) g_writePending = false;
}

void CloseMap() {
  if (!g_countedMap[0]) return;
  MapSample sample{};
  sample.Time = static_cast<int64_t>(std::time(nullptr));
  sample.Kills = g_mapKills;
  CopyText(sample.Map, sizeof sample.Map, g_countedMap);
  PushMapSample(g_state, sample);
  g_countedMap[0] = '\0';
}

void ResetMapCounts() {
  g_departedKills = 0;
  g_mapKills = 0;
  std::memset(g_slotKills, 0, sizeof g_slotKills);
  std::memset(g_slotName, 0, sizeof g_slotName);
}

}  // namespace

size_t FormatStateSnapshot(const StateSnapshot& s, char* b, size_t size) {
  size_t at = Put(b, size, 0, "brox-state 1\nwritten %" PRId64 "\nmap ", s.Written);
  at = PutEscaped(b, size, at, s.Map);
  at = Put(b, size, at, "\ngametime %u\nmaxplayers %d\n", s.GameSeconds, s.MaxPlayers);
  for (int team = 0; team < 2; ++team) {
    at = Put(b, size, at, "team %d %d %.0f ", team, s.TeamPlayers[team],
             static_cast<double>(s.TeamScore[team]));
    at = PutEscaped(b, size, at, s.TeamName[team]);
    at = Put(b, size, at, "\n");
  }
  for (int i = 0; i < s.PlayerCount && i < kSnapshotPlayers; ++i) {
    const SnapshotPlayer& p = s.Players[i];
    at = Put(b, size, at, "player %d %d %d %d %d ", p.Team, p.Kills, p.Deaths, p.Points, p.Ping);
    at = PutEscaped(b, size, at, p.Name);
    at = Put(b, size, at, "\n");
  }
  for (int i = 0; i < s.PlayerSampleCount && i < kPlayerSamples; ++i) {
    const PlayerSample& p = s.PlayerHistory[i];
    at = Put(b, size, at, "players_at %" PRId64 " %d %d\n", p.Time, p.Team[0], p.Team[1]);
  }
  for (int i = 0; i < s.MapSampleCount && i < kMapSamples; ++i) {
    const MapSample& m = s.MapHistory[i];
    at = Put(b, size, at, "map_kills %" PRId64 " %d ", m.Time, m.Kills);
    at = PutEscaped(b, size, at, m.Map);
    at = Put(b, size, at, "\n");
  }
  return at;
}

void ParseSnapshotHistory(const char* text, StateSnapshot* state) {
  for (const char* line = text; line && *line;) {
    const char* end = std::strchr(line, '\n');
    char buffer[256];
    size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
    if (length < sizeof buffer) {
      std::memcpy(buffer, line, length);
      buffer[length] = '\0';
      long long time = 0;
      int a = 0, b = 0;
      char map[200];
      if (std::sscanf(buffer, "players_at %lld %d %d", &time, &a, &b) == 3) {
        PushPlayerSample(state, PlayerSample{time, {a, b}});
      } else if (std::sscanf(buffer, "map_kills %lld %d %199s", &time, &a, map) == 3) {
        MapSample sample{};
        sample.Time = time;
        sample.Kills = a;
        Unescape(map, sample.Map, sizeof sample.Map);
        PushMapSample(state, sample);
      }
    }
    line = end ? end + 1 : nullptr;
  }
}

bool WriteStateFile(const char* path, const StateSnapshot& state) {
  char* text = static_cast<char*>(BroxAlloc(kFileBytes));
  size_t length = FormatStateSnapshot(state, text, kFileBytes);
  if (length >= kFileBytes) length = kFileBytes - 1;
  char temporary[512];
  std::snprintf(temporary, sizeof temporary, "%s.tmp", path);
  bool ok = false;
  int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ok = write(fd, text, length) == static_cast<ssize_t>(length);
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary, path) == 0;
    if (!ok) unlink(temporary);
  }
  BroxFree(text);
  return ok;
}

void StartStateSnapshot() {
  if (!g_state) g_state = static_cast<StateSnapshot*>(BroxAlloc(sizeof(StateSnapshot)));
  std::memset(g_state, 0, sizeof(StateSnapshot));
  ResetMapCounts();
  g_ticks = 0;
  g_countedMap[0] = '\0';
  // A job the last shut-down freed unrun never cleared the flag.
  g_writePending = false;
  // The history of an earlier run; a missing or foreign file gives none.
  int fd = open(kStatePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char* text = static_cast<char*>(BroxAlloc(kFileBytes));
  ssize_t n = read(fd, text, kFileBytes - 1);
  close(fd);
  text[n > 0 ? n : 0] = '\0';
  if (std::strncmp(text, "brox-state 1\n", 13) == 0) ParseSnapshotHistory(text, g_state);
  BroxFree(text);
}

void StopStateSnapshot() {
  BroxFree(g_state);
  g_state = nullptr;
}

void StateSnapshotTick() {
  if (!g_state) return;
  bool sample = g_ticks % kSampleTicks == 0;
  bool write = g_ticks % kWriteTicks == 0;
  ++g_ticks;
  if (!sample && !write) return;
  CollectState();
  if (sample) {
    PlayerSample p{g_state->Written, {g_state->TeamPlayers[0], g_state->TeamPlayers[1]}};
    PushPlayerSample(g_state, p);
  }
  QueueWrite();
}

void StateSnapshotGameOver() {
  if (!g_state) return;
  CollectState();
  CloseMap();
  QueueWrite();
}

void StateSnapshotLevelLoaded() {
  if (!g_state) return;
  CloseMap();
  ResetMapCounts();
  const GameInfo* info = GameHost::GetGameInfo();
  CopyText(g_countedMap, sizeof g_countedMap, info ? info->MapName : "");
  // The new map shows at the next tick.
  if (g_ticks % kWriteTicks != 0) g_ticks += kWriteTicks - g_ticks % kWriteTicks;
}

}  // namespace brox
