// The PostgreSQL store: the copy, the ordered outbox and the store's thread
// (see pg_store.h).
#include "db/pg_store.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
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
// This server's kept mutes and blocks (db/restriction_rows.h), its rowid
// PostgreSQL's brox_id. Only this server writes them, so they need no
// provisional rows: the copy's row is the one PostgreSQL gets, and a reload
// gives PostgreSQL's rows with the unmade writes replayed on them. Run on a
// snapshot too, which may come from before the table.
constexpr const char* kCopyKeptSchema =
    "CREATE TABLE IF NOT EXISTS KeptRestrictions(Nick TEXT NOT NULL, IP TEXT NOT NULL, Muted "
    "INTEGER NOT NULL, MuteEnds INTEGER NOT NULL, BlockBeacons INTEGER NOT NULL, BlockCharacters "
    "INTEGER NOT NULL, BlockVehicles INTEGER NOT NULL, BlockEnds INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS KeptRestrictionsNick ON KeptRestrictions(Nick);"
    "CREATE INDEX IF NOT EXISTS KeptRestrictionsIP ON KeptRestrictions(IP);";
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
    // Kept mutes and blocks belong to one server: the plug-in's statements
    // name the view, which shows and lets change only this server's rows
    // (brox.server is set for every connection). Made when missing only, so
    // that a role that does not own it may start.
    "CREATE TABLE IF NOT EXISTS brox_restrictions(server text NOT NULL DEFAULT "
    "current_setting('brox.server', true), nick text NOT NULL, ip text NOT NULL, muted integer "
    "NOT NULL, muteends bigint NOT NULL, blockbeacons integer NOT NULL, blockcharacters integer "
    "NOT NULL, blockvehicles integer NOT NULL, blockends bigint NOT NULL, brox_id bigserial "
    "PRIMARY KEY);"
    "CREATE INDEX IF NOT EXISTS brox_restrictions_by_server ON brox_restrictions(server);"
    "DO $$ BEGIN IF to_regclass('keptrestrictions') IS NULL THEN CREATE VIEW keptrestrictions AS "
    "SELECT nick, ip, muted, muteends, blockbeacons, blockcharacters, blockvehicles, blockends, "
    "brox_id FROM brox_restrictions WHERE server = current_setting('brox.server', true) WITH "
    "CHECK OPTION; END IF; END $$;"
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
    // Not told by NOTIFY (no other server writes them): loaded only.
    {"keptrestrictions",
     "SELECT nick, ip, muted, muteends, blockbeacons, blockcharacters, blockvehicles, blockends, "
     "brox_id FROM keptrestrictions",
     "brox_id",
     "INSERT OR REPLACE INTO KeptRestrictions(Nick, IP, Muted, MuteEnds, BlockBeacons, "
     "BlockCharacters, BlockVehicles, BlockEnds, rowid) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
     "?9);",
     "DELETE FROM KeptRestrictions WHERE rowid = ?1;",
     "DELETE FROM KeptRestrictions WHERE ?1 IS NULL AND 0;", 9},
};

