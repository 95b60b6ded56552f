// The plug-in's one SQLite connection ("Brox.db") and its result rows.
//
// The game thread and the worker may both run statements; one lock of this
// layer serialises them (as SQLite's own connection lock would) and guards
// the kept writes. Results are private to the caller.
//
// Outages. Another process may hold the write lock (the sqlite3 program
// beside the server), the disk may fill, the file may be deleted. A statement
// waits for a lock at most about 2 ms; a write (any statement SQLite does not
// call read-only) that fails because the database is busy, locked, full,
// read-only, cannot be opened or gives an I/O error is kept, in order, and
// made again by DbTick (and, should the server quit or crash first, at the
// next start: see below). While kept writes wait, or while a deleted or
// replaced file is being reopened, later writes join the kept ones without
// being tried, so they are made in the order they were asked for. Reads run
// as usual and do not see kept writes. At most kMaxKeptWrites writes
// (kMaxKeptBytes of text) are kept; later ones are lost and counted. A text
// that cannot even be prepared (the file cannot be read) fails as any error
// does: a write cannot then be told from a read. Every statement outside a
// transaction first checks that the path still names the opened file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/ptr_array.h"

struct sqlite3_stmt;

namespace brox {

// A result (DbResult) is a PtrArray of rows in delivery order; a row is a
// PtrArray of DbCell* in column order.
using DbResult = PtrArray;

struct DbCell {
  char* Name;   // column name as SQLite reports it, e.g. "COUNT(*)"
  char* Value;  // value text; "NULL" for an SQL NULL
};

inline constexpr int kMaxKeptWrites = 2048;
inline constexpr size_t kMaxKeptBytes = size_t{2} << 20;

// Opens (creating when missing) the database at `path` for reading and
// writing, in WAL journal mode with synchronous=NORMAL: a committed statement
// survives a crash of the server process. False when it cannot be opened;
// later statements then report their errors. The file's identity is noted:
// when the path later names another file or none, the connection is reopened
// (see DbTick).
bool DbOpen(const char* path);
// Makes a last attempt at the kept writes (waiting up to 0.2 s for a lock),
// prints "[Brox] %d kept database writes were lost\n" for those still kept,
// and closes the connection.
void DbClose();
bool DbIsOpen();
// The absolute path of the open database file, or null when none is open.
// Belongs to the connection: copy it before the connection may close.
const char* DbFilePath();

// Start-up stage: DbOpen("Brox.db") (printing "could not open database\n" on
// failure), then DbEnsureSchema.
void StartDatabase();

// Creates the five tables and the lookup indexes when they are missing.
// An existing database is otherwise left as it is.
void DbEnsureSchema();

// Formats with SQLite's printf (%q, %d, %s ...) and runs the statements one
// after the other; every row is appended to `result` when it is not null.
// Returns null on success, and for a write that was kept to be made later
// (see above; DbLastWriteKept tells the two apart); on failure prints "Sqlite error: %s\n", empties
// `result` and returns a heap copy of SQLite's error text, which the caller frees with BroxFree. A
// write that failed and was kept prints the same line; one kept without being tried prints nothing.
// No format attribute: the compilers do not know SQLite's %q, %Q and %w.
char* DbQuery(DbResult* result, const char* format, ...);

// The periodic call (game thread, every 0.1 s from the level clock): reopens
// a deleted or replaced file (creating the schema), makes kept writes again
// (at most 64 in one transaction, about 0.5 ms, without sleeping for a lock),
// and reports trouble. Writes failing for a second or more, writes lost, a
// reopened file, and the end of an outage that was reported are each told on
// the console ("[Brox] <text>\n") and to the report hook, all together in
// one text, at most once a minute.
void DbTick();
// DbTick at `nowMs` on a steady clock of milliseconds (DbTick uses the
// monotonic clock). For tests of the once-a-minute rule.
void DbTickAt(int64_t nowMs);

// Where reports go besides the console: installed by the layers above (to the
// administrators' IRC channels); null for none. Called on the thread that
// runs DbTick, without this layer's lock.
using DbReportFn = void (*)(const char* text);
void SetDbReport(DbReportFn fn);

// Writes kept to be made again, now.
int DbKeptWrites();
// A number that grows whenever a write is kept (Brox.db only): the same
// number and no kept write at two moments mean none was kept between them.
int64_t DbKeepSerial();

// Kept writes survive a quit and a crash: each is appended, as it is kept, to
// a file of its own beside the database ("<database>-kept"), which DbOpen
// reads. A write made notes its id in the table BroxKeptWrites in the same
// transaction, so a write from the file is made once, never twice; once all
// are made the file is emptied. DbClose prints "[Brox] %d kept database
// writes will be made at the next start\n" for those it leaves there.

// A ban row. Texts longer than the fields are cut.
struct DbBan {
  char Nick[256];
  char Ip[64];
  char WhoBy[256];
  char Reason[512];
  int64_t Time;
  int64_t Expires;  // seconds since 1970 when the ban ends; 0 for never (NULL in Bans)
};

enum class DbWrite {
  kStored,  // the write was made
  kKept,    // kept to be made later: not stored yet
  kFailed,  // reported and lost
};

// Inserts a Bans row; with `unlessThere`, only when no row has that nick and
// address already (a write kept through an outage is made after reads that
// could not see it). A ban that is kept is enforced all the same:
// DbFindKeptBan finds it until its write is made, and until its end.
DbWrite DbAddBan(const DbBan& ban, bool unlessThere);

// With `leave`, the connection no longer folds its log back into the file in
// its commits (another thread does, see searches.h); without, it does again.
void DbLeaveCheckpoints(bool leave);

// The kept bans (see DbAddBan) of `nick` or `address` that stand at `now`:
// sets *byNick / *byAddress for those found (leaving them otherwise as they
// are) and copies the first into *ban. True when there was one.
bool DbFindKeptBan(const char* nick, const char* address, int64_t now, bool* byNick,
                   bool* byAddress, DbBan* ban);

// Whether the last DbQuery or DbAddBan of this thread kept a write (that is
// not stored yet) rather than making it.
bool DbLastWriteKept();

// Value of the first cell of `row` named exactly `name`; "null" when there is
// none. Owned by the result.
const char* DbColumn(PtrArray* row, const char* name);
// Row i of `result`, or null.
PtrArray* DbRow(DbResult* result, int i);
// Frees every cell, row and the row list; leaves `result` {null, 0, 0}. The
// struct itself stays (null is fine).
void DbFreeResult(DbResult* result);
// Appends the statement's current row to `result` (null: dropped), as
// DbQuery gathers rows: for a connection of another thread's own.
void DbAppendRow(sqlite3_stmt* statement, DbResult* result);

// One transaction around a batch of statements (the game-over rank update).
// Nested calls are counted; only the outermost pair begins and commits. A
// BEGIN that failed (reported) is not followed by a COMMIT. Game thread only:
// a statement another thread runs meanwhile becomes part of the transaction.
// When SQLite rolls the transaction back (a full disk at COMMIT), the writes
// it had made are kept ahead of later ones.
void DbBegin();
void DbCommit();

}  // namespace brox
