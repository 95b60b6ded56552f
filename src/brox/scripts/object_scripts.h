// Scripts on fighting units (players, vehicles, buildings, beacons, C4) and
// the object-create handler that gives each new object its script.
#pragma once

#include <cstddef>

#include "hostkit/host_types.h"

namespace brox {

// What a soldier is fighting with, for kill reports: his vehicle's translated
// name when he sits in one, else "<character>/<weapon in hand>"; empty for an
// object that is no valid soldier. Writes at most 255 characters and a
// terminator into `out`.
void DescribeSoldier(GameObject* soldier, char* out, size_t size);

// Registered with the host's object-create hook; game thread.
void ObjectCreated(GameObject* object);

// Start-up stage: registers ObjectCreated through a host-allocated record.
void RegisterObjectCreateHook();

}  // namespace brox
