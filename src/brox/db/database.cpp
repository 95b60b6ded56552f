// The SQLite connection, DbQuery's text results, and the writes kept through
// an outage of the database.
#include "db/database.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/console.h"
#include "runtime/fatal.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace brox {

namespace {

// How long a statement waits for another connection's lock, and the step of
// that wait. The game thread must not stall for long: a write that still
// finds the lock taken is kept instead.
constexpr int kStatementWaitUs = 2000;
constexpr int kShutdownWaitUs = 200000;
constexpr int kWaitStepUs = 250;
// One DbTick makes at most this many kept writes, in one transaction, and
// stops starting new ones after kReplayBudgetUs.
constexpr int kReplayBatch = 64;
constexpr int64_t kReplayBudgetUs = 500;
// Reports: trouble is told once writes have failed this long, and no report
// follows another within kReportIntervalMs.
constexpr int64_t kTroubleGraceMs = 1000;
constexpr int64_t kReportIntervalMs = 60000;

// The wait allowed to statements of this thread (see BusyWait).
thread_local int t_WaitBudgetUs = kStatementWaitUs;

std::atomic<DbReportFn> g_Report{nullptr};

// g_DbLock guards every variable below. Held while a statement runs; never
// while calling the report hook.
std::mutex g_DbLock;

sqlite3* g_Db = nullptr;
// The opened path and the identity (device, inode) of the file it named.
char* g_Path = nullptr;
bool g_HaveIdentity = false;
dev_t g_Device = 0;
ino_t g_Inode = 0;
// The path no longer names the opened file: writes are held until DbTick has
// opened the new one. g_SchemaPending: the reopened file still lacks the
// schema (creating it failed); writes are held too.
bool g_FileMoved = false;
bool g_SchemaPending = false;

// Depth of DbBegin calls, and whether the outermost BEGIN took effect (a
// failed BEGIN must not be followed by a COMMIT that reports its own error).
int g_TransactionDepth = 0;
bool g_TransactionOpen = false;

// Kept writes, oldest first: a ring of heap texts (one statement each, or the
// rest of a text), with their total length.
char* g_Kept[kMaxKeptWrites];
int g_KeptHead = 0;
int g_KeptCount = 0;
size_t g_KeptBytes = 0;
// Writes made inside the open transaction: when SQLite rolls the whole
// transaction back (a full disk), they are kept ahead of the failed one.
PtrArray g_Journal{nullptr, 0, 0};

// Report state: the last failure's text, writes lost and kept writes made
// since the last report, when the current trouble began (-1: none), and
// whether a reopen or a reported trouble waits to be told.
char g_LastError[256] = "";
int g_Lost = 0;
int g_Made = 0;
int64_t g_TroubleSinceMs = -1;
bool g_AnyReport = false;
int64_t g_LastReportMs = 0;
bool g_ReopenNotice = false;
bool g_TroubleReported = false;

// Failures that pass: the write is kept and made again later.
bool IsPassing(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Busy handler: waits in steps while the thread's budget lasts.
int BusyWait(void*, int calls) {
  if ((calls + 1) * kWaitStepUs > t_WaitBudgetUs) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(kWaitStepUs));
  return 1;
}

// Sets this thread's wait budget for one scope.
class WaitBudget {
 public:
  explicit WaitBudget(int us) : saved_(t_WaitBudgetUs) { t_WaitBudgetUs = us; }
  ~WaitBudget() { t_WaitBudgetUs = saved_; }
  WaitBudget(const WaitBudget&) = delete;
  WaitBudget& operator=(const WaitBudget&) = delete;

