// PostgreSQL as the database of a fleet of game servers (one database, many
// servers), in place of Brox.db when Brox.ini's [Database] section names it:
//
//   [Database]
//   Connection=host=db.example.org dbname=brox user=brox sslmode=verify-full ...
//   Server=eu-1
//
// The game thread never waits for the network. It works on the copy: an
// in-memory SQLite database holding the shared Bans, NodeBans and Players rows
// (every statement of the plug-in runs on it unchanged, so the join gate gets
// the answer the database would give). A write runs on the copy at once (when
// it touches those tables) and goes, in order, into the outbox; the store's
// own thread sends the outbox to PostgreSQL, each write with its key (server
// name, start time, sequence number) noted in the same transaction, so a
// write whose commit reply was lost is not made twice. The outbox is also
// appended to "Brox.db-pgkept", so it survives a quit or a crash.
//
// Changes by every server (own writes included) come back through LISTEN /
// NOTIFY and replace the copy's rows; each write of a copied table is told
// as made after them, and the rows the copy still holds for it alone go (an
// insert PostgreSQL made nothing for: the row was there, made by another
// server at the same time, or by this write before a lost reply). After a
// reconnect the whole copy is loaded again and the writes still in the
// outbox are replayed on it. PostgreSQL keeps one profile and one ranks row
// for each nick: the inserts of two servers adding the same nick at once
// meet that key and leave the first row standing. A ban
// or node ban made by another server is handed to the game thread (the
// arrival hook) so that a player on this server is kicked at once.
//
// Reads that run in the background (db/background_query.h) go to PostgreSQL
// from the worker's side, in PostgreSQL's words (LIKE becomes ILIKE, rowid
// brox_id); while it cannot be reached, those that read only copied tables run
// on the copy.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "db/database.h"

struct sqlite3;

namespace brox {

// Reads [Database] Connection and Server from config/Brox.ini; true (and the
// store started) when Connection is set. Called by StartDatabase.
bool StartPgStoreFromSettings();
// Starts the store with `connection` (libpq's conninfo) for server `server`;
// `journal` is the outbox's file, `snapshot` (or null) the file that keeps the
// last copy loaded from PostgreSQL: the copy starts from it (so a server
// started while PostgreSQL is down still enforces the bans it knew), and the
// store's thread loads it afresh once connected.
void StartPgStore(const char* connection, const char* server, const char* journal,
                  const char* snapshot);
// Sends what it can of the outbox (up to 2 s), stops the thread, prints
// "[Brox] %d database writes will be made at the next start\n" for those left.
void StopPgStore();
bool PgStoreActive();

// DbQuery's path while the store is active: `text` is a formatted statement.
char* PgQuery(DbResult* result, const char* text);
// The writes of the outbox not yet made.
int PgKeptWrites();
// Whether the store is connected and its copy loaded.
bool PgConnected();
// Whether the copy has been loaded at least once since the start.
bool PgCopyLoaded();
// The last server named in the settings ("" when none).
const char* PgServerName();

// Game thread (DbTick): reports trouble and its end, at most once a minute,
// and hands the bans that came from other servers to the arrival hook.
void PgTick(int64_t nowMs);
void PgSetReport(DbReportFn fn);

// A ban (node == null) or node ban (`node` and its `date` set; ban.Ip empty)
// that another server made. Game thread.
using PgBanArrivedFn = void (*)(const DbBan& ban, const char* node, const char* date);
void SetPgBanArrived(PgBanArrivedFn fn);

// Worker thread: a background read in PostgreSQL (or the copy, see above).
char* PgReadInBackground(const char* text, DbResult* rows);

// The statements that make or upgrade PostgreSQL's schema (to run inside a
// transaction); the move tool runs them too.
const char* PgSchemaText();

// The statement in PostgreSQL's words (heap text). For tests.
char* PgDialect(const char* text);

// Without PostgreSQL, the same copy beside Brox.db: the bans and node bans
// that stand (loaded from the file at start-up, then kept current by every
// write of this server), so the join gate and the node-ban check still
// enforce them when the file cannot be read. StartLocalCopy reads `path`
// (the open database) once; LocalCopyWrite runs a formatted write on the copy
// when it changes Bans or NodeBans (any other text is left alone).
void StartLocalCopy(const char* path);
void StopLocalCopy();
bool LocalCopyActive();
void LocalCopyWrite(const char* text);
void LocalCopyWriteFormat(const char* format, va_list args);
// After a statement of the operator (run by the worker on its own
// connection to Brox.db) changed Bans or NodeBans, the copy is read again
// from the file rather than the statement run on it (it may read tables the
// copy lacks, or give another answer there). Worker: LocalCopyReadAgain
// reads both tables from `file` (that connection, its statements ended)
// into a new copy, without the copy's lock but for a moment, and returns it
// (null without the copy) with the mark of the game thread's writes since.
// Game thread: LocalCopyTake swaps it in, those writes made again on it;
// when `usable` is false (a write was kept, not yet in the file, while it
// was read) the new copy is dropped and `text` run on the copy instead.
// LocalCopyDrop lets go of one never taken.
void* LocalCopyReadAgain(sqlite3* file, int64_t* mark);
void LocalCopyTake(void* fresh, int64_t mark, bool usable, const char* text);
void LocalCopyDrop(void* fresh);
// A read on the copy alone (formatted as DbQuery formats); its error text
// (heap) when it cannot answer. Any thread.
char* DbCopyQuery(DbResult* result, const char* format, ...);

// The profile's last server: a write of Players.LastServer for `nick`
// (nothing without the store).
void DbNoteLastServer(const char* nick);

}  // namespace brox
