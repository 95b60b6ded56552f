// The SQLite connection, DbQuery's text results, and the writes kept through
// an outage of the database.
#include "db/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>  // std::call_once
#include <thread>

#include "db/ban_expiry.h"
#include "db/pg_store.h"
#include "db/searches.h"
#include "host/console.h"
#include "runtime/fatal.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/thread_annotations.h"

namespace brox {

namespace {

// How long a statement waits for another connection's lock, and the step of
// that wait. The game thread must not stall for long: a write that still
// finds the lock taken is kept instead.
constexpr int kStatementWaitUs = 2000;
constexpr int kShutdownWaitUs = 200000;
constexpr int kWaitStepUs = 250;
constexpr int kYieldUs = 300;
// One DbTick makes at most this many kept writes, in one transaction, and
// stops starting new ones after kReplayBudgetUs.
constexpr int kReplayBatch = 64;
constexpr int64_t kReplayBudgetUs = 500;
// Reports: trouble is told once writes have failed this long, and no report
// follows another within kReportIntervalMs.
constexpr int64_t kTroubleGraceMs = 1000;
constexpr int64_t kReportIntervalMs = 60000;

// The wait allowed to statements of this thread (see BusyWait), and when
// the current wait began.
thread_local int t_WaitBudgetUs = kStatementWaitUs;
thread_local int64_t t_WaitStartUs = 0;
// Whether the last DbQuery of this thread kept a write instead of making it.
thread_local bool t_LastKept = false;

std::atomic<DbReportFn> g_Report{nullptr};

// g_DbLock guards every variable below. Held while a statement runs; never
// while calling the report hook.
Mutex g_DbLock;

sqlite3* g_Db GUARDED_BY(g_DbLock) = nullptr;
// The opened path and the identity (device, inode) of the file it named.
char* g_Path GUARDED_BY(g_DbLock) = nullptr;
bool g_HaveIdentity GUARDED_BY(g_DbLock) = false;
dev_t g_Device GUARDED_BY(g_DbLock) = 0;
ino_t g_Inode GUARDED_BY(g_DbLock) = 0;
// The path no longer names the opened file: writes are held until DbTick has
// opened the new one. g_SchemaPending: the reopened file still lacks the
// schema (creating it failed); writes are held too.
bool g_FileMoved GUARDED_BY(g_DbLock) = false;
bool g_SchemaPending GUARDED_BY(g_DbLock) = false;

// Depth of DbBegin calls, and whether the outermost BEGIN took effect (a
// failed BEGIN must not be followed by a COMMIT that reports its own error).
int g_TransactionDepth GUARDED_BY(g_DbLock) = 0;
bool g_TransactionOpen GUARDED_BY(g_DbLock) = false;

// A write kept to be made later: its statement text, its id in the kept
// writes' file and its place in that file's order; for a ban, the ban itself
// (enforced at the join while the write waits).
struct KeptWrite {
  char* Text;
  int64_t Id;
  int64_t Order;
  bool InFile;  // written to the kept writes' file: it survives a quit or crash
  DbBan* Ban;   // heap, or null
};

// Kept writes, oldest first: a ring (one statement each, or the rest of a
// text), with the total length of their texts.
KeptWrite g_Kept[kMaxKeptWrites] GUARDED_BY(g_DbLock);
int g_KeptHead GUARDED_BY(g_DbLock) = 0;
int g_KeptCount GUARDED_BY(g_DbLock) = 0;
size_t g_KeptBytes GUARDED_BY(g_DbLock) = 0;
// Writes made inside the open transaction: when SQLite rolls the whole
// transaction back (a full disk), they are kept ahead of the failed one.
// KeptWrite blocks (Id and Order unset).
PtrArray g_Journal GUARDED_BY(g_DbLock) = {nullptr, 0, 0};

// The kept writes' file ("<database>-kept"): every kept write is appended to
// it as it is kept, so it survives a quit or a crash of the server and is
// made at the next start. A write that is made notes its id in the table
// BroxKeptWrites in the same transaction, so none is made twice; once every
// kept write is made the file is emptied and the noted ids are let go.
int g_KeptFile GUARDED_BY(g_DbLock) = -1;
int64_t g_NextKeptId GUARDED_BY(g_DbLock) = 1;
int64_t g_HeadOrder GUARDED_BY(g_DbLock) =
    0;  // the next write kept ahead of the others gets one less
int64_t g_TailOrder GUARDED_BY(g_DbLock) = 0;       // the next write kept after them gets one more
bool g_ForgetMadeIds GUARDED_BY(g_DbLock) = false;  // the file was emptied: the noted ids may go

// Report state: the last failure's text, writes lost and kept writes made
// since the last report, when the current trouble began (-1: none), and
// whether a reopen or a reported trouble waits to be told.
char g_LastError[256] GUARDED_BY(g_DbLock) = "";
int g_Lost GUARDED_BY(g_DbLock) = 0;
int g_Made GUARDED_BY(g_DbLock) = 0;
int64_t g_TroubleSinceMs GUARDED_BY(g_DbLock) = -1;
bool g_AnyReport GUARDED_BY(g_DbLock) = false;
int64_t g_LastReportMs GUARDED_BY(g_DbLock) = 0;
bool g_ReopenNotice GUARDED_BY(g_DbLock) = false;
bool g_TroubleReported GUARDED_BY(g_DbLock) = false;

// A write failed because the disk (or the database's size limit) was full.
// Each transaction appends its pages to the write-ahead log, which starts
// again from its beginning only after a checkpoint; the connection's own
// checkpoints wait for 1000 pages (or are left to the index thread). Made in
// many small transactions, kept writes would then take all the room freed
// with log pages, and once the log has it no checkpoint can run either (it
// must grow the database file): writes would fail for good. So while this
// is set every replay is followed by a checkpoint, and the log keeps using
// the same pages. Cleared once every kept write is made and the log folded.
bool g_DiskWasFull GUARDED_BY(g_DbLock) = false;

void NoteFailureCode(int rc) REQUIRES(g_DbLock) {
  if ((rc & 0xff) == SQLITE_FULL) g_DiskWasFull = true;
}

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

// Busy handler, while the thread's budget lasts. The index thread is told
// (it lets go of the lock at once when it holds it, see
// LeaveWriteLockToGame), so the wait begins by giving the core away for a
// moment without sleeping; the lock of another process is waited for in
// steps.
int BusyWait(void*, int calls) {
  const int64_t now = SteadyMicros();
  if (calls == 0) t_WaitStartUs = now;
  const int64_t waited = now - t_WaitStartUs;
  const bool yielding = waited < kYieldUs;
  if (waited + (yielding ? 0 : kWaitStepUs) > t_WaitBudgetUs || t_WaitBudgetUs <= 0) return 0;
  LeaveWriteLockToGame();
  if (yielding)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::microseconds(kWaitStepUs));
  return 1;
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

// Steps a prepared statement to its end, collecting rows. SQLITE_DONE on
// success, else the failure's code (the message is the connection's).
int StepAll(sqlite3_stmt* statement, DbResult* result) REQUIRES(g_DbLock) {
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      CollectRow(statement, result);
      continue;
    }
    return rc;
  }
}

