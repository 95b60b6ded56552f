/*
 * Turns the text of a state file into a ServerState. The reader loads the file in one go and hands
 * it to the parser, which goes line by line and lets the first word choose the fields to fill.
 * Without the exact first line the result keeps its defaults, so `present` tells a parsed state
 * from an empty one.
 */
#include "state_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brox::web {

namespace {

// Fields are split at white space, so a name carries its spaces as hex: "Red%20Team" gives "Red
// Team". A percent sign with fewer than two characters after it is kept as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

ServerState ParseServerState(const std::string& text) {
  ServerState state;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "brox-state 1") return state;
  state.present = true;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, rest;
    f >> kind;
    if (kind == "written") {
      f >> state.written;
    } else if (kind == "map") {
      f >> rest;
      state.map = Unescape(rest);
    } else if (kind == "gametime") {
      f >> state.gameSeconds;
    } else if (kind == "maxplayers") {
      f >> state.maxPlayers;
    } else if (kind == "team") {
      int id = -1, players = 0;
      // The score may have a fraction, which the cast cuts off: 850.75 is kept as 850.
      double score = 0;
      f >> id >> players >> score >> rest;
      if (id == 0 || id == 1)
        state.teams[id] = {Unescape(rest), players, static_cast<int64_t>(score)};
    } else if (kind == "player") {
      ServerState::Player p;
      // A line with a missing or malformed field is dropped whole, so no half-filled player is
      // listed.
      if (f >> p.team >> p.kills >> p.deaths >> p.points >> p.ping >> rest) {
        p.name = Unescape(rest);
        state.players.push_back(p);
      }
    } else if (kind == "players_at") {
      ServerState::PlayerSample s;
      if (f >> s.time >> s.team[0] >> s.team[1]) state.playerHistory.push_back(s);
    } else if (kind == "map_kills") {
      ServerState::MapSample s;
      if (f >> s.time >> s.kills >> rest) {
        s.map = Unescape(rest);
        state.mapHistory.push_back(s);
      }
    }
  }
  return state;
}

ServerState ReadServerState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(1 << 20, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to what was really read; otherwise zero bytes would follow a shorter file.
  text.resize(static_cast<size_t>(in.gcount()));
  return ParseServerState(text);
}

}  // namespace brox::web
