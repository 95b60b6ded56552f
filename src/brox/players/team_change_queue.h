// The two team-change queues: player ids in request order. The first is the
// queue the team-change request command serves; the second is kept for its
// place in the start-up order and is used by no command.
//
// Empty at start-up, emptied at every level load (the ids belong to the
// map's players) and at shut-down. Game thread only.
#pragma once

#include "runtime/heap_list.h"

namespace brox {

extern HeapList<int> TeamChangeQueue[2];

// Start-up: both queues start empty.
void CreateTeamChangeQueues();
// Empties both and returns their blocks to the heap.
void EmptyTeamChangeQueues();
// Shut-down: the same, before the heap goes.
void FreeTeamChangeQueues();

}  // namespace brox