 private:
  int saved_;
};

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void NoteError(const char* text) { BroxFormat(g_LastError, sizeof(g_LastError), "%s", text); }

char* ReportError(const char* text) {
  char* copy = HeapStrDup(text);
  ConsolePrint("Sqlite error: %s\n", copy);
  return copy;
}

// Appends one row of cells to `result` (null: the row is dropped).
void CollectRow(sqlite3_stmt* statement, DbResult* result) {
  if (!result) return;
  int columns = sqlite3_column_count(statement);
  PtrArray* row = PtrArrayCreate();
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
    if (!value && sqlite3_errcode(sqlite3_db_handle(statement)) == SQLITE_NOMEM)
      FatalError(kOutOfMemoryText);
    auto* cell = static_cast<DbCell*>(BroxAlloc(sizeof(DbCell)));
    cell->Name = HeapStrDup(name ? name : "");
    cell->Value = HeapStrDup(value ? value : "NULL");
    PtrArrayPush(row, cell);
  }
  PtrArrayPush(result, row);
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

// Bounds of what the operator's statements gather (DbQueryOperator), null
// for none: rows past them are stepped and counted, not kept.
struct RowBound {
  int rows;
  size_t bytes;
  int leftOut;
};
RowBound* g_RowBound = nullptr;

// Whether the current row fits the bound, which it then uses up.
bool TakeRow(sqlite3_stmt* statement) {
  if (!g_RowBound) return true;
  size_t bytes = 0;
  for (int i = 0; i < sqlite3_column_count(statement); ++i)
    bytes += static_cast<size_t>(sqlite3_column_bytes(statement, i)) + 1;
  if (g_RowBound->rows <= 0 || bytes > g_RowBound->bytes) {
    ++g_RowBound->leftOut;
    g_RowBound->rows = 0;  // later rows are left out too, so the kept ones stay in order
    return false;
  }
  --g_RowBound->rows;
  g_RowBound->bytes -= bytes;
  return true;
}

// Steps a prepared statement to its end, collecting rows. SQLITE_DONE on
// success, else the failure's code (the message is the connection's).
int StepAll(sqlite3_stmt* statement, DbResult* result) {
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      if (TakeRow(statement)) CollectRow(statement, result);
      continue;
    }
    return rc;
  }
}

// The operator's statements may not reach another file: attaching one
// (ATTACH, or VACUUM INTO, which attaches its target) is refused. A VACUUM
// attaches a temporary database without a name, which is allowed.
int RefuseAttach(void*, int action, const char* file, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH && file && *file ? SQLITE_DENY : SQLITE_OK;
}

char* CopyText(const char* text, size_t length) {
  auto* copy = static_cast<char*>(BroxAlloc(length + 1));
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// ---- kept writes (g_DbLock held) -----------------------------------------

char*& KeptAt(int i) { return g_Kept[(g_KeptHead + i) % kMaxKeptWrites]; }

bool HasRoom(size_t length) {
  return g_KeptCount < kMaxKeptWrites && g_KeptBytes + length <= kMaxKeptBytes;
}

// Keeps `length` bytes of `text` after the kept writes; false (counted as
// lost) when there is no room.
bool KeepLast(const char* text, size_t length) {
  if (!HasRoom(length)) {
    ++g_Lost;
    return false;
  }
  KeptAt(g_KeptCount) = CopyText(text, length);
  ++g_KeptCount;
  g_KeptBytes += length;
  return true;
}

// Keeps the heap text `text` (taken) ahead of the kept writes.
void KeepFirst(char* text) {
  size_t length = std::strlen(text);
  if (!HasRoom(length)) {
    ++g_Lost;
    BroxFree(text);
    return;
  }
  g_KeptHead = (g_KeptHead + kMaxKeptWrites - 1) % kMaxKeptWrites;
  KeptAt(0) = text;
  ++g_KeptCount;
  g_KeptBytes += length;
}

void DropFirst(int n) {
  for (int i = 0; i < n; ++i) {
    char*& text = KeptAt(0);
    g_KeptBytes -= std::strlen(text);
    BroxFree(text);
    text = nullptr;
    g_KeptHead = (g_KeptHead + 1) % kMaxKeptWrites;
    --g_KeptCount;
  }
}

void ClearJournal() { PtrArrayFreeAll(&g_Journal); }

// The open transaction was rolled back: its writes are kept first, in order.
void KeepJournal() {
  for (int i = g_Journal.count - 1; i >= 0; --i) KeepFirst(static_cast<char*>(g_Journal.items[i]));
  BroxFree(g_Journal.items);
  g_Journal = PtrArray{nullptr, 0, 0};
}

bool WritesWait() { return g_KeptCount > 0 || g_FileMoved || g_SchemaPending; }

// ---- the connection (g_DbLock held) --------------------------------------

bool StatPath(struct stat* info) { return g_Path && stat(g_Path, info) == 0; }

void NoteIdentity() {
  struct stat info;
  g_HaveIdentity = StatPath(&info);
  if (g_HaveIdentity) {
    g_Device = info.st_dev;
    g_Inode = info.st_ino;
  }
}

// Whether the path now names another file, or none.
void CheckIdentity() {
  if (!g_HaveIdentity || g_FileMoved) return;
  struct stat info;
  if (StatPath(&info)) {
    if (info.st_dev == g_Device && info.st_ino == g_Inode) return;
  } else if (errno != ENOENT) {
    return;
  }
  g_FileMoved = true;
  char text[320];
  BroxFormat(text, sizeof(text), "%s was deleted or replaced", g_Path);
  NoteError(text);
}

// Runs a statement text of our own directly (no keeping); notes failures,
// and prints them when `print`. SQLite's result code.
int ExecOwnCode(sqlite3* db, const char* text, bool print = true) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, text, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const char* message = error ? error : sqlite3_errstr(rc);
    NoteError(message);
    if (print) BroxFree(ReportError(message));
  }
  sqlite3_free(error);
  return rc;
}

