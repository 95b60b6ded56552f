#include "db/searches.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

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
    "INSERT INTO LogSearch(LogSearch, rank) VALUES ('merge', 200);",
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
    "INSERT INTO NodeBanSearch(NodeBanSearch, rank) VALUES ('merge', 200);",
    {false}};

TrigramIndex* const kIndexes[] = {&g_log, &g_nodeBans};

// How often the index thread checkpoints and merges, and how long it waits for the write
// lock before it tries again.
constexpr auto kCheckpointInterval = std::chrono::milliseconds(500);
constexpr int kCheckpointsPerMerge = 6;
constexpr int kBusyWaitMs = 20;
constexpr int kFillPauseMs = 25;

// The index thread. g_stateLock guards g_stop (with g_wake to end a wait);
// the thread and its connection are the starter's and the thread's own.
Mutex g_stateLock;
std::condition_variable_any g_wake;
bool g_stop GUARDED_BY(g_stateLock) = false;
std::thread g_thread;
std::atomic<sqlite3*> g_builder{nullptr};

// Waits `time` or until asked to stop; false when stopping.
bool Pause(std::chrono::milliseconds time) EXCLUDES(g_stateLock) {
  const auto until = std::chrono::steady_clock::now() + time;
  MutexLock<Mutex> guard(g_stateLock);
  while (!g_stop && g_wake.wait_until(g_stateLock, until) == std::cv_status::no_timeout) {
  }
  return !g_stop;
}

// Runs `sql` (statements without results), again while the lock is taken;
// false when it failed otherwise or the thread stops.
bool Exec(sqlite3* db, const char* sql) {
  for (;;) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return false;
    if (!Pause(std::chrono::milliseconds(kBusyWaitMs))) return false;
  }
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

// Indexes the rows in (from, to] that are not yet, in one transaction.
bool FillRange(sqlite3* db, const TrigramIndex& index, long long from, long long to) {
  for (;;) {
    if (!Exec(db, "BEGIN IMMEDIATE;")) return false;
    sqlite3_stmt* fill = nullptr;
    int rc = sqlite3_prepare_v2(db, index.Fill, -1, &fill, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(fill, 1, from);
      sqlite3_bind_int64(fill, 2, to);
      rc = sqlite3_step(fill);
    }
    sqlite3_finalize(fill);
    if (rc == SQLITE_DONE && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK)
      return true;
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED && rc != SQLITE_DONE)
      return false;
    if (!Pause(std::chrono::milliseconds(kBusyWaitMs))) return false;
  }
}

// Merges until a merge finds nothing to do (SQLite's count of changes then
// grows by less than 2), in short transactions with pauses: the many small
// segments of a fill would otherwise be merged all at once, by an insert of
// the game thread that finds too many of them.
void MergeAll(sqlite3* db, const TrigramIndex& index) {
  for (int round = 0; round < 100000; ++round) {
    int before = sqlite3_total_changes(db);
    if (!Exec(db, index.Merge)) return;
    if (sqlite3_total_changes(db) - before < 2) return;
    if (!Pause(std::chrono::milliseconds(kFillPauseMs))) return;
  }
}

// Makes the index and its triggers when missing, fills in the rows written
// before it existed, and says it is ready.
bool Build(sqlite3* db, TrigramIndex& index) {
  // Looked at first without the write lock: a database made by this Brox
  // has them from its start, and the game's writes are not held up.
  if (Number(db, index.Made, 0, 0) != 4) {
    if (!Exec(db, "BEGIN IMMEDIATE;")) return false;
    if (!MakeIndex(db, index) ||
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      return false;
    }
  }
  // Every row written from here on is indexed by the triggers; the older
  // ones are filled in, 500 at a time (a few milliseconds of the write lock),
  // with a longer pause for the game's writes and the kept ones.
  if (Number(db, index.Indexed, 0, 0) == 0) {
    const long long last = Number(db, index.Last, 0, 0);
    long long from = std::numeric_limits<long long>::min();  // rowids may be 0 or below
    while (from < last) {
      long long to = Number(db, index.Next, from, last);
      if (to > last) to = last;
      if (!FillRange(db, index, from, to)) return false;
      // Each batch makes a segment of the index: merged here, a share after
      // each batch, they never pile up into a merge that an insert of the
      // game thread would have to make.
      if (!Exec(db, index.Merge)) return false;
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      from = to;
      if (!Pause(std::chrono::milliseconds(kFillPauseMs))) return false;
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
  g_builder.store(db);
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
  int rounds = 0;
  while (Pause(kCheckpointInterval)) {
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // A merge takes the write lock: not more often than needed.
    if (!built || ++rounds % kCheckpointsPerMerge != 0) continue;
    long long version = Number(db, "PRAGMA data_version;", 0, 0);
    if (version == seen) continue;
    for (TrigramIndex* index : kIndexes) Exec(db, index->Merge);
    seen = Number(db, "PRAGMA data_version;", 0, 0);
  }
  g_builder.store(nullptr);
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
  if (sqlite3* db = g_builder.load()) sqlite3_interrupt(db);
  g_thread.join();
  DbLeaveCheckpoints(false);
  for (TrigramIndex* index : kIndexes) index->Ready.store(false);
}

bool SearchIndexesReady() { return g_log.Ready.load() && g_nodeBans.Ready.load(); }

bool DbSearchBanLog(DbBackgroundDone done, const void* context, size_t contextSize) {
  return DbQueryInBackground(done, context, contextSize,
                             "SELECT * FROM Log WHERE Type = 'BAN' ORDER BY Time DESC LIMIT 5 ;");
}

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
