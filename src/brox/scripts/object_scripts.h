// Scripts on fighting units (players, vehicles, buildings, beacons, C4) and
// the object-create handler that gives each new object its script.
#pragma once

#include "hostkit/host_types.h"

namespace brox {

// Registered with the host's object-create hook; game thread.
void ObjectCreated(GameObject* object);

// Start-up stage: registers ObjectCreated through a host-allocated record.
void RegisterObjectCreateHook();

}  // namespace brox
