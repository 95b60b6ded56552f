// The server's state for the web panel: map, game time, teams, players, and
// the small history its charts draw (players in the game over the last day,
// kills per map). The game thread copies the state into a heap block every
// few seconds; a worker job formats it and replaces the file "Brox.state"
// (beside Brox.db) through a rename, so a reader sees a whole file or the
// previous one, never half of one.
//
// File format, one record a line, fields separated by single spaces, the text
// field always last and escaped as %XX for every byte below 0x21, 0x7f and
// '%' (so a name holds no space, line feed or colour byte raw):
//   brox-state 1
//   written <unix seconds>
//   map <text>
//   gametime <seconds since the map loaded>
//   maxplayers <n>
//   team <id> <players> <score> <name>
//   player <team> <kills> <deaths> <points> <ping> <name>
//   players_at <unix seconds> <team 0 players> <team 1 players>
//   map_kills <unix seconds> <kills> <map>
#pragma once

#include <cstddef>
#include <cstdint>

namespace brox {

inline constexpr int kSnapshotPlayers = 128;
// One sample every five minutes keeps a day.
inline constexpr int kPlayerSamples = 288;
inline constexpr int kPlayerSampleSeconds = 300;
inline constexpr int kMapSamples = 48;
inline constexpr int kSnapshotSeconds = 5;

struct SnapshotPlayer {
  char Name[40];
  int32_t Team;
  int32_t Kills;
  int32_t Deaths;
  int32_t Points;
  int32_t Ping;
};

struct PlayerSample {
  int64_t Time;
  int32_t Team[2];
};

struct MapSample {
  int64_t Time;
  int32_t Kills;
  char Map[64];
};

// Plain data, copied whole: no pointers.
struct StateSnapshot {
  int64_t Written;
  char Map[64];
  uint32_t GameSeconds;
  int32_t MaxPlayers;
  char TeamName[2][16];
  int32_t TeamPlayers[2];
  float TeamScore[2];
  int32_t PlayerCount;
  SnapshotPlayer Players[kSnapshotPlayers];
  // Oldest first.
  int32_t PlayerSampleCount;
  PlayerSample PlayerHistory[kPlayerSamples];
  int32_t MapSampleCount;
  MapSample MapHistory[kMapSamples];
};

// Start-up stage (after the worker): reads the history back from an earlier
// file, so a restart keeps the charts. Game thread.
void StartStateSnapshot();
// Shut-down stage (before the job queue): no more writes are queued.
void StopStateSnapshot();
// The level clock's tick (every 0.1 s): every kSnapshotSeconds copies the
// state and queues its writing; every kPlayerSampleSeconds adds a player
// sample. A few microseconds; no file work on the game thread.
void StateSnapshotTick();
// Game over: closes the map's kill count into the history (the host's kill
// counters are still this map's).
void StateSnapshotGameOver();
// Level load: a map that ended without a game over is closed with its last
// seen count; the new map starts at zero.
void StateSnapshotLevelLoaded();

// The file's text for `state` into `buffer` (NUL-terminated, cut at `size`).
// Returns the length it needed. Any thread.
size_t FormatStateSnapshot(const StateSnapshot& state, char* buffer, size_t size);
// Reads the history lines of `text` into `state` (the rest is left alone).
void ParseSnapshotHistory(const char* text, StateSnapshot* state);
// Writes `state` to `path` through "<path>.tmp" and a rename. False when the
// file could not be written (the old one stays). Any thread.
bool WriteStateFile(const char* path, const StateSnapshot& state);

}  // namespace brox
