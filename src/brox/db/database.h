// The plug-in's one SQLite connection ("Brox.db") and its result rows.
//
// The connection is opened in serialised mode, so the game thread and the
// worker may both run statements; DbQuery adds no lock of its own. Results
// are private to the caller.
#pragma once

#include "runtime/ptr_array.h"

namespace brox {

// A result (DbResult) is a PtrArray of rows in delivery order; a row is a
// PtrArray of DbCell* in column order.
using DbResult = PtrArray;

struct DbCell {
  char* Name;   // column name as SQLite reports it, e.g. "COUNT(*)"
  char* Value;  // value text; "NULL" for an SQL NULL
};

// Opens (creating when missing) the database at `path` for reading and
// writing, in WAL journal mode with synchronous=NORMAL: a committed statement
// survives a crash of the server process. False when it cannot be opened;
// later statements then report their errors.
bool DbOpen(const char* path);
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

// Formats with SQLite's printf (%q, %d, %s ...) and runs the statement; every
// row is appended to `result` when it is not null. Returns null on success;
// on failure prints "Sqlite error: %s\n", empties `result` and returns a heap
// copy of SQLite's error text, which the caller frees with BroxFree.
char* DbQuery(DbResult* result, const char* format, ...);

// Value of the first cell of `row` named exactly `name`; "null" when there is
// none. Owned by the result.
const char* DbColumn(PtrArray* row, const char* name);
// Row i of `result`, or null.
PtrArray* DbRow(DbResult* result, int i);
// Frees every cell, row and the row list; leaves `result` {null, 0, 0}. The
// struct itself stays (null is fine).
void DbFreeResult(DbResult* result);

// One transaction around a batch of statements (the game-over rank update).
// Nested calls are counted; only the outermost pair begins and commits. A
// BEGIN that failed (reported) is not followed by a COMMIT. Game thread only:
// a statement another thread runs meanwhile becomes part of the transaction.
void DbBegin();
void DbCommit();

}  // namespace brox