char* CopyText(const char* text, size_t length) {
  auto* copy = static_cast<char*>(BroxAlloc(length + 1));
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// ---- kept writes (g_DbLock held) -----------------------------------------

KeptWrite& KeptAt(int i) REQUIRES(g_DbLock) { return g_Kept[(g_KeptHead + i) % kMaxKeptWrites]; }

bool HasRoom(size_t length) REQUIRES(g_DbLock) {
  return g_KeptCount < kMaxKeptWrites && g_KeptBytes + length <= kMaxKeptBytes;
}

DbBan* CopyBan(const DbBan* ban) {
  if (!ban) return nullptr;
  auto* copy = static_cast<DbBan*>(BroxAlloc(sizeof(DbBan)));
  *copy = *ban;
  return copy;
}

void JournalPath(char* out, size_t size) REQUIRES(g_DbLock) {
  BroxFormat(out, size, "%s-kept", g_Path);
}

// Appends one record to the kept writes' file:
//   "W <id> <order> <text bytes> <ban bytes>\n" <text> <ban> "\n"
// the ban (when there is one) as its six fields (nick, address, who, reason,
// time, end), each ended by a zero byte. Files written before bans could end
// have the first five only.
bool AppendToFile(const KeptWrite& write) REQUIRES(g_DbLock) {
  if (!g_Path) return false;
  if (g_KeptFile < 0) {
    char path[4200];
    JournalPath(path, sizeof path);
    g_KeptFile = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_KeptFile < 0) return false;
  }
  char ban[sizeof(DbBan) + 64];  // the texts and two numbers
  size_t banLength = 0;
  if (write.Ban) {
    char time[24];
    char expires[24];
    BroxFormat(time, sizeof time, "%lld", static_cast<long long>(write.Ban->Time));
    BroxFormat(expires, sizeof expires, "%lld", static_cast<long long>(write.Ban->Expires));
    const char* fields[] = {write.Ban->Nick,   write.Ban->Ip, write.Ban->WhoBy,
                            write.Ban->Reason, time,          expires};
    for (const char* field : fields) {
      size_t length = std::strlen(field) + 1;
      std::memcpy(ban + banLength, field, length);
      banLength += length;
    }
  }
  size_t textLength = std::strlen(write.Text);
  char head[96];
  size_t headLength =
      BroxFormat(head, sizeof head, "W %lld %lld %zu %zu\n", static_cast<long long>(write.Id),
                 static_cast<long long>(write.Order), textLength, banLength);
  size_t total = headLength + textLength + banLength + 1;
  auto* record = static_cast<char*>(BroxAlloc(total));
  std::memcpy(record, head, headLength);
  std::memcpy(record + headLength, write.Text, textLength);
  if (banLength) std::memcpy(record + headLength + textLength, ban, banLength);
  record[total - 1] = '\n';
  bool written = ::write(g_KeptFile, record, total) == static_cast<ssize_t>(total);
  BroxFree(record);
  return written;
}

// Keeps `length` bytes of `text` after the kept writes; false (counted as
// lost) when there is no room.
bool KeepLast(const char* text, size_t length, const DbBan* ban) REQUIRES(g_DbLock) {
  if (!HasRoom(length)) {
    ++g_Lost;
    return false;
  }
  KeptWrite& write = KeptAt(g_KeptCount);
  write = KeptWrite{CopyText(text, length), g_NextKeptId++, ++g_TailOrder, false, CopyBan(ban)};
  write.InFile = AppendToFile(write);
  ++g_KeptCount;
  g_KeptBytes += length;
  return true;
}

// Keeps the heap write `taken` (text and ban taken) ahead of the kept writes.
void KeepFirst(KeptWrite* taken) REQUIRES(g_DbLock) {
  size_t length = std::strlen(taken->Text);
  if (!HasRoom(length)) {
    ++g_Lost;
    BroxFree(taken->Text);
    BroxFree(taken->Ban);
    BroxFree(taken);
    return;
  }
  g_KeptHead = (g_KeptHead + kMaxKeptWrites - 1) % kMaxKeptWrites;
  KeptWrite& write = KeptAt(0);
  write = KeptWrite{taken->Text, g_NextKeptId++, --g_HeadOrder, false, taken->Ban};
  BroxFree(taken);
  write.InFile = AppendToFile(write);
  ++g_KeptCount;
  g_KeptBytes += length;
}

// Every kept write was made (or dropped): the file is emptied, and the ids
// noted so far may be let go.
void ForgetFile() REQUIRES(g_DbLock) {
  if (g_KeptFile >= 0 && ftruncate(g_KeptFile, 0) == 0) g_ForgetMadeIds = true;
  g_HeadOrder = 0;
  g_TailOrder = 0;
}

