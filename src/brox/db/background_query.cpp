#include "db/background_query.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "db/pg_store.h"
#include "runtime/fatal.h"
#include "runtime/heap.h"
#include "runtime/thread_annotations.h"
#include "runtime/worker.h"

namespace brox {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPathBytes = 4096;
constexpr const char* kPgPath = "\x01postgresql";

// The job's argument: one heap block (the worker frees it with BroxFree when
// the job ends, or the queue frees it unrun at shut-down), the statement text
// following the struct.
struct QueryJob {
  DbBackgroundDone Done;        // a query's, or null
  DbOperatorDone OperatorDone;  // an operator's statement's, or null
  int MaxRows;                  // the operator's bounds
  size_t MaxBytes;
  // For the copy beside Brox.db (db/pg_store.h): no write was kept when the
  // operator's statement was taken, and the keeping's number then.
  bool NoneKept;
  int64_t KeepSerial;
  size_t ContextSize;
  alignas(std::max_align_t) unsigned char Context[kMaxBackgroundContext];
  char Path[kPathBytes];
  const char* Statement() const { return reinterpret_cast<const char*>(this + 1); }
};

// A finished query, made by the worker, taken by the game thread.
struct QueryResult {
  DbBackgroundDone Done;
  DbOperatorDone OperatorDone;
  size_t ContextSize;
  alignas(std::max_align_t) unsigned char Context[kMaxBackgroundContext];
  DbResult Rows;
  int LeftOut;
  char* Error;  // heap text, or null
  // The operator's statement changed Bans or NodeBans: the copy read again
  // (or null), its mark, the statement (heap) and the job's NoneKept and
  // KeepSerial.
  bool CopyChanged;
  void* FreshCopy;
  int64_t CopyMark;
  char* Statement;
  bool NoneKept;
  int64_t KeepSerial;
};

// Calls whichever callback the query has.
void Answer(DbBackgroundDone done, DbOperatorDone operatorDone, const void* context, DbResult* rows,
            int leftOut, const char* error) {
  if (operatorDone != nullptr)
    operatorDone(context, rows, leftOut, error);
  else
    done(context, rows, error);
}

// g_finishedLock guards g_finished; it is never held while anything else is
// locked or called.
Mutex g_finishedLock;
PtrArray* g_finished GUARDED_BY(g_finishedLock) = nullptr;  // QueryResult blocks, oldest first

std::atomic<bool> g_stopping{false};
int g_underWay = 0;             // game thread only
PtrArray* g_toQueue = nullptr;  // QueryJob blocks not yet handed to the worker; game thread only

void FreeResult(QueryResult* result) {
  DbFreeResult(&result->Rows);
  FreeIfSet(reinterpret_cast<void**>(&result->Error));
  FreeIfSet(reinterpret_cast<void**>(&result->Statement));
  LocalCopyDrop(result->FreshCopy);
  BroxFree(result);
}

int CollectRow(void* context, int columns, char** values, char** names) {
  auto* rows = static_cast<DbResult*>(context);
  PtrArray* row = PtrArrayCreate();
  for (int i = 0; i < columns; ++i) {
    auto* cell = static_cast<DbCell*>(BroxAlloc(sizeof(DbCell)));
    cell->Name = HeapStrDup(names[i] ? names[i] : "");
    cell->Value = HeapStrDup(values[i] ? values[i] : "NULL");
    PtrArrayPush(row, cell);
  }
  PtrArrayPush(rows, row);
  return 0;
}

// Progress handler: non-zero stops the statement (shut-down, or too long).
int ShouldStop(void* context) {
  const auto* started = static_cast<const Clock::time_point*>(context);  // g_started
  return g_stopping.load(std::memory_order_relaxed) ||
         Clock::now() - *started > std::chrono::milliseconds(kBackgroundQueryLimitMs);
}

// The worker's read-only connection, kept open from one query to the next
// (opening one and reading the schema cost more than most searches). Opened
// again when the path names another file (the database was replaced) or
// after a failure. Worker thread only, and shut-down after the worker.
sqlite3* g_reader = nullptr;
char g_readerPath[kPathBytes] = "";
dev_t g_readerDevice = 0;
ino_t g_readerInode = 0;
Clock::time_point g_started;  // of the running query, for ShouldStop

void CloseReader() {
  sqlite3_close(g_reader);
  g_reader = nullptr;
  g_readerPath[0] = '\0';
}

// The kept connection for `path`, opened when needed; null with `error` set.
sqlite3* Reader(const char* path, char** error) {
  struct stat info {};
  bool named = stat(path, &info) == 0;
  if (g_reader && (std::strcmp(g_readerPath, path) != 0 || !named ||
                   info.st_dev != g_readerDevice || info.st_ino != g_readerInode))
    CloseReader();
  if (g_reader) return g_reader;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = HeapStrDup(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  // A writer of the plug-in holds its lock for a moment at most; a reader in
  // WAL mode waits only while a log is being folded back.
  sqlite3_busy_timeout(db, 200);
  sqlite3_progress_handler(db, 1000, ShouldStop, &g_started);
  g_reader = db;
  std::memcpy(g_readerPath, path, std::strlen(path) + 1);
  g_readerDevice = named ? info.st_dev : 0;
  g_readerInode = named ? info.st_ino : 0;
  return db;
}

// Runs the statement on the worker's read-only connection; returns SQLite's
// error text as a heap copy, or null.
char* RunReadOnly(const char* path, const char* statement, DbResult* rows) {
  if (std::strcmp(path, kPgPath) == 0) return PgReadInBackground(statement, rows);
  char* error = nullptr;
  sqlite3* db = Reader(path, &error);
  if (!db) return error;
  g_started = Clock::now();
  char* message = nullptr;
  int rc = sqlite3_exec(db, statement, CollectRow, rows, &message);
  if (rc != SQLITE_OK) {
    error = HeapStrDup(rc == SQLITE_INTERRUPT ? "the search took too long and was stopped"
                       : message              ? message
                                              : sqlite3_errstr(rc));
    DbFreeResult(rows);
    // A statement's own fault leaves the connection as good as it was; any
    // other failure (a file gone bad) opens it again next time.
    if ((rc & 0xff) != SQLITE_ERROR && rc != SQLITE_INTERRUPT && (rc & 0xff) != SQLITE_READONLY)
      CloseReader();
  }
  sqlite3_free(message);
  return error;
}

// The operator's statements may not reach another file: attaching one
// (ATTACH, or VACUUM INTO, which attaches its target) is refused. A VACUUM
// attaches a temporary database without a name, which is allowed. Whether
// one changes Bans or NodeBans is noted (`changes`, a bool), for the copy.
int RefuseAttach(void* changes, int action, const char* a, const char* b, const char*,
                 const char*) {
  if (action == SQLITE_ATTACH) return a && *a ? SQLITE_DENY : SQLITE_OK;
  const char* table = nullptr;
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
    case SQLITE_CREATE_TABLE:
      table = a;
      break;
    case SQLITE_ALTER_TABLE:
      table = b;
      break;
    default:
      break;
  }
  if (table && (sqlite3_stricmp(table, "Bans") == 0 || sqlite3_stricmp(table, "NodeBans") == 0))
    *static_cast<bool*>(changes) = true;
  return SQLITE_OK;
}

// Appends the statement's current row to `rows` while it fits the bounds,
// which it then uses up; once one does not, the rest are counted only (so
// the kept ones stay in order).
void TakeBoundedRow(sqlite3_stmt* statement, DbResult* rows, int* rowsLeft, size_t* bytesLeft,
                    int* leftOut) {
  const int columns = sqlite3_column_count(statement);
  size_t bytes = 0;
  for (int i = 0; i < columns; ++i)
    bytes += static_cast<size_t>(sqlite3_column_bytes(statement, i)) + 1;
  if (*rowsLeft <= 0 || bytes > *bytesLeft) {
    ++*leftOut;
    *rowsLeft = 0;
    return;
  }
  --*rowsLeft;
  *bytesLeft -= bytes;
  DbAppendRow(statement, rows);
}

// Runs an operator's statements, one after the other, on a read-write
// connection opened for them (they are rare; the kept reader stays
// read-only). Returns SQLite's error text as a heap copy, or null; the rows
// are emptied on an error. When they changed Bans or NodeBans the copy
// beside the file is read again (see LocalCopyReadAgain) into `result`.
char* RunOperator(const QueryJob& job, DbResult* rows, int* leftOut, QueryResult* result) {
  // The shared database is the fleet's: one server's operator does not run
  // statements on it.
  if (std::strcmp(job.Path, kPgPath) == 0)
    return HeapStrDup("statements are not run on the shared database");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(job.Path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    char* error = HeapStrDup(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return error;
  }
  // The plug-in's own writes hold the lock for a moment at most.
  sqlite3_busy_timeout(db, 1000);
  bool changesBans = false;
  sqlite3_set_authorizer(db, RefuseAttach, &changesBans);
  g_started = Clock::now();
  sqlite3_progress_handler(db, 1000, ShouldStop, &g_started);
  int rowsLeft = job.MaxRows;
  size_t bytesLeft = job.MaxBytes;
  char* error = nullptr;
  for (const char* next = job.Statement(); *next != '\0';) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    rc = sqlite3_prepare_v2(db, next, -1, &statement, &tail);
    if (rc == SQLITE_OK && statement == nullptr) break;  // only white space or comments left
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        TakeBoundedRow(statement, rows, &rowsLeft, &bytesLeft, leftOut);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
      error = HeapStrDup(rc == SQLITE_INTERRUPT ? "the statement took too long and was stopped"
                                                : sqlite3_errmsg(db));
      sqlite3_finalize(statement);
      break;
    }
    sqlite3_finalize(statement);
    next = tail;
  }
  if (error != nullptr) DbFreeResult(rows);
  if (changesBans && LocalCopyActive()) {
    sqlite3_progress_handler(db, 0, nullptr, nullptr);  // the reading again runs whole
    result->CopyChanged = true;
    result->Statement = HeapStrDup(job.Statement());
    result->FreshCopy = LocalCopyReadAgain(db, &result->CopyMark);
  }
  sqlite3_close(db);
  return error;
}

