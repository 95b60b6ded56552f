// How long a moderator may ban: the limit of his access level (BanLimits in
// Brox.ini). On IRC his level is the lower of his channel status and his
// Moderators entry, as both must reach a command's access.
#pragma once

#include <cstdint>

#include "commands/actor.h"

namespace brox {

// The actor's access rank (0 to 5).
int ActorLevel(const CommandActor& actor);
// The longest ban he may give, in seconds; 0 when he may ban for ever.
int64_t ActorLongestBan(const CommandActor& actor);

}  // namespace brox
