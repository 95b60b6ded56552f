// The plug-in's state file (Brox.state), read by the panel: the server's
// state a few seconds ago and the history of its charts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brox::web {

struct ServerState {
  bool present = false;  // the file was found and is of the known form
  int64_t written = 0;
  std::string map;
  int64_t gameSeconds = 0;
  int maxPlayers = 0;
  struct Team {
    std::string name;
    int players = 0;
    int64_t score = 0;
  } teams[2];
  struct Player {
    std::string name;
    int team = 0, kills = 0, deaths = 0, points = 0, ping = 0;
  };
  std::vector<Player> players;
  struct PlayerSample {
    int64_t time = 0;
    int team[2] = {0, 0};
  };
  std::vector<PlayerSample> playerHistory;
  struct MapSample {
    int64_t time = 0;
    int kills = 0;
    std::string map;
  };
  std::vector<MapSample> mapHistory;
};

// Parses the file's text; unknown lines are skipped.
ServerState ParseServerState(const std::string& text);
// Reads and parses `path` (at most 1 MiB); `present` false when missing.
ServerState ReadServerState(const std::string& path);

}  // namespace brox::web