int32_t RunQueryJob(void* argument) {
  auto* job = static_cast<QueryJob*>(argument);
  if (job == nullptr) return 0;
  auto* result = static_cast<QueryResult*>(BroxAlloc(sizeof(QueryResult)));
  result->Done = job->Done;
  result->OperatorDone = job->OperatorDone;
  result->ContextSize = job->ContextSize;
  std::memcpy(result->Context, job->Context, job->ContextSize);
  result->Rows = PtrArray{nullptr, 0, 0};
  result->LeftOut = 0;
  result->CopyChanged = false;
  result->FreshCopy = nullptr;
  result->CopyMark = 0;
  result->Statement = nullptr;
  result->NoneKept = job->NoneKept;
  result->KeepSerial = job->KeepSerial;
  if (g_stopping.load())
    result->Error = HeapStrDup("the plug-in is stopping");
  else if (job->OperatorDone != nullptr)
    result->Error = RunOperator(*job, &result->Rows, &result->LeftOut, result);
  else
    result->Error = RunReadOnly(job->Path, job->Statement(), &result->Rows);
  MutexLock<Mutex> guard(g_finishedLock);
  if (g_finished == nullptr) g_finished = PtrArrayCreate();
  PtrArrayPush(g_finished, result);
  return 0;
}

// Whether another query may be kept now, with `contextSize` bytes of context.
// Where the worker reads: the shared database (db/pg_store.h) has no file,
// so its reads go there.
const char* QueryPath() { return PgStoreActive() ? kPgPath : DbFilePath(); }

