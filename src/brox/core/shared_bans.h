// Bans made on another server of the fleet (db/pg_store.h): a player in the
// game here under that nick, address or node is kicked with the ban's text,
// as the join gate would refuse him.
#pragma once

#include "db/database.h"

namespace brox {

// The arrival hook (game thread).
void KickOnArrivedBan(const DbBan& ban, const char* node, const char* date);

}  // namespace brox
