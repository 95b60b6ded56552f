#include "db/restriction_rows.h"

#include <cstdlib>
#include <cstring>

#include "db/database.h"
#include "db/pg_store.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace brox {
namespace {

// A part ended: its end is set and not after `now`.
#define BROX_ENDED(column) "(" column " > 0 AND " column " <= %lld)"

bool Flag(PtrArray* row, const char* name) { return std::strcmp(DbColumn(row, name), "0") != 0; }
int64_t Number(PtrArray* row, const char* name) {
  return std::strtoll(DbColumn(row, name), nullptr, 10);
}

}  // namespace

void DbLoadRestrictions(int64_t now, int most,
                        void (*each)(const DbRestriction& row, void* context), void* context) {
  // A fleet's database has it already: there it is a view of this server's
  // rows (db/pg_store.cpp), on which the statements would fail.
  if (!PgStoreActive())
    BroxFree(DbQuery(nullptr,
                     "CREATE TABLE IF NOT EXISTS KeptRestrictions(Nick TEXT NOT NULL, IP TEXT NOT "
                     "NULL, Muted INTEGER NOT NULL, MuteEnds INTEGER NOT NULL, BlockBeacons "
                     "INTEGER NOT NULL, BlockCharacters INTEGER NOT NULL, BlockVehicles INTEGER "
                     "NOT NULL, BlockEnds INTEGER NOT NULL);"
                     "CREATE INDEX IF NOT EXISTS KeptRestrictionsNick ON KeptRestrictions(Nick);"
                     "CREATE INDEX IF NOT EXISTS KeptRestrictionsIP ON KeptRestrictions(IP);"));
  DbEndRestrictions(now);
  BroxFree(DbQuery(nullptr,
                   "DELETE FROM KeptRestrictions WHERE rowid NOT IN (SELECT rowid FROM "
                   "KeptRestrictions ORDER BY rowid DESC LIMIT %d);",
                   most));
  DbReadRestrictions(now, most, each, context);
}

void DbReadRestrictions(int64_t now, int most,
                        void (*each)(const DbRestriction& row, void* context), void* context) {
  // Read as they stand now: a write kept above is not seen, so the ends
  // are checked here as well.
  DbResult rows{nullptr, 0, 0};
  BroxFree(DbQuery(&rows,
                   "SELECT * FROM (SELECT rowid AS Id, * FROM KeptRestrictions ORDER BY rowid DESC "
                   "LIMIT %d) ORDER BY Id;",
                   most));
  for (int i = 0; i < rows.count; ++i) {
    PtrArray* cells = DbRow(&rows, i);
    DbRestriction row{};
    BroxFormat(row.Nick, sizeof row.Nick, "%s", DbColumn(cells, "Nick"));
    BroxFormat(row.Address, sizeof row.Address, "%s", DbColumn(cells, "IP"));
    row.MuteEnds = Number(cells, "MuteEnds");
    row.Muted = Flag(cells, "Muted") && (row.MuteEnds <= 0 || row.MuteEnds > now);
    row.BlockEnds = Number(cells, "BlockEnds");
    const bool blocks = row.BlockEnds <= 0 || row.BlockEnds > now;
    row.BlockBeacons = blocks && Flag(cells, "BlockBeacons");
    row.BlockCharacters = blocks && Flag(cells, "BlockCharacters");
    row.BlockVehicles = blocks && Flag(cells, "BlockVehicles");
    if (!row.Muted) row.MuteEnds = 0;
    if (!row.BlockBeacons && !row.BlockCharacters && !row.BlockVehicles) row.BlockEnds = 0;
    if (row.Muted || row.BlockBeacons || row.BlockCharacters || row.BlockVehicles)
      each(row, context);
  }
  DbFreeResult(&rows);
}

void DbDropRestrictions() {
  // Looked for first: most servers never had the table, and a start should
  // not leave a write behind in an outage for nothing. A fleet's table is
  // shared: only this server's rows go (the view holds no others).
  const bool shared = PgStoreActive();
  DbResult rows{nullptr, 0, 0};
  BroxFree(DbQuery(&rows, shared ? "SELECT 1 FROM KeptRestrictions LIMIT 1;"
                                 : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                                   "'KeptRestrictions';"));
  const bool there = rows.count > 0;
  DbFreeResult(&rows);
  if (there)
    BroxFree(DbQuery(nullptr,
                     shared ? "DELETE FROM KeptRestrictions;" : "DROP TABLE KeptRestrictions;"));
}

void DbStoreRestriction(const DbRestriction& row) {
  BroxFree(DbQuery(nullptr,
                   "INSERT INTO KeptRestrictions(Nick, IP, Muted, MuteEnds, BlockBeacons, "
                   "BlockCharacters, BlockVehicles, BlockEnds) VALUES('%q', '%q', %d, %lld, %d, "
                   "%d, %d, %lld);",
                   row.Nick, row.Address, row.Muted ? 1 : 0, static_cast<long long>(row.MuteEnds),
                   row.BlockBeacons ? 1 : 0, row.BlockCharacters ? 1 : 0, row.BlockVehicles ? 1 : 0,
                   static_cast<long long>(row.BlockEnds)));
}

void DbForgetRestrictions(const char* nick, const char* address) {
  BroxFree(DbQuery(nullptr,
                   "DELETE FROM KeptRestrictions WHERE Nick = '%q' OR ('%q' <> '' AND IP = '%q');",
                   nick, address, address));
}

void DbForgetRestriction(const char* nick, const char* address) {
  BroxFree(DbQuery(nullptr, "DELETE FROM KeptRestrictions WHERE Nick = '%q' AND IP = '%q';", nick,
                   address));
}

void DbEndRestrictions(int64_t now) {
  const long long at = static_cast<long long>(now);
  BroxFree(
      DbQuery(nullptr,
              "UPDATE KeptRestrictions SET Muted = 0, MuteEnds = 0 WHERE "
              "" BROX_ENDED(
                  "MuteEnds") ";"
                              "UPDATE KeptRestrictions SET BlockBeacons = 0, BlockCharacters = 0, "
                              "BlockVehicles = 0, BlockEnds = 0 WHERE " BROX_ENDED(
                                  "BlockEnds") ";"
                                               "DELETE FROM KeptRestrictions WHERE Muted = 0 AND "
                                               "BlockBeacons = 0 AND "
                                               "BlockCharacters = 0 AND BlockVehicles = 0;",
              at, at));
}

}  // namespace brox