bool MayKeep(size_t contextSize) {
  const char* path = QueryPath();
  return !g_stopping.load() && g_underWay < kMaxBackgroundQueries &&
         contextSize <= kMaxBackgroundContext && path != nullptr && std::strlen(path) < kPathBytes;
}

// Keeps a job (MayKeep said yes) for the next DeliverBackgroundQueries.
void Keep(const QueryJob& fields, const void* context, const char* statement) {
  const size_t length = std::strlen(statement);
  auto* job = static_cast<QueryJob*>(BroxAlloc(sizeof(QueryJob) + length + 1));
  job->Done = fields.Done;
  job->OperatorDone = fields.OperatorDone;
  job->MaxRows = fields.MaxRows;
  job->MaxBytes = fields.MaxBytes;
  job->ContextSize = fields.ContextSize;
  job->NoneKept = false;
  job->KeepSerial = 0;
  if (fields.OperatorDone != nullptr && LocalCopyActive()) {
    job->NoneKept = DbKeptWrites() == 0;
    job->KeepSerial = DbKeepSerial();
  }
  if (fields.ContextSize > 0) std::memcpy(job->Context, context, fields.ContextSize);
  const char* path = QueryPath();
  std::memcpy(job->Path, path, std::strlen(path) + 1);
  std::memcpy(job + 1, statement, length + 1);

  if (g_toQueue == nullptr) g_toQueue = PtrArrayCreate();
  PtrArrayPush(g_toQueue, job);
  ++g_underWay;
}

}  // namespace