bool ExecOwn(sqlite3* db, const char* text) { return ExecOwnCode(db, text) == SQLITE_OK; }

sqlite3* OpenConnection(const char* path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_handler(db, BusyWait, nullptr);
  // WAL with synchronous=NORMAL: a commit is one append to the log, with no
  // sync per statement; committed rows are in the log file (the operating
  // system's cache) when the statement returns, so a crash of the server
  // process loses none of them. A power loss may lose the last commits,
  // never the database. Readers and one writer do not block each other.
  ExecOwn(db, "PRAGMA journal_mode=WAL;");
  ExecOwn(db, "PRAGMA synchronous=NORMAL;");
  return db;
}

const char* const kSchema =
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
    "CREATE INDEX IF NOT EXISTS RanksByNick ON Ranks(Nick);";

// Creates the schema in one transaction. True when that must be tried again
// (it failed for a passing reason): writes wait for it meanwhile. Retries
// from DbTick do not print (the reports tell of them).
bool SchemaStillPending(bool print = true) {
  if (!g_Db) return false;
  int rc = ExecOwnCode(g_Db, "BEGIN IMMEDIATE;", print);
  if (rc == SQLITE_OK) {
    rc = ExecOwnCode(g_Db, kSchema, print);
    if (rc == SQLITE_OK) rc = ExecOwnCode(g_Db, "COMMIT;", print);
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(g_Db)) ExecOwn(g_Db, "ROLLBACK;");
  }
  return rc != SQLITE_OK && IsPassing(rc);
}

