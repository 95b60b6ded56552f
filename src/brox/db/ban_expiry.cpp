#include "db/ban_expiry.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "db/pg_store.h"
#include "host/console.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace brox {

namespace {
int64_t g_ClockAhead = 0;  // seconds; only tests move it
}  // namespace

int64_t BanClockNow() { return static_cast<int64_t>(std::time(nullptr)) + g_ClockAhead; }

void AdvanceBanClock(int64_t seconds) { g_ClockAhead += seconds; }

void DbUpgradeBans() {
  DbResult columns{nullptr, 0, 0};
  if (char* error = DbQuery(&columns, "PRAGMA table_info(Bans);")) {
    BroxFree(error);
    return;
  }
  bool hasExpires = false;
  for (int i = 0; i < columns.count; ++i)
    if (strcasecmp(DbColumn(DbRow(&columns, i), "name"), "Expires") == 0) hasExpires = true;
  const bool hasTable = columns.count > 0;
  DbFreeResult(&columns);
  if (!hasTable || hasExpires) return;
  // Adding a column keeps every row; the new column is NULL in them all,
  // which is a ban that stands until lifted, as each of them was.
  if (char* error = DbQuery(nullptr, "ALTER TABLE Bans ADD COLUMN Expires INTEGER;")) {
    BroxFree(error);
    return;
  }
  ConsolePrint("[Brox] Bans upgraded: bans can now end\n");
}

namespace {

using QueryFn = char* (*)(DbResult* result, const char* format, ...);

bool AnyRow(QueryFn query, bool* failed, const char* format, const char* key, int64_t now) {
  DbResult rows{nullptr, 0, 0};
  if (char* error = query(&rows, format, key, static_cast<long long>(now))) {
    *failed = true;
    BroxFree(error);
  }
  const bool found = rows.count > 0;
  DbFreeResult(&rows);
  return found;
}

// The lookups on the database (DbQuery) or on the copy (DbCopyQuery); true
// when one of them failed.
bool LookUp(QueryFn query, const char* nick, const char* address, int64_t now, DbBanMatch* match) {
  *match = DbBanMatch{};
  bool failed = false;
  // One standing row is enough to know: an address an evader came back from
  // many times has many rows, and the join must not read them all. The
  // lookups go by the Nick and IP indexes; the end is checked on the rows of
  // that nick or address only.
  match->ByNick =
      AnyRow(query, &failed,
             "SELECT 1 FROM Bans WHERE Nick = '%q' AND " BROX_BAN_STANDS " LIMIT 1;", nick, now);
  match->ByAddress =
      AnyRow(query, &failed, "SELECT 1 FROM Bans WHERE IP = '%q' AND " BROX_BAN_STANDS " LIMIT 1;",
             address, now);
  if (match->ByNick || match->ByAddress) {
    DbResult rows{nullptr, 0, 0};
    if (char* error = query(
            &rows,
            "SELECT * FROM Bans WHERE (Nick = '%q' OR IP = '%q') AND " BROX_BAN_STANDS " LIMIT 1;",
            nick, address, static_cast<long long>(now))) {
      failed = true;
      BroxFree(error);
    }
    if (PtrArray* row = DbRow(&rows, 0)) {
      BroxFormat(match->Ban.Nick, sizeof match->Ban.Nick, "%s", DbColumn(row, "Nick"));
      BroxFormat(match->Ban.Ip, sizeof match->Ban.Ip, "%s", DbColumn(row, "IP"));
      BroxFormat(match->Ban.WhoBy, sizeof match->Ban.WhoBy, "%s", DbColumn(row, "WhoBy"));
      BroxFormat(match->Ban.Reason, sizeof match->Ban.Reason, "%s", DbColumn(row, "Reason"));
      match->Ban.Time = std::strtoll(DbColumn(row, "Time"), nullptr, 10);
      match->Ban.Expires = std::strtoll(DbColumn(row, "Expires"), nullptr, 10);  // "NULL": 0
    }
    DbFreeResult(&rows);
  }
  return failed;
}

}  // namespace

bool DbFindStandingBan(const char* nick, const char* address, int64_t now, DbBanMatch* match) {
  // A failed read of the file is answered by the copy of the bans kept
  // beside it (db/pg_store.h); without one it counts as no rows.
  if (LookUp(DbQuery, nick, address, now, match) && LocalCopyActive())
    LookUp(DbCopyQuery, nick, address, now, match);
  // Bans whose writes wait count as well; the stored row comes first.
  const bool stored = match->ByNick || match->ByAddress;
  DbBan kept{};
  if (DbFindKeptBan(nick, address, now, &match->ByNick, &match->ByAddress, &kept) && !stored)
    match->Ban = kept;
  return match->ByNick || match->ByAddress;
}

}  // namespace brox
