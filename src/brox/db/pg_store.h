// PostgreSQL as the database of a fleet of game servers (one database, many
// servers), in place of Brox.db when Brox.ini's [Database] section names it:
//
//   [Database]
//   Connection=host=db.example.org dbname=brox user=brox sslmode=verify-full ...
//   Server=eu-1
//
// The game thread never waits for the network, nor for a lock another thread
// holds. It works on the copy, which is its alone: an in-memory SQLite
// database holding the shared Bans, NodeBans and Players rows and this
// server's KeptRestrictions (every statement of the plug-in runs on it
// unchanged, so the join gate gets the answer the database would give). A
// write runs on the copy at once (when it touches those tables), is appended
// to "Brox.db-pgkept" before the statement returns (so it survives a quit and
// a crash), and is handed to the store's own thread, which sends the outbox
// to PostgreSQL in order, each write with its key (server name,
// sequence number, time) noted in the same transaction, so a write whose
// commit reply was lost is not made twice.
//
// Changes by every server (own writes included) come back through LISTEN /
// NOTIFY; the store's thread fetches the rows and hands them to the game
// thread, which takes them into the copy a few at a time at its tick (and
// kicks a player here whom another server banned, through the arrival hook).
// After a reconnect the store's thread loads a whole copy afresh, replays
// the outbox on it and hands it over; the game thread replays the writes made
// since and swaps it in. The two threads meet only in a handoff each holds
// just to move a list, which the game thread only tries (when it is taken,
// the game goes on and tries again a moment later).
// Each write of a copied table is told as made after its changes, and the
// rows the copy still holds for it alone go (an insert PostgreSQL made
// nothing for: the row was there, made by another server at the same time,
// or by this write before a lost reply). PostgreSQL keeps one profile and
// one ranks row for each nick: the inserts of two servers adding the same
// nick at once meet that key and leave the first row standing.
//
// Reads that run in the background (db/background_query.h) go to PostgreSQL
// from the worker's side, in PostgreSQL's words (LIKE becomes ILIKE, rowid
// brox_id); while it cannot be reached, those that read only copied tables run
// on the worker's copy, a second copy the store's thread keeps in step with
// the game's (and writes to the snapshot file every 30 s).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "db/database.h"

struct pg_conn;  // libpq's PGconn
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
// Game thread (as every call below that names no other).
char* PgQuery(DbResult* result, const char* text);
// The writes of the outbox not yet made.
int PgKeptWrites();
// Whether the store is connected and its copy loaded.
bool PgConnected();
// Whether the game thread has taken a copy loaded from PostgreSQL since the
// start (any thread).
bool PgCopyLoaded();
// The last server named in the settings ("" when none).
const char* PgServerName();

// Game thread (DbTick): takes the changes (PgTakeChanges), reports trouble
// and its end, at most once a minute.
void PgTick(int64_t nowMs);
// Game thread: takes what the store's thread handed over into the copy (the
// rows PostgreSQL told of, a few at a time; a copy loaded afresh) and hands
// the bans that came from other servers to the arrival hook.
void PgTakeChanges();
void PgSetReport(DbReportFn fn);

// A ban (node == null) or node ban (`node` and its `date` set; ban.Ip empty)
// that another server made. Game thread.
using PgBanArrivedFn = void (*)(const DbBan& ban, const char* node, const char* date);
void SetPgBanArrived(PgBanArrivedFn fn);
// Called once a start, on the game thread, when the copy has been loaded from
// PostgreSQL for the first time: what was read from the copy before came
// from the snapshot (which a crash leaves up to half a minute old), or from
// nothing when there was none.
using PgCopyReadyFn = void (*)();
void SetPgCopyReady(PgCopyReadyFn fn);

// A connection of the caller's own to the shared database, made as the
// store's are (null when it cannot be reached); closed with PQfinish. Not on
// the game thread: it waits for the network.
pg_conn* PgOpenConnection();

// Worker thread: a background read in PostgreSQL (or the worker's copy, see
// above).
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
// (heap) when it cannot answer. Game thread.
char* DbCopyQuery(DbResult* result, const char* format, ...);

// The profile's last server: a write of Players.LastServer for `nick`
// (nothing without the store).
void DbNoteLastServer(const char* nick);

}  // namespace brox
