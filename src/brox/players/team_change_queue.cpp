/*
 * Keeps two queues of ints, and both creating and freeing them simply clear each one.
 */
#include "players/team_change_queue.h"

namespace brox {

HeapList<int> TeamChangeQueue[2];

void CreateTeamChangeQueues() { EmptyTeamChangeQueues(); }

void EmptyTeamChangeQueues() {
  for (HeapList<int>& queue : TeamChangeQueue) queue.Clear();
}

void FreeTeamChangeQueues() { EmptyTeamChangeQueues(); }

}  // namespace brox
