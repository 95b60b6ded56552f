// The panel's view of Brox.db: short read transactions on read-only
// connections (WAL readers never hold up the game server's writes), and one
// write path, for the staff's unban.
//
// Thread-safe: every call takes a connection from a small pool (opening one
// when none is free) and gives it back.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // skipped when they exist). False with *error when the file cannot be
  // opened.
  bool Prepare(bool createIndexes, std::string* error);

  // Standing bans, newest first; `search` matches part of the nick, the
  // address, the banner or the reason (taken literally). `page` from 0.
  Page<BanRow> Bans(const std::string& search, int64_t page, int pageSize);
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

  std::string path_;
  bool hasExpires_ = false;
  brox::Mutex mutex_;
  std::vector<sqlite3*> idle_ GUARDED_BY(mutex_);
  // The Ranks row count, kept for a few seconds.
  int64_t rankCount_ GUARDED_BY(mutex_) = 0;
  std::optional<std::chrono::steady_clock::time_point> rankCountAt_ GUARDED_BY(mutex_);
};

}  // namespace brox::web