void DropFirst(int n) REQUIRES(g_DbLock) {
  for (int i = 0; i < n; ++i) {
    KeptWrite& write = KeptAt(0);
    g_KeptBytes -= std::strlen(write.Text);
    BroxFree(write.Text);
    BroxFree(write.Ban);
    write = KeptWrite{};
    g_KeptHead = (g_KeptHead + 1) % kMaxKeptWrites;
    --g_KeptCount;
  }
  if (n > 0 && g_KeptCount == 0) ForgetFile();
}

void ClearJournal() REQUIRES(g_DbLock) {
  for (int i = 0; i < g_Journal.count; ++i) {
    auto* write = static_cast<KeptWrite*>(g_Journal.items[i]);
    BroxFree(write->Text);
    BroxFree(write->Ban);
  }
  PtrArrayFreeAll(&g_Journal);
}

// The open transaction was rolled back: its writes are kept first, in order.
void KeepJournal() REQUIRES(g_DbLock) {
  for (int i = g_Journal.count - 1; i >= 0; --i)
    KeepFirst(static_cast<KeptWrite*>(g_Journal.items[i]));
  BroxFree(g_Journal.items);
  g_Journal = PtrArray{nullptr, 0, 0};
}

bool WritesWait() REQUIRES(g_DbLock) { return g_KeptCount > 0 || g_FileMoved || g_SchemaPending; }

// ---- the connection (g_DbLock held) --------------------------------------

bool StatPath(struct stat* info) REQUIRES(g_DbLock) { return g_Path && stat(g_Path, info) == 0; }

void NoteIdentity() REQUIRES(g_DbLock) {
  struct stat info;
  g_HaveIdentity = StatPath(&info);
  if (g_HaveIdentity) {
    g_Device = info.st_dev;
    g_Inode = info.st_ino;
  }
}

