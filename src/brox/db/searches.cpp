#include "db/searches.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "db/ban_expiry.h"
#include "db/database.h"
#include "runtime/heap.h"
#include "runtime/thread_annotations.h"

namespace brox {
namespace {

// One trigram index: the FTS5 table over columns of a table, its triggers,
// and the statements that fill it and ask it.
struct TrigramIndex {
  const char* Made;      // counts the table and triggers there are (4 when all)
  const char* Create;    // the FTS5 table
  const char* Triggers;  // that keep it up to date (a delete only for an indexed row)
  const char* Indexed;   // counts: the table's rows, and the index's
  const char* Next;      // rowid of the last of the next 500 rows after ?1
  const char* Last;      // the table's largest rowid
  const char* Fill;      // indexes the rows in (?1, ?2] that are not yet
  const char* Settings;  // automatic merging off
  const char* Merge;     // a share of the merging
  // Whether the index's rowids may no longer name the rows they were made
  // from (null: the table's key is its INTEGER PRIMARY KEY, which never
  // changes). See Build.
  const char* Renumbered;
  const char* Clear;  // empties the index
  std::atomic<bool> Ready;
};

TrigramIndex g_log = {
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('LogSearch', 'LogSearchInsert', "
    "'LogSearchDelete', 'LogSearchUpdate');",
    "CREATE VIRTUAL TABLE IF NOT EXISTS LogSearch USING fts5(Action, content='Log', "
    "content_rowid='rowid', tokenize='trigram');",
    "CREATE TRIGGER IF NOT EXISTS LogSearchInsert AFTER INSERT ON Log BEGIN "
    "INSERT INTO LogSearch(rowid, Action) VALUES (new.rowid, new.Action); END;"
    "CREATE TRIGGER IF NOT EXISTS LogSearchDelete AFTER DELETE ON Log "
    "WHEN EXISTS (SELECT 1 FROM LogSearch_docsize WHERE id = old.rowid) BEGIN "
    "INSERT INTO LogSearch(LogSearch, rowid, Action) VALUES ('delete', old.rowid, old.Action); "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS LogSearchUpdate AFTER UPDATE ON Log "
    "WHEN EXISTS (SELECT 1 FROM LogSearch_docsize WHERE id = old.rowid) BEGIN "
    "INSERT INTO LogSearch(LogSearch, rowid, Action) VALUES ('delete', old.rowid, old.Action); "
    "INSERT INTO LogSearch(rowid, Action) VALUES (new.rowid, new.Action); END;",
    "SELECT (SELECT COUNT(*) FROM Log) = (SELECT COUNT(*) FROM LogSearch_docsize);",
    "SELECT rowid FROM Log WHERE rowid > ?1 ORDER BY rowid LIMIT 1 OFFSET 499;",
    "SELECT MAX(rowid) FROM Log;",
    "INSERT INTO LogSearch(rowid, Action) SELECT rowid, Action FROM Log WHERE rowid > ?1 AND "
    "rowid <= ?2 AND rowid NOT IN (SELECT id FROM LogSearch_docsize WHERE id > ?1 AND id <= ?2);",
    "INSERT INTO LogSearch(LogSearch, rank) VALUES ('automerge', 0);"
    "INSERT INTO LogSearch(LogSearch, rank) VALUES ('crisismerge', 64);",
    "INSERT INTO LogSearch(LogSearch, rank) VALUES ('merge', 64);",
    "SELECT EXISTS (SELECT 1 FROM LogSearch_docsize) AND ("
    "(SELECT MAX(id) FROM LogSearch_docsize) > (SELECT MAX(rowid) FROM Log) OR "
    "(SELECT MIN(id) FROM LogSearch_docsize) < (SELECT MIN(rowid) FROM Log) OR "
    "NOT EXISTS (SELECT 1 FROM Log WHERE rowid = (SELECT MAX(id) FROM LogSearch_docsize)) OR "
    "EXISTS (SELECT 1 FROM Log WHERE rowid = (SELECT MAX(id) FROM LogSearch_docsize) AND "
    "length(Action) >= 3 AND NOT EXISTS (SELECT 1 FROM LogSearch WHERE LogSearch MATCH "
    "'\"' || replace(substr(Action, 1, 64), '\"', '\"\"') || '\"' AND rowid = Log.rowid)));",
    "INSERT INTO LogSearch(LogSearch) VALUES ('delete-all');",
    {false}};

TrigramIndex g_nodeBans = {
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('NodeBanSearch', 'NodeBanSearchInsert', "
    "'NodeBanSearchDelete', 'NodeBanSearchUpdate');",
    "CREATE VIRTUAL TABLE IF NOT EXISTS NodeBanSearch USING fts5(Nick, Node, "
    "content='NodeBans', content_rowid='uID', tokenize='trigram');",
    "CREATE TRIGGER IF NOT EXISTS NodeBanSearchInsert AFTER INSERT ON NodeBans BEGIN "
    "INSERT INTO NodeBanSearch(rowid, Nick, Node) VALUES (new.uID, new.Nick, new.Node); END;"
    "CREATE TRIGGER IF NOT EXISTS NodeBanSearchDelete AFTER DELETE ON NodeBans "
    "WHEN EXISTS (SELECT 1 FROM NodeBanSearch_docsize WHERE id = old.uID) BEGIN "
    "INSERT INTO NodeBanSearch(NodeBanSearch, rowid, Nick, Node) "
    "VALUES ('delete', old.uID, old.Nick, old.Node); END;"
    "CREATE TRIGGER IF NOT EXISTS NodeBanSearchUpdate AFTER UPDATE ON NodeBans "
    "WHEN EXISTS (SELECT 1 FROM NodeBanSearch_docsize WHERE id = old.uID) BEGIN "
    "INSERT INTO NodeBanSearch(NodeBanSearch, rowid, Nick, Node) "
    "VALUES ('delete', old.uID, old.Nick, old.Node); "
    "INSERT INTO NodeBanSearch(rowid, Nick, Node) VALUES (new.uID, new.Nick, new.Node); END;",
    "SELECT (SELECT COUNT(*) FROM NodeBans) = (SELECT COUNT(*) FROM NodeBanSearch_docsize);",
    "SELECT uID FROM NodeBans WHERE uID > ?1 ORDER BY uID LIMIT 1 OFFSET 499;",
    "SELECT MAX(uID) FROM NodeBans;",
    "INSERT INTO NodeBanSearch(rowid, Nick, Node) SELECT uID, Nick, Node FROM NodeBans WHERE "
    "uID > ?1 AND uID <= ?2 AND uID NOT IN (SELECT id FROM NodeBanSearch_docsize WHERE id > ?1 "
    "AND id <= ?2);",
    "INSERT INTO NodeBanSearch(NodeBanSearch, rank) VALUES ('automerge', 0);"
    "INSERT INTO NodeBanSearch(NodeBanSearch, rank) VALUES ('crisismerge', 64);",
    "INSERT INTO NodeBanSearch(NodeBanSearch, rank) VALUES ('merge', 64);",
    nullptr,
    nullptr,
    {false}};

TrigramIndex* const kIndexes[] = {&g_log, &g_nodeBans};

// How often the index thread checkpoints and merges, and how long it waits
// for the write lock before it tries again.
constexpr auto kCheckpointInterval = std::chrono::milliseconds(500);
constexpr int kCheckpointsPerMerge = 6;
constexpr auto kBusyWait = std::chrono::milliseconds(20);
// Between two write transactions of this thread the lock is left free for
// kGap, and for kYield once the game thread has lately waited for it (or
// interrupted one). A step interrupted kMaxInterrupts times in a row is made
// once without being interruptible: the index makes progress however busy
// the game is. At most kMergeSteps merges follow one another in a round.
constexpr auto kGap = std::chrono::milliseconds(1);
constexpr auto kYield = std::chrono::milliseconds(2);
constexpr int64_t kLatelyUs = 10000;
constexpr int kMaxInterrupts = 3;
constexpr int kMergeSteps = 2000;

// The index thread. g_stateLock guards g_stop (with g_wake to end a wait);
// the thread is the starter's.
Mutex g_stateLock;
std::condition_variable_any g_wake;
bool g_stop GUARDED_BY(g_stateLock) = false;
std::thread g_thread;

// The thread's connection, and whether a write transaction of it may be
// interrupted now (by a statement of the game thread that waits for the
// lock, see LeaveWriteLockToGame). The lock is only ever held for a moment.
Mutex g_builderLock;
sqlite3* g_builder GUARDED_BY(g_builderLock) = nullptr;
bool g_interruptible GUARDED_BY(g_builderLock) = false;
// When a statement of the game thread last waited for the write lock
// (steady clock, microseconds).
std::atomic<int64_t> g_gameWaitedUs{std::numeric_limits<int64_t>::min() / 2};

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetInterruptible(bool interruptible) EXCLUDES(g_builderLock) {
  MutexLock<Mutex> guard(g_builderLock);
  g_interruptible = interruptible;
}

// Waits `time` or until asked to stop; false when stopping.
bool Pause(std::chrono::steady_clock::duration time) EXCLUDES(g_stateLock) {
  const auto until = std::chrono::steady_clock::now() + time;
  MutexLock<Mutex> guard(g_stateLock);
  while (!g_stop && g_wake.wait_until(g_stateLock, until) == std::cv_status::no_timeout) {
  }
  return !g_stop;
}

// Runs one write step of this thread (`step` gives SQLite's code) until it
// is made: again after a pause while the lock is taken or the game thread
// interrupted it (the step's transaction is rolled back). SQLITE_OK, the
// code of another failure, or SQLITE_INTERRUPT when the thread stops.
template <typename Step>
int WriteStep(sqlite3* db, Step step) {
  int interrupts = 0;
  for (;;) {
    if (NowUs() - g_gameWaitedUs.load() < kLatelyUs && !Pause(kYield)) return SQLITE_INTERRUPT;
    SetInterruptible(interrupts < kMaxInterrupts);
    const int rc = step();
    SetInterruptible(false);
    if (rc == SQLITE_OK) return rc;
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    const int base = rc & 0xff;
    if (base == SQLITE_INTERRUPT)
      ++interrupts;
    else if (base != SQLITE_BUSY && base != SQLITE_LOCKED)
      return rc;
    if (!Pause(base == SQLITE_INTERRUPT ? kYield : kBusyWait)) return SQLITE_INTERRUPT;
  }
}

// Runs `sql` (statements without results) as a write step; false when it
// failed otherwise or the thread stops.
bool Exec(sqlite3* db, const char* sql) {
  return WriteStep(db, [&] { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }) ==
         SQLITE_OK;
}

// The integer the one-row `sql` gives (with ?1 = `argument`), or `otherwise`.
long long Number(sqlite3* db, const char* sql, long long argument, long long otherwise) {
  sqlite3_stmt* statement = nullptr;
  long long value = otherwise;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    if (sqlite3_bind_parameter_count(statement) > 0) sqlite3_bind_int64(statement, 1, argument);
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL)
      value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return value;
}

bool MakeIndex(sqlite3* db, const TrigramIndex& index) {
  return sqlite3_exec(db, index.Create, nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, index.Triggers, nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, index.Settings, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Folds the log back into the file. When that took every frame, the log
// starts again from its beginning at the next write, which first writes and
// syncs the log's header: this thread makes that write (the database's
// user_version set to itself), so that a commit of the game thread never
// waits for the disk. Not when the log only holds that write.
void Checkpoint(sqlite3* db) {
  int frames = 0;
  int folded = 0;
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &folded) !=
          SQLITE_OK ||
      frames <= 1 || folded != frames)
    return;
  WriteStep(db, [&] {
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    char text[64];
    std::snprintf(text, sizeof text, "PRAGMA user_version = %lld;",
                  Number(db, "PRAGMA user_version;", 0, 0));
    rc = sqlite3_exec(db, text, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) : rc;
  });
}

// Indexes the rows in (from, to] that are not yet, in one transaction.
bool FillRange(sqlite3* db, const TrigramIndex& index, long long from, long long to) {
  return WriteStep(db, [&] {
           int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
           if (rc != SQLITE_OK) return rc;
           sqlite3_stmt* fill = nullptr;
           rc = sqlite3_prepare_v2(db, index.Fill, -1, &fill, nullptr);
           if (rc == SQLITE_OK) {
             sqlite3_bind_int64(fill, 1, from);
             sqlite3_bind_int64(fill, 2, to);
             rc = sqlite3_step(fill);
             if (rc == SQLITE_DONE) rc = SQLITE_OK;
           }
           sqlite3_finalize(fill);
           return rc == SQLITE_OK ? sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) : rc;
         }) == SQLITE_OK;
}

// Merges until a merge finds nothing to do (SQLite's count of changes then
// grows by less than 2), or kMergeSteps were made, in short transactions with
// gaps for the game's writes: the many small segments of a fill would
// otherwise be merged all at once, by an insert of the game thread that
// finds too many of them. False when the thread stops.
bool MergeAll(sqlite3* db, const TrigramIndex& index) {
  auto lastCheckpoint = std::chrono::steady_clock::now();
  for (int round = 0; round < kMergeSteps; ++round) {
    int before = sqlite3_total_changes(db);
    if (!Exec(db, index.Merge)) return Pause(kGap);
    if (sqlite3_total_changes(db) - before < 2) return true;
    if (std::chrono::steady_clock::now() - lastCheckpoint >= kCheckpointInterval) {
      Checkpoint(db);
      lastCheckpoint = std::chrono::steady_clock::now();
    }
    if (!Pause(kGap)) return false;
  }
  return true;
}

// Makes the index and its triggers when missing, fills in the rows written
// before it existed, and says it is ready.
bool Build(sqlite3* db, TrigramIndex& index) {
  // Looked at first without the write lock: a database made by this Brox
  // has them from its start, and the game's writes are not held up.
  if (Number(db, index.Made, 0, 0) != 4 &&
      WriteStep(db, [&] {
        int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
        if (!MakeIndex(db, index))
          return sqlite3_errcode(db) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(db);
        return sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
      }) != SQLITE_OK)
    return false;
  // Log has no INTEGER PRIMARY KEY: a VACUUM may give its rows new rowids
  // (this SQLite keeps them, others need not), and the index would then name
  // other rows than it was made from. Told by the largest indexed rowid: it
  // is past the table's, or its row's text is not what was indexed for it.
  // The index is then emptied and made again.
  if (index.Renumbered && Number(db, index.Renumbered, 0, 0) != 0 && !Exec(db, index.Clear))
    return false;
  // Every row written from here on is indexed by the triggers; the older
  // ones are filled in, 500 at a time (about a millisecond of the write
  // lock), each batch followed by a share of merging (each batch makes a
  // segment of the index: merged here, they never pile up into a merge that
  // an insert of the game thread would have to make), with a gap for the
  // game's writes after each. The log is folded back every half second.
  if (Number(db, index.Indexed, 0, 0) == 0) {
    const long long last = Number(db, index.Last, 0, 0);
    long long from = std::numeric_limits<long long>::min();  // rowids may be 0 or below
    auto lastCheckpoint = std::chrono::steady_clock::now();
    while (from < last) {
      long long to = Number(db, index.Next, from, last);
      if (to > last) to = last;
      if (!FillRange(db, index, from, to) || !Pause(kGap) || !Exec(db, index.Merge)) return false;
      if (std::chrono::steady_clock::now() - lastCheckpoint >= kCheckpointInterval) {
        Checkpoint(db);
        lastCheckpoint = std::chrono::steady_clock::now();
      }
      from = to;
      if (!Pause(kGap)) return false;
    }
  }
  index.Ready.store(true);
  MergeAll(db, index);
  return true;
}

void RunIndexThread(char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    BroxFree(path);
    return;
  }
  BroxFree(path);
  {
    MutexLock<Mutex> guard(g_builderLock);
    g_builder = db;
  }
  // The ban log's index: one statement (a moment's lock on a large table).
  if (Number(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'LogByTypeAndTime';", 0, 0) == 0)
    Exec(db, "CREATE INDEX IF NOT EXISTS LogByTypeAndTime ON Log(Type, time);");
  bool built = true;
  for (TrigramIndex* index : kIndexes) built = Build(db, *index) && built;
  // Merging, when another connection has written since the last time, and
  // folding the log back into the file (the plug-in's connection leaves that
  // to this thread: a checkpoint in a commit of the game thread can take
  // long after many writes).
  long long seen = Number(db, "PRAGMA data_version;", 0, 0);
  long long schema = Number(db, "PRAGMA schema_version;", 0, 0);
  int rounds = 0;
  while (Pause(kCheckpointInterval)) {
    Checkpoint(db);
    // A VACUUM changes the schema's version: the rowids are looked at again,
    // and an index that no longer fits is made again (searches scan
    // meanwhile).
    if (const long long now = Number(db, "PRAGMA schema_version;", 0, schema); now != schema) {
      schema = now;
      for (TrigramIndex* index : kIndexes)
        if (index->Renumbered && Number(db, index->Renumbered, 0, 0) != 0) {
          index->Ready.store(false);
          built = Build(db, *index) && built;
        }
    }
    // A merge takes the write lock: not more often than needed.
    if (!built || ++rounds % kCheckpointsPerMerge != 0) continue;
    long long version = Number(db, "PRAGMA data_version;", 0, 0);
    if (version == seen) continue;
    for (TrigramIndex* index : kIndexes)
      if (!MergeAll(db, *index)) break;
    seen = Number(db, "PRAGMA data_version;", 0, 0);
  }
  {
    MutexLock<Mutex> guard(g_builderLock);
    g_builder = nullptr;
  }
  sqlite3_close(db);
}

// Whether `text` can be found through the trigrams: 3 characters or more,
// no LIKE wildcard.
bool UsesTrigrams(const char* text) {
  int characters = 0;
  for (const char* at = text; *at; ++at) {
    if (*at == '%' || *at == '_') return false;
    if ((static_cast<unsigned char>(*at) & 0xC0) != 0x80) ++characters;
  }
  return characters >= 3;
}

// `text` as one FTS5 phrase (its double quotes doubled).
std::string Phrase(const char* text) {
  std::string phrase = "\"";
  for (const char* at = text; *at; ++at) {
    if (*at == '"') phrase += '"';
    phrase += *at;
  }
  return phrase + "\"";
}

}  // namespace

bool MakeSearchIndexes(sqlite3* db) {
  return MakeIndex(db, g_log) && MakeIndex(db, g_nodeBans) &&
         sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS LogByTypeAndTime ON Log(Type, time);",
                      nullptr, nullptr, nullptr) == SQLITE_OK;
}

void StartSearchIndexes() {
  const char* path = DbFilePath();
  if (!path || g_thread.joinable()) return;
  {
    MutexLock<Mutex> guard(g_stateLock);
    g_stop = false;
  }
  g_thread = std::thread(RunIndexThread, HeapStrDup(path));
  DbLeaveCheckpoints(true);
}

void StopSearchIndexes() {
  if (!g_thread.joinable()) return;
  {
    MutexLock<Mutex> guard(g_stateLock);
    g_stop = true;
  }
  g_wake.notify_all();
  {
    MutexLock<Mutex> guard(g_builderLock);
    if (g_builder) sqlite3_interrupt(g_builder);
  }
  g_thread.join();
  DbLeaveCheckpoints(false);
  for (TrigramIndex* index : kIndexes) index->Ready.store(false);
}

void LeaveWriteLockToGame() {
  g_gameWaitedUs.store(NowUs());
  MutexLock<Mutex> guard(g_builderLock);
  if (g_builder && g_interruptible) sqlite3_interrupt(g_builder);
}

bool SearchIndexesReady() { return g_log.Ready.load() && g_nodeBans.Ready.load(); }

bool DbSearchLog(DbBackgroundDone done, const void* context, size_t contextSize, const char* text) {
  if (g_log.Ready.load() && UsesTrigrams(text))
    return DbQueryInBackground(
        done, context, contextSize,
        "SELECT Log.* FROM LogSearch JOIN Log ON Log.rowid = LogSearch.rowid "
        "WHERE LogSearch MATCH '%q' AND Log.Action LIKE '%%%q%%' "
        "ORDER BY LogSearch.rowid LIMIT 10;",
        Phrase(text).c_str(), text);
  return DbQueryInBackground(done, context, contextSize,
                             "SELECT * FROM Log WHERE Action LIKE '%%%q%%' LIMIT 10;", text);
}

bool DbSearchBanLog(DbBackgroundDone done, const void* context, size_t contextSize, long long now) {
  // A log row's ban is the Bans row of the nick it begins with, made at the
  // same second (the ban commands write both with one time): it stands, has
  // ended, or is gone (lifted).
  return DbQueryInBackground(
      done, context, contextSize,
      "SELECT L.Action AS Action, CASE WHEN instr(L.Action, ' was banned by ') = 0 THEN "
      "'unknown' ELSE (SELECT CASE WHEN COUNT(*) = 0 THEN 'lifted' WHEN MAX(" BROX_BAN_STANDS
      ") THEN 'stands' ELSE 'ended' END FROM Bans b WHERE b.Nick = substr(L.Action, 1, "
      "instr(L.Action, ' was banned by ') - 1) AND b.Time = CAST(L.time AS INTEGER)) END AS "
      "State FROM Log L WHERE L.Type = 'BAN' ORDER BY L.time DESC LIMIT 5;",
      now);
}

bool DbSearchNodeBans(DbBackgroundDone done, const void* context, size_t contextSize,
                      const char* text) {
  if (g_nodeBans.Ready.load() && UsesTrigrams(text))
    return DbQueryInBackground(
        done, context, contextSize,
        "SELECT NodeBans.* FROM NodeBanSearch JOIN NodeBans ON NodeBans.uID = NodeBanSearch.rowid "
        "WHERE NodeBanSearch MATCH '%q' AND (NodeBans.Nick LIKE '%%%q%%' OR NodeBans.Node LIKE "
        "'%%%q%%') ORDER BY NodeBanSearch.rowid LIMIT 10;",
        Phrase(text).c_str(), text, text);
  return DbQueryInBackground(
      done, context, contextSize,
      "SELECT * FROM NodeBans WHERE Nick LIKE '%%%q%%' OR Node LIKE '%%%q%%' LIMIT 10;", text,
      text);
}

bool DbSearchNodeBansToLift(DbBackgroundDone done, const void* context, size_t contextSize,
                            long long number, const char* text) {
  // Each part gives at most 2 rows through an index (the number, the
  // trigrams of Nick checked with the LIKE, the Node), and UNION drops a row
  // that two of them found.
  if (g_nodeBans.Ready.load() && UsesTrigrams(text))
    return DbQueryInBackground(
        done, context, contextSize,
        "SELECT * FROM NodeBans WHERE uID = %lld "
        "UNION SELECT * FROM (SELECT NodeBans.* FROM NodeBanSearch JOIN NodeBans ON NodeBans.uID "
        "= NodeBanSearch.rowid WHERE NodeBanSearch MATCH '%q' AND NodeBans.Nick LIKE '%%%q%%' "
        "LIMIT 2) "
        "UNION SELECT * FROM (SELECT * FROM NodeBans WHERE Node = '%q' LIMIT 2) LIMIT 2;",
        number, ("Nick : " + Phrase(text)).c_str(), text, text);
  return DbQueryInBackground(done, context, contextSize,
                             "SELECT * FROM NodeBans WHERE uID = %lld OR Nick LIKE '%%%q%%' OR "
                             "Node = '%q' LIMIT 2;",
                             number, text, text);
}

}  // namespace brox
