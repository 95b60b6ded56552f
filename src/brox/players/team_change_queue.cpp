#include "players/team_change_queue.h"

#include "runtime/heap.h"

namespace brox {

PtrArray* TeamChangeQueue[2] = {nullptr, nullptr};

void CreateTeamChangeQueues() {
  TeamChangeQueue[0] = PtrArrayCreate();
  TeamChangeQueue[1] = PtrArrayCreate();
}

// The slots hold plain ids, so only the slot blocks are freed.
void EmptyTeamChangeQueues() {
  for (PtrArray* queue : TeamChangeQueue) {
    if (!queue) continue;
    BroxFree(queue->items);
    queue->items = nullptr;
    queue->count = 0;
    queue->cursor = 0;
  }
}

void FreeTeamChangeQueues() {
  for (PtrArray*& queue : TeamChangeQueue) {
    if (!queue) continue;
    BroxFree(queue->items);
    BroxFree(queue);
    queue = nullptr;
  }
}

}  // namespace brox
