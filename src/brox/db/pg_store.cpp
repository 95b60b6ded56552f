// The PostgreSQL store: the copy, the ordered outbox and the store's thread
// (see pg_store.h).
#include "db/pg_store.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "host/console.h"
#include "host/game_host.h"
#include "runtime/fatal.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/thread_annotations.h"

namespace brox {
namespace {

using Clock = std::chrono::steady_clock;

// Writes sent in one transaction, and the longest a stop waits for the rest.
constexpr size_t kBatch = 64;
constexpr int kStopWaitMs = 2000;
constexpr int64_t kTroubleGraceMs = 1000;
constexpr int64_t kReportIntervalMs = 60000;
constexpr size_t kMaxOutbox = 65536;

// The shared tables and what the copy keeps of them.
constexpr const char* kCopySchema =
    "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER, Expires "
    "INTEGER, BroxId INTEGER UNIQUE, BroxWrite TEXT);"
    "CREATE TABLE Players(Nick TEXT, JOINMSG TEXT, PPageC TEXT, PPageS TEXT, LastServer TEXT, "
    "BroxId INTEGER UNIQUE, BroxWrite TEXT);"
    "CREATE TABLE NodeBans(uID INTEGER PRIMARY KEY, Nick TEXT, Node TEXT, Reason TEXT, Banner "
    "TEXT, Date TEXT, BroxWrite TEXT);"
    "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER, Server TEXT);"
    "CREATE TABLE Ranks(Nick TEXT, Points INTEGER, Kills INTEGER, Deaths INTEGER, VehicleKills "
    "INTEGER, BuildingKills INTEGER);"
    "CREATE INDEX BansByNick ON Bans(Nick); CREATE INDEX BansByIP ON Bans(IP);"
    "CREATE INDEX BansByNickAndIP ON Bans(Nick, IP);"
    "CREATE INDEX NodeBansByNode ON NodeBans(Node); CREATE INDEX NodeBansByNick ON "
    "NodeBans(Nick); CREATE INDEX PlayersByNick ON Players(Nick);"
    "CREATE INDEX BansByWrite ON Bans(BroxWrite); CREATE INDEX PlayersByWrite ON "
    "Players(BroxWrite); CREATE INDEX NodeBansByWrite ON NodeBans(BroxWrite);";
constexpr const char* kCopyTriggers =
    // A row this server inserts carries its write's key until PostgreSQL's
    // row replaces it; a node ban gets a number below zero meanwhile.
    "CREATE TEMP TRIGGER IF NOT EXISTS BansMine AFTER INSERT ON Bans WHEN brox_seq() > 0 BEGIN "
    "UPDATE Bans SET BroxWrite = brox_write() WHERE rowid = new.rowid; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS PlayersMine AFTER INSERT ON Players WHEN brox_seq() > 0 "
    "BEGIN "
    "UPDATE Players SET BroxWrite = brox_write() WHERE rowid = new.rowid; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS NodeBansMine AFTER INSERT ON NodeBans WHEN brox_seq() > 0 "
    "BEGIN "
    "UPDATE NodeBans SET BroxWrite = brox_write(), uID = -brox_seq() WHERE uID = new.uID AND "
    "NOT EXISTS (SELECT 1 FROM NodeBans WHERE uID = -brox_seq()); END;";

// PostgreSQL's schema: made or upgraded at every start, under a lock so that
// servers starting together do not collide. Names are unquoted (lower case),
// so the plug-in's statements find them in any case.
constexpr const char* kPgSchema =
    "SELECT pg_advisory_xact_lock(7402315);"
    "CREATE TABLE IF NOT EXISTS bans(nick text, ip text, whoby text, reason text, time bigint);"
    "ALTER TABLE bans ADD COLUMN IF NOT EXISTS expires bigint;"
    "ALTER TABLE bans ADD COLUMN IF NOT EXISTS brox_id bigserial UNIQUE;"
    "CREATE TABLE IF NOT EXISTS players(nick text, joinmsg text, ppagec text, ppages text);"
    "ALTER TABLE players ADD COLUMN IF NOT EXISTS lastserver text;"
    "ALTER TABLE players ADD COLUMN IF NOT EXISTS brox_id bigserial UNIQUE;"
    "CREATE TABLE IF NOT EXISTS log(type text, action text, time bigint);"
    "ALTER TABLE log ADD COLUMN IF NOT EXISTS server text DEFAULT current_setting('brox.server', "
    "true);"
    "ALTER TABLE log ADD COLUMN IF NOT EXISTS brox_id bigserial UNIQUE;"
    "CREATE TABLE IF NOT EXISTS nodebans(uid bigserial PRIMARY KEY, nick text, node text, "
    "reason text, banner text, date text);"
    "CREATE TABLE IF NOT EXISTS ranks(nick text, points bigint, kills bigint, deaths bigint, "
    "vehiclekills bigint, buildingkills bigint);"
    "ALTER TABLE ranks ADD COLUMN IF NOT EXISTS brox_id bigserial UNIQUE;"
    "CREATE TABLE IF NOT EXISTS brox_applied(key text PRIMARY KEY, made timestamptz NOT NULL "
    "DEFAULT now());"
    "CREATE INDEX IF NOT EXISTS bans_by_nick ON bans(nick);"
    "CREATE INDEX IF NOT EXISTS bans_by_ip ON bans(ip);"
    "CREATE INDEX IF NOT EXISTS bans_by_nick_and_ip ON bans(nick, ip);"
    "CREATE INDEX IF NOT EXISTS nodebans_by_node ON nodebans(node);"
    "CREATE INDEX IF NOT EXISTS nodebans_by_nick ON nodebans(nick);"
    // One profile and one ranks row for each nick (compared as SQLite's
    // "=" compares them: byte for byte), so that servers adding the same new
    // nick at once end with one row. A schema from before the key first
    // merges what two servers may have made: of the profiles the oldest is
    // kept (every later update reached all of them alike); of the ranks the
    // greatest of each counter, since every later match was added to each
    // row and a sum would count those twice.
    "DO $$ BEGIN IF to_regclass('players_nick_key') IS NULL THEN "
    "DELETE FROM players d USING players k WHERE d.nick = k.nick AND d.brox_id > k.brox_id; "
    "CREATE UNIQUE INDEX players_nick_key ON players(nick); "
    "DROP INDEX IF EXISTS players_by_nick; END IF; "
    "IF to_regclass('ranks_nick_key') IS NULL THEN "
    "UPDATE ranks k SET points = m.points, kills = m.kills, deaths = m.deaths, "
    "vehiclekills = m.vehiclekills, buildingkills = m.buildingkills FROM (SELECT nick, "
    "max(points) points, max(kills) kills, max(deaths) deaths, max(vehiclekills) vehiclekills, "
    "max(buildingkills) buildingkills, min(brox_id) keep FROM ranks GROUP BY nick HAVING "
    "count(*) > 1) m WHERE k.brox_id = m.keep; "
    "DELETE FROM ranks d USING ranks k WHERE d.nick = k.nick AND d.brox_id > k.brox_id; "
    "CREATE UNIQUE INDEX ranks_nick_key ON ranks(nick); "
    "DROP INDEX IF EXISTS ranks_by_nick; END IF; END $$;"
    "CREATE INDEX IF NOT EXISTS log_by_type_and_time ON log(type, time);"
    // Trigram indexes for the text searches (ILIKE '%text%'), where the role
    // may make pg_trgm (postgresql-contrib); without them the searches scan.
    "DO $$ BEGIN CREATE EXTENSION IF NOT EXISTS pg_trgm; "
    "CREATE INDEX IF NOT EXISTS log_action_trgm ON log USING gin (action gin_trgm_ops); "
    "CREATE INDEX IF NOT EXISTS nodebans_nick_trgm ON nodebans USING gin (nick gin_trgm_ops); "
    "CREATE INDEX IF NOT EXISTS nodebans_node_trgm ON nodebans USING gin (node gin_trgm_ops); "
    "EXCEPTION WHEN others THEN NULL; END $$;"
    // SQLite's functions the plug-in's reads use.
    "CREATE OR REPLACE FUNCTION instr(text, text) RETURNS integer LANGUAGE sql IMMUTABLE AS "
    "'SELECT strpos($1, $2)';"
    "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_proc WHERE proname = 'max' AND "
    "pronamespace = current_schema()::regnamespace) THEN CREATE AGGREGATE max(boolean) "
    "(SFUNC = boolor_statefunc, STYPE = boolean); END IF; END $$;"
    // One write, once: its key is noted in the transaction that makes it.
    "CREATE OR REPLACE FUNCTION brox_apply(k text, s text) RETURNS boolean LANGUAGE plpgsql AS "
    "$$ BEGIN INSERT INTO brox_applied(key) VALUES (k) ON CONFLICT DO NOTHING; "
    "IF NOT FOUND THEN RETURN false; END IF; PERFORM set_config('brox.write', k, true); "
    "EXECUTE s; RETURN true; END $$;"
    // Every change of a copied table is told to every server.
    "CREATE OR REPLACE FUNCTION brox_notify() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "DECLARE r jsonb; BEGIN IF TG_OP = 'DELETE' THEN r := to_jsonb(OLD); ELSE r := to_jsonb(NEW); "
    "END IF; PERFORM pg_notify('brox_changes', TG_TABLE_NAME || ' ' || (r->>TG_ARGV[0]) || ' ' || "
    "coalesce(current_setting('brox.write', true), '')); RETURN NULL; END $$;"
    "CREATE OR REPLACE TRIGGER bans_changed AFTER INSERT OR UPDATE OR DELETE ON bans FOR EACH ROW "
    "EXECUTE FUNCTION brox_notify('brox_id');"
    "CREATE OR REPLACE TRIGGER players_changed AFTER INSERT OR UPDATE OR DELETE ON players FOR "
    "EACH ROW EXECUTE FUNCTION brox_notify('brox_id');"
    "CREATE OR REPLACE TRIGGER nodebans_changed AFTER INSERT OR UPDATE OR DELETE ON nodebans FOR "
    "EACH ROW EXECUTE FUNCTION brox_notify('uid');";

// The copied tables: how PostgreSQL's rows are read and written into the copy.
struct CopiedTable {
  const char* PgName;
  const char* Select;  // columns in the order of Insert's values, id last
  const char* IdColumn;
  const char* Insert;  // into the copy
  const char* DeleteById;
  const char* DeleteMine;  // the rows still waiting for PostgreSQL's, by write key
  int Columns;
};
const CopiedTable kTables[] = {
    {"bans", "SELECT nick, ip, whoby, reason, time, expires, brox_id FROM bans", "brox_id",
     "INSERT OR REPLACE INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires, BroxId) "
     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7);",
     "DELETE FROM Bans WHERE BroxId = ?1;",
     "DELETE FROM Bans WHERE BroxWrite = ?1 AND BroxId IS NULL;", 7},
    {"players", "SELECT nick, joinmsg, ppagec, ppages, lastserver, brox_id FROM players", "brox_id",
     "INSERT OR REPLACE INTO Players(Nick, JOINMSG, PPageC, PPageS, LastServer, BroxId) "
     "VALUES(?1, ?2, ?3, ?4, ?5, ?6);",
     "DELETE FROM Players WHERE BroxId = ?1;",
     "DELETE FROM Players WHERE BroxWrite = ?1 AND BroxId IS NULL;", 6},
    {"nodebans", "SELECT nick, node, reason, banner, date, uid FROM nodebans", "uid",
     "INSERT OR REPLACE INTO NodeBans(Nick, Node, Reason, Banner, Date, uID) "
     "VALUES(?1, ?2, ?3, ?4, ?5, ?6);",
     "DELETE FROM NodeBans WHERE uID = ?1;",
     "DELETE FROM NodeBans WHERE BroxWrite = ?1 AND uID < 0;", 6},
};

bool IsCopied(const char* table) {
  return sqlite3_stricmp(table, "Bans") == 0 || sqlite3_stricmp(table, "NodeBans") == 0 ||
         sqlite3_stricmp(table, "Players") == 0;
}

// One write of the outbox.
struct OutWrite {
  std::string Key;
  int64_t Seq;
  std::string Lite;  // as the plug-in wrote it: replayed on a fresh copy
  std::string Pg;    // in PostgreSQL's words
  bool OnCopy;       // it changes a copied table
};

// A change told by PostgreSQL.
struct Change {
  int Table;  // kTables' index, or kMade
  int64_t Id;
  std::string Key;
};
// A write of this server is made (told after the changes it made, in its
// transaction): rows the copy still holds for it alone are let go, as
// PostgreSQL made none of its own for them (an insert that found the row
// there, made by another server or by this write before a lost reply).
constexpr int kMade = 3;

// g_Lock guards the copy, the outbox and the arrivals. Held by the game
// thread for its statements on the copy and by the store's thread only to
// apply a prepared batch of rows or swap in a loaded copy.
Mutex g_Lock;
sqlite3* g_Copy GUARDED_BY(g_Lock) = nullptr;
std::deque<OutWrite> g_Outbox GUARDED_BY(g_Lock);
// A ban or node ban another server made, for the arrival hook.
struct Arrival {
  DbBan Ban;
  std::string Node;  // empty for a ban
  std::string Date;  // a node ban's date
};
std::vector<Arrival> g_Arrived GUARDED_BY(g_Lock);
int64_t g_NextSeq GUARDED_BY(g_Lock) = 1;
int g_Lost GUARDED_BY(g_Lock) = 0;
int g_JournalFd GUARDED_BY(g_Lock) = -1;
// Bytes in the outbox's file. Writes made stay in it until the outbox is
// empty (one truncation then) or it grows past kJournalRewriteBytes: made
// again at a restart, their keys make them nothing.
size_t g_JournalBytes GUARDED_BY(g_Lock) = 0;
constexpr size_t kJournalRewriteBytes = size_t{4} << 20;
// The write being run on the copy now (for the copy's triggers).
int64_t g_CurrentSeq = 0;
std::string g_CurrentKey;

std::atomic<bool> g_Active{false};
std::atomic<bool> g_Local{false};  // the copy beside Brox.db (no PostgreSQL)
std::atomic<bool> g_Stop{false};
std::atomic<bool> g_Connected{false};
std::atomic<bool> g_Loaded{false};
// The copy changed since the snapshot file was last written.
std::atomic<bool> g_CopyChanged{false};
constexpr auto kSnapshotInterval = std::chrono::seconds(30);
std::atomic<int64_t> g_DownSinceMs{-1};  // steady ms when the link went down; -1 while up
// Steady ms since PostgreSQL refuses the front write for a passing reason
// (connected all the while); -1 once it takes writes again.
std::atomic<int64_t> g_RefusedSinceMs{-1};
std::atomic<DbReportFn> g_Report{nullptr};
std::atomic<PgBanArrivedFn> g_Arrival{nullptr};
std::thread g_Thread;
int g_Wake[2] = {-1, -1};
std::string g_Connection;
std::string g_Server;
std::string g_KeyPrefix;
std::string g_JournalPath;
std::string g_SnapshotPath;  // the last loaded copy, for a start while PostgreSQL is down
char g_LastError[256] = "";
Mutex g_ErrorLock;

// Game-thread report state.
bool g_TroubleTold = false;
bool g_RefusalTold = false;  // the trouble told was a refusal of the writes
bool g_ToldReady = false;
int g_LostUntold = 0;  // lost writes not yet in a report
int64_t g_LastReportMs = -kReportIntervalMs;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

void NoteError(const char* text) {
  MutexLock<Mutex> guard(g_ErrorLock);
  BroxFormat(g_LastError, sizeof g_LastError, "%s", text ? text : "");
  // libpq's texts run over lines (and end with a line feed): one line here.
  size_t n = std::strlen(g_LastError);
  while (n > 0 && std::isspace(static_cast<unsigned char>(g_LastError[n - 1])))
    g_LastError[--n] = 0;
  for (char* at = g_LastError; *at; ++at)
    if (*at == '\n' || *at == '\r' || *at == '\t') *at = ' ';
}

void Wake() {
  if (g_Wake[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(g_Wake[1], &byte, 1);
    (void)ignored;
  }
}

// ---- the copy ---------------------------------------------------------------

void SeqFunction(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_int64(context, g_CurrentSeq);
}
void WriteFunction(sqlite3_context* context, int, sqlite3_value**) {
  if (g_CurrentSeq == 0)
    sqlite3_result_null(context);
  else
    sqlite3_result_text(context, g_CurrentKey.c_str(), -1, SQLITE_TRANSIENT);
}

sqlite3* NewCopy() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    FatalError(kOutOfMemoryText);
  sqlite3_create_function(db, "brox_seq", 0, SQLITE_UTF8, nullptr, SeqFunction, nullptr, nullptr);
  sqlite3_create_function(db, "brox_write", 0, SQLITE_UTF8, nullptr, WriteFunction, nullptr,
                          nullptr);
  char* error = nullptr;
  if (sqlite3_exec(db, kCopySchema, nullptr, nullptr, &error) != SQLITE_OK ||
      sqlite3_exec(db, kCopyTriggers, nullptr, nullptr, &error) != SQLITE_OK) {
    ConsolePrint("[Brox] the database copy could not be made: %s\n", error ? error : "");
    sqlite3_free(error);
  }
  return db;
}

// What a statement touches, as the copy's authorizer sees it at prepare time.
struct Touches {
  bool WritesCopied = false;
  bool WritesBans = false;   // Bans or NodeBans
  bool ReadsShared = false;  // a table the copy does not hold (Log, Ranks)
  bool Writes = false;
};

int Authorize(void* data, int action, const char* a, const char*, const char*, const char*) {
  auto* touches = static_cast<Touches*>(data);
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  const char* table = nullptr;
  bool write = false;
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      table = a;
      write = true;
      break;
    case SQLITE_READ:
      table = a;
      break;
    default:
      return SQLITE_OK;
  }
  if (!table || sqlite3_strnicmp(table, "sqlite_", 7) == 0) return SQLITE_OK;
  if (write) {
    touches->Writes = true;
    if (IsCopied(table)) touches->WritesCopied = true;
    if (sqlite3_stricmp(table, "Bans") == 0 || sqlite3_stricmp(table, "NodeBans") == 0)
      touches->WritesBans = true;
  } else if (!IsCopied(table)) {
    touches->ReadsShared = true;
  }
  return SQLITE_OK;
}

