#include "store.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <utility>

namespace brox::web {

namespace {

// One prepared statement, finalized at scope end.
class Statement {
 public:
  // SQL that cannot be prepared, for instance because a table is missing, leaves the statement
  // null. Binding then does nothing and Step gives SQLITE_ERROR, so callers can chain the calls
  // and test only the result of Step.
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Needed before binding again once the statement has been stepped, as SQLite refuses new values
  // on a running one. The old bindings stay until they are replaced.
  void Reset() {
    if (stmt_) sqlite3_reset(stmt_);
  }
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as the result of
  // Contains may be passed. Parameters count from 1, while the columns read below count from 0.
  Statement& Bind(int i, const std::string& v) {
    if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Valid only after Step gave SQLITE_ROW. A NULL column becomes an empty string. The text is
  // fetched before its length because that call may convert the value, and the length must be that
  // of the converted text.
  std::string Text(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  double Real(int i) const { return sqlite3_column_double(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A LIKE pattern matching `text` anywhere, its wildcards taken literally
// (with ESCAPE '\').
std::string Contains(const std::string& text) {
  // "50%_a" becomes "%50\%\_a%". An empty text gives "%%", which matches every value that is not
  // NULL.
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

// The cast keeps the fraction, so 3 kills and 2 deaths give 1.5 and not 1. A player without deaths
// is divided by 1: 7 kills and 0 deaths give 7.
const char* kRatio = "(CAST(Kills AS REAL) / MAX(Deaths, 1))";

// The text goes straight into the SQL, which is why it is picked from fixed strings and not built
// from input. The ratio case must stay the same expression as kRatio, or the index on it no longer
// serves the order.
const char* OrderOf(RankSort sort) {
  switch (sort) {
    case RankSort::kKills:
      return "Kills DESC";
    case RankSort::kRatio:
      return "(CAST(Kills AS REAL) / MAX(Deaths, 1)) DESC";
    default:
      return "Points DESC";
  }
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// A connection held for one short read transaction: every query of one page
// sees the same snapshot, and the snapshot ends when the page is read.
class SqliteStore::Reader {
 public:
  explicit Reader(SqliteStore* store)
      : store_(store), db_(store->Ready() ? store->Acquire() : nullptr) {
    ok_ = db_ && Exec(db_, "BEGIN");
  }
  ~Reader() {
    if (db_) {
      if (ok_) Exec(db_, "COMMIT");
      store_->Release(db_);
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool ok() const { return ok_; }
  sqlite3* db() const { return db_; }

 private:
  SqliteStore* store_;
  sqlite3* db_;
  bool ok_ = false;
};

SqliteStore::SqliteStore(std::string path) : path_(std::move(path)) {}

SqliteStore::~SqliteStore() {
  {
    MutexLock<Mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  {
    MutexLock<Mutex> serial(refreshMutex_);
    sqlite3_close(watch_);
    watch_ = nullptr;
  }
  MutexLock<Mutex> lock(mutex_);
  for (sqlite3* db : idle_) sqlite3_close(db);
  idle_.clear();
}

sqlite3* SqliteStore::Acquire() {
  {
    MutexLock<Mutex> lock(mutex_);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return db;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  // A reader waits only while the file is being recovered or checkpointed
  // from scratch; never for the game server's ordinary writes.
  sqlite3_busy_timeout(db, 1000);
  return db;
}

void SqliteStore::Release(sqlite3* db) {
  MutexLock<Mutex> lock(mutex_);
  if (idle_.size() < 8) {
    idle_.push_back(db);
    return;
  }
  sqlite3_close(db);
}

bool SqliteStore::Prepare(bool createIndexes, std::string* error) {
  createIndexes_ = createIndexes;
  // Not there yet: the game server makes it when it first starts.
  bool waiting = access(path_.c_str(), F_OK) != 0;
  if (!waiting && !Open(error)) return false;
  if (!waiting) RefreshBanIndex(true);
  if (!refresher_.joinable()) refresher_ = std::thread([this] { RefreshLoop(); });
  return true;
}

bool SqliteStore::Ready() {
  if (ready_) return true;
  {
    MutexLock<Mutex> lock(prepareMutex_);
    auto now = std::chrono::steady_clock::now();
    if (now - lastTry_ < std::chrono::milliseconds(500)) return false;
    lastTry_ = now;
  }
  if (access(path_.c_str(), F_OK) != 0) return false;
  std::string error;
  return Open(&error);
}

bool SqliteStore::Open(std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    *error = std::string("cannot open ") + path_ + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return false;
  }
  sqlite3_close(db);
  ready_ = true;
  LearnBans();
  return true;
}

void SqliteStore::LearnBans() {
  MutexLock<Mutex> lock(prepareMutex_);
  if (bansSeen_) return;
  sqlite3* db = nullptr;
  bool seen = false, expires = false;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    Statement columns(db, "PRAGMA table_info(Bans)");
    while (columns.Step() == SQLITE_ROW) {
      seen = true;
      if (sqlite3_stricmp(columns.Text(1).c_str(), "Expires") == 0) expires = true;
    }
  }
  sqlite3_close(db);
  // Until the plug-in has made its tables there is nothing to learn; the
  // next read asks again.
  if (!seen) return;
  hasExpires_ = expires;
  if (createIndexes_) {
    db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      // Missing tables make these fail; the pages then say the database
      // cannot be read.
      const std::string indexes[] = {
          "CREATE INDEX IF NOT EXISTS WebBansByTime ON Bans(Time)",
          "CREATE INDEX IF NOT EXISTS WebRanksByPoints ON Ranks(Points)",
          "CREATE INDEX IF NOT EXISTS WebRanksByKills ON Ranks(Kills)",
          // The very expression the ratio order uses, so the index serves it.
          std::string("CREATE INDEX IF NOT EXISTS WebRanksByRatio ON Ranks(") + kRatio + ")",
      };
      for (const std::string& sql : indexes) Exec(db, sql.c_str());
    }
    sqlite3_close(db);
  }
  bansSeen_ = true;
}

std::shared_ptr<const BanIndex> SqliteStore::CurrentBanIndex() {
  MutexLock<Mutex> lock(mutex_);
  return banIndex_;
}

void SqliteStore::RefreshBanIndex(bool force) {
  MutexLock<Mutex> serial(refreshMutex_);
  if (!ready_) return;
  if (!bansSeen_) LearnBans();
  if (!bansSeen_) return;
  if (!watch_) {
    if (sqlite3_open_v2(path_.c_str(), &watch_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      sqlite3_close(watch_);
      watch_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(watch_, 1000);
  }
  // data_version moves when another connection commits anything; most of
  // those writes (joins, ranks, the log) leave Bans as it was, which the
  // signature tells cheaply. A change it cannot see (a ban deleted and
  // another stored under its rowid) is caught by a reload at most 30 s
  // later; the rows shown are read afresh in any case.
  int64_t version = -1;
  {
    Statement pragma(watch_, "PRAGMA data_version");
    if (pragma.Step() == SQLITE_ROW) version = pragma.Int(0);
  }
  if (version != dataVersion_) changedSinceLoad_ = true;
  dataVersion_ = version;
  auto now = std::chrono::steady_clock::now();
  auto current = CurrentBanIndex();
  if (!force && current && !changedSinceLoad_) return;
  if (!Exec(watch_, "BEGIN")) return;
  BanIndex::Signature signature;
  bool read = BanIndex::ReadSignature(watch_, &signature);
  bool stale = force || !current || !read || !(signature == current->signature()) ||
               now - loadedAt_ >= std::chrono::seconds(30);
  if (read && stale) {
    auto fresh = BanIndex::Load(watch_, hasExpires_);
    if (fresh) {
      loadedAt_ = now;
      changedSinceLoad_ = false;
      MutexLock<Mutex> lock(mutex_);
      banIndex_ = std::move(fresh);
    }
  }
  Exec(watch_, "COMMIT");
}

void SqliteStore::RefreshLoop() {
  for (;;) {
    {
      MutexLock<Mutex> lock(mutex_);
      if (!stop_) wake_.wait_for(mutex_, std::chrono::seconds(1));
      if (stop_) return;
    }
    if (!ready_) Ready();
    RefreshBanIndex(false);
  }
}

namespace {

// The search's condition on ?N: the nick, the banner and the reason, and the
// address for the staff.
std::string BanMatch(int n, bool withAddress) {
  const std::string like = " LIKE ?" + std::to_string(n) + " ESCAPE '\\'";
  return "(Nick" + like + " OR WhoBy" + like + " OR Reason" + like +
         (withAddress ? " OR IP" + like : std::string()) + ")";
}

}  // namespace

Page<BanRow> SqliteStore::Bans(const std::string& search, int64_t page, int pageSize,
                               bool withAddress) {
  if (!bansSeen_ && ready_) LearnBans();
  if (!search.empty() && BanIndex::Handles(search)) {
    if (auto index = CurrentBanIndex())
      return SearchBans(*index, search, page, pageSize, withAddress);
  }
  Page<BanRow> result;
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  std::string where = hasExpires_ ? "(Expires IS NULL OR Expires = 0 OR Expires > ?2)" : "?2 = ?2";
  if (!search.empty()) where += " AND " + BanMatch(1, withAddress);
  std::string pattern = Contains(search);
  Statement rows(reader.db(), std::string("SELECT rowid, Nick, IP, WhoBy, Reason, Time, ") +
                                  (hasExpires_ ? "Expires" : "0") + " FROM Bans WHERE " + where +
                                  " ORDER BY Time DESC, rowid DESC LIMIT ?3 OFFSET ?4");
  rows.Bind(1, pattern).Bind(2, Now()).Bind(3, int64_t{pageSize}).Bind(4, page * pageSize);
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW)
    result.rows.push_back({rows.Int(0), rows.Text(1), rows.Text(2), rows.Text(3), rows.Text(4),
                           rows.Int(5), rows.Int(6)});
  if (rc != SQLITE_DONE) return {false, {}, 0};
  // A first page that is not full holds every match: a search that finds
  // few rows reads the table once, not twice.
  if (page == 0 && static_cast<int>(result.rows.size()) < pageSize) {
    result.total = static_cast<int64_t>(result.rows.size());
    return result;
  }
  Statement count(reader.db(), "SELECT COUNT(*) FROM Bans WHERE " + where);
  count.Bind(1, pattern).Bind(2, Now());
  if (count.Step() != SQLITE_ROW) return {false, {}, 0};
  result.total = count.Int(0);
  result.ok = rc == SQLITE_DONE;
  return result;
}

// The matches come from the copy; each row is read afresh under the list's
// own condition, so a ban lifted since the copy was made is not shown.
Page<BanRow> SqliteStore::SearchBans(const BanIndex& index, const std::string& search, int64_t page,
                                     int pageSize, bool withAddress) {
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  const int64_t now = Now();
  BanIndex::Matches matches = index.Find(search, now, page * pageSize, pageSize, withAddress);
  std::string where = hasExpires_ ? "(Expires IS NULL OR Expires = 0 OR Expires > ?2)" : "?2 = ?2";
  Statement row(reader.db(), std::string("SELECT rowid, Nick, IP, WhoBy, Reason, Time, ") +
                                 (hasExpires_ ? "Expires" : "0") +
                                 " FROM Bans WHERE rowid = ?1 AND " + where + " AND " +
                                 BanMatch(3, withAddress));
  if (!row.ok()) return {false, {}, 0};
  Page<BanRow> result;
  result.total = matches.total;
  const std::string pattern = Contains(search);
  for (int64_t id : matches.rowids) {
    row.Reset();
    row.Bind(1, id).Bind(2, now).Bind(3, pattern);
    int rc = row.Step();
    if (rc == SQLITE_ROW) {
      result.rows.push_back(
          {row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Int(5), row.Int(6)});
    } else if (rc != SQLITE_DONE) {
      return {false, {}, 0};
    }
  }
  return result;
}

std::optional<BanRow> SqliteStore::Ban(int64_t id, bool* failed) {
  Reader reader(this);
  *failed = !reader.ok();
  if (!reader.ok()) return std::nullopt;
  Statement row(reader.db(), std::string("SELECT rowid, Nick, IP, WhoBy, Reason, Time, ") +
                                 (hasExpires_ ? "Expires" : "0") + " FROM Bans WHERE rowid = ?1");
  row.Bind(1, id);
  int rc = row.Step();
  *failed = rc != SQLITE_ROW && rc != SQLITE_DONE;
  if (rc != SQLITE_ROW) return std::nullopt;
  return BanRow{row.Int(0),  row.Text(1), row.Text(2), row.Text(3),
                row.Text(4), row.Int(5),  row.Int(6)};
}

Page<RankRow> SqliteStore::Ranks(RankSort sort, int64_t page, int pageSize) {
  Page<RankRow> result;
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  // The row count changes only at the end of a map; counting a million rows
  // on every page would cost more than the page.
  const auto now = std::chrono::steady_clock::now();
  {
    MutexLock<Mutex> lock(mutex_);
    if (rankCountAt_ && now - *rankCountAt_ < std::chrono::seconds(10)) result.total = rankCount_;
  }
  if (result.total == 0) {
    Statement count(reader.db(), "SELECT COUNT(*) FROM Ranks");
    if (count.Step() != SQLITE_ROW) return {false, {}, 0};
    result.total = count.Int(0);
    MutexLock<Mutex> lock(mutex_);
    rankCount_ = result.total;
    rankCountAt_ = now;
  }
  Statement rows(reader.db(),
                 std::string("SELECT Nick, Points, Kills, Deaths, VehicleKills, BuildingKills, ") +
                     kRatio + " FROM Ranks ORDER BY " + OrderOf(sort) +
                     ", rowid LIMIT ?1 OFFSET ?2");
  rows.Bind(1, int64_t{pageSize}).Bind(2, page * pageSize);
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW)
    result.rows.push_back({rows.Text(0), rows.Int(1), rows.Int(2), rows.Int(3), rows.Int(4),
                           rows.Int(5), rows.Real(6)});
  result.ok = rc == SQLITE_DONE;
  return result;
}

std::optional<PlayerInfo> SqliteStore::Player(const std::string& nick, bool* failed) {
  Reader reader(this);
  *failed = !reader.ok();
  if (!reader.ok()) return std::nullopt;
  PlayerInfo info;
  Statement rank(reader.db(),
                 std::string("SELECT Nick, Points, Kills, Deaths, VehicleKills, BuildingKills, ") +
                     kRatio + " FROM Ranks WHERE Nick = ?1 LIMIT 1");
  rank.Bind(1, nick);
  if (rank.Step() == SQLITE_ROW) {
    info.ranked = true;
    info.rank = {rank.Text(0), rank.Int(1), rank.Int(2), rank.Int(3),
                 rank.Int(4),  rank.Int(5), rank.Real(6)};
    Statement position(reader.db(), "SELECT COUNT(*) + 1 FROM Ranks WHERE Points > ?1");
    position.Bind(1, info.rank.points);
    if (position.Step() == SQLITE_ROW) info.position = position.Int(0);
  }
  Statement profile(reader.db(), "SELECT JOINMSG FROM Players WHERE Nick = ?1 LIMIT 1");
  profile.Bind(1, nick);
  if (profile.Step() == SQLITE_ROW) {
    info.hasProfile = true;
    info.joinMessage = profile.Text(0);
  }
  Statement bans(reader.db(), std::string("SELECT rowid, Nick, IP, WhoBy, Reason, Time, ") +
                                  (hasExpires_ ? "Expires" : "0") +
                                  " FROM Bans WHERE Nick = ?1 ORDER BY Time DESC LIMIT 20");
  bans.Bind(1, nick);
  while (bans.Step() == SQLITE_ROW)
    info.bans.push_back({bans.Int(0), bans.Text(1), bans.Text(2), bans.Text(3), bans.Text(4),
                         bans.Int(5), bans.Int(6)});
  if (!info.ranked && !info.hasProfile && info.bans.empty()) return std::nullopt;
  return info;
}

Page<LogRow> SqliteStore::Log(const std::string& search, const std::string& type, int64_t page,
                              int pageSize) {
  Page<LogRow> result;
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  std::string where = "(?1 = '' OR Action LIKE ?2 ESCAPE '\\') AND (?3 = '' OR Type = ?3)";
  Statement count(reader.db(), "SELECT COUNT(*) FROM Log WHERE " + where);
  count.Bind(1, search).Bind(2, Contains(search)).Bind(3, type);
  if (count.Step() != SQLITE_ROW) return {false, {}, 0};
  result.total = count.Int(0);
  Statement rows(reader.db(), "SELECT rowid, Type, Action, time FROM Log WHERE " + where +
                                  " ORDER BY rowid DESC LIMIT ?4 OFFSET ?5");
  rows.Bind(1, search).Bind(2, Contains(search)).Bind(3, type);
  rows.Bind(4, int64_t{pageSize}).Bind(5, page * pageSize);
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW)
    result.rows.push_back({rows.Int(0), rows.Text(1), rows.Text(2), rows.Text(3), ""});
  result.ok = rc == SQLITE_DONE;
  return result;
}

Page<NodeBanRow> SqliteStore::NodeBans(const std::string& search, int64_t page, int pageSize) {
  Page<NodeBanRow> result;
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  std::string where = "(?1 = '' OR Nick LIKE ?2 ESCAPE '\\' OR Node LIKE ?2 ESCAPE '\\')";
  Statement count(reader.db(), "SELECT COUNT(*) FROM NodeBans WHERE " + where);
  count.Bind(1, search).Bind(2, Contains(search));
  if (count.Step() != SQLITE_ROW) return {false, {}, 0};
  result.total = count.Int(0);
  Statement rows(reader.db(), "SELECT uID, Nick, Node, Reason, Banner, Date FROM NodeBans WHERE " +
                                  where + " ORDER BY uID DESC LIMIT ?3 OFFSET ?4");
  rows.Bind(1, search).Bind(2, Contains(search));
  rows.Bind(3, int64_t{pageSize}).Bind(4, page * pageSize);
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW)
    result.rows.push_back(
        {rows.Int(0), rows.Text(1), rows.Text(2), rows.Text(3), rows.Text(4), rows.Text(5)});
  result.ok = rc == SQLITE_DONE;
  return result;
}

int SqliteStore::Unban(const std::string& word, const std::string& by, const std::string& reason,
                       std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return -1;
  }
  // The game server's writes are short; waiting for one is fine here.
  sqlite3_busy_timeout(db, 3000);
  int deleted = -1;
  if (Exec(db, "BEGIN IMMEDIATE")) {
    Statement remove(db, "DELETE FROM Bans WHERE Nick = ?1 or IP = ?1");
    remove.Bind(1, word);
    if (remove.Step() == SQLITE_DONE) {
      deleted = sqlite3_changes(db);
      bool logged = true;
      if (deleted > 0) {
        std::string action = word + " was unbanned by " + by;
        if (!reason.empty()) action += " for: " + reason;
        // The time as decimal text, as the game's commands write it.
        Statement log(db, "INSERT INTO Log(Type, Action, time) VALUES('UNBAN', ?1, ?2)");
        log.Bind(1, action).Bind(2, std::to_string(Now()));
        logged = log.Step() == SQLITE_DONE;
      }
      if (!logged || !Exec(db, "COMMIT")) deleted = -1;
    }
    if (deleted < 0) {
      *error = sqlite3_errmsg(db);
      Exec(db, "ROLLBACK");
    }
  } else {
    *error = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  // The search's copy follows at once, so the lifted bans are gone from it.
  if (deleted > 0) RefreshBanIndex(true);
  return deleted;
}

}  // namespace brox::web
