// The two team-change queues: player ids (plain values in the slots) in
// request order. The first is the queue the team-change request command
// serves; the second is kept for its place in the start-up order and is used
// by no command.
//
// Created at start-up, emptied at every level load (the ids belong to the
// map's players), freed at shut-down. Game thread only.
#pragma once

#include "runtime/ptr_array.h"

namespace brox {

// Null before CreateTeamChangeQueues and after FreeTeamChangeQueues.
extern PtrArray* TeamChangeQueue[2];

void CreateTeamChangeQueues();
// Empties both (their slot blocks go; the arrays stay).
void EmptyTeamChangeQueues();
void FreeTeamChangeQueues();

}  // namespace brox