void CollectRow(sqlite3_stmt* statement, DbResult* result) {
  if (!result) return;
  const int columns = sqlite3_column_count(statement);
  PtrArray* row = PtrArrayCreate();
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
    auto* cell = static_cast<DbCell*>(BroxAlloc(sizeof(DbCell)));
    cell->Name = HeapStrDup(name ? name : "");
    cell->Value = HeapStrDup(value ? value : "NULL");
    PtrArrayPush(row, cell);
  }
  PtrArrayPush(result, row);
}

// Looks at every statement of `text` on `db` without running it.
bool Classify(sqlite3* db, const char* text, Touches* touches, std::string* error) {
  sqlite3_set_authorizer(db, Authorize, touches);
  const char* at = text;
  bool ok = true;
  while (at && *at) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, at, -1, &statement, &tail) != SQLITE_OK) {
      *error = sqlite3_errmsg(db);
      ok = false;
      break;
    }
    if (statement && !sqlite3_stmt_readonly(statement)) touches->Writes = true;
    sqlite3_finalize(statement);
    at = tail;
  }
  sqlite3_set_authorizer(db, nullptr, nullptr);
  return ok;
}

// As Classify; a text of one statement comes back prepared in *single (to
// run it without preparing it again), else *single is null.
bool ClassifyOne(sqlite3* db, const char* text, Touches* touches, sqlite3_stmt** single,
                 std::string* error) {
  *single = nullptr;
  sqlite3_set_authorizer(db, Authorize, touches);
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, text, -1, &statement, &tail) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    return false;
  }
  sqlite3_set_authorizer(db, nullptr, nullptr);
  while (tail && std::isspace(static_cast<unsigned char>(*tail))) ++tail;
  if (statement && (!tail || !*tail)) {
    if (!sqlite3_stmt_readonly(statement)) touches->Writes = true;
    *single = statement;
    return true;
  }
  sqlite3_finalize(statement);
  return Classify(db, text, touches, error);
}

