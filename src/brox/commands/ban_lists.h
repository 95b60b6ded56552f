// The ban log as !banlog shows it, each row marked when its ban no longer
// stands; shared by the ban commands and the ban listings.
#pragma once

#include "commands/actor.h"

namespace brox {

// Starts the read of the five latest ban log rows off the game thread; the
// answer goes to the actor from the level clock: a row whose ban stands as
// it was written, one whose ban ended with " [ended]", one whose ban was
// lifted with " [lifted]". False (after the busy reply) when the searches
// are full.
bool ShowMarkedBanLog(const CommandActor& actor);

}  // namespace brox
