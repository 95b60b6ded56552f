/*
 * Ranks an actor by his access, then looks up the ban limit of that rank.
 */
#include "commands/ban_length.h"

#include "commands/registry.h"
#include "settings/ban_limits.h"

namespace brox {

int ActorLevel(const CommandActor& actor) {
  if (actor.InGame()) {
    const PlayerRecord* record = actor.Record();
    return record ? AccessLevel(record->Access) : 0;
  }
  // A missing speaker or entry ranks 0, which then wins as the lower.
  const int status = actor.Speaker() ? AccessLevel(actor.Speaker()->Mode) : 0;
  const int listed = actor.Moderator() ? AccessLevel(actor.Moderator()->Access) : 0;
  return status < listed ? status : listed;
}

int64_t ActorLongestBan(const CommandActor& actor) { return LongestBan(ActorLevel(actor)); }

}  // namespace brox