// Steps a prepared statement to its end, collecting the rows; finalizes it.
bool StepOne(sqlite3* db, sqlite3_stmt* statement, DbResult* result, std::string* error) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) CollectRow(statement, result);
  sqlite3_finalize(statement);
  if (rc == SQLITE_DONE) return true;
  *error = sqlite3_errmsg(db);
  return false;
}

// Runs every statement of `text` on `db`, collecting the rows.
bool RunOn(sqlite3* db, const char* text, DbResult* result, std::string* error) {
  const char* at = text;
  while (at && *at) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, at, -1, &statement, &tail) != SQLITE_OK) {
      *error = sqlite3_errmsg(db);
      return false;
    }
    at = tail;
    if (!statement) continue;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) CollectRow(statement, result);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
      *error = sqlite3_errmsg(db);
      return false;
    }
  }
  return true;
}

// Runs a write of this server on the copy as write `seq`.
bool RunMine(sqlite3* db, const OutWrite& write, DbResult* result, std::string* error)
    REQUIRES(g_Lock) {
  g_CurrentSeq = write.Seq;
  g_CurrentKey = write.Key;
  const bool ok = RunOn(db, write.Lite.c_str(), result, error);
  g_CurrentSeq = 0;
  g_CurrentKey.clear();
  return ok;
}

// ---- the outbox's file ------------------------------------------------------

void AppendJournal(const OutWrite& write) REQUIRES(g_Lock) {
  if (g_JournalFd < 0) return;
  std::string record = std::to_string(write.Key.size()) + " " + std::to_string(write.Seq) + " " +
                       std::to_string(write.Lite.size()) + " " + std::to_string(write.Pg.size()) +
                       " " + (write.OnCopy ? "1" : "0") + "\n" + write.Key + write.Lite + write.Pg +
                       "\n";
  g_JournalBytes += record.size();
  const char* at = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(g_JournalFd, at, left);
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

void RewriteJournal() REQUIRES(g_Lock) {
  if (g_JournalFd < 0) return;
  if (ftruncate(g_JournalFd, 0) != 0) return;
  lseek(g_JournalFd, 0, SEEK_SET);
  g_JournalBytes = 0;
  for (const OutWrite& write : g_Outbox) AppendJournal(write);
}

void LoadJournal() REQUIRES(g_Lock) {
  FILE* file = std::fopen(g_JournalPath.c_str(), "rb");
  if (!file) return;
  for (int guard = 0; guard < static_cast<int>(kMaxOutbox); ++guard) {
    unsigned long keyLen = 0, liteLen = 0, pgLen = 0;
    long long seq = 0;
    int onCopy = 0;
    if (std::fscanf(file, "%lu %lld %lu %lu %d", &keyLen, &seq, &liteLen, &pgLen, &onCopy) != 5)
      break;
    if (std::fgetc(file) != '\n' || keyLen > 512 || liteLen > (1u << 20) || pgLen > (1u << 20))
      break;
    OutWrite write;
    write.Key.resize(keyLen);
    write.Lite.resize(liteLen);
    write.Pg.resize(pgLen);
    write.Seq = seq;
    write.OnCopy = onCopy != 0;
    if (std::fread(write.Key.data(), 1, keyLen, file) != keyLen ||
        std::fread(write.Lite.data(), 1, liteLen, file) != liteLen ||
        std::fread(write.Pg.data(), 1, pgLen, file) != pgLen || std::fgetc(file) != '\n')
      break;
    g_Outbox.push_back(std::move(write));
  }
  std::fclose(file);
}

// ---- PostgreSQL's words -----------------------------------------------------

bool WordAt(const char* at, const char* word) {
  const size_t n = std::strlen(word);
  if (sqlite3_strnicmp(at, word, static_cast<int>(n)) != 0) return false;
  const unsigned char after = static_cast<unsigned char>(at[n]);
  return !(std::isalnum(after) || after == '_');
}

// The profile's and the ranks' inserts check for the row themselves, which
// two servers adding the same nick at once both pass: on PostgreSQL the one
// that comes second meets the nick's key and leaves the row as it is (the
// copy lets go of the row it made for it once the write is told made).
void EndStatement(std::string* out, size_t start) {
  const char* at = out->c_str() + start;
  while (std::isspace(static_cast<unsigned char>(*at))) ++at;
  if (!WordAt(at, "INSERT")) return;
  at += 6;
  while (std::isspace(static_cast<unsigned char>(*at))) ++at;
  if (!WordAt(at, "INTO")) return;
  at += 4;
  while (std::isspace(static_cast<unsigned char>(*at))) ++at;
  const bool players = sqlite3_strnicmp(at, "Players", 7) == 0;
  const bool ranks = sqlite3_strnicmp(at, "Ranks", 5) == 0;
  if (!players && !ranks) return;
  const char after = at[players ? 7 : 5];
  if (after != '(' && !std::isspace(static_cast<unsigned char>(after))) return;
  *out += " ON CONFLICT (nick) DO NOTHING";
}

}  // namespace

