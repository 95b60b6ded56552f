// The panel's view of Brox.db: short read transactions on read-only
// connections (WAL readers never hold up the game server's writes), and one
// write path, for the staff's unban.
//
// Thread-safe: every call takes a connection from a small pool (opening one
// when none is free) and gives it back. A thread of its own keeps the ban
// search's copy (BanIndex) up to date, a second or so behind the file.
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
  std::vector<BanRow> bans;
};

class Store {
 public:
  explicit Store(std::string path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Learns whether Bans has an Expires column and, with `createIndexes`,
  // adds the indexes the pages sort and count by (one short write each,
  // skipped when they exist). False with *error when the file exists and
  // cannot be opened. A file that does not exist yet (the panel started
  // before the game server) is waited for: until it appears, Ready() is
  // false and every read fails; then the same steps run.
  bool Prepare(bool createIndexes, std::string* error);
  // Whether the database file has been opened (tried again at most twice a
  // second while it has not).
  bool Ready();

  // Standing bans, newest first; `search` matches part of the nick, the
  // banner or the reason (taken literally), and of the address when
  // `withAddress` (the staff's search: the public may not find who has an
  // address). `page` from 0.
  Page<BanRow> Bans(const std::string& search, int64_t page, int pageSize,
                    bool withAddress = false);
  std::optional<BanRow> Ban(int64_t id);
  Page<RankRow> Ranks(RankSort sort, int64_t page, int pageSize);
  std::optional<PlayerInfo> Player(const std::string& nick);
  // Log rows, newest first; `search` matches part of the action, `type`
  // (empty: any) the type exactly.
  Page<LogRow> Log(const std::string& search, const std::string& type, int64_t page, int pageSize);
  Page<NodeBanRow> NodeBans(const std::string& search, int64_t page, int pageSize);

  // What "!unban <word>" does: deletes every ban whose nick or address
  // equals `word` and writes the UNBAN log row "<word> was unbanned by <by>
  // for: <reason>", in one transaction. The number of bans deleted (0: none
  // matched, nothing written), or -1 with *error.
  int Unban(const std::string& word, const std::string& by, const std::string& reason,
            std::string* error);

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
