// The panel's view of the game's database: Store is what the pages call;
// SqliteStore reads a server's Brox.db, PostgresStore (postgres_store.h) a
// fleet's shared PostgreSQL database.
//
// SqliteStore: short read transactions on read-only connections (WAL readers
// never hold up the game server's writes), and one write path, for the
// staff's unban. Thread-safe: every call takes a connection from a small pool
// (opening one when none is free) and gives it back. A thread of its own
// keeps the ban search's copy (BanIndex) up to date, a second or so behind
// the file.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ban_index.h"
#include "runtime/thread_annotations.h"

namespace brox::web {

struct BanRow {
  int64_t id = 0;  // the row's rowid
  std::string nick, ip, whoBy, reason;
  int64_t time = 0;
  int64_t expires = 0;  // 0: permanent
};

struct RankRow {
  std::string nick;
  int64_t points = 0, kills = 0, deaths = 0, vehicleKills = 0, buildingKills = 0;
  double ratio = 0;
};

struct LogRow {
  int64_t id = 0;
  std::string type, action, time;
  std::string server;  // the server that wrote it (a fleet's database only)
};

struct NodeBanRow {
  int64_t id = 0;
  std::string nick, node, reason, banner, date;
};

template <typename Row>
struct Page {
  bool ok = true;  // false: the database could not be read
  std::vector<Row> rows;
  int64_t total = 0;  // rows that match, over every page
};

enum class RankSort { kPoints, kKills, kRatio };

struct PlayerInfo {
  RankRow rank;
  bool ranked = false;
  int64_t position = 0;  // 1 for the best by points
  std::string joinMessage;
  bool hasProfile = false;
  std::string lastServer;  // where the player joined last (a fleet's database only)
  std::vector<BanRow> bans;
};

class Store {
 public:
  virtual ~Store() = default;

  // Makes ready to read and, with `createIndexes`, adds the indexes the
  // pages sort and count by (skipped when they exist). False with *error
  // only when the database can never be read as configured; a database not
  // there yet (the panel started before the game server, or PostgreSQL not
  // up) is waited for: until it is, Ready() is false and every read fails.
  virtual bool Prepare(bool createIndexes, std::string* error) = 0;
  // Whether the database has been reached (tried again at most twice a
  // second while it has not).
  virtual bool Ready() = 0;
  // Whether it is a fleet's database, whose log rows and profiles name a
  // server.
  virtual bool Shared() const { return false; }

  // Standing bans, newest first; `search` matches part of the nick, the
  // banner or the reason (taken literally), and of the address when
  // `withAddress` (the staff's search: the public may not find who has an
  // address). `page` from 0.
  virtual Page<BanRow> Bans(const std::string& search, int64_t page, int pageSize,
                            bool withAddress) = 0;
  Page<BanRow> Bans(const std::string& search, int64_t page, int pageSize) {
    return Bans(search, page, pageSize, false);
  }
  // One ban, or nothing, with *failed set when the database could not be
  // read.
  virtual std::optional<BanRow> Ban(int64_t id, bool* failed) = 0;
  virtual Page<RankRow> Ranks(RankSort sort, int64_t page, int pageSize) = 0;
  virtual std::optional<PlayerInfo> Player(const std::string& nick, bool* failed) = 0;
  // Log rows, newest first; `search` matches part of the action, `type`
  // (empty: any) the type exactly.
  virtual Page<LogRow> Log(const std::string& search, const std::string& type, int64_t page,
                           int pageSize) = 0;
  virtual Page<NodeBanRow> NodeBans(const std::string& search, int64_t page, int pageSize) = 0;

  // What "!unban <word>" does: deletes every ban whose nick or address
  // equals `word` and writes the UNBAN log row "<word> was unbanned by <by>
  // for: <reason>", in one transaction. The number of bans deleted (0: none
  // matched, nothing written), or -1 with *error.
  virtual int Unban(const std::string& word, const std::string& by, const std::string& reason,
                    std::string* error) = 0;
};

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::string path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Also learns whether Bans has an Expires column. False when the file
  // exists and cannot be opened.
  bool Prepare(bool createIndexes, std::string* error) override;
  bool Ready() override;
  using Store::Bans;
  Page<BanRow> Bans(const std::string& search, int64_t page, int pageSize,
                    bool withAddress) override;
  std::optional<BanRow> Ban(int64_t id, bool* failed) override;
  Page<RankRow> Ranks(RankSort sort, int64_t page, int pageSize) override;
  std::optional<PlayerInfo> Player(const std::string& nick, bool* failed) override;
  Page<LogRow> Log(const std::string& search, const std::string& type, int64_t page,
                   int pageSize) override;
  Page<NodeBanRow> NodeBans(const std::string& search, int64_t page, int pageSize) override;
  int Unban(const std::string& word, const std::string& by, const std::string& reason,
            std::string* error) override;

 private:
  sqlite3* Acquire();
  void Release(sqlite3* db);
  class Reader;
  // Opens the file and learns Bans' columns, making the indexes the first
  // time the table is seen. False when the file cannot be opened.
  bool Open(std::string* error) EXCLUDES(prepareMutex_);
  void LearnBans() EXCLUDES(prepareMutex_);
  // Loads a new ban copy when Bans has changed (or `force`).
  void RefreshBanIndex(bool force) EXCLUDES(mutex_, refreshMutex_);
  void RefreshLoop() EXCLUDES(mutex_);
  std::shared_ptr<const BanIndex> CurrentBanIndex() EXCLUDES(mutex_);
  Page<BanRow> SearchBans(const BanIndex& index, const std::string& search, int64_t page,
                          int pageSize, bool withAddress);

  std::string path_;
  bool createIndexes_ = false;
  std::atomic<bool> ready_{false};
  std::atomic<bool> bansSeen_{false};
  std::atomic<bool> hasExpires_{false};
  brox::Mutex prepareMutex_;
  std::chrono::steady_clock::time_point lastTry_ GUARDED_BY(prepareMutex_);

  brox::Mutex mutex_;
  std::shared_ptr<const BanIndex> banIndex_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  std::condition_variable_any wake_;
  std::thread refresher_;
  // One refresh at a time: the thread's, the first at start, or one after a lift.
  brox::Mutex refreshMutex_ ACQUIRED_BEFORE(mutex_, prepareMutex_);
  sqlite3* watch_ GUARDED_BY(refreshMutex_) = nullptr;
  int64_t dataVersion_ GUARDED_BY(refreshMutex_) = -1;
  std::chrono::steady_clock::time_point loadedAt_ GUARDED_BY(refreshMutex_);
  bool changedSinceLoad_ GUARDED_BY(refreshMutex_) = false;
  std::vector<sqlite3*> idle_ GUARDED_BY(mutex_);
  // The Ranks row count, kept for a few seconds.
  int64_t rankCount_ GUARDED_BY(mutex_) = 0;
  std::optional<std::chrono::steady_clock::time_point> rankCountAt_ GUARDED_BY(mutex_);
};

}  // namespace brox::web