// Opens the file the path names now, in place of the moved one. The old
// connection's log is first folded into the old file and emptied (SQLite
// does not do that when closing a moved file, and the new connection would
// take the log, which it finds by name, for its own); then it is closed.
// When the path names no file, log files still there belong to the old file
// and are removed.
// When the new file cannot be opened there is no connection until a later
// DbTick opens it; statements meanwhile fail as without a database.
void Reopen() {
  if (g_Db) {
    sqlite3_wal_checkpoint_v2(g_Db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close_v2(g_Db);
  }
  g_Db = nullptr;
  struct stat info;
  if (!StatPath(&info) && errno == ENOENT) {
    char name[4200];
    BroxFormat(name, sizeof(name), "%s-wal", g_Path);
    unlink(name);
    BroxFormat(name, sizeof(name), "%s-shm", g_Path);
    unlink(name);
  }
  g_Db = OpenConnection(g_Path);
  if (!g_Db) {
    char text[320];
    BroxFormat(text, sizeof(text), "%s could not be opened again", g_Path);
    NoteError(text);
    return;
  }
  g_FileMoved = false;
  g_ReopenNotice = true;
  NoteIdentity();
  g_SchemaPending = SchemaStillPending();
}

void CloseLocked() {
  if (!g_Db) return;
  sqlite3_close_v2(g_Db);
  g_Db = nullptr;
  g_TransactionDepth = 0;
  g_TransactionOpen = false;
  ClearJournal();
}

// ---- statements (g_DbLock held) ------------------------------------------

// After a passing failure of a write: SQLite may have rolled the whole open
// transaction back; then its earlier writes are kept first.
void AfterPassingFailure(const char* message) {
  NoteError(message);
  if (g_TransactionOpen && sqlite3_get_autocommit(g_Db)) {
    g_TransactionOpen = false;
    KeepJournal();
  }
}

// Runs every statement of `text` (see DbQuery). Null on success.
char* RunText(const char* text, DbResult* result) {
  if (!g_Db) {
    DbFreeResult(result);
    return ReportError(sqlite3_errstr(SQLITE_CANTOPEN));
  }
  if (g_TransactionDepth == 0) CheckIdentity();
  const char* next = text;
  while (*next) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(g_Db, next, -1, &statement, &tail);
    if (rc != SQLITE_OK) {
      DbFreeResult(result);
      return ReportError(sqlite3_errmsg(g_Db));
    }
    if (!statement) break;  // only white space or comments were left
    size_t length = static_cast<size_t>(tail - next);
    bool write = !sqlite3_stmt_readonly(statement);
    if (write && WritesWait()) {
      sqlite3_finalize(statement);
      if (!KeepLast(next, length)) {
        DbFreeResult(result);
        return HeapStrDup(g_LastError[0] ? g_LastError : sqlite3_errstr(SQLITE_FULL));
      }
      next = tail;
      continue;
    }
    rc = StepAll(statement, result);
    if (rc != SQLITE_DONE) {
      char* message = HeapStrDup(sqlite3_errmsg(g_Db));
      sqlite3_finalize(statement);
      if (!write || !IsPassing(rc)) {
        DbFreeResult(result);
        ConsolePrint("Sqlite error: %s\n", message);
        return message;
      }
      BroxFree(ReportError(message));
      AfterPassingFailure(message);
      BroxFree(message);
      if (!KeepLast(next, length)) {
        DbFreeResult(result);
        return HeapStrDup(g_LastError);
      }
    } else {
      sqlite3_finalize(statement);
      if (write && g_TransactionOpen && g_Journal.count < kMaxKeptWrites)
        PtrArrayPush(&g_Journal, CopyText(next, length));
    }
    next = tail;
  }
  return nullptr;
}

// Runs one kept text inside the replay transaction. A statement that fails
// for good is reported and left out; SQLITE_OK, or the code of a passing
// failure (the caller rolls back).
int ReplayOne(const char* text) {
  const char* next = text;
  while (*next) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(g_Db, next, -1, &statement, &tail);
    if (rc != SQLITE_OK) {
      if (IsPassing(rc)) return rc;
      BroxFree(ReportError(sqlite3_errmsg(g_Db)));
      return SQLITE_OK;  // the rest of the text cannot be found without it
    }
    if (!statement) break;
    rc = StepAll(statement, nullptr);
    if (rc != SQLITE_DONE && !IsPassing(rc)) BroxFree(ReportError(sqlite3_errmsg(g_Db)));
    if (rc != SQLITE_DONE && IsPassing(rc)) NoteError(sqlite3_errmsg(g_Db));
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE && IsPassing(rc)) return rc;
    next = tail;
  }
  return SQLITE_OK;
}

