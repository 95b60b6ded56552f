// The panel's view of a fleet's shared PostgreSQL database (the one the game
// servers' [Database] Connection names): the same pages as from Brox.db, with
// the server of each log row and a profile's last server.
//
// Every read is one short read-only transaction on a connection from a small
// pool; a connection that has died (PostgreSQL restarted) is dropped and a
// fresh one made. While PostgreSQL cannot be reached a read fails at once
// (a new connection is tried at most twice a second, each within
// connect_timeout), so the pages say the database cannot be read and come
// back by themselves. The panel speaks LATIN1, as the game servers do, so a
// player's 8-bit name comes back byte for byte, as Brox.db holds it.
//
// The ban search's copy (BanIndex) is kept by a thread that LISTENs on the
// channel the game servers' triggers tell every change of bans on, and
// reloads the copy after each change (and after each reconnect). The staff's
// unban deletes in PostgreSQL, whose triggers then tell every game server.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ban_index.h"
#include "runtime/thread_annotations.h"
#include "store.h"

namespace brox::web {

class PostgresStore final : public Store {
 public:
  // `connection`: libpq's connection text (key=value or a URI).
  explicit PostgresStore(std::string connection);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  bool Prepare(bool createIndexes, std::string* error) override;
  // Whether the tables have been read at least once.
  bool Ready() override;
  bool Shared() const override { return true; }
  using Store::Bans;
  Page<BanRow> Bans(const std::string& search, int64_t page, int pageSize,
                    bool withAddress) override;
  std::optional<BanRow> Ban(int64_t id, bool* failed) override;
  Page<RankRow> Ranks(RankSort sort, int64_t page, int pageSize) override;
  std::optional<PlayerInfo> Player(const std::string& nick, bool* failed) override;
  Page<LogRow> Log(const std::string& search, const std::string& type, int64_t page,
                   int pageSize) override;
  Page<NodeBanRow> NodeBans(const std::string& search, int64_t page, int pageSize) override;
  // The log row is written with the server name "Web".
  int Unban(const std::string& word, const std::string& by, const std::string& reason,
            std::string* error) override;

 private:
  class Reader;
  // A new connection, set up for the panel; null when PostgreSQL cannot be
  // reached (or, with `throttled`, when the last try failed moments ago).
  PGconn* Connect(bool throttled) EXCLUDES(mutex_);
  PGconn* Acquire(bool* pooled) EXCLUDES(mutex_);
  void Release(PGconn* conn) EXCLUDES(mutex_);
  void MakeIndexes();
  void RefreshBanIndex() EXCLUDES(mutex_, refreshMutex_);
  void RefreshLoop() EXCLUDES(mutex_);
  std::shared_ptr<const BanIndex> CurrentBanIndex() EXCLUDES(mutex_);
  Page<BanRow> SearchBans(const BanIndex& index, const std::string& search, int64_t page,
                          int pageSize, bool withAddress);

  std::string connection_;
  bool createIndexes_ = false;
  std::atomic<bool> ready_{false};
  std::atomic<bool> indexesMade_{false};

  brox::Mutex mutex_;
  std::vector<PGconn*> idle_ GUARDED_BY(mutex_);
  std::optional<std::chrono::steady_clock::time_point> failedAt_ GUARDED_BY(mutex_);
  std::shared_ptr<const BanIndex> banIndex_ GUARDED_BY(mutex_);
  // The ranks row count, kept for a few seconds.
  int64_t rankCount_ GUARDED_BY(mutex_) = 0;
  std::optional<std::chrono::steady_clock::time_point> rankCountAt_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  std::condition_variable_any wake_;
  std::thread refresher_;
  // One reload at a time: the thread's or one after a lift.
  brox::Mutex refreshMutex_ ACQUIRED_BEFORE(mutex_);
};

}  // namespace brox::web