bool IsCopied(const char* table) {
  return sqlite3_stricmp(table, "Bans") == 0 || sqlite3_stricmp(table, "NodeBans") == 0 ||
         sqlite3_stricmp(table, "Players") == 0 || sqlite3_stricmp(table, "KeptRestrictions") == 0;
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
constexpr int kMade = -1;

// A told row as PostgreSQL gave it (or that it is gone), in kTables' column
// order, for a copy to take.
struct RowChange {
  int Table = 0;
  int64_t Id = 0;
  std::string Key;
  bool Found = false;
  std::vector<std::string> Values;
  std::vector<char> Null;
};

// A ban or node ban another server made, for the arrival hook.
struct Arrival {
  DbBan Ban;
  std::string Node;  // empty for a ban
  std::string Date;  // a node ban's date
};

// What the store's thread hands the game thread, in the order it happened.
// Every message says how far the store's outbox reaches (Through): the game
// thread keeps its own writes past that, for a fresh copy to replay.
struct ToGame {
  enum Kind { kReceived, kChanges, kCopy } What = kReceived;
  int64_t Through = 0;
  std::vector<RowChange> Changes;  // kChanges: rows to take into the copy
  std::vector<OutWrite> Sent;      // writes made, for the game thread (which made them) to free
  sqlite3* Copy = nullptr;         // kCopy: loaded from PostgreSQL, writes to Through replayed
};

// Who owns what. The copy the game thread reads is the game thread's alone,
// and the outbox the store's thread sends is that thread's alone; they meet
// only in the handoff below, which each side holds just to move a list in or
// out, and which the game thread only ever tries (try_lock: when it is taken,
// the game goes on and tries again at its next statement or tick). The roles
// carry no lock: they let the analysis check that a function of one side
// touches none of the other's state. An entry point assumes its role.
class CAPABILITY("role") ThreadRole {
 public:
  void Assume() const ASSERT_CAPABILITY(this) {}
};
ThreadRole g_GameRole;   // the game thread, and the start and stop
ThreadRole g_StoreRole;  // the store's thread, and the start and stop while it does not run

// The copy's statements that apply told rows, prepared once for each copy.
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

// The write being run on a copy now, by this thread (for the copy's triggers).
// Plain values: a thread-local with a destructor in a library that is
// unloaded trips up the leak checker's walk of the threads at exit.
thread_local int64_t t_CurrentSeq = 0;
thread_local const char* t_CurrentKey = nullptr;  // the write's key, while it runs

// ---- the game thread's own ----
sqlite3* g_Copy GUARDED_BY(g_GameRole) = nullptr;
ApplyStatements g_CopyStatements GUARDED_BY(g_GameRole);
// This server's writes the store may not hold yet (sequence order): a fresh
// copy replays those past its Through.
std::deque<OutWrite> g_Mine GUARDED_BY(g_GameRole);
std::vector<OutWrite> g_Unhanded GUARDED_BY(g_GameRole);  // not in the handoff yet
std::vector<sqlite3*> g_Unclosed GUARDED_BY(g_GameRole);  // old copies, for the store to close
// Messages done with, for the store to free: what one thread's malloc gave,
// the same thread frees, so neither waits on the other's arena lock.
std::vector<ToGame> g_Spent GUARDED_BY(g_GameRole);
std::deque<ToGame> g_Inbox GUARDED_BY(g_GameRole);  // taken from the handoff, not yet done
size_t g_InboxAt GUARDED_BY(g_GameRole) = 0;        // rows of the front message done
int64_t g_NextSeq GUARDED_BY(g_GameRole) = 1;
int g_LostHere GUARDED_BY(g_GameRole) = 0;  // writes refused with the outbox full
// The outbox's file, written by the game thread alone: each write is appended
// (one write() into the page cache, a few microseconds) before the statement
// that made it returns, so a crash of the server from then on loses nothing.
// Writes made stay in it until every write of this server is known made (the
// tick empties it then); made again at a restart, their keys make them
// nothing in PostgreSQL and the made notice takes them out of the copy.
int g_JournalFd GUARDED_BY(g_GameRole) = -1;
size_t g_JournalBytes GUARDED_BY(g_GameRole) = 0;
// Told rows are taken into the copy at the tick (never between two
// statements of one command or join, which see one state), a few at a time:
// kTickRows at least, then more while kTickBudget lasts; the rest wait for
// the next tick.
constexpr size_t kApplyChunk = 8;
constexpr auto kTickBudget = std::chrono::microseconds(300);
constexpr size_t kTickRows = 64;  // taken at each tick whatever the time

// ---- the store's thread's own ----
std::deque<OutWrite> g_Outbox GUARDED_BY(g_StoreRole);
int64_t g_Through GUARDED_BY(g_StoreRole) = 0;  // the last write taken into the outbox
bool g_ShadowChanged GUARDED_BY(g_StoreRole) = false;
Clock::time_point g_RetryAt GUARDED_BY(g_StoreRole){};  // no write is sent before it

// ---- the handoff ----
BriefMutex g_HandLock;
std::vector<OutWrite> g_ToStore GUARDED_BY(g_HandLock);
std::vector<sqlite3*> g_ToClose GUARDED_BY(g_HandLock);
std::vector<ToGame> g_ToFree GUARDED_BY(g_HandLock);
std::deque<ToGame> g_ToGame GUARDED_BY(g_HandLock);

// ---- the worker's copy ----
// The store's thread keeps a second copy in step with the game's (the same
// writes and told rows, a moment later) for the worker's reads while
// PostgreSQL cannot be reached, and writes the snapshot file from it.
Mutex g_ShadowLock;
sqlite3* g_Shadow GUARDED_BY(g_ShadowLock) = nullptr;
ApplyStatements g_ShadowStatements GUARDED_BY(g_ShadowLock);

// The outbox's length and reach, for the writes-kept count: the store's
// thread raises g_OutboxSize before g_Received, so a reader that loads them
// the other way round counts a write twice at worst, never not at all.
std::atomic<int64_t> g_OutboxSize{0};
std::atomic<int64_t> g_Received{0};
std::atomic<int> g_LostThere{0};    // writes PostgreSQL refused for good
std::atomic<bool> g_Posted{false};  // the store put a message in the handoff

std::atomic<bool> g_Active{false};
std::atomic<bool> g_Local{false};  // the copy beside Brox.db (no PostgreSQL)
std::atomic<bool> g_Stop{false};
std::atomic<bool> g_Connected{false};
std::atomic<bool> g_Loaded{false};
constexpr auto kSnapshotInterval = std::chrono::seconds(30);
std::atomic<int64_t> g_DownSinceMs{-1};  // steady ms when the link went down; -1 while up
// Steady ms since PostgreSQL refuses the front write for a passing reason
// (connected all the while); -1 once it takes writes again.
std::atomic<int64_t> g_RefusedSinceMs{-1};
std::atomic<DbReportFn> g_Report{nullptr};
std::atomic<PgBanArrivedFn> g_Arrival{nullptr};
std::atomic<PgCopyReadyFn> g_CopyReady{nullptr};
std::thread g_Thread;
int g_Wake[2] = {-1, -1};
std::string g_Connection;
std::string g_Server;
std::string g_KeyPrefix;
std::string g_JournalPath;
std::string g_SnapshotPath;  // the last loaded copy, for a start while PostgreSQL is down
BriefMutex g_ErrorLock;
char g_LastError[256] GUARDED_BY(g_ErrorLock) = "";

// The copy beside Brox.db (no PostgreSQL): written and read by the game
// thread; the lock is for the start and stop.
Mutex g_LocalLock;
sqlite3* g_LocalCopy GUARDED_BY(g_LocalLock) = nullptr;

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
  MutexLock<BriefMutex> guard(g_ErrorLock);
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
  sqlite3_result_int64(context, t_CurrentSeq);
}
void WriteFunction(sqlite3_context* context, int, sqlite3_value**) {
  if (t_CurrentSeq == 0)
    sqlite3_result_null(context);
  else
    sqlite3_result_text(context, t_CurrentKey ? t_CurrentKey : "", -1, SQLITE_TRANSIENT);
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
      sqlite3_exec(db, kCopyKeptSchema, nullptr, nullptr, &error) != SQLITE_OK ||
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

// Runs a write of this server on `db` as write `seq` (either thread: the
// copy's triggers read the write of the thread that runs it).
bool RunMine(sqlite3* db, const OutWrite& write, DbResult* result, std::string* error) {
  t_CurrentSeq = write.Seq;
  t_CurrentKey = write.Key.c_str();
  const bool ok = RunOn(db, write.Lite.c_str(), result, error);
  t_CurrentSeq = 0;
  t_CurrentKey = nullptr;
  return ok;
}

// A copy made by backup carries the tables but not the triggers, which live
// in the connection's own temporary schema: they are made again.
void ArmCopy(sqlite3* db) {
  sqlite3_exec(db,
               "DROP TRIGGER IF EXISTS temp.BansMine; DROP TRIGGER IF EXISTS temp.PlayersMine; "
               "DROP TRIGGER IF EXISTS temp.NodeBansMine;",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, kCopyTriggers, nullptr, nullptr, nullptr);
}

// ---- the outbox's file ------------------------------------------------------

// Appends one write to the file `fd`; the bytes written.
size_t AppendRecord(int fd, const OutWrite& write) {
  if (fd < 0) return 0;
  std::string record = std::to_string(write.Key.size()) + " " + std::to_string(write.Seq) + " " +
                       std::to_string(write.Lite.size()) + " " + std::to_string(write.Pg.size()) +
                       " " + (write.OnCopy ? "1" : "0") + "\n" + write.Key + write.Lite + write.Pg +
                       "\n";
  const char* at = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd, at, left);
    if (n <= 0) break;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return record.size() - left;
}

