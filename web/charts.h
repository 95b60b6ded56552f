// Charts drawn on the server as inline SVG: nothing is fetched by the page.
#pragma once

#include <cstdint>
#include <string>

#include "state_file.h"

namespace brox::web {

// Players in the game per team over the 24 hours before `now`.
std::string PlayersChart(const ServerState& state, int64_t now);
// Kills on each of the last maps, newest at the bottom.
std::string KillsPerMapChart(const ServerState& state);

}  // namespace brox::web