// Makes the oldest kept writes in one transaction, without waiting for a
// lock; all of them stay kept when any fails for a passing reason.
void ReplayLocked(int maxWrites, int64_t budgetUs) {
  if (!g_Db || g_KeptCount == 0 || g_FileMoved || g_SchemaPending || g_TransactionDepth > 0) return;
  int64_t start = SteadyMicros();
  if (sqlite3_exec(g_Db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    NoteError(sqlite3_errmsg(g_Db));
    return;
  }
  int done = 0;
  int rc = SQLITE_OK;
  // At least one write per call, however slow the machine.
  while (done < g_KeptCount && done < maxWrites &&
         (done == 0 || SteadyMicros() - start < budgetUs)) {
    rc = ReplayOne(KeptAt(done));
    if (rc != SQLITE_OK) break;
    ++done;
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(g_Db, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) NoteError(sqlite3_errmsg(g_Db));
  }
  if (rc != SQLITE_OK) {
    if (!sqlite3_get_autocommit(g_Db)) sqlite3_exec(g_Db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return;
  }
  DropFirst(done);
  g_Made += done;
}

// The report due at `nowMs`, if any, into `text`; updates the report state.
bool ComposeReport(int64_t nowMs, char* text, size_t size) {
  bool trouble = WritesWait();
  if (!trouble)
    g_TroubleSinceMs = -1;
  else if (g_TroubleSinceMs < 0)
    g_TroubleSinceMs = nowMs;
  if (g_AnyReport && nowMs - g_LastReportMs < kReportIntervalMs) return false;

  bool tellTrouble = trouble && (nowMs - g_TroubleSinceMs >= kTroubleGraceMs || g_Lost > 0);
  bool tellLost = !trouble && g_Lost > 0;
  bool tellRecovery = !trouble && g_TroubleReported;
  if (!g_ReopenNotice && !tellTrouble && !tellLost && !tellRecovery) return false;

  // Each sentence ends in a space; the last one's is dropped.
  size_t length = 0;
  if (g_ReopenNotice)
    length += BroxFormat(text + length, size - length,
                         "%s was deleted or replaced; it was "
                         "opened anew. ",
                         g_Path);
  if (tellTrouble)
    length += BroxFormat(text + length, size - length,
                         "Database writes are failing (%s): %d kept to be made again, %d lost. ",
                         g_LastError, g_KeptCount, g_Lost);
  if (tellLost)
    length += BroxFormat(text + length, size - length, "%d database writes were lost. ", g_Lost);
  if (tellRecovery)
    length += BroxFormat(text + length, size - length,
                         "Database writes work again; %d kept writes were made. ", g_Made);
  if (length > 0 && text[length - 1] == ' ') text[--length] = '\0';

  g_ReopenNotice = false;
  g_Lost = 0;
  g_Made = 0;
  g_TroubleReported = tellTrouble || (g_TroubleReported && trouble);
  g_AnyReport = true;
  g_LastReportMs = nowMs;
  return true;
}

void Report(const char* text) {
  ConsolePrint("[Brox] %s\n", text);
  if (DbReportFn report = g_Report.load()) report(text);
}

}  // namespace

bool DbOpen(const char* path) {
  DbClose();
  std::lock_guard<std::mutex> guard(g_DbLock);
  sqlite3* db = OpenConnection(path);
  if (!db) return false;
  g_Db = db;
  g_Path = HeapStrDup(path);
  NoteIdentity();
  return true;
}

void DbClose() {
  std::lock_guard<std::mutex> guard(g_DbLock);
  if (g_Db && g_KeptCount > 0) {
    g_TransactionDepth = 0;
    if (g_TransactionOpen && !sqlite3_get_autocommit(g_Db)) ExecOwn(g_Db, "ROLLBACK;");
    if (g_TransactionOpen) KeepJournal();
    g_TransactionOpen = false;
    WaitBudget wait(kShutdownWaitUs);
    for (int round = 0; g_KeptCount > 0 && round < kMaxKeptWrites / kReplayBatch + 1; ++round) {
      int before = g_KeptCount;
      ReplayLocked(kReplayBatch, kShutdownWaitUs);
      if (g_KeptCount == before) break;
    }
  }
  if (g_KeptCount > 0) ConsolePrint("[Brox] %d kept database writes were lost\n", g_KeptCount);
  DropFirst(g_KeptCount);
  g_KeptHead = 0;
  CloseLocked();
  BroxFree(g_Path);
  g_Path = nullptr;
  g_HaveIdentity = false;
  g_FileMoved = false;
  g_SchemaPending = false;
  g_LastError[0] = '\0';
  g_Lost = 0;
  g_Made = 0;
  g_TroubleSinceMs = -1;
  g_AnyReport = false;
  g_ReopenNotice = false;
  g_TroubleReported = false;
}

bool DbIsOpen() {
  std::lock_guard<std::mutex> guard(g_DbLock);
  return g_Db != nullptr;
}

const char* DbFilePath() {
  const char* path = g_Db ? sqlite3_db_filename(g_Db, "main") : nullptr;
  return path && *path ? path : nullptr;
}

void StartDatabase() {
  if (!DbOpen("Brox.db")) ConsolePrint("could not open database\n");
  DbEnsureSchema();
}

void DbEnsureSchema() {
  std::lock_guard<std::mutex> guard(g_DbLock);
  if (g_Db) g_SchemaPending = SchemaStillPending();
}

char* DbQuery(DbResult* result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* statement = sqlite3_vmprintf(format, args);
  va_end(args);
  if (!statement) FatalError(kOutOfMemoryText);
  char* error = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_DbLock);
    error = RunText(statement, result);
  }
  sqlite3_free(statement);
  return error;
}

