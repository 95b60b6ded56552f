// Mutes and purchase blocks kept with the player's nick and address, so that
// leaving and joining again does not lift them. The flags on the player's
// record still decide; what is kept here only sets them again at his join.
// Kept in memory until lifted, or until the server stops; with
// Restrictions_Survive_Restart (Brox.ini, [Brox]) also in Brox.db
// (db/restriction_rows.h), so that a restart does not lift them either. A
// mute or a block may end by itself (!mute Bob 30m, !block Bob 2h): the level
// clock lifts it then.
//
// Game thread only.
#pragma once

#include <cstdint>

namespace brox {

// Keeps the mute and block flags that player `id`'s record has now, under
// his nick and address (replacing what was kept for either); none set
// forgets them. `muteEnds`, `blockEnds`: when his mute, his blocks end
// (seconds since 1970), 0 for never, -1 for the end kept before (the other
// one changed).
void KeepRestrictions(int id, int64_t muteEnds, int64_t blockEnds);

// At the join, once the record exists: sets the record's flags from what is
// kept for his nick or address (what has ended is not set).
void ApplyKeptRestrictions(int id);

// The level clock: lifts the mutes and blocks whose end has passed, on the
// record of a player in the game (he is told) and in what is kept.
void KeptRestrictionsTick(int64_t now);

// Start-up, after the database and the settings: with
// Restrictions_Survive_Restart takes what Brox.db keeps (leaving out what
// ended while the server was down); without, Brox.db's rows go.
void LoadKeptRestrictions();

// A fleet's server, once its copy of the shared database is first loaded
// (db/pg_store.h): takes the rows again, as they stand there with this
// server's writes since the start (the start-up's read came from the
// snapshot, which may lack the newest or be missing), and sets them on the
// players already in the game; without the setting, the rows go.
void RereadKeptRestrictions();

// Forgets everything in memory (unload); Brox.db's rows stay.
void ForgetKeptRestrictions();

}  // namespace brox