// Whether the path now names another file, or none.
void CheckIdentity() REQUIRES(g_DbLock) {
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
    "CREATE TABLE IF NOT EXISTS Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER, "
    "Expires INTEGER);"
    "CREATE TABLE IF NOT EXISTS Players(Nick TEXT, JOINMSG TEXT, PPageC TEXT, PPageS TEXT);"
    "CREATE TABLE IF NOT EXISTS Log(Type TEXT, Action TEXT, time INTEGER);"
    "CREATE TABLE IF NOT EXISTS NodeBans(uID INTEGER PRIMARY KEY, Nick TEXT, Node TEXT, "
    "Reason TEXT, Banner TEXT, Date TEXT);"
    "CREATE TABLE IF NOT EXISTS Ranks(Nick TEXT, Points INTEGER, Kills INTEGER, "
    "Deaths INTEGER, VehicleKills INTEGER, BuildingKills INTEGER);"
    "CREATE INDEX IF NOT EXISTS BansByNick ON Bans(Nick);"
    "CREATE INDEX IF NOT EXISTS BansByIP ON Bans(IP);"
    // The join gate asks whether a nick and address pair is there: an address
    // an evader came back from often has many rows.
    "CREATE INDEX IF NOT EXISTS BansByNickAndIP ON Bans(Nick, IP);"
    "CREATE INDEX IF NOT EXISTS NodeBansByNode ON NodeBans(Node);"
    "CREATE INDEX IF NOT EXISTS NodeBansByNick ON NodeBans(Nick);"
    "CREATE INDEX IF NOT EXISTS PlayersByNick ON Players(Nick);"
    "CREATE INDEX IF NOT EXISTS RanksByNick ON Ranks(Nick);";

// Creates the schema in one transaction. True when that must be tried again
// (it failed for a passing reason): writes wait for it meanwhile. Retries
// from DbTick do not print (the reports tell of them). With `fold`, a new
// database's schema is folded from the log into the file at once (start-up):
// otherwise the log keeps its pages until 1000 have gathered, and a disk
// that fills meanwhile must later find room for both copies at the first
// checkpoint.
bool SchemaStillPending(bool print = true, bool fold = false) REQUIRES(g_DbLock) {
  if (!g_Db) return false;
  int rc = ExecOwnCode(g_Db, "BEGIN IMMEDIATE;", print);
  if (rc == SQLITE_OK) {
    // A database without its tables gets the search indexes with them (for
    // an older one they are built off the game thread, see searches.h).
    sqlite3_stmt* lookup = nullptr;
    bool fresh = false;
    if (sqlite3_prepare_v2(g_Db, "SELECT 1 FROM sqlite_master WHERE name IN ('Log', 'NodeBans');",
                           -1, &lookup, nullptr) == SQLITE_OK)
      fresh = sqlite3_step(lookup) == SQLITE_DONE;
    sqlite3_finalize(lookup);
    rc = ExecOwnCode(g_Db, kSchema, print);
    if (rc == SQLITE_OK && fresh && !MakeSearchIndexes(g_Db)) NoteError(sqlite3_errmsg(g_Db));
    if (rc == SQLITE_OK) rc = ExecOwnCode(g_Db, "COMMIT;", print);
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(g_Db)) ExecOwn(g_Db, "ROLLBACK;");
    if (rc == SQLITE_OK && fresh && fold)
      sqlite3_wal_checkpoint_v2(g_Db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  return rc != SQLITE_OK && IsPassing(rc);
}

void FinalizeCache() REQUIRES(g_DbLock);
void FreeCache() REQUIRES(g_DbLock);

// Opens the file the path names now, in place of the moved one. The old
// connection's log is first folded into the old file and emptied (SQLite
// does not do that when closing a moved file, and the new connection would
// take the log, which it finds by name, for its own); then it is closed.
// When the path names no file, log files still there belong to the old file
// and are removed.
// When the new file cannot be opened there is no connection until a later
// DbTick opens it; statements meanwhile fail as without a database.
void Reopen() REQUIRES(g_DbLock) {
  FinalizeCache();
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

void CloseLocked() REQUIRES(g_DbLock) {
  FreeCache();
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
void AfterPassingFailure(const char* message, int rc) REQUIRES(g_DbLock) {
  NoteError(message);
  NoteFailureCode(rc);
  if (g_TransactionOpen && sqlite3_get_autocommit(g_Db)) {
    g_TransactionOpen = false;
    KeepJournal();
  }
}

// Runs every statement of `text` (see DbQuery). Null on success. A write
// kept rather than made carries `ban` with it (null for none) and sets
// t_LastKept.
char* RunText(const char* text, DbResult* result, const DbBan* ban = nullptr) REQUIRES(g_DbLock) {
  t_LastKept = false;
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
      t_LastKept = true;
      if (!KeepLast(next, length, ban)) {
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
      AfterPassingFailure(message, rc);
      BroxFree(message);
      t_LastKept = true;
      if (!KeepLast(next, length, ban)) {
        DbFreeResult(result);
        return HeapStrDup(g_LastError);
      }
    } else {
      sqlite3_finalize(statement);
      if (write && g_TransactionOpen && g_Journal.count < kMaxKeptWrites) {
        auto* made = static_cast<KeptWrite*>(BroxAlloc(sizeof(KeptWrite)));
        *made = KeptWrite{CopyText(next, length), 0, 0, false, CopyBan(ban)};
        PtrArrayPush(&g_Journal, made);
      }
    }
    next = tail;
  }
  return nullptr;
}

// ---- statements prepared once (g_DbLock held) ----------------------------
//
// DbQuery's formats are mostly fixed texts whose values come in as '%q'
// (a whole quoted text), %d or %lld: such a format is turned once into a
// statement with parameters ("?"), prepared once and kept, and each call
// binds its values. Parsing and planning a statement was most of a join's
// cost. Any other format (%s, %Q, %w, a %q inside a longer quoted text such
// as a LIKE pattern, several statements) takes the text path, as does a
// null text value. A write kept through an outage keeps its full text, as
// SQLite expands it with the bound values.

enum class Bound : uint8_t { kText, kInt, kInt64, kIntText, kInt64Text };
constexpr int kMaxBound = 16;
constexpr int kCacheSlots = 64;

struct CachedStatement {
  const char* Format;  // the caller's format, for the quick look-up
  char* FormatCopy;    // its text: a buffer used again for another format is told apart
  bool Bindable;
  int Count;
  Bound Kinds[kMaxBound];
  char* Sql;  // the statement with parameters
  sqlite3_stmt* Statement;
};

CachedStatement g_Cache[kCacheSlots] GUARDED_BY(g_DbLock);

void FreeCached(CachedStatement& entry) {
  sqlite3_finalize(entry.Statement);
  BroxFree(entry.FormatCopy);
  BroxFree(entry.Sql);
  entry = CachedStatement{};
}

// Before the connection closes or another one opens.
void FinalizeCache() REQUIRES(g_DbLock) {
  for (CachedStatement& entry : g_Cache)
    if (entry.Statement) {
      sqlite3_finalize(entry.Statement);
      entry.Statement = nullptr;
    }
}

void FreeCache() REQUIRES(g_DbLock) {
  for (CachedStatement& entry : g_Cache) FreeCached(entry);
}

// Turns `format` into entry.Sql and entry.Kinds; false when it must take
// the text path.
bool Convert(const char* format, CachedStatement& entry) {
  size_t length = std::strlen(format);
  auto* sql = static_cast<char*>(BroxAlloc(length + 1));
  size_t out = 0;
  bool inLiteral = false;
  size_t literalStart = 0;
  for (size_t i = 0; i < length;) {
    char c = format[i];
    if (c == '\'') {
      if (inLiteral && format[i + 1] == '\'') {  // a doubled quote inside a text
        sql[out++] = '\'';
        sql[out++] = '\'';
        i += 2;
        continue;
      }
      if (!inLiteral) literalStart = out;
      inLiteral = !inLiteral;
      sql[out++] = c;
      ++i;
      continue;
    }
    if (c != '%') {
      sql[out++] = c;
      ++i;
      continue;
    }
    if (format[i + 1] == '%') {
      sql[out++] = '%';
      i += 2;
      continue;
    }
    Bound kind;
    size_t used;
    if (format[i + 1] == 'q') {
      kind = Bound::kText;
      used = 2;
    } else if (format[i + 1] == 'd') {
      kind = inLiteral ? Bound::kIntText : Bound::kInt;
      used = 2;
    } else if (std::strncmp(format + i + 1, "lld", 3) == 0) {
      kind = inLiteral ? Bound::kInt64Text : Bound::kInt64;
      used = 4;
    } else {
      BroxFree(sql);
      return false;
    }
    if (entry.Count == kMaxBound) {
      BroxFree(sql);
      return false;
    }
    if (inLiteral) {
      // Only a whole quoted text: '%q', '%d'.
      if (literalStart + 1 != out || format[i + used] != '\'') {
        BroxFree(sql);
        return false;
      }
      out = literalStart;
      used += 1;  // the closing quote
      inLiteral = false;
    } else if (kind == Bound::kText) {
      BroxFree(sql);
      return false;
    }
    sql[out++] = '?';
    entry.Kinds[entry.Count++] = kind;
    i += used;
  }
  sql[out] = '\0';
  entry.Sql = sql;
  return !inLiteral;
}

bool Blank(const char* text) {
  for (; *text; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != ';')
      return false;
  return true;
}

CachedStatement& CacheEntry(const char* format) REQUIRES(g_DbLock) {
  size_t slot = (reinterpret_cast<uintptr_t>(format) >> 3) % kCacheSlots;
  CachedStatement& entry = g_Cache[slot];
  if (entry.Format == format && entry.FormatCopy && std::strcmp(entry.FormatCopy, format) == 0)
    return entry;
  FreeCached(entry);
  entry.Format = format;
  entry.FormatCopy = HeapStrDup(format);
  entry.Bindable = Convert(format, entry);
  return entry;
}

// Keeps the statement's text with its bound values (see KeepLast).
bool KeepExpanded(sqlite3_stmt* statement) REQUIRES(g_DbLock) {
  char* text = sqlite3_expanded_sql(statement);
  if (!text) FatalError(kOutOfMemoryText);
  bool kept = KeepLast(text, std::strlen(text), nullptr);
  sqlite3_free(text);
  return kept;
}

// Runs `format` with `args` through its kept statement. False, with nothing
// done, when the call must take the text path instead; else *error as
// DbQuery returns it.
bool RunCached(const char* format, va_list args, DbResult* result, char** error)
    REQUIRES(g_DbLock) {
  if (!g_Db) return false;
  CachedStatement& entry = CacheEntry(format);
  if (!entry.Bindable) return false;
  if (!entry.Statement) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(g_Db, entry.Sql, -1, SQLITE_PREPARE_PERSISTENT, &entry.Statement,
                           &tail) != SQLITE_OK ||
        !entry.Statement) {
      // Reported by the text path (a missing table, an unreadable file).
      sqlite3_finalize(entry.Statement);
      entry.Statement = nullptr;
      return false;
    }
    if (!Blank(tail)) {
      sqlite3_finalize(entry.Statement);
      entry.Statement = nullptr;
      entry.Bindable = false;
      return false;
    }
  }
  sqlite3_stmt* statement = entry.Statement;
  for (int i = 0; i < entry.Count; ++i) {
    char number[24];
    switch (entry.Kinds[i]) {
      case Bound::kText: {
        const char* text = va_arg(args, const char*);
        if (!text) {
          sqlite3_clear_bindings(statement);
          return false;
        }
        sqlite3_bind_text(statement, i + 1, text, -1, SQLITE_STATIC);
        break;
      }
      case Bound::kInt:
        sqlite3_bind_int(statement, i + 1, va_arg(args, int));
        break;
      case Bound::kInt64:
        sqlite3_bind_int64(statement, i + 1, va_arg(args, long long));
        break;
      case Bound::kIntText:
        BroxFormat(number, sizeof number, "%d", va_arg(args, int));
        sqlite3_bind_text(statement, i + 1, number, -1, SQLITE_TRANSIENT);
        break;
      case Bound::kInt64Text:
        BroxFormat(number, sizeof number, "%lld", va_arg(args, long long));
        sqlite3_bind_text(statement, i + 1, number, -1, SQLITE_TRANSIENT);
        break;
    }
  }
  t_LastKept = false;
  *error = nullptr;
  if (g_TransactionDepth == 0) CheckIdentity();
  bool write = !sqlite3_stmt_readonly(statement);
  if (write && WritesWait()) {
    t_LastKept = true;
    if (!KeepExpanded(statement))
      *error = HeapStrDup(g_LastError[0] ? g_LastError : sqlite3_errstr(SQLITE_FULL));
  } else {
    int rc = StepAll(statement, result);
    if (rc != SQLITE_DONE) {
      char* message = HeapStrDup(sqlite3_errmsg(g_Db));
      if (!write || !IsPassing(rc)) {
        DbFreeResult(result);
        ConsolePrint("Sqlite error: %s\n", message);
        *error = message;
      } else {
        BroxFree(ReportError(message));
        AfterPassingFailure(message, rc);
        BroxFree(message);
        t_LastKept = true;
        if (!KeepExpanded(statement)) {
          DbFreeResult(result);
          *error = HeapStrDup(g_LastError);
        }
      }
    } else if (write && g_TransactionOpen && g_Journal.count < kMaxKeptWrites) {
      char* text = sqlite3_expanded_sql(statement);
      if (!text) FatalError(kOutOfMemoryText);
      auto* made = static_cast<KeptWrite*>(BroxAlloc(sizeof(KeptWrite)));
      *made = KeptWrite{HeapStrDup(text), 0, 0, false, nullptr};
      sqlite3_free(text);
      PtrArrayPush(&g_Journal, made);
    }
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return true;
}

// Runs one kept text inside the replay transaction. A statement that fails
// for good is reported and left out; SQLITE_OK, or the code of a passing
// failure (the caller rolls back).
int ReplayOne(const char* text) REQUIRES(g_DbLock) {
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

// Notes inside the replay transaction that the kept write `id` was made. A
// database without the table (its schema was not made) notes nothing.
int NoteMade(int64_t id) REQUIRES(g_DbLock) {
  // Prepared each time: the replay may just have made the table.
  sqlite3_stmt* note = nullptr;
  if (sqlite3_prepare_v2(g_Db, "INSERT OR IGNORE INTO BroxKeptWrites(Id) VALUES(?);", -1, &note,
                         nullptr) != SQLITE_OK)
    return SQLITE_OK;
  sqlite3_bind_int64(note, 1, id);
  int rc = sqlite3_step(note);
  sqlite3_finalize(note);
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  if (rc != SQLITE_OK && IsPassing(rc)) {
    NoteError(sqlite3_errmsg(g_Db));
    return rc;
  }
  return SQLITE_OK;
}

// Lets go of the noted ids once the file was emptied and nothing waits: the
// table goes (it is made again by the next replay). A failure is left for a
// later call.
void ForgetMadeIds() REQUIRES(g_DbLock) {
  if (!g_ForgetMadeIds || g_KeptCount > 0 || !g_Db || g_TransactionDepth > 0) return;
  int rc = sqlite3_exec(g_Db, "DROP TABLE IF EXISTS BroxKeptWrites;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK || !IsPassing(rc)) g_ForgetMadeIds = false;
}

// After a full disk (see g_DiskWasFull), at each tick after the replay:
// folds the log back into the file. A passive checkpoint waits for nothing
// and copies the pages of the last replay (the log was folded after the one
// before). It fails while the disk is still too full to grow the file; the
// next tick tries again.
void FoldLogAfterFullDisk() REQUIRES(g_DbLock) {
  if (!g_DiskWasFull || !g_Db || g_TransactionDepth > 0) return;
  int rc = sqlite3_wal_checkpoint_v2(g_Db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc == SQLITE_OK && g_KeptCount == 0) g_DiskWasFull = false;
}

// Makes the oldest kept writes in one transaction, without waiting for a
// lock; all of them stay kept when any fails for a passing reason.
void ReplayLocked(int maxWrites, int64_t budgetUs) REQUIRES(g_DbLock) {
  if (!g_Db || g_KeptCount == 0 || g_FileMoved || g_SchemaPending || g_TransactionDepth > 0) return;
  int64_t start = SteadyMicros();
  if (sqlite3_exec(g_Db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    NoteError(sqlite3_errmsg(g_Db));
    return;
  }
  // Ids of the kept writes made since the kept writes' file was last emptied.
  sqlite3_exec(g_Db, "CREATE TABLE IF NOT EXISTS BroxKeptWrites(Id INTEGER PRIMARY KEY);", nullptr,
               nullptr, nullptr);
  int done = 0;
  int rc = SQLITE_OK;
  // At least one write per call, however slow the machine.
  while (done < g_KeptCount && done < maxWrites &&
         (done == 0 || SteadyMicros() - start < budgetUs)) {
    rc = ReplayOne(KeptAt(done).Text);
    if (rc != SQLITE_OK) break;
    rc = NoteMade(KeptAt(done).Id);
    if (rc != SQLITE_OK) break;
    ++done;
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(g_Db, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) NoteError(sqlite3_errmsg(g_Db));
  }
  if (rc != SQLITE_OK) {
    NoteFailureCode(rc);
    if (!sqlite3_get_autocommit(g_Db)) sqlite3_exec(g_Db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return;
  }
  DropFirst(done);
  g_Made += done;
}

// ---- the kept writes' file at start (g_DbLock held) ---------------------

// Whether the write `id` was made already (its id is noted); `noted` is the
// prepared lookup, or null when the database has no such table.
bool WasMade(sqlite3_stmt* noted, int64_t id) {
  if (!noted) return false;
  sqlite3_bind_int64(noted, 1, id);
  bool made = sqlite3_step(noted) == SQLITE_ROW;
  sqlite3_reset(noted);
  return made;
}

// Reads a number ended by `end` at `at`; false when there is none.
bool ReadNumber(const char*& at, const char* limit, char end, long long* value) {
  char* stop = nullptr;
  errno = 0;
  long long number = std::strtoll(at, &stop, 10);
  if (stop == at || stop >= limit || *stop != end || errno != 0) return false;
  *value = number;
  at = stop + 1;
  return true;
}

// The end of the ban that the kept statement `text` (`length` bytes) adds,
// or 0 (permanent). Records of five ban fields were written both before bans
// could end, whose statements name no Expires, and by a Brox whose bans could
// end but whose file did not carry the end yet: its statement gives it as
// "NULLIF(<end>, 0)", the one NULLIF outside the quoted texts.
int64_t KeptStatementExpires(const char* text, size_t length) {
  static constexpr char kInsert[] = "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) ";
  static constexpr char kNullIf[] = "NULLIF(";
  constexpr size_t kInsertLength = sizeof kInsert - 1;
  constexpr size_t kNullIfLength = sizeof kNullIf - 1;
  if (length < kInsertLength || std::memcmp(text, kInsert, kInsertLength) != 0) return 0;
  bool quoted = false;  // a doubled quote inside a text closes and opens it again
  for (size_t i = kInsertLength; i < length; ++i) {
    if (text[i] == '\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted || length - i < kNullIfLength || std::memcmp(text + i, kNullIf, kNullIfLength) != 0)
      continue;
    const char* at = text + i + kNullIfLength;
    long long end = 0;
    if (!ReadNumber(at, text + length, ',', &end) || end < 0) return 0;
    return end;
  }
  return 0;
}

// The ban fields of a record (six texts ended by zero bytes; five in a file
// from before the end was written there: then the end is read from the
// statement `text`).
DbBan* ParseBan(const char* at, size_t length, const char* text, size_t textLength) {
  const char* fields[6] = {};
  const char* end = at + length;
  for (int i = 0; i < 6 && at < end; ++i) {
    const void* zero = std::memchr(at, 0, static_cast<size_t>(end - at));
    if (!zero) return nullptr;
    fields[i] = at;
    at = static_cast<const char*>(zero) + 1;
  }
  if (!fields[4]) return nullptr;
  auto* ban = static_cast<DbBan*>(BroxAlloc(sizeof(DbBan)));
  *ban = DbBan{};
  BroxFormat(ban->Nick, sizeof ban->Nick, "%s", fields[0]);
  BroxFormat(ban->Ip, sizeof ban->Ip, "%s", fields[1]);
  BroxFormat(ban->WhoBy, sizeof ban->WhoBy, "%s", fields[2]);
  BroxFormat(ban->Reason, sizeof ban->Reason, "%s", fields[3]);
  ban->Time = std::strtoll(fields[4], nullptr, 10);
  ban->Expires =
      fields[5] ? std::strtoll(fields[5], nullptr, 10) : KeptStatementExpires(text, textLength);
  return ban;
}

// Takes the writes a quit or a crash left in the kept writes' file, in their
// order, leaving out those already made. A record cut short by a crash ends
// the file: it is cut off there.
void LoadKeptFile() REQUIRES(g_DbLock) {
  char path[4200];
  JournalPath(path, sizeof path);
  g_KeptFile = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_KeptFile < 0) return;
  struct stat info;
  if (fstat(g_KeptFile, &info) != 0 || info.st_size == 0) return;
  size_t size = static_cast<size_t>(info.st_size);
  if (size > 4 * kMaxKeptBytes) size = 4 * kMaxKeptBytes;
  auto* data = static_cast<char*>(BroxAlloc(size + 1));
  ssize_t got = pread(g_KeptFile, data, size, 0);
  size = got > 0 ? static_cast<size_t>(got) : 0;
  data[size] = '\0';

  sqlite3_stmt* noted = nullptr;
  if (sqlite3_prepare_v2(g_Db, "SELECT 1 FROM BroxKeptWrites WHERE Id = ?;", -1, &noted, nullptr) !=
      SQLITE_OK)
    noted = nullptr;
  sqlite3_stmt* largest = nullptr;
  if (sqlite3_prepare_v2(g_Db, "SELECT MAX(Id) FROM BroxKeptWrites;", -1, &largest, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(largest) == SQLITE_ROW)
    g_NextKeptId = sqlite3_column_int64(largest, 0) + 1;
  sqlite3_finalize(largest);

  PtrArray loaded{nullptr, 0, 0};
  const char* at = data;
  const char* limit = data + size;
  while (at < limit) {
    const char* record = at;
    long long id = 0, order = 0, textLength = 0, banLength = 0;
    if (*at != 'W' || at + 2 > limit || at[1] != ' ') break;
    at += 2;
    if (!ReadNumber(at, limit, ' ', &id) || !ReadNumber(at, limit, ' ', &order) ||
        !ReadNumber(at, limit, ' ', &textLength) || !ReadNumber(at, limit, '\n', &banLength) ||
        textLength <= 0 || banLength < 0 || limit - at < textLength + banLength + 1 ||
        at[textLength + banLength] != '\n') {
      at = record;
      break;
    }
    if (id >= g_NextKeptId) g_NextKeptId = id + 1;
    if (!WasMade(noted, id)) {
      auto* write = static_cast<KeptWrite*>(BroxAlloc(sizeof(KeptWrite)));
      *write = KeptWrite{CopyText(at, static_cast<size_t>(textLength)), id, order, true,
                         banLength ? ParseBan(at + textLength, static_cast<size_t>(banLength), at,
                                              static_cast<size_t>(textLength))
                                   : nullptr};
      PtrArrayPush(&loaded, write);
    }
    at += textLength + banLength + 1;
  }
  sqlite3_finalize(noted);
  if (at < limit && ftruncate(g_KeptFile, at - data) != 0) NoteError("the kept writes' file");
  BroxFree(data);

  std::sort(loaded.items, loaded.items + loaded.count, [](void* a, void* b) {
    return static_cast<KeptWrite*>(a)->Order < static_cast<KeptWrite*>(b)->Order;
  });
  for (int i = 0; i < loaded.count; ++i) {
    auto* write = static_cast<KeptWrite*>(loaded.items[i]);
    size_t length = std::strlen(write->Text);
    if (!HasRoom(length)) {
      ++g_Lost;
      BroxFree(write->Text);
      BroxFree(write->Ban);
    } else {
      KeptAt(g_KeptCount) = *write;
      ++g_KeptCount;
      g_KeptBytes += length;
      if (write->Order < g_HeadOrder) g_HeadOrder = write->Order;
      if (write->Order > g_TailOrder) g_TailOrder = write->Order;
    }
    BroxFree(write);
  }
  BroxFree(loaded.items);
  if (g_KeptCount == 0) ForgetFile();
}

// The report due at `nowMs`, if any, into `text`; updates the report state.
bool ComposeReport(int64_t nowMs, char* text, size_t size) REQUIRES(g_DbLock) {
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

namespace {

// SQLite's memory statistics put every allocation of the process behind one
// global mutex, which the worker's long searches (or the shared database's
// thread, building and keeping its copies) then hold against the game
// thread. Nothing reads them. This must come before SQLite's first use in
// the process; later it is refused and changes nothing.
void SqliteStatisticsOff() {
  static std::once_flag statisticsOff;
  std::call_once(statisticsOff, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

bool DbOpen(const char* path) {
  SqliteStatisticsOff();
  DbClose();
  MutexLock<Mutex> guard(g_DbLock);
  sqlite3* db = OpenConnection(path);
  if (!db) return false;
  g_Db = db;
  g_Path = HeapStrDup(path);
  NoteIdentity();
  LoadKeptFile();
  return true;
}

void DbClose() {
  StopPgStore();
  StopLocalCopy();
  StopSearchIndexes();
  MutexLock<Mutex> guard(g_DbLock);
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
  int inFile = 0;
  for (int i = 0; i < g_KeptCount; ++i) inFile += KeptAt(i).InFile ? 1 : 0;
  if (inFile > 0)
    ConsolePrint("[Brox] %d kept database writes will be made at the next start\n", inFile);
  if (g_KeptCount > inFile)
    ConsolePrint("[Brox] %d kept database writes were lost\n", g_KeptCount - inFile);
  bool allMade = g_KeptCount == 0;
  for (int i = 0; i < g_KeptCount; ++i) {
    KeptWrite& write = KeptAt(i);
    BroxFree(write.Text);
    BroxFree(write.Ban);
    write = KeptWrite{};
  }
  g_KeptCount = 0;
  g_KeptBytes = 0;
  g_KeptHead = 0;
  if (g_KeptFile >= 0) close(g_KeptFile);
  g_KeptFile = -1;
  if (allMade && g_Path) {
    // Nothing is left to make: the file goes, then the ids noted for it.
    char path[4200];
    JournalPath(path, sizeof path);
    unlink(path);
    g_ForgetMadeIds = true;
    ForgetMadeIds();
  }
  g_NextKeptId = 1;
  g_HeadOrder = 0;
  g_TailOrder = 0;
  g_ForgetMadeIds = false;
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
  g_DiskWasFull = false;
}

bool DbIsOpen() {
  if (PgStoreActive()) return true;
  MutexLock<Mutex> guard(g_DbLock);
  return g_Db != nullptr;
}

const char* DbFilePath() {
  MutexLock<Mutex> guard(g_DbLock);
  const char* path = g_Db ? sqlite3_db_filename(g_Db, "main") : nullptr;
  return path && *path ? path : nullptr;
}

void StartDatabase() {
  SqliteStatisticsOff();
  // A fleet's shared database, when the settings name one (db/pg_store.h).
  if (StartPgStoreFromSettings()) return;
  if (!DbOpen("Brox.db")) ConsolePrint("could not open database\n");
  DbEnsureSchema();
  DbUpgradeBans();
  StartLocalCopy(DbFilePath());  // the bans hold should the file become unreadable
  StartSearchIndexes();
}

void DbEnsureSchema() {
  MutexLock<Mutex> guard(g_DbLock);
  if (g_Db) g_SchemaPending = SchemaStillPending(true, true);
}

char* DbQuery(DbResult* result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (PgStoreActive()) {
    char* text = sqlite3_vmprintf(format, args);
    va_end(args);
    if (!text) FatalError(kOutOfMemoryText);
    char* failed = PgQuery(result, text);
    sqlite3_free(text);
    return failed;
  }
  if (LocalCopyActive()) {
    va_list forCopy;
    va_copy(forCopy, args);
    LocalCopyWriteFormat(format, forCopy);
    va_end(forCopy);
  }
  va_list again;
  va_copy(again, args);
  char* error = nullptr;
  bool ran = false;
  {
    MutexLock<Mutex> guard(g_DbLock);
    ran = RunCached(format, args, result, &error);
  }
  va_end(args);
  if (ran) {
    va_end(again);
    return error;
  }
  char* statement = sqlite3_vmprintf(format, again);
  va_end(again);
  if (!statement) FatalError(kOutOfMemoryText);
  {
    MutexLock<Mutex> guard(g_DbLock);
    error = RunText(statement, result);
  }
  sqlite3_free(statement);
  return error;
}

void DbTick() { DbTickAt(SteadyMicros() / 1000); }

void DbTickAt(int64_t nowMs) {
  PgTick(nowMs);
  char text[768];
  bool report = false;
  {
    MutexLock<Mutex> guard(g_DbLock);
    if (g_Path && g_TransactionDepth == 0) {
      // The replay waits for no lock, but lets the index thread go first (see
      // BusyWait).
      WaitBudget wait(kYieldUs);
      if (g_Db) CheckIdentity();
      if (g_FileMoved) Reopen();
      if (g_SchemaPending && !g_FileMoved) g_SchemaPending = SchemaStillPending(false);
      ReplayLocked(kReplayBatch, kReplayBudgetUs);
      FoldLogAfterFullDisk();
      ForgetMadeIds();
    }
    report = ComposeReport(nowMs, text, sizeof(text));
  }
  if (report) Report(text);
}

void SetDbReport(DbReportFn fn) {
  g_Report.store(fn);
  PgSetReport(fn);
}

DbWrite DbAddBan(const DbBan& ban, bool unlessThere) {
  const char* format =
      unlessThere
          ? "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) SELECT '%q', '%q', '%q', "
            "'%q', %lld, NULLIF(%lld, 0) WHERE NOT EXISTS (SELECT 1 FROM Bans WHERE Nick = '%q' "
            "AND IP = '%q');"
          : "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES('%q', '%q', '%q', "
            "'%q', %lld, NULLIF(%lld, 0));";
  char* statement = sqlite3_mprintf(format, ban.Nick, ban.Ip, ban.WhoBy, ban.Reason,
                                    static_cast<long long>(ban.Time),
                                    static_cast<long long>(ban.Expires), ban.Nick, ban.Ip);
  if (!statement) FatalError(kOutOfMemoryText);
  char* error = nullptr;
  bool kept = false;
  if (PgStoreActive()) {
    error = PgQuery(nullptr, statement);
    kept = !PgConnected();
  } else {
    LocalCopyWrite(statement);
    MutexLock<Mutex> guard(g_DbLock);
    error = RunText(statement, nullptr, &ban);
    kept = t_LastKept;
  }
  sqlite3_free(statement);
  if (error) {
    BroxFree(error);
    return DbWrite::kFailed;
  }
  return kept ? DbWrite::kKept : DbWrite::kStored;
}

bool DbFindKeptBan(const char* nick, const char* address, int64_t now, bool* byNick,
                   bool* byAddress, DbBan* ban) {
  MutexLock<Mutex> guard(g_DbLock);
  bool found = false;
  for (int i = 0; i < g_KeptCount; ++i) {
    const DbBan* kept = KeptAt(i).Ban;
    if (!kept || (kept->Expires != 0 && kept->Expires <= now)) continue;
    const bool nickMatches = std::strcmp(kept->Nick, nick) == 0;
    const bool addressMatches = std::strcmp(kept->Ip, address) == 0;
    if (!nickMatches && !addressMatches) continue;
    *byNick = *byNick || nickMatches;
    *byAddress = *byAddress || addressMatches;
    if (!found) *ban = *kept;
    found = true;
  }
  return found;
}

bool DbLastWriteKept() { return t_LastKept; }

void DbLeaveCheckpoints(bool leave) {
  MutexLock<Mutex> guard(g_DbLock);
  if (g_Db) sqlite3_wal_autocheckpoint(g_Db, leave ? 0 : 1000);
}

int DbKeptWrites() {
  if (PgStoreActive()) return PgKeptWrites();
  MutexLock<Mutex> guard(g_DbLock);
  return g_KeptCount;
}

int64_t DbKeepSerial() {
  MutexLock<Mutex> guard(g_DbLock);
  return g_NextKeptId;
}

const char* DbColumn(PtrArray* row, const char* name) {
  if (!row || !name) return "null";
  for (int i = 0; i < row->count; ++i) {
    const auto* cell = static_cast<const DbCell*>(row->items[i]);
    if (std::strcmp(cell->Name, name) == 0) return cell->Value;
  }
  return "null";
}

void DbAppendRow(sqlite3_stmt* statement, DbResult* result) { CollectRow(statement, result); }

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
  MutexLock<Mutex> guard(g_DbLock);
  if (g_TransactionDepth++ == 0) {
    // The file's identity is looked at once for the whole transaction.
    if (g_Db) CheckIdentity();
    g_TransactionOpen = g_Db && ExecOwn(g_Db, "BEGIN;");
    ClearJournal();
  }
}

void DbCommit() {
  MutexLock<Mutex> guard(g_DbLock);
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
  if (int rc = ExecOwnCode(g_Db, "COMMIT;"); rc != SQLITE_OK) {
    NoteFailureCode(rc);
    if (!sqlite3_get_autocommit(g_Db)) ExecOwn(g_Db, "ROLLBACK;");
    KeepJournal();
    return;
  }
  ClearJournal();
}

}  // namespace brox
