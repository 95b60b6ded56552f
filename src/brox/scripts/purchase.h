// Purchase control: refuses the purchases a player is blocked from and
// reports every purchase to the administrators' channels. Game thread only.
#pragma once

#include "hostkit/host_types.h"

namespace brox {

// Purchase hook. `data` names the item kind: "0" powerups (beacons among
// them), "1" characters, "2" vehicles. Returns 1 to refuse (after paging the
// buyer why), -1 to let the purchase happen.
int RefusePurchase(GameObject* terminal, GameObject* buyer, int cost, int item, const char* data);

// Purchase monitor: announces a purchase that happened to class a channels.
void AnnouncePurchase(GameObject* terminal, GameObject* buyer, int cost, int item, bool failed,
                      const char* data);

// Start-up stages: the three purchase hooks, then the three monitors, each in
// the kind order "0", "1", "2".
void RegisterPurchaseHooks();
void RegisterPurchaseMonitors();

}  // namespace brox