bool DbQueryInBackground(DbBackgroundDone done, const void* context, size_t contextSize,
                         const char* format, ...) {
  if (done == nullptr || !MayKeep(contextSize)) return false;
  va_list args;
  va_start(args, format);
  char* statement = sqlite3_vmprintf(format, args);
  va_end(args);
  if (statement == nullptr) FatalError(kOutOfMemoryText);
  QueryJob fields{};
  fields.Done = done;
  fields.ContextSize = contextSize;
  Keep(fields, context, statement);
  sqlite3_free(statement);
  return true;
}

bool DbQueryOperatorInBackground(DbOperatorDone done, const void* context, size_t contextSize,
                                 const char* text, int maxRows, size_t maxBytes) {
  if (done == nullptr || !MayKeep(contextSize)) return false;
  QueryJob fields{};
  fields.OperatorDone = done;
  fields.MaxRows = maxRows;
  fields.MaxBytes = maxBytes;
  fields.ContextSize = contextSize;
  Keep(fields, context, text != nullptr ? text : "");
  return true;
}

void DeliverBackgroundQueries() {
  // Handed over here rather than by the command: an IRC command runs with
  // IrcLock held, and nothing waits for JobQueueLock while holding it.
  for (int i = 0; g_toQueue != nullptr && i < g_toQueue->count; ++i) {
    auto* job = static_cast<QueryJob*>(g_toQueue->items[i]);
    const DbBackgroundDone done = job->Done;
    const DbOperatorDone operatorDone = job->OperatorDone;
    unsigned char context[kMaxBackgroundContext];
    const size_t contextSize = job->ContextSize;
    std::memcpy(context, job->Context, contextSize);
    WorkerJob work{};
    work.Run = &RunQueryJob;
    work.Argument = job;
    std::memcpy(work.Tag, "CALL", 5);
    work.Counter = 0;
    if (QueueJob(work)) continue;
    // Refused (the queue freed the job): the query ends here, unrun.
    if (g_underWay > 0) --g_underWay;
    DbResult none{nullptr, 0, 0};
    Answer(done, operatorDone, context, &none, 0, "the worker's queue is full");
  }
  if (g_toQueue != nullptr) {
    BroxFree(g_toQueue->items);
    *g_toQueue = PtrArray{nullptr, 0, 0};
  }

  PtrArray taken{nullptr, 0, 0};
  {
    MutexLock<Mutex> guard(g_finishedLock);
    if (g_finished != nullptr && g_finished->count > 0) {
      taken = *g_finished;
      *g_finished = PtrArray{nullptr, 0, 0};
    }
  }
  for (int i = 0; i < taken.count; ++i) {
    auto* result = static_cast<QueryResult*>(taken.items[i]);
    if (g_underWay > 0) --g_underWay;
    if (result->CopyChanged) {
      // Read again while no write waited to be made (none then, none since):
      // the file held all the copy had.
      const bool usable =
          result->NoneKept && DbKeptWrites() == 0 && DbKeepSerial() == result->KeepSerial;
      LocalCopyTake(result->FreshCopy, result->CopyMark, usable, result->Statement);
      result->FreshCopy = nullptr;
    }
    Answer(result->Done, result->OperatorDone, result->Context, &result->Rows, result->LeftOut,
           result->Error);
    FreeResult(result);
  }
  BroxFree(taken.items);
}

int BackgroundQueriesUnderWay() { return g_underWay; }

int BackgroundQueriesFinished() {
  MutexLock<Mutex> guard(g_finishedLock);
  return g_finished != nullptr ? g_finished->count : 0;
}

void StopBackgroundQueries() { g_stopping.store(true); }

void FreeBackgroundQueries() {
  CloseReader();               // the worker has ended
  PtrArrayDestroy(g_toQueue);  // frees the jobs never handed over
  g_toQueue = nullptr;
  {
    MutexLock<Mutex> guard(g_finishedLock);
    if (g_finished != nullptr) {
      for (int i = 0; i < g_finished->count; ++i)
        FreeResult(static_cast<QueryResult*>(g_finished->items[i]));
      BroxFree(g_finished->items);
      BroxFree(g_finished);
      g_finished = nullptr;
    }
  }
  g_underWay = 0;
  g_stopping.store(false);
}

}  // namespace brox
