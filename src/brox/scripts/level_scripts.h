// Scripts that run for the level as a whole: the level think script (the
// plug-in's clock on the game thread), the boot script and the crate handling.
// Every handler runs on the game thread.
#pragma once

#include "hostkit/host_types.h"
#include "runtime/server_clock.h"

namespace brox {

// True while nobody is in the game: the level think script sets and clears
// it; the game event hooks skip some IRC lines while it is true. True at load.
extern bool IrcOutputPaused;

// Work the plug-in core hands to the level think script's 0.1 s timer, run
// after the IRC drain (the finished route traces). Null: nothing. Game thread.
using LevelTickFn = void (*)();
void SetLevelTick(LevelTickFn tick);

// Level load: attaches "BroxBuilding" to every building.
void AttachBuildingScripts();

// Called first for every created object: removes the map's crates and records
// where they appeared.
void CrateWatch(GameObject* object);

// Start-up: opens the crate tables, the prizes copied from the settings.
void CreateCrateTables();
// Shut-down: empties both tables and closes them (crates seen later are
// still removed, not recorded).
void FreeCrateTables();
// Number of distinct crate positions seen so far. Any thread.
int CratePositionCount();

// Custom events the level-load hook sends to the level think script.
constexpr int kDefencesOnEvent = 100;
constexpr int kDefencesOffEvent = 101;
// Custom event a crate script's object receives when a player picks it up.
constexpr int kCratePickupEvent = 1000000025;

}  // namespace brox
