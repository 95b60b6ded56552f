#include "postgres_store.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <utility>

namespace brox::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr size_t kPoolSize = 8;

// One result, cleared at scope end.
class Result {
 public:
  explicit Result(PGresult* result = nullptr) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result& operator=(Result&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  bool ok() const {
    ExecStatusType status = PQresultStatus(result_);
    return result_ && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK);
  }
  int Rows() const { return ok() ? PQntuples(result_) : 0; }
  bool Null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  // NULL as an empty text.
  std::string Text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<size_t>(PQgetlength(result_, row, column)));
  }
  // NULL as null.
  const char* Chars(int row, int column) const {
    return Null(row, column) ? nullptr : PQgetvalue(result_, row, column);
  }
  int64_t Int(int row, int column) const {
    return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
  }
  double Real(int row, int column) const {
    return std::strtod(PQgetvalue(result_, row, column), nullptr);
  }
  int64_t Changed() const { return std::strtoll(PQcmdTuples(result_), nullptr, 10); }
  std::string Error() const {
    std::string text = result_ ? PQresultErrorMessage(result_) : "no answer";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

 private:
  PGresult* result_;
};

// Runs `sql` with text parameters (never spliced into the statement). A
// parameter is cut at a NUL byte, which no PostgreSQL text holds.
Result Run(PGconn* conn, const char* sql, std::initializer_list<std::string> params = {}) {
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  return Result(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
}

// A LIKE pattern matching `text` anywhere, its wildcards taken literally
// (with ESCAPE '\').
std::string Contains(const std::string& text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

std::string Now() { return std::to_string(static_cast<int64_t>(std::time(nullptr))); }

// The ban columns in BanRow's order.
const char kBanColumns[] = "brox_id, nick, ip, whoby, reason, time, expires";

BanRow BanOf(const Result& r, int row) {
  return {r.Int(row, 0),  r.Text(row, 1), r.Text(row, 2), r.Text(row, 3),
          r.Text(row, 4), r.Int(row, 5),  r.Int(row, 6)};
}

// Bans standing at $3 that match $2 (a LIKE pattern) unless $1 is empty;
// in the order of the ban list (NULL times last, as SQLite sorts them).
std::string BanWhere(bool withAddress) {
  const char* like = " ILIKE $2 ESCAPE '\\'";
  return std::string("($1 = '' OR nick") + like + " OR whoby" + like + " OR reason" + like +
         (withAddress ? std::string(" OR ip") + like : std::string()) +
         ") AND (expires IS NULL OR expires = 0 OR expires > $3)";
}
const char kBanOrder[] = " ORDER BY time DESC NULLS LAST, brox_id DESC";

const char kRankColumns[] =
    "nick, points, kills, deaths, vehiclekills, buildingkills, kills::float8 / greatest(deaths, 1)";

const char* OrderOf(RankSort sort) {
  switch (sort) {
    case RankSort::kKills:
      return "kills DESC NULLS LAST, brox_id";
    case RankSort::kRatio:
      return "(kills::float8 / greatest(deaths, 1)) DESC NULLS LAST, brox_id";
    default:
      return "points DESC NULLS LAST, brox_id";
  }
}

RankRow RankOf(const Result& r, int row) {
  return {r.Text(row, 0), r.Int(row, 1), r.Int(row, 2), r.Int(row, 3),
          r.Int(row, 4),  r.Int(row, 5), r.Real(row, 6)};
}

}  // namespace

// A connection held for one short read-only transaction: every query of one
// page sees the same snapshot.
class PostgresStore::Reader {
 public:
  explicit Reader(PostgresStore* store) : store_(store) {
    // A pooled connection may have died with a restart of PostgreSQL: it is
    // dropped and the next (or a fresh one) tried.
    for (size_t tries = 0; tries <= kPoolSize && !conn_; ++tries) {
      bool pooled = false;
      PGconn* conn = store_->Acquire(&pooled);
      if (!conn) break;
      if (Run(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").ok()) {
        conn_ = conn;
        break;
      }
      PQfinish(conn);
      if (!pooled) break;
    }
  }
  ~Reader() {
    if (!conn_) return;
    Run(conn_, "COMMIT");
    store_->Release(conn_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ok() const { return conn_ != nullptr; }
  Result Query(const char* sql, std::initializer_list<std::string> params = {}) {
    Result result = Run(conn_, sql, params);
    if (result.ok()) store_->ready_ = true;
    return result;
  }
  Result Query(const std::string& sql, std::initializer_list<std::string> params = {}) {
    return Query(sql.c_str(), params);
  }

 private:
  PostgresStore* store_;
  PGconn* conn_ = nullptr;
};

PostgresStore::PostgresStore(std::string connection) : connection_(std::move(connection)) {}

PostgresStore::~PostgresStore() {
  {
    MutexLock<Mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  MutexLock<Mutex> lock(mutex_);
  for (PGconn* conn : idle_) PQfinish(conn);
  idle_.clear();
}

PGconn* PostgresStore::Connect(bool throttled) {
  const auto now = Clock::now();
  if (throttled) {
    MutexLock<Mutex> lock(mutex_);
    if (failedAt_ && now - *failedAt_ < std::chrono::milliseconds(500)) return nullptr;
  }
  // The settings before the connection text are defaults it may change (a
  // database that does not answer is given up within seconds); those after
  // it are the panel's own: LATIN1 carries every byte of a player's name as
  // it is, as the game servers write it.
  const char* keys[] = {"connect_timeout",
                        "tcp_user_timeout",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "dbname",
                        "client_encoding",
                        "application_name",
                        nullptr};
  const char* values[] = {"3",      "10000",    "1",    "5", "2", "3", connection_.c_str(),
                          "LATIN1", "brox-web", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    // A page never waits long: a query, or a lock the lift waits for, ends
    // after a few seconds.
    ok = Result(PQexec(conn,
                       "SET statement_timeout = 5000; SET lock_timeout = 3000; "
                       "SET standard_conforming_strings = on"))
             .ok();
  }
  MutexLock<Mutex> lock(mutex_);
  if (!ok) {
    failedAt_ = now;
    PQfinish(conn);
    return nullptr;
  }
  failedAt_.reset();
  return conn;
}

PGconn* PostgresStore::Acquire(bool* pooled) {
  {
    MutexLock<Mutex> lock(mutex_);
    if (!idle_.empty()) {
      PGconn* conn = idle_.back();
      idle_.pop_back();
      *pooled = true;
      return conn;
    }
  }
  *pooled = false;
  return Connect(true);
}

void PostgresStore::Release(PGconn* conn) {
  if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
    MutexLock<Mutex> lock(mutex_);
    if (idle_.size() < kPoolSize) {
      idle_.push_back(conn);
      return;
    }
  }
  PQfinish(conn);
}

bool PostgresStore::Prepare(bool createIndexes, std::string* error) {
  (void)error;
  createIndexes_ = createIndexes;
  // PostgreSQL may be down, or the game servers not have made the tables
  // yet: the thread keeps trying.
  if (!refresher_.joinable()) refresher_ = std::thread([this] { RefreshLoop(); });
  return true;
}

bool PostgresStore::Ready() { return ready_; }

void PostgresStore::MakeIndexes() {
  PGconn* conn = Connect(false);
  if (!conn) return;
  // Built beside the game servers' writes (CONCURRENTLY takes no lock that
  // stops them), however long that takes. A role that may not make them
  // leaves the pages to sort without.
  Run(conn, "SET statement_timeout = 0");
  const char* indexes[] = {
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS web_bans_by_time ON bans(time DESC NULLS LAST, "
      "brox_id DESC)",
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS web_ranks_by_points ON ranks(points DESC NULLS "
      "LAST, brox_id)",
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS web_ranks_by_kills ON ranks(kills DESC NULLS "
      "LAST, brox_id)",
      "CREATE INDEX CONCURRENTLY IF NOT EXISTS web_ranks_by_ratio ON ranks((kills::float8 / "
      "greatest(deaths, 1)) DESC NULLS LAST, brox_id)",
  };
  for (const char* sql : indexes) Run(conn, sql);
  PQfinish(conn);
  indexesMade_ = true;
}

std::shared_ptr<const BanIndex> PostgresStore::CurrentBanIndex() {
  MutexLock<Mutex> lock(mutex_);
  return banIndex_;
}

void PostgresStore::RefreshBanIndex() {
  MutexLock<Mutex> serial(refreshMutex_);
  Reader reader(this);
  if (!reader.ok()) return;
  // The address last: a search that may not look at it stops before it.
  Result rows = reader.Query(std::string("SELECT brox_id, nick, whoby, reason, ip, expires FROM "
                                         "bans") +
                             kBanOrder);
  if (!rows.ok()) return;
  BanIndex::Signature signature{rows.Rows(), 0};
  for (int r = 0; r < rows.Rows(); ++r)
    signature.maxRowid = std::max(signature.maxRowid, rows.Int(r, 0));
  BanIndex::Builder builder(signature, static_cast<size_t>(rows.Rows()));
  for (int r = 0; r < rows.Rows(); ++r) {
    const char* columns[4] = {rows.Chars(r, 1), rows.Chars(r, 2), rows.Chars(r, 3),
                              rows.Chars(r, 4)};
    const int64_t expires = rows.Null(r, 5) ? 0 : rows.Int(r, 5);
    if (!builder.Add(rows.Int(r, 0), columns, expires == 0 ? kNever : expires)) return;
  }
  auto fresh = builder.Finish();
  MutexLock<Mutex> lock(mutex_);
  banIndex_ = std::move(fresh);
}

void PostgresStore::RefreshLoop() {
  PGconn* listener = nullptr;
  bool stale = true;
  for (;;) {
    {
      MutexLock<Mutex> lock(mutex_);
      if (stop_) break;
    }
    if (!listener) {
      // Listening first, then loading: no change falls between the two.
      listener = Connect(false);
      if (listener && !Run(listener, "LISTEN brox_changes").ok()) {
        PQfinish(listener);
        listener = nullptr;
      }
      if (listener) stale = true;
    }
    if (stale && listener) {
      const auto before = CurrentBanIndex();
      RefreshBanIndex();
      stale = CurrentBanIndex() == before;
    }
    if (listener && ready_ && createIndexes_ && !indexesMade_) MakeIndexes();
    if (!listener) {
      MutexLock<Mutex> lock(mutex_);
      if (!stop_) wake_.wait_for(mutex_, std::chrono::seconds(1));
      continue;
    }
    // The triggers tell "<table> <id> <write>" for each changed row.
    pollfd ready{PQsocket(listener), POLLIN, 0};
    poll(&ready, 1, stale ? 1000 : 250);
    if (!PQconsumeInput(listener) || PQstatus(listener) != CONNECTION_OK) {
      PQfinish(listener);
      listener = nullptr;
      continue;
    }
    while (PGnotify* note = PQnotifies(listener)) {
      if (std::strncmp(note->extra, "bans ", 5) == 0) stale = true;
      PQfreemem(note);
    }
  }
  if (listener) PQfinish(listener);
}

Page<BanRow> PostgresStore::Bans(const std::string& search, int64_t page, int pageSize,
                                 bool withAddress) {
  if (!search.empty() && BanIndex::Handles(search)) {
    if (auto index = CurrentBanIndex())
      return SearchBans(*index, search, page, pageSize, withAddress);
  }
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  const std::string where = BanWhere(withAddress), pattern = Contains(search), now = Now();
  Result rows = reader.Query(
      "SELECT " + std::string(kBanColumns) + " FROM bans WHERE " + where + kBanOrder +
          " LIMIT $4 OFFSET $5",
      {search, pattern, now, std::to_string(pageSize), std::to_string(page * pageSize)});
  if (!rows.ok()) return {false, {}, 0};
  Page<BanRow> result;
  for (int r = 0; r < rows.Rows(); ++r) result.rows.push_back(BanOf(rows, r));
  // A first page that is not full holds every match.
  if (page == 0 && static_cast<int>(result.rows.size()) < pageSize) {
    result.total = static_cast<int64_t>(result.rows.size());
    return result;
  }
  Result count = reader.Query("SELECT count(*) FROM bans WHERE " + where, {search, pattern, now});
  if (count.Rows() != 1) return {false, {}, 0};
  result.total = count.Int(0, 0);
  return result;
}

// The matches come from the copy; the rows are read afresh under the list's
// own condition, so a ban lifted since the copy was made is not shown.
Page<BanRow> PostgresStore::SearchBans(const BanIndex& index, const std::string& search,
                                       int64_t page, int pageSize, bool withAddress) {
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  const std::string now = Now();
  BanIndex::Matches matches = index.Find(search, std::strtoll(now.c_str(), nullptr, 10),
                                         page * pageSize, pageSize, withAddress);
  Page<BanRow> result;
  result.total = matches.total;
  if (matches.rowids.empty()) return result;
  std::string ids = "{";
  for (int64_t id : matches.rowids) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
  ids += "}";
  Result rows =
      reader.Query("SELECT " + std::string(kBanColumns) + " FROM bans WHERE " +
                       BanWhere(withAddress) + " AND brox_id = ANY($4::bigint[])" + kBanOrder,
                   {search, Contains(search), now, ids});
  if (!rows.ok()) return {false, {}, 0};
  for (int r = 0; r < rows.Rows(); ++r) result.rows.push_back(BanOf(rows, r));
  return result;
}

std::optional<BanRow> PostgresStore::Ban(int64_t id, bool* failed) {
  Reader reader(this);
  *failed = !reader.ok();
  if (!reader.ok()) return std::nullopt;
  Result row = reader.Query("SELECT " + std::string(kBanColumns) + " FROM bans WHERE brox_id = $1",
                            {std::to_string(id)});
  *failed = !row.ok();
  if (row.Rows() != 1) return std::nullopt;
  return BanOf(row, 0);
}

Page<RankRow> PostgresStore::Ranks(RankSort sort, int64_t page, int pageSize) {
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  Page<RankRow> result;
  // The row count changes only at the end of a map; counting a million rows
  // on every page would cost more than the page.
  const auto now = Clock::now();
  {
    MutexLock<Mutex> lock(mutex_);
    if (rankCountAt_ && now - *rankCountAt_ < std::chrono::seconds(10)) result.total = rankCount_;
  }
  if (result.total == 0) {
    Result count = reader.Query("SELECT count(*) FROM ranks");
    if (count.Rows() != 1) return {false, {}, 0};
    result.total = count.Int(0, 0);
    MutexLock<Mutex> lock(mutex_);
    rankCount_ = result.total;
    rankCountAt_ = now;
  }
  Result rows = reader.Query(std::string("SELECT ") + kRankColumns + " FROM ranks ORDER BY " +
                                 OrderOf(sort) + " LIMIT $1 OFFSET $2",
                             {std::to_string(pageSize), std::to_string(page * pageSize)});
  if (!rows.ok()) return {false, {}, 0};
  for (int r = 0; r < rows.Rows(); ++r) result.rows.push_back(RankOf(rows, r));
  return result;
}

std::optional<PlayerInfo> PostgresStore::Player(const std::string& nick, bool* failed) {
  Reader reader(this);
  *failed = !reader.ok();
  if (!reader.ok()) return std::nullopt;
  PlayerInfo info;
  Result rank = reader.Query(std::string("SELECT ") + kRankColumns +
                                 " FROM ranks WHERE nick = $1 ORDER BY brox_id LIMIT 1",
                             {nick});
  Result profile = reader.Query(
      "SELECT joinmsg, lastserver FROM players WHERE nick = $1 ORDER BY brox_id LIMIT 1", {nick});
  Result bans =
      reader.Query("SELECT " + std::string(kBanColumns) +
                       " FROM bans WHERE nick = $1 ORDER BY time DESC NULLS LAST LIMIT 20",
                   {nick});
  if (!rank.ok() || !profile.ok() || !bans.ok()) {
    *failed = true;
    return std::nullopt;
  }
  if (rank.Rows() == 1) {
    info.ranked = true;
    info.rank = RankOf(rank, 0);
    Result position = reader.Query("SELECT count(*) + 1 FROM ranks WHERE points > $1",
                                   {std::to_string(info.rank.points)});
    if (position.Rows() == 1) info.position = position.Int(0, 0);
  }
  if (profile.Rows() == 1) {
    info.hasProfile = true;
    info.joinMessage = profile.Text(0, 0);
    info.lastServer = profile.Text(0, 1);
  }
  for (int r = 0; r < bans.Rows(); ++r) info.bans.push_back(BanOf(bans, r));
  if (!info.ranked && !info.hasProfile && info.bans.empty()) return std::nullopt;
  return info;
}

Page<LogRow> PostgresStore::Log(const std::string& search, const std::string& type, int64_t page,
                                int pageSize) {
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  const std::string where =
      " FROM log WHERE ($1 = '' OR action ILIKE $2 ESCAPE '\\') AND ($3 = '' OR type = $3)";
  const std::string pattern = Contains(search);
  Result count = reader.Query("SELECT count(*)" + where, {search, pattern, type});
  Result rows = reader.Query(
      "SELECT brox_id, type, action, time, server" + where +
          " ORDER BY brox_id DESC LIMIT $4 OFFSET $5",
      {search, pattern, type, std::to_string(pageSize), std::to_string(page * pageSize)});
  if (count.Rows() != 1 || !rows.ok()) return {false, {}, 0};
  Page<LogRow> result;
  result.total = count.Int(0, 0);
  for (int r = 0; r < rows.Rows(); ++r)
    result.rows.push_back(
        {rows.Int(r, 0), rows.Text(r, 1), rows.Text(r, 2), rows.Text(r, 3), rows.Text(r, 4)});
  return result;
}

Page<NodeBanRow> PostgresStore::NodeBans(const std::string& search, int64_t page, int pageSize) {
  Reader reader(this);
  if (!reader.ok()) return {false, {}, 0};
  const std::string where =
      " FROM nodebans WHERE ($1 = '' OR nick ILIKE $2 ESCAPE '\\' OR node ILIKE $2 ESCAPE '\\')";
  const std::string pattern = Contains(search);
  Result count = reader.Query("SELECT count(*)" + where, {search, pattern});
  Result rows =
      reader.Query("SELECT uid, nick, node, reason, banner, date" + where +
                       " ORDER BY uid DESC LIMIT $3 OFFSET $4",
                   {search, pattern, std::to_string(pageSize), std::to_string(page * pageSize)});
  if (count.Rows() != 1 || !rows.ok()) return {false, {}, 0};
  Page<NodeBanRow> result;
  result.total = count.Int(0, 0);
  for (int r = 0; r < rows.Rows(); ++r)
    result.rows.push_back({rows.Int(r, 0), rows.Text(r, 1), rows.Text(r, 2), rows.Text(r, 3),
                           rows.Text(r, 4), rows.Text(r, 5)});
  return result;
}

int PostgresStore::Unban(const std::string& word, const std::string& by, const std::string& reason,
                         std::string* error) {
  PGconn* conn = nullptr;
  Result begun;
  for (size_t tries = 0; tries <= kPoolSize && !conn; ++tries) {
    bool pooled = false;
    PGconn* candidate = Acquire(&pooled);
    if (!candidate) break;
    begun = Run(candidate, "BEGIN");
    if (begun.ok()) {
      conn = candidate;
      break;
    }
    PQfinish(candidate);
    if (!pooled) break;
  }
  if (!conn) {
    *error =
        begun.ok() || begun.Error() == "no answer" ? "PostgreSQL cannot be reached" : begun.Error();
    return -1;
  }
  int deleted = -1;
  // The triggers tell every game server of each deleted row at the commit.
  Result remove = Run(conn, "DELETE FROM bans WHERE nick = $1 OR ip = $1", {word});
  if (remove.ok()) {
    deleted = static_cast<int>(remove.Changed());
    Result done;
    if (deleted > 0) {
      std::string action = word + " was unbanned by " + by;
      if (!reason.empty()) action += " for: " + reason;
      // The time in seconds, as the game's commands write it.
      Result log = Run(conn,
                       "INSERT INTO log(type, action, time, server) VALUES('UNBAN', $1, $2, "
                       "'Web')",
                       {action, Now()});
      if (!log.ok()) {
        *error = log.Error();
        deleted = -1;
      }
    }
    if (deleted >= 0) {
      done = Run(conn, "COMMIT");
      if (!done.ok()) {
        *error = done.Error();
        deleted = -1;
      }
    }
  } else {
    *error = remove.Error();
  }
  if (deleted < 0) Run(conn, "ROLLBACK");
  Release(conn);
  // The search's copy follows at once.
  if (deleted > 0) RefreshBanIndex();
  return deleted;
}

}  // namespace brox::web