void LoadJournal() REQUIRES(g_StoreRole) {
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
  // brox.server names this server's rows (log's server, the kept
  // restrictions' view), for the worker's reads as for the store's writes.
  char* server = PQescapeLiteral(conn, g_Server.c_str(), g_Server.size());
  const std::string sets = std::string(
                               "SET standard_conforming_strings = on; SET statement_timeout = "
                               "5000; SET lock_timeout = 1000; SELECT set_config('brox.server', ") +
                           (server ? server : "''") + ", false);";
  PQfreemem(server);
  PGresult* set = PQexec(conn, sets.c_str());
  const bool ok = PQresultStatus(set) == PGRES_TUPLES_OK;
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

// Copies `from` into `to` (both open); true when it went through.
bool CopyDatabase(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (!backup) return false;
  sqlite3_backup_step(backup, -1);
  return sqlite3_backup_finish(backup) == SQLITE_OK;
}

// A new snapshot file, written without waits for the disk (the worker's copy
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

// Writes `db` to the snapshot file (a new file renamed over the old, so a
// crash leaves one or the other whole): the copy as PostgreSQL gave it, or
// the game's copy at the stop.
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

// The worker's copy into the snapshot file, a few pages for each hold of its
// lock, when it changed since the last time. The store's thread.
void SaveShadowSnapshot() REQUIRES(g_StoreRole) {
  if (g_SnapshotPath.empty() || !g_ShadowChanged) return;
  g_ShadowChanged = false;
  const std::string part = g_SnapshotPath + "-new";
  sqlite3* file = OpenSnapshotPart(part);
  if (!file) return;
  sqlite3_backup* backup = nullptr;
  {
    MutexLock<Mutex> guard(g_ShadowLock);
    if (g_Shadow) backup = sqlite3_backup_init(file, "main", g_Shadow, "main");
  }
  int rc = backup ? SQLITE_OK : SQLITE_ERROR;
  for (int round = 0; round < 1000000 && (rc == SQLITE_OK || rc == SQLITE_BUSY); ++round) {
    MutexLock<Mutex> guard(g_ShadowLock);
    rc = sqlite3_backup_step(backup, 32);
  }
  if (backup) {
    MutexLock<Mutex> guard(g_ShadowLock);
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

// A copy that mirrors `db` (its tables, and triggers of its own).
sqlite3* CopyOf(sqlite3* db) {
  sqlite3* twin = NewCopy();
  CopyDatabase(db, twin);
  ArmCopy(twin);
  return twin;
}

// Takes told rows [from, to) into `db`; the bans and node bans of other
// servers among them go to *arrivals (when given).
void ApplyRowChanges(sqlite3* db, ApplyStatements* statements, const std::vector<RowChange>& rows,
                     size_t from, size_t to, std::vector<Arrival>* arrivals) {
  if (statements->For != db) statements->Prepare(db);
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  for (size_t i = from; i < to && i < rows.size(); ++i) {
    const RowChange& change = rows[i];
    if (change.Table == kMade) {
      for (sqlite3_stmt* mine : statements->DeleteMine) {
        sqlite3_reset(mine);
        sqlite3_bind_text(mine, 1, change.Key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(mine);
      }
      continue;
    }
    const CopiedTable& table = kTables[change.Table];
    if (!change.Key.empty()) {
      sqlite3_stmt* mine = statements->DeleteMine[change.Table];
      sqlite3_reset(mine);
      sqlite3_bind_text(mine, 1, change.Key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(mine);
    }
    if (!change.Found) {
      sqlite3_stmt* gone = statements->DeleteById[change.Table];
      sqlite3_reset(gone);
      sqlite3_bind_int64(gone, 1, change.Id);
      sqlite3_step(gone);
      continue;
    }
    sqlite3_stmt* insert = statements->Insert[change.Table];
    sqlite3_reset(insert);
    for (int c = 0; c < table.Columns; ++c) {
      if (change.Null[static_cast<size_t>(c)])
        sqlite3_bind_null(insert, c + 1);
      else
        sqlite3_bind_text(insert, c + 1, change.Values[static_cast<size_t>(c)].data(),
                          static_cast<int>(change.Values[static_cast<size_t>(c)].size()),
                          SQLITE_TRANSIENT);
    }
    sqlite3_step(insert);
    // Another server's ban: kicked here too (the game thread does it).
    const bool foreign = change.Key.compare(0, g_KeyPrefix.size(), g_KeyPrefix) != 0;
    if (arrivals && foreign && change.Table != 1 && arrivals->size() < 4096) {
      Arrival arrival{};
      DbBan& ban = arrival.Ban;
      auto value = [&](int c) { return change.Values[static_cast<size_t>(c)].c_str(); };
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
      arrivals->push_back(std::move(arrival));
    }
  }
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

void PushToGame(ToGame&& message) {
  {
    MutexLock<BriefMutex> guard(g_HandLock);
    g_ToGame.push_back(std::move(message));
  }
  g_Posted.store(true);
}

// Takes the writes the game thread handed over into the outbox (and runs
// them on the worker's copy), and closes the copies it has done with.
void TakeHandedWrites() REQUIRES(g_StoreRole) {
  std::vector<OutWrite> writes;
  std::vector<sqlite3*> done;
  std::vector<ToGame> spent;
  {
    MutexLock<BriefMutex> guard(g_HandLock);
    writes.swap(g_ToStore);
    done.swap(g_ToClose);
    spent.swap(g_ToFree);
    if (!writes.empty()) {
      g_Through = writes.back().Seq;
      ToGame received;
      received.Through = g_Through;
      g_ToGame.push_back(std::move(received));
    }
  }
  if (!writes.empty()) g_Posted.store(true);
  for (sqlite3* db : done) sqlite3_close(db);
  if (writes.empty()) return;
  {
    MutexLock<Mutex> guard(g_ShadowLock);
    for (const OutWrite& write : writes) {
      if (!write.OnCopy || !g_Shadow) continue;
      std::string ignored;
      RunMine(g_Shadow, write, nullptr, &ignored);
      g_ShadowChanged = true;
    }
  }
  g_OutboxSize.fetch_add(static_cast<int64_t>(writes.size()));
  for (OutWrite& write : writes) g_Outbox.push_back(std::move(write));
  g_Received.store(g_Through);
}

// Loads every copied table into a fresh copy, replays the outbox's writes on
// it, and makes it the worker's copy; a twin goes to the game thread.
bool LoadCopy(PGconn* conn) REQUIRES(g_StoreRole) {
  TakeHandedWrites();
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
  for (const OutWrite& write : g_Outbox) {
    if (!write.OnCopy) continue;
    std::string ignored;
    RunMine(fresh, write, nullptr, &ignored);
  }
  ToGame loaded;
  loaded.What = ToGame::kCopy;
  loaded.Through = g_Through;
  loaded.Copy = CopyOf(fresh);
  sqlite3* old = nullptr;
  {
    MutexLock<Mutex> guard(g_ShadowLock);
    old = g_Shadow;
    g_ShadowStatements.Finalize();
    g_Shadow = fresh;
  }
  sqlite3_close(old);
  PushToGame(std::move(loaded));
  return true;
}

// Fetches the told rows, takes them into the worker's copy and hands them to
// the game thread for its own.
bool ApplyChanges(PGconn* conn, std::vector<Change>& changes) REQUIRES(g_StoreRole) {
  PGresult* fetched[3] = {};
  for (int t = 0; t < 3; ++t) {
    std::string ids;
    for (const Change& change : changes)
      if (change.Table == t) ids += (ids.empty() ? "" : ",") + std::to_string(change.Id);
    if (ids.empty()) continue;
    std::string sql = std::string(kTables[t].Select) + " WHERE " + kTables[t].IdColumn +
                      " = ANY('{" + ids + "}'::bigint[]);";
    fetched[t] = PQexec(conn, sql.c_str());
    if (PQresultStatus(fetched[t]) != PGRES_TUPLES_OK) {
      NoteError(PQresultErrorMessage(fetched[t]));
      for (PGresult* rows : fetched) PQclear(rows);
      return false;
    }
  }
  ToGame told;
  told.What = ToGame::kChanges;
  told.Through = g_Through;
  for (const Change& change : changes) {
    RowChange row;
    row.Table = change.Table;
    row.Id = change.Id;
    row.Key = change.Key;
    if (change.Table == kMade) {
      told.Changes.push_back(std::move(row));
      continue;
    }
    const CopiedTable& table = kTables[change.Table];
    PGresult* rows = fetched[change.Table];
    int found = -1;
    for (int r = 0; rows && r < PQntuples(rows); ++r)
      if (std::strtoll(PQgetvalue(rows, r, table.Columns - 1), nullptr, 10) == change.Id) found = r;
    if (found >= 0) {
      row.Found = true;
      for (int c = 0; c < table.Columns; ++c) {
        row.Null.push_back(PQgetisnull(rows, found, c) ? 1 : 0);
        row.Values.emplace_back(PQgetvalue(rows, found, c),
                                static_cast<size_t>(PQgetlength(rows, found, c)));
      }
    }
    told.Changes.push_back(std::move(row));
  }
  for (PGresult* rows : fetched) PQclear(rows);
  {
    MutexLock<Mutex> guard(g_ShadowLock);
    if (g_Shadow)
      ApplyRowChanges(g_Shadow, &g_ShadowStatements, told.Changes, 0, told.Changes.size(), nullptr);
  }
  g_ShadowChanged = true;
  PushToGame(std::move(told));
  return true;
}

// Takes at most kBatch changes at a time (*more: others wait in libpq), so
// that the game thread takes them in a few rows at a time.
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

// Sends up to kBatch writes from the front of the outbox; true when the
// connection is still good.
bool SendSome(PGconn* conn) REQUIRES(g_StoreRole) {
  std::vector<OutWrite> batch;
  for (size_t i = 0; i < g_Outbox.size() && i < kBatch; ++i) batch.push_back(g_Outbox[i]);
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
  size_t popped = 0;
  ToGame sent;
  sent.Through = g_Through;
  for (; popped < made && !g_Outbox.empty(); ++popped) {
    sent.Sent.push_back(std::move(g_Outbox.front()));
    g_Outbox.pop_front();
  }
  if (!sent.Sent.empty()) PushToGame(std::move(sent));
  g_OutboxSize.fetch_sub(static_cast<int64_t>(popped));
  g_LostThere.fetch_add(lost);
  return PQstatus(conn) == CONNECTION_OK;
}

void RunStore() {
  g_StoreRole.Assume();
  PGconn* conn = nullptr;
  // Tries to connect every 500 ms at most: a write made meanwhile wakes the
  // thread to take it in, not to try again.
  Clock::time_point connectAt{};
  Clock::time_point snapshotAt = Clock::now() + kSnapshotInterval;
  while (!g_Stop.load()) {
    TakeHandedWrites();
    if (Clock::now() >= snapshotAt) {
      SaveShadowSnapshot();
      snapshotAt = Clock::now() + kSnapshotInterval;
    }
    if (!conn && Clock::now() >= connectAt) {
      conn = Connect();
      if (conn && (!Setup(conn) || !LoadCopy(conn))) {
        PQfinish(conn);
        conn = nullptr;
      }
      if (!conn) {
        int64_t expected = -1;
        g_DownSinceMs.compare_exchange_strong(expected, SteadyMs());
        g_Connected.store(false);
        connectAt = Clock::now() + std::chrono::milliseconds(500);
      } else {
        g_Connected.store(true);
        g_DownSinceMs.store(-1);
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
    if (conn && !g_Outbox.empty() && Clock::now() >= g_RetryAt) continue;
    pollfd fds[2] = {{g_Wake[0], POLLIN, 0}, {conn ? PQsocket(conn) : -1, POLLIN, 0}};
    const auto untilConnect =
        std::chrono::duration_cast<std::chrono::milliseconds>(connectAt - Clock::now()).count();
    poll(fds, conn ? 2 : 1,
         conn ? 200 : static_cast<int>(std::clamp<int64_t>(untilConnect, 0, 500)));
    if (fds[0].revents & POLLIN) {
      char buffer[64];
      while (read(g_Wake[0], buffer, sizeof buffer) > 0) {
      }
    }
  }
  // Stopping: a last try at the outbox.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
  for (int round = 0; round < 4096 && Clock::now() < deadline; ++round) {
    TakeHandedWrites();
    if (g_Outbox.empty()) break;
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

// ---- the game thread's side of the handoff ----------------------------------

// The writes this server has made that the store may not hold yet, and the
// outbox's (see g_OutboxSize).
int64_t KeptWrites() REQUIRES(g_GameRole) {
  const int64_t received = g_Received.load();
  const int64_t outbox = g_OutboxSize.load();
  int64_t unreceived = 0;
  for (auto at = g_Mine.rbegin(); at != g_Mine.rend() && at->Seq > received; ++at) ++unreceived;
  return outbox + unreceived;
}

// Empties the outbox's file once every write in it is known made: none kept
// (the store's outbox empty, every write handed over received). The file
// holds nothing else: a write the outbox has not made yet is one of the
// kept. (While writes wait it keeps the made ones before them too; the
// next start makes those nothing.)
void EmptyJournalWhenAllMade() REQUIRES(g_GameRole) {
  if (g_JournalBytes == 0 || g_JournalFd < 0 || KeptWrites() != 0) return;
  if (ftruncate(g_JournalFd, 0) == 0) g_JournalBytes = 0;
}

// Puts the new writes (and the copies done with) into the handoff and, when
// `take`, takes the store's messages out of it; only when the handoff is
// free this moment (else false: at the next call).
bool Exchange(bool take) REQUIRES(g_GameRole) {
  if (!take && g_Unhanded.empty() && g_Unclosed.empty() && g_Spent.empty()) return true;
  if (take) g_Posted.store(false);  // (a message put in from now on sets it again)
  if (!g_HandLock.try_lock()) {
    if (take) g_Posted.store(true);
    return false;
  }
  const bool handed = !g_Unhanded.empty();
  if (g_ToStore.empty()) {
    g_ToStore.swap(g_Unhanded);
  } else {
    for (OutWrite& write : g_Unhanded) g_ToStore.push_back(std::move(write));
  }
  g_Unhanded.clear();
  for (sqlite3* db : g_Unclosed) g_ToClose.push_back(db);
  g_Unclosed.clear();
  if (g_ToFree.empty()) {
    g_ToFree.swap(g_Spent);
  } else {
    for (ToGame& message : g_Spent) g_ToFree.push_back(std::move(message));
    g_Spent.clear();
  }
  if (take && g_Inbox.empty()) {
    g_Inbox.swap(g_ToGame);
  } else if (take) {
    for (ToGame& message : g_ToGame) g_Inbox.push_back(std::move(message));
    g_ToGame.clear();
  }
  g_HandLock.unlock();
  if (handed) Wake();
  return true;
}

// Does the store's messages in order, for `budget` at most (told rows a few
// at a time; the rest at the next tick). The bans and node bans of other
// servers among the rows go to *arrivals.
void TakeMessages(std::vector<Arrival>* arrivals, std::chrono::microseconds budget)
    REQUIRES(g_GameRole) {
  const Clock::time_point end = Clock::now() + budget;
  size_t rows = 0;
  while (!g_Inbox.empty()) {
    ToGame& message = g_Inbox.front();
    if (message.What == ToGame::kChanges) {
      while (g_InboxAt < message.Changes.size()) {
        if (rows >= kTickRows && Clock::now() >= end) return;
        rows += kApplyChunk;
        const size_t to = std::min(g_InboxAt + kApplyChunk, message.Changes.size());
        if (g_Copy)
          ApplyRowChanges(g_Copy, &g_CopyStatements, message.Changes, g_InboxAt, to, arrivals);
        g_InboxAt = to;
      }
    } else if (message.What == ToGame::kCopy) {
      // The store's outbox is on it; the writes made since go on it now.
      for (const OutWrite& write : g_Mine) {
        if (write.Seq <= message.Through || !write.OnCopy) continue;
        std::string ignored;
        RunMine(message.Copy, write, nullptr, &ignored);
      }
      g_CopyStatements.Finalize();
      if (g_Copy) g_Unclosed.push_back(g_Copy);
      g_Copy = message.Copy;
      message.Copy = nullptr;
      g_Loaded.store(true);
    }
    while (!g_Mine.empty() && g_Mine.front().Seq <= message.Through) g_Mine.pop_front();
    for (OutWrite& write : message.Sent) {  // the texts this thread made, freed here
      std::string().swap(write.Key);
      std::string().swap(write.Lite);
      std::string().swap(write.Pg);
    }
    if (!message.Changes.empty() || !message.Sent.empty()) g_Spent.push_back(std::move(message));
    g_Inbox.pop_front();
    g_InboxAt = 0;
  }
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
  g_GameRole.Assume();
  g_StoreRole.Assume();  // its thread starts below
  g_Connection = connection;
  g_Server = server;
  g_JournalPath = journal;
  g_SnapshotPath = snapshot ? snapshot : "";
  // Keys: the server, the sequence number, then the time of the write.
  g_KeyPrefix = g_Server + ":";
  g_Copy = NewCopy();
  // The bans known at the last start stand until PostgreSQL's come.
  if (!g_SnapshotPath.empty() && LoadSnapshot(g_Copy)) {
    // A snapshot from before the kept restrictions' table lacks it.
    sqlite3_exec(g_Copy, kCopyKeptSchema, nullptr, nullptr, nullptr);
    ArmCopy(g_Copy);
  }
  g_Outbox.clear();
  g_Mine.clear();
  g_Unhanded.clear();
  g_LostHere = 0;
  g_LostThere.store(0);
  LoadJournal();
  g_NextSeq = 1;
  for (const OutWrite& write : g_Outbox) {
    std::string ignored;
    if (write.OnCopy) RunMine(g_Copy, write, nullptr, &ignored);
    if (write.Seq >= g_NextSeq) g_NextSeq = write.Seq + 1;
  }
  g_Through = g_NextSeq - 1;
  g_OutboxSize.store(static_cast<int64_t>(g_Outbox.size()));
  g_Received.store(g_Through);
  g_ShadowChanged = false;
  g_RetryAt = Clock::time_point{};
  {
    MutexLock<Mutex> guard(g_ShadowLock);
    g_Shadow = CopyOf(g_Copy);
  }
  g_JournalFd = open(g_JournalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  g_JournalBytes = 0;
  if (g_JournalFd >= 0) {
    const off_t size = lseek(g_JournalFd, 0, SEEK_END);
    g_JournalBytes = size > 0 ? static_cast<size_t>(size) : 0;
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
  g_GameRole.Assume();
  {
    // The last writes for the thread's last try (the stop may wait).
    MutexLock<BriefMutex> guard(g_HandLock);
    for (OutWrite& write : g_Unhanded) g_ToStore.push_back(std::move(write));
    g_Unhanded.clear();
  }
  g_Stop.store(true);
  Wake();
  if (g_Thread.joinable()) g_Thread.join();
  g_StoreRole.Assume();  // its thread has ended
  TakeHandedWrites();
  {
    MutexLock<Mutex> guard(g_ReaderLock);
    if (g_Reader) PQfinish(g_Reader);
    g_Reader = nullptr;
  }
  // The bans known now, for a start while PostgreSQL is down: the worker's
  // copy holds every write and told row by now.
  g_ShadowChanged = true;
  SaveShadowSnapshot();
  const int left = static_cast<int>(g_Outbox.size());
  if (g_JournalFd >= 0 && ftruncate(g_JournalFd, 0) == 0)
    for (const OutWrite& write : g_Outbox) AppendRecord(g_JournalFd, write);
  if (g_JournalFd >= 0) close(g_JournalFd);
  g_JournalFd = -1;
  if (left == 0) unlink(g_JournalPath.c_str());
  g_Outbox.clear();
  g_OutboxSize.store(0);
  g_Mine.clear();
  std::vector<sqlite3*> done;
  done.swap(g_Unclosed);
  {
    MutexLock<BriefMutex> guard(g_HandLock);
    for (ToGame& message : g_ToGame) g_Inbox.push_back(std::move(message));
    g_ToGame.clear();
    for (sqlite3* db : g_ToClose) done.push_back(db);
    g_ToClose.clear();
    g_ToStore.clear();
    g_ToFree.clear();
  }
  for (ToGame& message : g_Inbox) done.push_back(message.Copy);
  g_Inbox.clear();
  g_InboxAt = 0;
  g_Spent.clear();
  g_CopyStatements.Finalize();
  done.push_back(g_Copy);
  g_Copy = nullptr;
  {
    MutexLock<Mutex> guard(g_ShadowLock);
    g_ShadowStatements.Finalize();
    done.push_back(g_Shadow);
    g_Shadow = nullptr;
  }
  for (sqlite3* db : done) sqlite3_close(db);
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
  g_GameRole.Assume();
  std::string error;
  bool wrote = false;
  Touches touches;
  sqlite3_stmt* single = nullptr;
  bool ok = g_Copy && ClassifyOne(g_Copy, text, &touches, &single, &error);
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
    if (write.OnCopy && single) {
      t_CurrentSeq = write.Seq;
      t_CurrentKey = write.Key.c_str();
      ok = StepOne(g_Copy, single, result, &error);
      single = nullptr;
      t_CurrentSeq = 0;
      t_CurrentKey = nullptr;
    } else if (write.OnCopy) {
      ok = RunMine(g_Copy, write, result, &error);
    }
    if (ok) {
      if (KeptWrites() >= static_cast<int64_t>(kMaxOutbox)) {
        ++g_LostHere;
      } else {
        g_JournalBytes += AppendRecord(g_JournalFd, write);
        g_Mine.push_back(write);
        g_Unhanded.push_back(std::move(write));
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
  if (wrote) Exchange(false);
  if (ok) return nullptr;
  DbFreeResult(result);
  ConsolePrint("Sqlite error: %s\n", error.c_str());
  return HeapStrDup(error.c_str());
}

int PgKeptWrites() {
  g_GameRole.Assume();
  Exchange(false);
  return static_cast<int>(KeptWrites());
}

void PgSetReport(DbReportFn fn) { g_Report.store(fn); }
void SetPgBanArrived(PgBanArrivedFn fn) { g_Arrival.store(fn); }
void SetPgCopyReady(PgCopyReadyFn fn) { g_CopyReady.store(fn); }

void PgTakeChanges() {
  if (!g_Active.load()) return;
  g_GameRole.Assume();
  Exchange(true);
  std::vector<Arrival> arrived;
  TakeMessages(&arrived, kTickBudget);
  EmptyJournalWhenAllMade();
  if (PgBanArrivedFn fn = g_Arrival.load()) {
    for (const Arrival& arrival : arrived)
      fn(arrival.Ban, arrival.Node.empty() ? nullptr : arrival.Node.c_str(), arrival.Date.c_str());
  }
}

void PgTick(int64_t nowMs) {
  if (!g_Active.load()) return;
  g_GameRole.Assume();
  PgTakeChanges();
  // The last error, when no other thread is noting one this moment (else
  // the reports that need it wait for the next tick).
  char lastError[sizeof g_LastError] = "";
  bool haveError = false;
  if (g_ErrorLock.try_lock()) {
    BroxFormat(lastError, sizeof lastError, "%s", g_LastError);
    g_ErrorLock.unlock();
    haveError = true;
  }
  const int lost = g_LostThere.exchange(0) + g_LostHere;
  g_LostHere = 0;
  const int64_t downSince = g_DownSinceMs.load();
  const int64_t refusedSince = g_RefusedSinceMs.load();
  const int64_t troubleSince = downSince >= 0 ? downSince : refusedSince;
  char text[512] = "";
  if (troubleSince >= 0 && SteadyMs() - troubleSince >= kTroubleGraceMs && !g_TroubleTold &&
      nowMs - g_LastReportMs >= kReportIntervalMs && haveError) {
    BroxFormat(text, sizeof text,
               downSince >= 0
                   ? "PostgreSQL cannot be reached (%s); bans stand as known, %d writes wait"
                   : "PostgreSQL refuses the writes for now (%s); bans stand as known, %d "
                     "writes wait",
               lastError, static_cast<int>(KeptWrites()));
    g_TroubleTold = true;
    g_RefusalTold = downSince < 0;
  } else if (troubleSince < 0 && g_TroubleTold && nowMs - g_LastReportMs >= kReportIntervalMs) {
    BroxFormat(text, sizeof text, "%s",
               g_RefusalTold
                   ? "PostgreSQL takes the writes again; the waiting writes are being made"
                   : "PostgreSQL is back; the waiting writes are being made");
    g_TroubleTold = false;
  }
  if (lost > 0 && !haveError) {
    g_LostHere = lost;  // told at the next tick
  } else if (lost > 0) {
    ConsolePrint("Database error: %d writes failed and were lost: %s\n", lost, lastError);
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
    if (PgCopyReadyFn fn = g_CopyReady.load()) fn();
  }
  if (!text[0]) return;
  g_LastReportMs = nowMs;
  ConsolePrint("[Brox] %s\n", text);
  if (DbReportFn fn = g_Report.load()) fn(text);
}

pg_conn* PgOpenConnection() { return g_Active.load() ? Connect() : nullptr; }

char* PgReadInBackground(const char* text, DbResult* rows) {
  MutexLock<Mutex> reader(g_ReaderLock);
  if (!g_Reader || PQstatus(g_Reader) != CONNECTION_OK) {
    if (g_Reader) PQfinish(g_Reader);
    g_Reader = g_Connected.load() ? Connect() : nullptr;
  }
  if (!g_Reader) {
    // Unreachable: a read of the copied tables is answered from the
    // worker's copy (the game's is the game thread's alone).
    std::string error;
    MutexLock<Mutex> guard(g_ShadowLock);
    Touches touches;
    if (g_Shadow && Classify(g_Shadow, text, &touches, &error) && !touches.Writes &&
        !touches.ReadsShared && RunOn(g_Shadow, text, rows, &error))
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
std::vector<std::string> g_Since GUARDED_BY(g_LocalLock);
int64_t g_SinceBase GUARDED_BY(g_LocalLock) = 0;
int g_ReadsAgain GUARDED_BY(g_LocalLock) = 0;          // read again, not yet taken or dropped
bool g_SinceOverflow GUARDED_BY(g_LocalLock) = false;  // too many: the new copies are not used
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

void ReadAgainEnded() REQUIRES(g_LocalLock) {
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
    MutexLock<Mutex> guard(g_LocalLock);
    g_LocalCopy = NewCopy();
    sqlite3_exec(g_LocalCopy, "BEGIN;", nullptr, nullptr, nullptr);
    LoadRows(file, g_LocalCopy, "SELECT Nick, IP, WhoBy, Reason, Time, Expires, NULL FROM Bans;",
             0);
    LoadRows(file, g_LocalCopy, "SELECT Nick, Node, Reason, Banner, Date, uID FROM NodeBans;", 2);
    sqlite3_exec(g_LocalCopy, "COMMIT;", nullptr, nullptr, nullptr);
  }
  sqlite3_close(file);
  g_Local.store(true);
}

void StopLocalCopy() {
  if (!g_Local.exchange(false)) return;
  MutexLock<Mutex> guard(g_LocalLock);
  sqlite3_close(g_LocalCopy);
  g_LocalCopy = nullptr;
  g_Since.clear();
  g_ReadsAgain = 0;
  g_SinceOverflow = false;
}

void* LocalCopyReadAgain(sqlite3* file, int64_t* mark) {
  if (!g_Local.load() || !file) return nullptr;
  {
    MutexLock<Mutex> guard(g_LocalLock);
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
  MutexLock<Mutex> guard(g_LocalLock);
  ReadAgainEnded();
  return nullptr;
}

void LocalCopyTake(void* fresh, int64_t mark, bool usable, const char* text) {
  auto* db = static_cast<sqlite3*>(fresh);
  sqlite3* old = nullptr;
  {
    MutexLock<Mutex> guard(g_LocalLock);
    if (!db) {
      if (g_Local.load() && g_LocalCopy && text) RunRowsOnly(g_LocalCopy, text);
      return;
    }
    if (!g_Local.load() || !g_LocalCopy) {
      old = db;
    } else if (usable && !g_SinceOverflow && mark >= g_SinceBase) {
      std::string error;
      for (size_t i = static_cast<size_t>(mark - g_SinceBase); i < g_Since.size(); ++i)
        RunOn(db, g_Since[i].c_str(), nullptr, &error);
      old = g_LocalCopy;
      g_LocalCopy = db;
    } else {
      if (text) RunRowsOnly(g_LocalCopy, text);
      old = db;
    }
    ReadAgainEnded();
  }
  sqlite3_close(old);
}

void LocalCopyDrop(void* fresh) {
  if (!fresh) return;
  sqlite3_close(static_cast<sqlite3*>(fresh));
  MutexLock<Mutex> guard(g_LocalLock);
  ReadAgainEnded();
}

bool LocalCopyActive() { return g_Local.load(); }

void LocalCopyWrite(const char* text) {
  if (!g_Local.load() || !text || !StartsWithWrite(text)) return;
  MutexLock<Mutex> guard(g_LocalLock);
  if (!g_LocalCopy) return;
  Touches touches;
  sqlite3_stmt* single = nullptr;
  std::string error;
  if (!ClassifyOne(g_LocalCopy, text, &touches, &single, &error)) return;
  if (touches.WritesBans) {
    if (g_ReadsAgain > 0) {
      if (g_Since.size() < kMaxSince)
        g_Since.emplace_back(text);
      else
        g_SinceOverflow = true;
    }
    if (single)
      StepOne(g_LocalCopy, single, nullptr, &error);
    else
      RunOn(g_LocalCopy, text, nullptr, &error);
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
  auto read = [&](sqlite3* copy) {
    Touches touches;
    ok = copy && Classify(copy, text, &touches, &error) && !touches.Writes &&
         !touches.ReadsShared && RunOn(copy, text, result, &error);
  };
  if (g_Local.load()) {
    MutexLock<Mutex> guard(g_LocalLock);
    read(g_LocalCopy);
  } else if (g_Active.load()) {
    g_GameRole.Assume();
    read(g_Copy);
  }
  sqlite3_free(text);
  if (ok) return nullptr;
  DbFreeResult(result);
  return HeapStrDup(error.c_str());
}

}  // namespace brox
