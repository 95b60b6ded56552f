// Mutes and purchase blocks kept with the player's nick and address, so that
// leaving and joining again does not lift them. The flags on the player's
// record still decide; what is kept here only sets them again at his join.
// Kept in memory until lifted, or until the server stops. A mute may end by
// itself (!mute Bob 30m): the level clock lifts it then.
//
// Game thread only.
#pragma once

#include <cstdint>

namespace brox {

// Keeps the mute and block flags that player `id`'s record has now, under
// his nick and address (replacing what was kept for either); none set
// forgets them. `muteEnds`: when his mute ends (seconds since 1970), 0 for
// never, -1 for the end kept before (a block changed, the mute did not).
void KeepRestrictions(int id, int64_t muteEnds);

// At the join, once the record exists: sets the record's flags from what is
// kept for his nick or address (a mute whose end has passed is not set).
void ApplyKeptRestrictions(int id);

// The level clock: lifts the mutes whose end has passed, on the record of a
// player in the game (he is told) and in what is kept.
void KeptRestrictionsTick(int64_t now);

// Forgets everything (unload).
void ForgetKeptRestrictions();

}  // namespace brox