char* DbQueryOperator(DbResult* result, const char* text, int maxRows, size_t maxBytes,
                      int* leftOut) {
  RowBound bound{maxRows, maxBytes, 0};
  char* error = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_DbLock);
    if (g_Db) sqlite3_set_authorizer(g_Db, RefuseAttach, nullptr);
    g_RowBound = &bound;
    error = RunText(text ? text : "", result);
    g_RowBound = nullptr;
    if (g_Db) sqlite3_set_authorizer(g_Db, nullptr, nullptr);
  }
  if (leftOut) *leftOut = bound.leftOut;
  return error;
}

void DbTick() { DbTickAt(SteadyMicros() / 1000); }

void DbTickAt(int64_t nowMs) {
  char text[768];
  bool report = false;
  {
    std::lock_guard<std::mutex> guard(g_DbLock);
    if (g_Path && g_TransactionDepth == 0) {
      WaitBudget wait(0);
      if (g_Db) CheckIdentity();
      if (g_FileMoved) Reopen();
      if (g_SchemaPending && !g_FileMoved) g_SchemaPending = SchemaStillPending(false);
      ReplayLocked(kReplayBatch, kReplayBudgetUs);
    }
    report = ComposeReport(nowMs, text, sizeof(text));
  }
  if (report) Report(text);
}

void SetDbReport(DbReportFn fn) { g_Report.store(fn); }

int DbKeptWrites() {
  std::lock_guard<std::mutex> guard(g_DbLock);
  return g_KeptCount;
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
  std::lock_guard<std::mutex> guard(g_DbLock);
  if (g_TransactionDepth++ == 0) {
    g_TransactionOpen = g_Db && ExecOwn(g_Db, "BEGIN;");
    ClearJournal();
  }
}

void DbCommit() {
  std::lock_guard<std::mutex> guard(g_DbLock);
  if (g_TransactionDepth == 0) return;
  if (--g_TransactionDepth > 0 || !g_TransactionOpen) return;
  g_TransactionOpen = false;
  if (sqlite3_get_autocommit(g_Db)) {
    // SQLite already rolled the transaction back (a failure inside it).
    KeepJournal();
    return;
  }
  // A failed COMMIT (reported) leaves the transaction open; roll it back so
  // later statements are not held in it, and keep its writes.
  if (!ExecOwn(g_Db, "COMMIT;")) {
    if (!sqlite3_get_autocommit(g_Db)) ExecOwn(g_Db, "ROLLBACK;");
    KeepJournal();
    return;
  }
  ClearJournal();
}

}  // namespace brox
