// Mutes and purchase blocks stored in Brox.db (the table KeptRestrictions),
// so that a restart of the server does not lift them, when Brox.ini asks for
// it (the commands layer decides; see commands/kept_restrictions.h). One row
// a nick and address, as they are kept in memory. With a fleet's PostgreSQL
// database (db/pg_store.h) the same statements reach a view of this server's
// rows only, and are answered from the copy.
//
// The writes are short statements on a table of at most a few hundred rows,
// made as every other write (DbQuery): a busy database keeps them, in order,
// to be made later. The rows are read at start-up (and, in a fleet, again
// once the copy is loaded). Game thread.
#pragma once

#include <cstdint>

namespace brox {

struct DbRestriction {
  char Nick[160];  // as the player table names him
  char Address[64];
  bool Muted;
  int64_t MuteEnds;  // seconds since 1970; 0: until lifted
  bool BlockBeacons, BlockCharacters, BlockVehicles;
  int64_t BlockEnds;  // seconds since 1970; 0: until lifted
};

// Start-up: makes the table when it is missing, forgets what has ended by
// `now` (a timed mute or block that ended while the server was down) and all
// but the newest `most` rows, then hands the rest to `each`, oldest first.
void DbLoadRestrictions(int64_t now, int most,
                        void (*each)(const DbRestriction& row, void* context), void* context);
// The standing rows, as DbLoadRestrictions hands them, without its writes
// (a fleet's server reads them again once its copy of the shared database
// is loaded: see commands/kept_restrictions.h).
void DbReadRestrictions(int64_t now, int most,
                        void (*each)(const DbRestriction& row, void* context), void* context);
// Start-up with the setting off: the rows go, as a restart lifts everything
// (with a fleet's database, this server's rows only; a write only when there
// are any).
void DbDropRestrictions();

// Adds a row.
void DbStoreRestriction(const DbRestriction& row);
// Deletes the rows of `nick`, and of `address` when it is not empty.
void DbForgetRestrictions(const char* nick, const char* address);
// Deletes the row of exactly this nick and address.
void DbForgetRestriction(const char* nick, const char* address);
// Lifts in every row the mute and the blocks whose end is `now` or before,
// and deletes the rows left with nothing.
void DbEndRestrictions(int64_t now);

}  // namespace brox
