// The SQLite connection and DbQuery's text results.
#include "db/database.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstring>

#include "host/console.h"
#include "runtime/fatal.h"
#include "runtime/heap.h"

namespace brox {

namespace {

sqlite3* g_Db = nullptr;
// Depth of DbBegin calls, and whether the outermost BEGIN took effect (a
// failed BEGIN must not be followed by a COMMIT that reports its own error).
int g_TransactionDepth = 0;
bool g_TransactionOpen = false;

// Row callback of sqlite3_exec: appends one row of cells to the result.
int CollectRow(void* context, int columns, char** values, char** names) {
  auto* result = static_cast<DbResult*>(context);
  if (!result) return 0;
  PtrArray* row = PtrArrayCreate();
  for (int i = 0; i < columns; ++i) {
    auto* cell = static_cast<DbCell*>(BroxAlloc(sizeof(DbCell)));
    cell->Name = HeapStrDup(names[i] ? names[i] : "");
    cell->Value = HeapStrDup(values[i] ? values[i] : "NULL");
    PtrArrayPush(row, cell);
  }
  PtrArrayPush(result, row);
  return 0;
}

void FreeRow(PtrArray* row) {
  if (!row) return;
  for (int i = 0; i < row->count; ++i) {
    auto* cell = static_cast<DbCell*>(row->items[i]);
    BroxFree(cell->Name);
    BroxFree(cell->Value);
  }
  PtrArrayDestroy(row);  // frees the cells and the row
}

char* ReportError(const char* text) {
  char* copy = HeapStrDup(text);
  ConsolePrint("Sqlite error: %s\n", copy);
  return copy;
}

// Runs a statement of our own, reporting errors like DbQuery.
bool Exec(const char* statement) {
  char* error = DbQuery(nullptr, "%s", statement);
  BroxFree(error);
  return error == nullptr;
}

}  // namespace

bool DbOpen(const char* path) {
  DbClose();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  g_Db = db;
  // WAL with synchronous=NORMAL: a commit is one append to the log, with no
  // sync per statement; committed rows are in the log file (the operating
  // system's cache) when the statement returns, so a crash of the server
  // process loses none of them. A power loss may lose the last commits,
  // never the database.
  Exec("PRAGMA journal_mode=WAL;");
  Exec("PRAGMA synchronous=NORMAL;");
  return true;
}

void DbClose() {
  if (!g_Db) return;
  sqlite3_close_v2(g_Db);
  g_Db = nullptr;
  g_TransactionDepth = 0;
  g_TransactionOpen = false;
}

bool DbIsOpen() { return g_Db != nullptr; }

const char* DbFilePath() {
  const char* path = g_Db ? sqlite3_db_filename(g_Db, "main") : nullptr;
  return path && *path ? path : nullptr;
}

void StartDatabase() {
  if (!DbOpen("Brox.db")) ConsolePrint("could not open database\n");
  DbEnsureSchema();
}

void DbEnsureSchema() {
  if (!g_Db) return;
  Exec(
      "CREATE TABLE IF NOT EXISTS Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER);"
      "CREATE TABLE IF NOT EXISTS Players(Nick TEXT, JOINMSG TEXT, PPageC TEXT, PPageS TEXT);"
      "CREATE TABLE IF NOT EXISTS Log(Type TEXT, Action TEXT, time INTEGER);"
      "CREATE TABLE IF NOT EXISTS NodeBans(uID INTEGER PRIMARY KEY, Nick TEXT, Node TEXT, "
      "Reason TEXT, Banner TEXT, Date TEXT);"
      "CREATE TABLE IF NOT EXISTS Ranks(Nick TEXT, Points INTEGER, Kills INTEGER, "
      "Deaths INTEGER, VehicleKills INTEGER, BuildingKills INTEGER);"
      "CREATE INDEX IF NOT EXISTS BansByNick ON Bans(Nick);"
      "CREATE INDEX IF NOT EXISTS BansByIP ON Bans(IP);"
      "CREATE INDEX IF NOT EXISTS NodeBansByNode ON NodeBans(Node);"
      "CREATE INDEX IF NOT EXISTS NodeBansByNick ON NodeBans(Nick);"
      "CREATE INDEX IF NOT EXISTS PlayersByNick ON Players(Nick);"
      "CREATE INDEX IF NOT EXISTS RanksByNick ON Ranks(Nick);");
}

char* DbQuery(DbResult* result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* statement = sqlite3_vmprintf(format, args);
  va_end(args);
  if (!statement) FatalError(kOutOfMemoryText);

  if (!g_Db) {
    sqlite3_free(statement);
    DbFreeResult(result);
    return ReportError(sqlite3_errstr(SQLITE_CANTOPEN));
  }
  char* error = nullptr;
  int rc = sqlite3_exec(g_Db, statement, CollectRow, result, &error);
  sqlite3_free(statement);
  if (rc == SQLITE_OK) {
    sqlite3_free(error);
    return nullptr;
  }
  char* copy = ReportError(error ? error : sqlite3_errstr(rc));
  sqlite3_free(error);
  DbFreeResult(result);
  return copy;
}

const char* DbColumn(PtrArray* row, const char* name) {
  if (!row || !name) return "null";
  for (int i = 0; i < row->count; ++i) {
    const auto* cell = static_cast<const DbCell*>(row->items[i]);
    if (std::strcmp(cell->Name, name) == 0) return cell->Value;
  }
  return "null";
}

PtrArray* DbRow(DbResult* result, int i) {
  if (!result || i < 0 || i >= result->count) return nullptr;
  return static_cast<PtrArray*>(result->items[i]);
}

void DbFreeResult(DbResult* result) {
  if (!result || !result->items) return;
  for (int i = 0; i < result->count; ++i) FreeRow(static_cast<PtrArray*>(result->items[i]));
  BroxFree(result->items);
  result->items = nullptr;
  result->cursor = 0;
  result->count = 0;
}

void DbBegin() {
  if (g_TransactionDepth++ == 0) g_TransactionOpen = g_Db && Exec("BEGIN;");
}

void DbCommit() {
  if (g_TransactionDepth == 0) return;
  if (--g_TransactionDepth == 0 && g_TransactionOpen) {
    g_TransactionOpen = false;
    // A failed COMMIT (reported) leaves the transaction open; roll it back so
    // later statements are not held in it.
    if (!Exec("COMMIT;") && !sqlite3_get_autocommit(g_Db)) Exec("ROLLBACK;");
  }
}

}  // namespace brox
