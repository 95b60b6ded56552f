// Bans that end: the Expires column of Bans (seconds since 1970; NULL for a
// ban that stands until it is lifted) and the join's reading of the bans that
// still stand.
//
// A ban whose end has passed is never deleted: its row stays for the log and
// the ban listings, and counts as ended because its Expires lies in the past.
#pragma once

#include <cstdint>

#include "db/database.h"

namespace brox {

// Seconds since 1970 now, as every ban's end is compared with.
int64_t BanClockNow();
// Moves that clock `seconds` ahead of the system's, for tests of ends that
// are minutes away. Game thread.
void AdvanceBanClock(int64_t seconds);

// Start-up, after the schema: gives a Bans table made before bans could end
// its Expires column (every row it holds stays, permanent). Prints
// "[Brox] Bans upgraded: bans can now end\n" when it did. Game thread.
void DbUpgradeBans();

// The SQL condition of a Bans row that still stands at `now` (an Expires of 0
// is permanent too, as the web panel reads it), for statements
// formatted with SQLite's printf and the time as a %lld argument.
#define BROX_BAN_STANDS "(Expires IS NULL OR Expires = 0 OR Expires > %lld)"

struct DbBanMatch {
  bool ByNick;     // a standing stored or kept ban has this nick
  bool ByAddress;  // ... or this address
  DbBan Ban;       // the first stored row of either, else the first kept ban
};
// The bans of a joining player that stand at `now`, stored ones and kept
// ones (see DbAddBan). True when banned by nick or address; match->Ban.Expires
// is the found ban's end (0 when permanent). A failed read counts as no rows.
bool DbFindStandingBan(const char* nick, const char* address, int64_t now, DbBanMatch* match);

}  // namespace brox