char* PgDialect(const char* text) {
  std::string out;
  size_t statementStart = 0;
  const char* at = text;
  bool afterLike = false;
  bool sawLeftJoin = false;
  bool sawOn = false;
  int depth = 0;
  bool previousWord = false;  // the character before is part of a word
  while (*at) {
    const char c = *at;
    if (c == '\'') {
      const char* start = at++;
      while (*at && !(*at == '\'' && at[1] != '\'')) at += (*at == '\'' ? 2 : 1);
      if (*at) ++at;
      out.append(start, static_cast<size_t>(at - start));
      // SQLite's LIKE knows no escape character; PostgreSQL's is "\".
      if (afterLike) out += " ESCAPE ''";
      afterLike = false;
      previousWord = false;
      continue;
    }
    if (c == '"') {
      const char* start = at++;
      while (*at && *at != '"') ++at;
      if (*at) ++at;
      out.append(start, static_cast<size_t>(at - start));
      previousWord = true;
      continue;
    }
    if (!previousWord && (std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
      if (WordAt(at, "LIKE")) {
        out += "ILIKE";
        at += 4;
        afterLike = true;
        previousWord = true;
        continue;
      }
      if (WordAt(at, "rowid")) {
        out += "brox_id";
        at += 5;
        previousWord = true;
        continue;
      }
      if (depth == 0 && WordAt(at, "LEFT") && WordAt(at + 5, "JOIN"))
        sawLeftJoin = true, sawOn = false;
      if (depth == 0 && (WordAt(at, "ON") || WordAt(at, "USING"))) sawOn = true;
    }
    if (c == '(') {
      ++depth;
      // A subquery in FROM needs a name in PostgreSQL 15.
      if (std::strncmp(at, "(SELECT 1) LEFT JOIN", 20) == 0) {
        out += "(SELECT 1) brox_one";
        at += 10;
        previousWord = false;
        --depth;
        continue;
      }
    }
    if (c == ')') --depth;
    if (c == ';' && depth == 0 && sawLeftJoin && !sawOn) {
      out += " ON true";
      sawLeftJoin = false;
    }
    if (c == ';' && depth == 0) {
      EndStatement(&out, statementStart);
      statementStart = out.size() + 1;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) afterLike = afterLike && false;
    previousWord = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    out += c;
    ++at;
  }
  if (sawLeftJoin && !sawOn) out += " ON true";
  if (statementStart < out.size()) EndStatement(&out, statementStart);
  return HeapStrDup(out.c_str());
}

namespace {

// ---- the store's thread -----------------------------------------------------

PGconn* Connect() {
  // Texts are 8-bit: LATIN1 carries every byte as it is, whatever the
  // database's own encoding.
  std::string info = g_Connection + " client_encoding=LATIN1 application_name=brox";
  if (g_Connection.find("connect_timeout") == std::string::npos) info += " connect_timeout=3";
  // A database that stops answering without closing the connection (a cut
  // network) is given up within seconds, not at TCP's own time-out.
  if (g_Connection.find("tcp_user_timeout") == std::string::npos) info += " tcp_user_timeout=10000";
  if (g_Connection.find("keepalives") == std::string::npos)
    info += " keepalives=1 keepalives_idle=5 keepalives_interval=2 keepalives_count=3";
  PGconn* conn = PQconnectdb(info.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    NoteError(PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  // The schema's "already exists, skipping" notices are no news.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // The statements quote texts as SQLite does (a quote doubled, a backslash
  // as it is): a server set to read backslashes as escapes would let a
  // stranger's text end its quotes.
  // A background read ends as SQLite's do, after kBackgroundQueryLimitMs.
  // A write that waits for another's lock gives up within a second and is
  // tried again: meanwhile the other servers' changes are still taken in.
  PGresult* set = PQexec(conn,
                         "SET standard_conforming_strings = on; SET statement_timeout = 5000; "
                         "SET lock_timeout = 1000;");
  const bool ok = PQresultStatus(set) == PGRES_COMMAND_OK;
  if (!ok) NoteError(PQresultErrorMessage(set));
  PQclear(set);
  if (!ok) {
    PQfinish(conn);
    return nullptr;
  }
  return conn;
}

// The SQLSTATE of the last failed Exec of the store's thread.
thread_local char t_ErrorState[6] = "";

bool Exec(PGconn* conn, const char* sql) {
  PGresult* result = PQexec(conn, sql);
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) {
    NoteError(PQresultErrorMessage(result));
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    BroxFormat(t_ErrorState, sizeof t_ErrorState, "%.5s", state ? state : "");
  }
  PQclear(result);
  return ok;
}

// A write that fails for good: its data or its text is at fault (data
// exceptions, integrity violations, syntax errors, what PostgreSQL does not
// do). Any other failure (a lock, a full disk, a read-only standby, a role
// without the right yet, a shutdown under way) passes, and the write is
// tried again.
bool FailsForGood() {
  if (std::strcmp(t_ErrorState, "42501") == 0) return false;  // insufficient privilege
  return std::strncmp(t_ErrorState, "22", 2) == 0 || std::strncmp(t_ErrorState, "23", 2) == 0 ||
         std::strncmp(t_ErrorState, "42", 2) == 0 || std::strncmp(t_ErrorState, "21", 2) == 0 ||
         std::strncmp(t_ErrorState, "0A", 2) == 0;
}

bool Setup(PGconn* conn) {
  char* server = PQescapeLiteral(conn, g_Server.c_str(), g_Server.size());
  if (!server) return false;
  std::string set = std::string("SELECT set_config('brox.server', ") + server + ", false);";
  PQfreemem(server);
  if (!Exec(conn, set.c_str())) return false;
  std::string schema = std::string("BEGIN;") + kPgSchema + "COMMIT;";
  if (!Exec(conn, schema.c_str())) {
    Exec(conn, "ROLLBACK;");
    return false;
  }
  return Exec(conn, "LISTEN brox_changes;");
}

void BindRow(sqlite3_stmt* insert, PGresult* rows, int r, int columns) {
  sqlite3_reset(insert);
  for (int c = 0; c < columns; ++c) {
    if (PQgetisnull(rows, r, c))
      sqlite3_bind_null(insert, c + 1);
    else
      sqlite3_bind_text(insert, c + 1, PQgetvalue(rows, r, c), PQgetlength(rows, r, c),
                        SQLITE_TRANSIENT);
  }
}

constexpr size_t kApplyChunk = 8;

// The copy's statements that apply told rows, prepared once for each copy
// (the store's thread only; held with g_Lock).
struct ApplyStatements {
  sqlite3* For = nullptr;
  sqlite3_stmt* Insert[3] = {};
  sqlite3_stmt* DeleteById[3] = {};
  sqlite3_stmt* DeleteMine[3] = {};
  void Finalize() {
    for (int t = 0; t < 3; ++t) {
      sqlite3_finalize(Insert[t]);
      sqlite3_finalize(DeleteById[t]);
      sqlite3_finalize(DeleteMine[t]);
      Insert[t] = DeleteById[t] = DeleteMine[t] = nullptr;
    }
    For = nullptr;
  }
  void Prepare(sqlite3* db) {
    Finalize();
    for (int t = 0; t < 3; ++t) {
      sqlite3_prepare_v2(db, kTables[t].Insert, -1, &Insert[t], nullptr);
      sqlite3_prepare_v2(db, kTables[t].DeleteById, -1, &DeleteById[t], nullptr);
      sqlite3_prepare_v2(db, kTables[t].DeleteMine, -1, &DeleteMine[t], nullptr);
    }
    For = db;
  }
};
ApplyStatements g_Statements;

// Copies `from` into `to` (both open); true when it went through.
bool CopyDatabase(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (!backup) return false;
  sqlite3_backup_step(backup, -1);
  return sqlite3_backup_finish(backup) == SQLITE_OK;
}

// A new snapshot file, written without waits for the disk (the copy's lock
// is held while pages go in); SyncAndRename makes it durable afterwards.
sqlite3* OpenSnapshotPart(const std::string& part) {
  unlink(part.c_str());
  sqlite3* file = nullptr;
  if (sqlite3_open_v2(part.c_str(), &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(file);
    return nullptr;
  }
  sqlite3_exec(file, "PRAGMA synchronous = OFF; PRAGMA journal_mode = OFF;", nullptr, nullptr,
               nullptr);
  return file;
}

void SyncAndRename(const std::string& part) {
  const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  std::rename(part.c_str(), g_SnapshotPath.c_str());
}

// Writes the copy as PostgreSQL gave it to the snapshot file (a new file
// renamed over the old, so a crash leaves one or the other whole).
void SaveSnapshot(sqlite3* db) {
  if (g_SnapshotPath.empty()) return;
  const std::string part = g_SnapshotPath + "-new";
  sqlite3* file = OpenSnapshotPart(part);
  if (file && CopyDatabase(db, file)) {
    sqlite3_close(file);
    SyncAndRename(part);
    return;
  }
  sqlite3_close(file);
  unlink(part.c_str());
}

// The live copy into the snapshot file, a few pages for each hold of the
// lock (SQLite carries later changes of the copy into the backup under way),
// when it changed since the last time. The store's thread, or the stop once
// the thread has ended.
void SaveLiveSnapshot() {
  if (g_SnapshotPath.empty() || !g_CopyChanged.exchange(false)) return;
  const std::string part = g_SnapshotPath + "-new";
  sqlite3* file = OpenSnapshotPart(part);
  if (!file) return;
  sqlite3_backup* backup = nullptr;
  {
    MutexLock<Mutex> guard(g_Lock);
    if (g_Copy) backup = sqlite3_backup_init(file, "main", g_Copy, "main");
  }
  int rc = backup ? SQLITE_OK : SQLITE_ERROR;
  for (int round = 0; round < 1000000 && (rc == SQLITE_OK || rc == SQLITE_BUSY); ++round) {
    MutexLock<Mutex> guard(g_Lock);
    rc = sqlite3_backup_step(backup, 32);
  }
  if (backup) {
    MutexLock<Mutex> guard(g_Lock);
    sqlite3_backup_finish(backup);
  }
  sqlite3_close(file);
  if (rc == SQLITE_DONE)
    SyncAndRename(part);
  else
    unlink(part.c_str());
}

// The snapshot file into `db` (the copy at start-up); false when there is none.
bool LoadSnapshot(sqlite3* db) {
  sqlite3* file = nullptr;
  bool loaded = false;
  if (sqlite3_open_v2(g_SnapshotPath.c_str(), &file, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    loaded = CopyDatabase(file, db);
  sqlite3_close(file);
  return loaded;
}

// Loads every copied table into a fresh copy; swaps it in with the outbox's
// writes replayed on it.
bool LoadCopy(PGconn* conn) {
  sqlite3* fresh = NewCopy();
  sqlite3_exec(fresh, "BEGIN;", nullptr, nullptr, nullptr);
  for (const CopiedTable& table : kTables) {
    PGresult* rows = PQexec(conn, table.Select);
    if (PQresultStatus(rows) != PGRES_TUPLES_OK) {
      NoteError(PQresultErrorMessage(rows));
      PQclear(rows);
      sqlite3_close(fresh);
      return false;
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(fresh, table.Insert, -1, &insert, nullptr);
    for (int r = 0; r < PQntuples(rows); ++r) {
      BindRow(insert, rows, r, table.Columns);
      sqlite3_step(insert);
    }
    sqlite3_finalize(insert);
    PQclear(rows);
  }
  sqlite3_exec(fresh, "COMMIT;", nullptr, nullptr, nullptr);
  SaveSnapshot(fresh);
  sqlite3* old = nullptr;
  {
    MutexLock<Mutex> guard(g_Lock);
    for (const OutWrite& write : g_Outbox) {
      if (!write.OnCopy) continue;
      std::string ignored;
      RunMine(fresh, write, nullptr, &ignored);
    }
    old = g_Copy;
    g_Statements.Finalize();
    g_Copy = fresh;
  }
  sqlite3_close(old);
  g_Loaded.store(true);
  return true;
}

// Fetches the told rows and applies them to the copy.
bool ApplyChanges(PGconn* conn, std::vector<Change>& changes) {
  struct Fetched {
    PGresult* Rows = nullptr;
  };
  Fetched fetched[3];
  for (int t = 0; t < 3; ++t) {
    std::string ids;
    for (const Change& change : changes)
      if (change.Table == t) ids += (ids.empty() ? "" : ",") + std::to_string(change.Id);
    if (ids.empty()) continue;
    std::string sql = std::string(kTables[t].Select) + " WHERE " + kTables[t].IdColumn +
                      " = ANY('{" + ids + "}'::bigint[]);";
    fetched[t].Rows = PQexec(conn, sql.c_str());
    if (PQresultStatus(fetched[t].Rows) != PGRES_TUPLES_OK) {
      NoteError(PQresultErrorMessage(fetched[t].Rows));
      for (Fetched& f : fetched) PQclear(f.Rows);
      return false;
    }
  }
  // A few changes for each hold of the lock: the game thread waits for it
  // at most that long.
  for (size_t from = 0; from < changes.size(); from += kApplyChunk) {
    MutexLock<Mutex> guard(g_Lock);
    sqlite3* db = g_Copy;
    if (g_Statements.For != db) g_Statements.Prepare(db);
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (size_t i = from; i < changes.size() && i < from + kApplyChunk; ++i) {
      const Change& change = changes[i];
      if (change.Table == kMade) {
        for (sqlite3_stmt* mine : g_Statements.DeleteMine) {
          sqlite3_reset(mine);
          sqlite3_bind_text(mine, 1, change.Key.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_step(mine);
        }
        continue;
      }
      const CopiedTable& table = kTables[change.Table];
      if (!change.Key.empty()) {
        sqlite3_stmt* mine = g_Statements.DeleteMine[change.Table];
        sqlite3_reset(mine);
        sqlite3_bind_text(mine, 1, change.Key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(mine);
      }
      PGresult* rows = fetched[change.Table].Rows;
      int found = -1;
      for (int r = 0; rows && r < PQntuples(rows); ++r)
        if (std::strtoll(PQgetvalue(rows, r, table.Columns - 1), nullptr, 10) == change.Id)
          found = r;
      if (found < 0) {
        sqlite3_stmt* gone = g_Statements.DeleteById[change.Table];
        sqlite3_reset(gone);
        sqlite3_bind_int64(gone, 1, change.Id);
        sqlite3_step(gone);
        continue;
      }
      sqlite3_stmt* insert = g_Statements.Insert[change.Table];
      BindRow(insert, rows, found, table.Columns);
      sqlite3_step(insert);
      // Another server's ban: kicked here too (the game thread does it).
      const bool foreign = change.Key.compare(0, g_KeyPrefix.size(), g_KeyPrefix) != 0;
      if (foreign && change.Table != 1) {
        Arrival arrival{};
        DbBan& ban = arrival.Ban;
        auto value = [&](int c) { return PQgetvalue(rows, found, c); };
        if (change.Table == 0) {
          BroxFormat(ban.Nick, sizeof ban.Nick, "%s", value(0));
          BroxFormat(ban.Ip, sizeof ban.Ip, "%s", value(1));
          BroxFormat(ban.WhoBy, sizeof ban.WhoBy, "%s", value(2));
          BroxFormat(ban.Reason, sizeof ban.Reason, "%s", value(3));
          ban.Time = std::strtoll(value(4), nullptr, 10);
          ban.Expires = std::strtoll(value(5), nullptr, 10);
        } else {
          BroxFormat(ban.Nick, sizeof ban.Nick, "%s", value(0));
          arrival.Node = value(1);
          BroxFormat(ban.Reason, sizeof ban.Reason, "%s", value(2));
          BroxFormat(ban.WhoBy, sizeof ban.WhoBy, "%s", value(3));
          arrival.Date = value(4);
        }
        if (g_Arrived.size() < 4096) g_Arrived.push_back(std::move(arrival));
      }
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
  g_CopyChanged.store(true);
  for (Fetched& f : fetched) PQclear(f.Rows);
  return true;
}

// Takes at most kBatch changes at a time (*more: others wait in libpq), so
// that the copy's lock is held only briefly for each batch.
bool ReadNotifications(PGconn* conn, std::vector<Change>* changes, bool* more) {
  if (!PQconsumeInput(conn)) {
    NoteError(PQerrorMessage(conn));
    return false;
  }
  *more = false;
  while (PGnotify* notify = PQnotifies(conn)) {
    char table[32] = "";
    long long id = 0;
    char key[512] = "";
    if (std::sscanf(notify->extra, "%31s %lld %511s", table, &id, key) >= 2) {
      for (int t = 0; t < 3; ++t)
        if (std::strcmp(table, kTables[t].PgName) == 0) changes->push_back({t, id, key});
      if (std::strcmp(table, "made") == 0 &&
          std::strncmp(key, g_KeyPrefix.c_str(), g_KeyPrefix.size()) == 0)
        changes->push_back({kMade, 0, key});
    }
    PQfreemem(notify);
    if (changes->size() >= kBatch) {
      *more = true;
      break;
    }
  }
  return true;
}

Clock::time_point g_RetryAt{};  // the store's thread: no write is sent before it

// Sends up to kBatch writes from the front of the outbox; true when the
// connection is still good.
bool SendSome(PGconn* conn) {
  std::vector<OutWrite> batch;
  {
    MutexLock<Mutex> guard(g_Lock);
    for (size_t i = 0; i < g_Outbox.size() && i < kBatch; ++i) batch.push_back(g_Outbox[i]);
  }
  if (batch.empty()) return true;
  auto text = [&](size_t from, size_t to) {
    std::string sql = "BEGIN;";
    for (size_t i = from; i < to; ++i) {
      char* key = PQescapeLiteral(conn, batch[i].Key.c_str(), batch[i].Key.size());
      char* statement = PQescapeLiteral(conn, batch[i].Pg.c_str(), batch[i].Pg.size());
      sql += std::string("SELECT brox_apply(") + (key ? key : "''") + ", " +
             (statement ? statement : "''") + ");";
      if (batch[i].OnCopy)
        sql += std::string("SELECT pg_notify('brox_changes', 'made 0 ' || ") + (key ? key : "''") +
               ");";
      PQfreemem(key);
      PQfreemem(statement);
    }
    return sql + "COMMIT;";
  };
  size_t made = 0;
  int lost = 0;
  bool refused = false;
  if (Exec(conn, text(0, batch.size()).c_str())) {
    made = batch.size();
  } else {
    if (PQstatus(conn) != CONNECTION_OK) return false;
    Exec(conn, "ROLLBACK;");
    // One of them is at fault: one at a time, and the faulty one is lost
    // (as SQLite's outage code loses a write that fails for good).
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!Exec(conn, text(i, i + 1).c_str())) {
        if (PQstatus(conn) != CONNECTION_OK) break;
        const bool forGood = FailsForGood();
        Exec(conn, "ROLLBACK;");
        if (!forGood) {
          // Kept at the front, tried again shortly, the later ones after it.
          g_RetryAt = Clock::now() + std::chrono::milliseconds(500);
          refused = true;
          int64_t expected = -1;
          g_RefusedSinceMs.compare_exchange_strong(expected, SteadyMs());
          break;
        }
        ++lost;
      }
      ++made;
    }
  }
  if (!refused) g_RefusedSinceMs.store(-1);
  MutexLock<Mutex> guard(g_Lock);
  for (size_t i = 0; i < made && !g_Outbox.empty(); ++i) g_Outbox.pop_front();
  g_Lost += lost;
  if (g_Outbox.empty() || g_JournalBytes > kJournalRewriteBytes) RewriteJournal();
  return PQstatus(conn) == CONNECTION_OK;
}

void RunStore() {
  PGconn* conn = nullptr;
  int retryMs = 0;
  Clock::time_point snapshotAt = Clock::now() + kSnapshotInterval;
  while (!g_Stop.load()) {
    if (Clock::now() >= snapshotAt) {
      SaveLiveSnapshot();
      snapshotAt = Clock::now() + kSnapshotInterval;
    }
    if (!conn) {
      conn = Connect();
      if (conn && (!Setup(conn) || !LoadCopy(conn))) {
        PQfinish(conn);
        conn = nullptr;
      }
      if (!conn) {
        int64_t expected = -1;
        g_DownSinceMs.compare_exchange_strong(expected, SteadyMs());
        g_Connected.store(false);
        retryMs = 500;
      } else {
        g_Connected.store(true);
        g_DownSinceMs.store(-1);
        retryMs = 0;
      }
    }
    if (conn) {
      bool good = Clock::now() < g_RetryAt || SendSome(conn);
      std::vector<Change> changes;
      bool moreChanges = false;
      if (good) good = ReadNotifications(conn, &changes, &moreChanges);
      if (good && !changes.empty()) good = ApplyChanges(conn, changes);
      if (!good || PQstatus(conn) != CONNECTION_OK) {
        PQfinish(conn);
        conn = nullptr;
        g_Connected.store(false);
        g_DownSinceMs.store(SteadyMs());
        continue;
      }
      if (moreChanges) continue;
    }
    bool more = false;
    {
      MutexLock<Mutex> guard(g_Lock);
      more = conn && !g_Outbox.empty() && Clock::now() >= g_RetryAt;
    }
    if (more) continue;
    pollfd fds[2] = {{g_Wake[0], POLLIN, 0}, {conn ? PQsocket(conn) : -1, POLLIN, 0}};
    poll(fds, conn ? 2 : 1, conn ? 200 : retryMs);
    if (fds[0].revents & POLLIN) {
      char buffer[64];
      while (read(g_Wake[0], buffer, sizeof buffer) > 0) {
      }
    }
  }
  // Stopping: a last try at the outbox.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
  for (int round = 0; round < 4096 && Clock::now() < deadline; ++round) {
    bool empty;
    {
      MutexLock<Mutex> guard(g_Lock);
      empty = g_Outbox.empty();
    }
    if (empty) break;
    if (!conn) conn = Connect();
    if (!conn || !SendSome(conn)) break;
  }
  if (conn) PQfinish(conn);
}

// ---- the worker's connection (background reads) ----------------------------

// Used by the worker only; the lock is for the stop.
Mutex g_ReaderLock;
PGconn* g_Reader GUARDED_BY(g_ReaderLock) = nullptr;

// PostgreSQL's column names are lower case: the statement's own spelling (or
// the copy's, for "*") is given back.
std::string ColumnName(const char* name, const char* statement) {
  if (std::strcmp(name, "count") == 0 && std::strstr(statement, "COUNT(*)")) return "COUNT(*)";
  // A name the statement spells itself.
  for (const char* at = statement; *at; ++at) {
    if (sqlite3_strnicmp(at, name, static_cast<int>(std::strlen(name))) == 0 &&
        (at == statement || !(std::isalnum(static_cast<unsigned char>(at[-1])) || at[-1] == '_'))) {
      const char after = at[std::strlen(name)];
      if (!(std::isalnum(static_cast<unsigned char>(after)) || after == '_'))
        return std::string(at, std::strlen(name));
    }
  }
  static const char* const kNames[] = {
      "Nick",    "IP",     "WhoBy",        "Reason",       "Time", "Expires",
      "JOINMSG", "PPageC", "PPageS",       "LastServer",   "Type", "Action",
      "Server",  "uID",    "Node",         "Banner",       "Date", "Points",
      "Kills",   "Deaths", "VehicleKills", "BuildingKills"};
  if (std::strcmp(name, "time") == 0) return std::strstr(statement, "Log") ? "time" : "Time";
  for (const char* known : kNames)
    if (sqlite3_stricmp(known, name) == 0) return known;
  return name;
}

}  // namespace

const char* PgSchemaText() { return kPgSchema; }

bool StartPgStoreFromSettings() {
  if (!GameHost::IsBound("LoadIni")) return false;  // a test without a host
  HostIni* ini = GameHost::LoadIni("config/Brox.ini");
  if (!ini) return false;
  char connection[1024] = "";
  char server[128] = "";
  GameHost::IniGetString(ini, "Database", "Connection", "", connection, sizeof connection);
  GameHost::IniGetString(ini, "Database", "Server", "", server, sizeof server);
  GameHost::ReleaseIni(ini);
  if (!connection[0]) return false;
  if (!server[0]) BroxFormat(server, sizeof server, "%s", "server");
  StartPgStore(connection, server, "Brox.db-pgkept", "Brox.db-pgcopy");
  return true;
}

void StartPgStore(const char* connection, const char* server, const char* journal,
                  const char* snapshot) {
  StopPgStore();
  g_Connection = connection;
  g_Server = server;
  g_JournalPath = journal;
  g_SnapshotPath = snapshot ? snapshot : "";
  // Keys: the server, the sequence number, then the time of the write.
  g_KeyPrefix = g_Server + ":";
  {
    MutexLock<Mutex> guard(g_Lock);
    g_Copy = NewCopy();
    // The bans known at the last start stand until PostgreSQL's come.
    if (!g_SnapshotPath.empty() && LoadSnapshot(g_Copy))
      sqlite3_exec(g_Copy, kCopyTriggers, nullptr, nullptr, nullptr);
    g_Outbox.clear();
    g_Arrived.clear();
    g_Lost = 0;
    LoadJournal();
    g_NextSeq = 1;
    for (const OutWrite& write : g_Outbox) {
      std::string ignored;
      if (write.OnCopy) RunMine(g_Copy, write, nullptr, &ignored);
      if (write.Seq >= g_NextSeq) g_NextSeq = write.Seq + 1;
    }
    g_KeyPrefix = g_Server + ":";
    g_CurrentKey.clear();
    g_JournalFd = open(g_JournalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    g_JournalBytes = 0;
    if (g_JournalFd >= 0) {
      const off_t size = lseek(g_JournalFd, 0, SEEK_END);
      g_JournalBytes = size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  g_Stop.store(false);
  g_Loaded.store(false);
  g_Connected.store(false);
  g_DownSinceMs.store(SteadyMs());
  g_TroubleTold = false;
  g_RefusalTold = false;
  g_RefusedSinceMs.store(-1);
  g_ToldReady = false;
  g_LostUntold = 0;
  g_LastReportMs = -kReportIntervalMs;
  if (pipe2(g_Wake, O_NONBLOCK | O_CLOEXEC) != 0) g_Wake[0] = g_Wake[1] = -1;
  g_Active.store(true);
  g_Thread = std::thread(RunStore);
}

void StopPgStore() {
  if (!g_Active.load()) return;
  g_Stop.store(true);
  Wake();
  if (g_Thread.joinable()) g_Thread.join();
  {
    MutexLock<Mutex> guard(g_ReaderLock);
    if (g_Reader) PQfinish(g_Reader);
    g_Reader = nullptr;
  }
  // The bans known now, for a start while PostgreSQL is down.
  g_CopyChanged.store(true);
  SaveLiveSnapshot();
  int left = 0;
  {
    MutexLock<Mutex> guard(g_Lock);
    left = static_cast<int>(g_Outbox.size());
    RewriteJournal();
    if (g_JournalFd >= 0) close(g_JournalFd);
    g_JournalFd = -1;
    if (left == 0) unlink(g_JournalPath.c_str());
    g_Outbox.clear();
    g_Statements.Finalize();
    sqlite3_close(g_Copy);
    g_Copy = nullptr;
  }
  if (left > 0) ConsolePrint("[Brox] %d database writes will be made at the next start\n", left);
  for (int& fd : g_Wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  g_Active.store(false);
  g_Connected.store(false);
}

bool PgStoreActive() { return g_Active.load(); }
bool PgConnected() { return g_Connected.load(); }
bool PgCopyLoaded() { return g_Loaded.load(); }
const char* PgServerName() { return g_Server.c_str(); }

char* PgQuery(DbResult* result, const char* text) {
  std::string error;
  bool ok = true;
  bool wrote = false;
  {
    MutexLock<Mutex> guard(g_Lock);
    Touches touches;
    sqlite3_stmt* single = nullptr;
    ok = g_Copy && ClassifyOne(g_Copy, text, &touches, &single, &error);
    if (ok && touches.Writes) {
      OutWrite write;
      write.Seq = g_NextSeq++;
      write.Key = g_KeyPrefix + std::to_string(write.Seq) + ":" +
                  std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
      write.Lite = text;
      char* pg = PgDialect(text);
      write.Pg = pg;
      BroxFree(pg);
      write.OnCopy = touches.WritesCopied;
      if (write.OnCopy) g_CopyChanged.store(true);
      if (write.OnCopy && single) {
        g_CurrentSeq = write.Seq;
        g_CurrentKey = write.Key;
        ok = StepOne(g_Copy, single, result, &error);
        single = nullptr;
        g_CurrentSeq = 0;
        g_CurrentKey.clear();
      } else if (write.OnCopy) {
        ok = RunMine(g_Copy, write, result, &error);
      }
      if (ok) {
        if (g_Outbox.size() >= kMaxOutbox) {
          ++g_Lost;
        } else {
          AppendJournal(write);
          g_Outbox.push_back(std::move(write));
          wrote = true;
        }
      }
    } else if (ok && touches.ReadsShared) {
      ok = false;
      error = "this read needs the shared database: run it in the background";
    } else if (ok && single) {
      ok = StepOne(g_Copy, single, result, &error);
      single = nullptr;
    } else if (ok) {
      ok = RunOn(g_Copy, text, result, &error);
    }
    sqlite3_finalize(single);
  }
  if (wrote) Wake();
  if (ok) return nullptr;
  DbFreeResult(result);
  ConsolePrint("Sqlite error: %s\n", error.c_str());
  return HeapStrDup(error.c_str());
}

int PgKeptWrites() {
  MutexLock<Mutex> guard(g_Lock);
  return static_cast<int>(g_Outbox.size());
}

void PgSetReport(DbReportFn fn) { g_Report.store(fn); }
void SetPgBanArrived(PgBanArrivedFn fn) { g_Arrival.store(fn); }

void PgTick(int64_t nowMs) {
  if (!g_Active.load()) return;
  std::vector<Arrival> arrived;
  int lost = 0;
  int waiting = 0;
  {
    MutexLock<Mutex> guard(g_Lock);
    arrived.swap(g_Arrived);
    lost = g_Lost;
    g_Lost = 0;
    waiting = static_cast<int>(g_Outbox.size());
  }
  if (PgBanArrivedFn fn = g_Arrival.load()) {
    for (const Arrival& arrival : arrived)
      fn(arrival.Ban, arrival.Node.empty() ? nullptr : arrival.Node.c_str(), arrival.Date.c_str());
  }
  const int64_t downSince = g_DownSinceMs.load();
  const int64_t refusedSince = g_RefusedSinceMs.load();
  const int64_t troubleSince = downSince >= 0 ? downSince : refusedSince;
  char text[512] = "";
  if (troubleSince >= 0 && SteadyMs() - troubleSince >= kTroubleGraceMs && !g_TroubleTold &&
      nowMs - g_LastReportMs >= kReportIntervalMs) {
    MutexLock<Mutex> guard(g_ErrorLock);
    BroxFormat(text, sizeof text,
               downSince >= 0
                   ? "PostgreSQL cannot be reached (%s); bans stand as known, %d writes wait"
                   : "PostgreSQL refuses the writes for now (%s); bans stand as known, %d "
                     "writes wait",
               g_LastError, waiting);
    g_TroubleTold = true;
    g_RefusalTold = downSince < 0;
  } else if (troubleSince < 0 && g_TroubleTold && nowMs - g_LastReportMs >= kReportIntervalMs) {
    BroxFormat(text, sizeof text,
               g_RefusalTold
                   ? "PostgreSQL takes the writes again; the waiting writes are being made"
                   : "PostgreSQL is back; the waiting writes are being made");
    g_TroubleTold = false;
  }
  if (lost > 0) {
    MutexLock<Mutex> guard(g_ErrorLock);
    ConsolePrint("Database error: %d writes failed and were lost: %s\n", lost, g_LastError);
    g_LostUntold += lost;
  }
  if (g_LostUntold > 0 && nowMs - g_LastReportMs >= kReportIntervalMs) {
    const size_t used = std::strlen(text);
    BroxFormat(text + used, sizeof text - used, "%s%d database writes failed and were lost",
               used ? "; " : "", g_LostUntold);
    g_LostUntold = 0;
  }
  if (g_Loaded.load() && !g_ToldReady) {
    g_ToldReady = true;
    ConsolePrint("[Brox] Shared database ready for server %s\n", g_Server.c_str());
  }
  if (!text[0]) return;
  g_LastReportMs = nowMs;
  ConsolePrint("[Brox] %s\n", text);
  if (DbReportFn fn = g_Report.load()) fn(text);
}

char* PgReadInBackground(const char* text, DbResult* rows) {
  MutexLock<Mutex> reader(g_ReaderLock);
  if (!g_Reader || PQstatus(g_Reader) != CONNECTION_OK) {
    if (g_Reader) PQfinish(g_Reader);
    g_Reader = g_Connected.load() ? Connect() : nullptr;
  }
  if (!g_Reader) {
    // Unreachable: a read of the copied tables is answered from the copy.
    std::string error;
    MutexLock<Mutex> guard(g_Lock);
    Touches touches;
    if (g_Copy && Classify(g_Copy, text, &touches, &error) && !touches.Writes &&
        !touches.ReadsShared && RunOn(g_Copy, text, rows, &error))
      return nullptr;
    DbFreeResult(rows);
    return HeapStrDup("the shared database cannot be reached");
  }
  char* pg = PgDialect(text);
  PGresult* result = PQexec(g_Reader, pg);
  BroxFree(pg);
  char* error = nullptr;
  if (PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK) {
    const int columns = PQnfields(result);
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) names.push_back(ColumnName(PQfname(result, c), text));
    for (int r = 0; r < PQntuples(result); ++r) {
      PtrArray* row = PtrArrayCreate();
      for (int c = 0; c < columns; ++c) {
        auto* cell = static_cast<DbCell*>(BroxAlloc(sizeof(DbCell)));
        cell->Name = HeapStrDup(names[static_cast<size_t>(c)].c_str());
        cell->Value = HeapStrDup(PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c));
        PtrArrayPush(row, cell);
      }
      PtrArrayPush(rows, row);
    }
  } else {
    std::string message = PQresultErrorMessage(result);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    error = HeapStrDup(message.c_str());
    DbFreeResult(rows);
  }
  PQclear(result);
  return error;
}

void DbNoteLastServer(const char* nick) {
  if (!g_Active.load() || !nick) return;
  char* text = sqlite3_mprintf("UPDATE Players SET LastServer = '%q' WHERE Nick = '%q';",
                               g_Server.c_str(), nick);
  if (!text) FatalError(kOutOfMemoryText);
  BroxFree(PgQuery(nullptr, text));
  sqlite3_free(text);
}

// ---- the copy beside Brox.db ----------------------------------------------

namespace {

// The game thread's writes of the copy made while a reading again from the
// file is under way (see LocalCopyReadAgain), to be made again on the new
// copy: g_Since[0] has the mark g_SinceBase.
std::vector<std::string> g_Since GUARDED_BY(g_Lock);
int64_t g_SinceBase GUARDED_BY(g_Lock) = 0;
int g_ReadsAgain GUARDED_BY(g_Lock) = 0;          // read again, not yet taken or dropped
bool g_SinceOverflow GUARDED_BY(g_Lock) = false;  // too many: the new copies are not used
constexpr size_t kMaxSince = 4096;

// The operator's statement on the copy itself (when it could not be read
// again) may change rows only: the copy's tables stay as they are.
int RowsOnly(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_FUNCTION:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

void RunRowsOnly(sqlite3* db, const char* text) {
  std::string error;
  sqlite3_set_authorizer(db, RowsOnly, nullptr);
  RunOn(db, text, nullptr, &error);
  // A transaction the statement left open ended unmade in the file too.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_set_authorizer(db, nullptr, nullptr);
}

void ReadAgainEnded() REQUIRES(g_Lock) {
  if (g_ReadsAgain > 0) --g_ReadsAgain;
  if (g_ReadsAgain == 0) {
    g_SinceBase += static_cast<int64_t>(g_Since.size());
    g_Since.clear();
    g_SinceOverflow = false;
  }
}

// Rows of `sql` on `file` into the copy's table `t` (kTables' order); true
// when every row was read.
bool LoadRows(sqlite3* file, sqlite3* copy, const char* sql, int t) {
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* insert = nullptr;
  int rc = SQLITE_ERROR;
  if (sqlite3_prepare_v2(file, sql, -1, &read, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(copy, kTables[t].Insert, -1, &insert, nullptr) == SQLITE_OK) {
    while ((rc = sqlite3_step(read)) == SQLITE_ROW) {
      sqlite3_reset(insert);
      for (int c = 0; c < kTables[t].Columns; ++c)
        sqlite3_bind_value(insert, c + 1, sqlite3_column_value(read, c));
      sqlite3_step(insert);
    }
  }
  sqlite3_finalize(read);
  sqlite3_finalize(insert);
  return rc == SQLITE_DONE;
}

// Whether `text` may be a write of Bans or NodeBans: a write that names
// neither (the join's profile, the ranks, the log) is not even looked at.
bool StartsWithWrite(const char* text) {
  if (!strcasestr(text, "bans")) return false;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  return WordAt(text, "INSERT") || WordAt(text, "UPDATE") || WordAt(text, "DELETE") ||
         WordAt(text, "REPLACE") || WordAt(text, "WITH");
}

}  // namespace

void StartLocalCopy(const char* path) {
  StopLocalCopy();
  if (!path || g_Active.load()) return;
  sqlite3* file = nullptr;
  if (sqlite3_open_v2(path, &file, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(file);
    return;
  }
  {
    MutexLock<Mutex> guard(g_Lock);
    g_Copy = NewCopy();
    sqlite3_exec(g_Copy, "BEGIN;", nullptr, nullptr, nullptr);
    LoadRows(file, g_Copy, "SELECT Nick, IP, WhoBy, Reason, Time, Expires, NULL FROM Bans;", 0);
    LoadRows(file, g_Copy, "SELECT Nick, Node, Reason, Banner, Date, uID FROM NodeBans;", 2);
    sqlite3_exec(g_Copy, "COMMIT;", nullptr, nullptr, nullptr);
  }
  sqlite3_close(file);
  g_Local.store(true);
}

void StopLocalCopy() {
  if (!g_Local.exchange(false)) return;
  MutexLock<Mutex> guard(g_Lock);
  sqlite3_close(g_Copy);
  g_Copy = nullptr;
  g_Since.clear();
  g_ReadsAgain = 0;
  g_SinceOverflow = false;
}

void* LocalCopyReadAgain(sqlite3* file, int64_t* mark) {
  if (!g_Local.load() || !file) return nullptr;
  {
    MutexLock<Mutex> guard(g_Lock);
    ++g_ReadsAgain;
    *mark = g_SinceBase + static_cast<int64_t>(g_Since.size());
  }
  // An operator's transaction left open would end, unmade, with the
  // connection: the file is read as it will stand.
  if (!sqlite3_get_autocommit(file)) sqlite3_exec(file, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3* fresh = NewCopy();
  sqlite3_exec(fresh, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_exec(file, "BEGIN;", nullptr, nullptr, nullptr);  // both tables as of one moment
  const bool read =
      LoadRows(file, fresh, "SELECT Nick, IP, WhoBy, Reason, Time, Expires, NULL FROM Bans;", 0) &&
      LoadRows(file, fresh, "SELECT Nick, Node, Reason, Banner, Date, uID FROM NodeBans;", 2);
  sqlite3_exec(file, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_exec(fresh, "COMMIT;", nullptr, nullptr, nullptr);
  if (read) return fresh;
  // Not read whole (the file busy or gone bad): the statement is run on the
  // copy instead (LocalCopyTake without a new copy).
  sqlite3_close(fresh);
  MutexLock<Mutex> guard(g_Lock);
  ReadAgainEnded();
  return nullptr;
}

void LocalCopyTake(void* fresh, int64_t mark, bool usable, const char* text) {
  auto* db = static_cast<sqlite3*>(fresh);
  sqlite3* old = nullptr;
  {
    MutexLock<Mutex> guard(g_Lock);
    if (!db) {
      if (g_Local.load() && g_Copy && text) RunRowsOnly(g_Copy, text);
      return;
    }
    if (!g_Local.load() || !g_Copy) {
      old = db;
    } else if (usable && !g_SinceOverflow && mark >= g_SinceBase) {
      std::string error;
      for (size_t i = static_cast<size_t>(mark - g_SinceBase); i < g_Since.size(); ++i)
        RunOn(db, g_Since[i].c_str(), nullptr, &error);
      old = g_Copy;
      g_Copy = db;
    } else {
      if (text) RunRowsOnly(g_Copy, text);
      old = db;
    }
    ReadAgainEnded();
  }
  sqlite3_close(old);
}

void LocalCopyDrop(void* fresh) {
  if (!fresh) return;
  sqlite3_close(static_cast<sqlite3*>(fresh));
  MutexLock<Mutex> guard(g_Lock);
  ReadAgainEnded();
}

bool LocalCopyActive() { return g_Local.load(); }

void LocalCopyWrite(const char* text) {
  if (!g_Local.load() || !text || !StartsWithWrite(text)) return;
  MutexLock<Mutex> guard(g_Lock);
  if (!g_Copy) return;
  Touches touches;
  sqlite3_stmt* single = nullptr;
  std::string error;
  if (!ClassifyOne(g_Copy, text, &touches, &single, &error)) return;
  if (touches.WritesBans) {
    if (g_ReadsAgain > 0) {
      if (g_Since.size() < kMaxSince)
        g_Since.emplace_back(text);
      else
        g_SinceOverflow = true;
    }
    if (single)
      StepOne(g_Copy, single, nullptr, &error);
    else
      RunOn(g_Copy, text, nullptr, &error);
    single = nullptr;
  }
  sqlite3_finalize(single);
}

void LocalCopyWriteFormat(const char* format, va_list args) {
  if (!g_Local.load() || !format || !StartsWithWrite(format)) return;
  char* text = sqlite3_vmprintf(format, args);
  if (!text) FatalError(kOutOfMemoryText);
  LocalCopyWrite(text);
  sqlite3_free(text);
}

char* DbCopyQuery(DbResult* result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = sqlite3_vmprintf(format, args);
  va_end(args);
  if (!text) FatalError(kOutOfMemoryText);
  std::string error = "the copy is not loaded";
  bool ok = false;
  {
    MutexLock<Mutex> guard(g_Lock);
    Touches touches;
    if (g_Copy && Classify(g_Copy, text, &touches, &error) && !touches.Writes &&
        !touches.ReadsShared)
      ok = RunOn(g_Copy, text, result, &error);
  }
  sqlite3_free(text);
  if (ok) return nullptr;
  DbFreeResult(result);
  return HeapStrDup(error.c_str());
}

}  // namespace brox
