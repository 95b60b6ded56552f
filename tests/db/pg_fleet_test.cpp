// Several game servers on one PostgreSQL: hostsim processes with Brox, each in
// a server folder of its own whose Brox.ini names the database, and a real
// PostgreSQL cluster started by the test. A ban on one server kicks the
// player on another and is listed there; a node ban from one refuses a new
// nick on that node at another; bans made on two servers while PostgreSQL is
// stopped are enforced meanwhile and stored once each when it is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/hostsim_process.h"
#include "support/netns.h"
#include "support/postgres.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Server = HostsimProcess;

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = PostgresServer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
    ASSERT_TRUE(pg_.Start()) << pg_.Error();
    char pattern[] = "/tmp/brox-fleet-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The store's thread calls the host for nothing.
    for (auto& server : servers_)
      EXPECT_FALSE(server->Showed("THREAD VIOLATION")) << server->Output();
    servers_.clear();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // A server folder named `name` on the fleet's database, started and ready.
  Server& StartServer(const std::string& name, const std::vector<IniKey>& more = {}) {
    const fs::path dir = root_ / name;
    std::vector<IniKey> keys = TestDefaults();
    keys.push_back({"IRC.ini", "IRC", "Port", "1"});  // no IRC
    keys.push_back({"Brox.ini", "Database", "Connection", pg_.Connection()});
    keys.push_back({"Brox.ini", "Database", "Server", name});
    // Anybody may ban: in-game access comes from IRC, which these servers lack.
    for (const char* command : {"ban", "nodeban", "bans", "unban", "mute"})
      keys.push_back({"Brox.ini", command, "Access", ""});
    keys.insert(keys.end(), more.begin(), more.end());
    std::string error;
    EXPECT_TRUE(WriteSampleConfig(dir, keys, &error)) << error;
    servers_.push_back(std::make_unique<Server>(dir));
    Server& server = *servers_.back();
    EXPECT_TRUE(server.RunUntil("[Brox] Shared database ready for server " + name))
        << server.Output();
    return server;
  }

  // The server in folder `name` quits (nothing went wrong in it).
  void QuitServer(const std::string& name) {
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (servers_[i]->Dir() != root_ / name) continue;
      EXPECT_EQ(servers_[i]->Quit(), 0) << servers_[i]->Output();
      EXPECT_FALSE(servers_[i]->Showed("THREAD VIOLATION")) << servers_[i]->Output();
      EXPECT_FALSE(servers_[i]->Showed("Sqlite error")) << servers_[i]->Output();
      EXPECT_FALSE(servers_[i]->Showed("were lost")) << servers_[i]->Output();
      servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  // A new server in folder `name` (with `more` set in its settings), awaited
  // until `ready` shows.
  Server& StartAgain(const std::string& name, const std::string& ready,
                     const std::vector<IniKey>& more = {}) {
    for (const IniKey& key : more) EXPECT_TRUE(SetIniKey(root_ / name, key)) << key.key;
    servers_.push_back(std::make_unique<Server>(root_ / name));
    Server& server = *servers_.back();
    EXPECT_TRUE(server.RunUntil(ready)) << server.Output();
    return server;
  }

  std::vector<std::string> Sql(const std::string& sql) { return pg_.Query(sql); }
  // Runs the servers' game time until `sql` gives `rows` (bounded).
  bool AwaitSql(const std::string& sql, const std::vector<std::string>& rows) {
    const Clock::time_point deadline = Clock::now() + 20s;
    while (Sql(sql) != rows) {
      if (Clock::now() >= deadline) return false;
      for (auto& server : servers_) server->Say("sim wait 0.2\n");
      usleep(100000);
    }
    return true;
  }

  // Bans `player`, who is on `server`, in PostgreSQL as another server
  // would, and waits until `server` kicks him. A server takes the changes in
  // the order PostgreSQL tells them, after the copy it loaded on connecting:
  // then it has taken every change made before as well.
  bool TakenUpTo(Server& server, const std::string& player) {
    const std::string sql = "SELECT brox_apply('test:" + player +
                            "', $$INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES('" +
                            player + "', '0.0.0.0', 'Test', 'marker', 1);$$)";
    return Sql(sql) == std::vector<std::string>{"t"} &&
           server.RunUntil(player + " was banned for marker");
  }

  // Asks hostsim for what `player` saw until it holds `text` (bounded).
  // The replies come from the worker, on wall time: asked every 0.3 s.
  static bool SeenUntil(Server& server, const std::string& player, const std::string& text,
                        std::chrono::milliseconds limit = 20s) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (int round = 0; Clock::now() < deadline; ++round) {
      const std::string mark = "seen-mark-" + std::to_string(round);
      const size_t before = server.Output().size();
      server.Say("sim seen " + player + "\nsim echo " + mark + "\n");
      if (!server.RunUntil(mark)) return false;
      if (server.Output().find(text, before) != std::string::npos) return true;
      server.RunUntil("\x01never", 300ms);
    }
    return false;
  }

  PostgresServer pg_;
  fs::path root_;
  std::vector<std::unique_ptr<Server>> servers_;
};

TEST_F(Fleet, ABanOnOneServerKicksThePlayerOnAnotherAndIsListedThere) {
  Server& a = StartServer("alpha");
  Server& b = StartServer("beta");
  ASSERT_FALSE(HasFailure());
  b.Say("sim join Victim 127.0.0.9 1\nsim join Alt 127.0.0.5 1\nsim join Watcher 127.0.0.6 1\n");
  a.Say("sim join Mod 127.0.0.2 1\nsim join Marker 127.0.0.88 1\nsim join Victim 127.0.0.5 0\n");
  ASSERT_TRUE(b.RunUntil("Player Watcher joined the game"));
  ASSERT_TRUE(a.RunUntil("Player Victim joined the game"));
  a.Say("sim say Mod !ban Victim wall hack\n");
  ASSERT_TRUE(a.RunUntil("Victim was banned by Mod"));
  ASSERT_TRUE(a.RunUntil("Player Victim left the game (kicked)"));
  // On the other server: by nick and by address, with the ban's text.
  ASSERT_TRUE(b.RunUntil("Victim was banned for wall hack")) << b.Output();
  ASSERT_TRUE(b.RunUntil("Alt was banned for wall hack", 5s)) << b.Output();
  EXPECT_TRUE(b.RunUntil("Player Victim left the game (kicked)")) << b.Output();
  EXPECT_TRUE(b.RunUntil("Player Alt left the game (kicked)", 5s)) << b.Output();
  // Listed there, and refused there under a new nick from his address.
  b.Say("sim say Watcher !bans Vic\n");
  EXPECT_TRUE(SeenUntil(b, "Watcher", "127.0.0.5")) << b.Output();
  b.Say("sim join Newcomer 127.0.0.5 1\n");
  EXPECT_TRUE(b.RunUntil("Newcomer was banned for wall hack")) << b.Output();

  EXPECT_EQ(Sql("SELECT nick, ip, whoby, reason FROM bans WHERE nick = 'Victim'"),
            std::vector<std::string>{"Victim|127.0.0.5|Mod|wall hack"});
  EXPECT_EQ(Sql("SELECT type, server FROM log WHERE type = 'BAN'"),
            std::vector<std::string>{"BAN|alpha"});
  EXPECT_EQ(Sql("SELECT lastserver FROM players WHERE nick = 'Watcher'"),
            std::vector<std::string>{"beta"});

  // Lifted on the second server: the first lets him in again from a new
  // address (his old one stays banned under Newcomer's nick); the refusal
  // would be told inside the join, before the echo.
  b.Say("sim say Watcher !unban Victim\n");
  ASSERT_TRUE(AwaitSql("SELECT count(*) FROM bans WHERE nick = 'Victim'", {"0"}));
  ASSERT_TRUE(TakenUpTo(a, "Marker")) << a.Output();
  bool admitted = false;
  const Clock::time_point deadline = Clock::now() + 20s;
  for (int round = 0; !admitted && Clock::now() < deadline; ++round) {
    const std::string mark = "rejoin-" + std::to_string(round);
    const size_t before = a.Output().size();
    a.Say("sim join Victim 127.0.0.77 0\nsim echo " + mark + "\n");
    ASSERT_TRUE(a.RunUntil(mark));
    admitted = a.Output().find("Player Victim joined the game", before) != std::string::npos &&
               a.Output().find("Victim was banned", before) == std::string::npos;
    if (!admitted) a.RunUntil("Player Victim left the game", 5s);
  }
  EXPECT_TRUE(admitted) << a.Output();
  EXPECT_EQ(a.Quit(), 0);
  EXPECT_EQ(b.Quit(), 0);
}

TEST_F(Fleet, BansMadeOnTwoServersWhilePostgresqlIsStoppedHoldAndAreStoredOnceEach) {
  Server& a = StartServer("alpha");
  Server& b = StartServer("beta");
  ASSERT_FALSE(HasFailure());
  // A ban from before the outage, known to both.
  a.Say("sim join Mod 127.0.0.2 1\nsim join Old 127.0.0.30 0\n");
  a.Say("sim join MarkA 127.0.0.91 1\n");  // players a ban may be made on, to see it taken
  b.Say(
      "sim join Mod2 127.0.0.3 1\nsim join Red 127.0.0.40 0\nsim join Blue 127.0.0.50 0\n"
      "sim join MarkB1 127.0.0.92 1\nsim join MarkB2 127.0.0.94 1\n");
  ASSERT_TRUE(a.RunUntil("Player Old joined the game"));
  ASSERT_TRUE(b.RunUntil("Player Blue joined the game"));
  a.Say("sim say Mod !ban Old early\n");
  ASSERT_TRUE(AwaitSql("SELECT count(*) FROM bans", {"1"}));
  ASSERT_TRUE(TakenUpTo(b, "MarkB1")) << b.Output();

  pg_.Stop();
  a.Say("sim join Green 127.0.0.60 0\n");
  ASSERT_TRUE(a.RunUntil("Player Green joined the game"));
  a.Say("sim say Mod !ban Green during outage\n");
  b.Say("sim say Mod2 !ban Red also during\n");
  ASSERT_TRUE(a.RunUntil("Player Green left the game (kicked)"));
  ASSERT_TRUE(b.RunUntil("Player Red left the game (kicked)"));
  // Told once, and every known ban still holds: the old one, and each
  // server's own new one.
  ASSERT_TRUE(a.RunUntil("[Brox] PostgreSQL cannot be reached")) << a.Output();
  a.Say("sim join Old 127.0.0.30 0\nsim join Green 127.0.0.60 0\n");
  EXPECT_TRUE(a.RunUntil("Old was banned for early"));
  EXPECT_TRUE(a.RunUntil("Green was banned for during outage"));
  b.Say("sim join Old 127.0.0.30 0\nsim join Red 127.0.0.40 0\n");
  EXPECT_TRUE(b.RunUntil("Old was banned for early"));
  EXPECT_TRUE(b.RunUntil("Red was banned for also during")) << b.Output();
  // A new match meanwhile: the game goes on, its ranks are kept too.
  b.Say("sim gameover\n");
  ASSERT_TRUE(b.RunUntil("Level C&C_"));
  EXPECT_EQ(a.Count("[Brox] PostgreSQL cannot be reached"), 1u);

  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  // Each server learns the other's outage ban (through the reload) and
  // kicks on it.
  EXPECT_TRUE(AwaitSql("SELECT count(*) FROM bans WHERE whoby <> 'Test'", {"3"}));
  EXPECT_EQ(Sql("SELECT nick, ip, reason FROM bans WHERE whoby <> 'Test' ORDER BY nick, ip"),
            (std::vector<std::string>{"Green|127.0.0.60|during outage", "Old|127.0.0.30|early",
                                      "Red|127.0.0.40|also during"}));
  EXPECT_EQ(Sql("SELECT type, server, count(*) FROM log GROUP BY type, server ORDER BY server"),
            (std::vector<std::string>{"BAN|alpha|2", "BAN|beta|1"}));
  ASSERT_TRUE(TakenUpTo(a, "MarkA")) << a.Output();
  ASSERT_TRUE(TakenUpTo(b, "MarkB2")) << b.Output();
  a.Say("sim join Red 127.0.0.40 0\n");
  EXPECT_TRUE(a.RunUntil("Red was banned for also during")) << a.Output();
  b.Say("sim join Green 127.0.0.60 0\n");
  EXPECT_TRUE(b.RunUntil("Green was banned for during outage")) << b.Output();
  EXPECT_EQ(a.Quit(), 0);
  EXPECT_EQ(b.Quit(), 0);
  // Every key once: nothing made twice, nothing left to make.
  EXPECT_EQ(Sql("SELECT count(*) - count(DISTINCT key) FROM brox_applied"),
            std::vector<std::string>{"0"});
  EXPECT_FALSE(fs::exists(root_ / "alpha" / "Brox.db-pgkept"));
  EXPECT_FALSE(fs::exists(root_ / "beta" / "Brox.db-pgkept"));
}

// Whether `player`'s public chat on `server` is held back (a muted player's
// line is not shown).
bool Muted(Server& server, const std::string& player) {
  static int round = 0;
  const std::string line = "hello-" + std::to_string(++round);
  const std::string mark = "chat-mark-" + std::to_string(round);
  const size_t before = server.Output().size();
  server.Say("sim say " + player + " " + line + "\nsim echo " + mark + "\n");
  EXPECT_TRUE(server.RunUntil(mark)) << server.Output();
  return server.Output().find(player + ": " + line, before) == std::string::npos;
}

// Kept mutes belong to their server: another server on the same database
// neither sees nor lifts them, and the server's restarts keep them: from the
// snapshot of its copy (PostgreSQL up or stopped), and from PostgreSQL once
// it is back when the snapshot is gone.
TEST_F(Fleet, AKeptMuteBelongsToItsServerAndSurvivesItsRestarts) {
  const std::vector<IniKey> keep{{"Brox.ini", "Brox", "Restrictions_Survive_Restart", "1"}};
  StartServer("alpha", keep);
  Server* b = &StartServer("beta", keep);
  ASSERT_FALSE(HasFailure());
  Server* a = servers_[0].get();
  a->Say("sim join Mod 127.0.0.2 1\nsim join Tom 127.0.0.20 0\n");
  b->Say("sim join Mod2 127.0.0.3 1\nsim join Tom 127.0.0.20 0\n");
  ASSERT_TRUE(a->RunUntil("Player Tom joined the game"));
  ASSERT_TRUE(b->RunUntil("Player Tom joined the game"));
  ASSERT_FALSE(Muted(*a, "Tom"));
  a->Say("sim say Mod !mute Tom\n");
  b->Say("sim say Mod2 !mute Tom\n");
  ASSERT_TRUE(AwaitSql("SELECT server, nick, ip, muted FROM brox_restrictions ORDER BY server",
                       {"alpha|Tom|127.0.0.20|1", "beta|Tom|127.0.0.20|1"}));
  EXPECT_TRUE(Muted(*a, "Tom"));
  EXPECT_TRUE(Muted(*b, "Tom"));
  // Lifted on beta, by hand and then by a restart without the setting: the
  // statements' view holds beta's rows only.
  b->Say("sim say Mod2 !mute Tom\n");
  ASSERT_TRUE(AwaitSql("SELECT server FROM brox_restrictions", {"alpha"}));
  b->Say("sim say Mod2 !mute Tom\n");
  ASSERT_TRUE(AwaitSql("SELECT server FROM brox_restrictions ORDER BY server", {"alpha", "beta"}));
  QuitServer("beta");
  b = &StartAgain("beta", "[Brox] Shared database ready for server beta",
                  {{"Brox.ini", "Brox", "Restrictions_Survive_Restart", "0"}});
  ASSERT_TRUE(AwaitSql("SELECT server FROM brox_restrictions", {"alpha"}));
  b->Say("sim join Tom 127.0.0.20 0\n");
  ASSERT_TRUE(b->RunUntil("Player Tom joined the game"));
  EXPECT_FALSE(Muted(*b, "Tom"));

  // alpha's restarts: Tom is muted again at his join each time, from the
  // snapshot of its copy (written at the stop), also while PostgreSQL is
  // stopped.
  const fs::path snapshot = root_ / "alpha" / "Brox.db-pgcopy";
  for (const bool pgStopped : {false, true}) {
    SCOPED_TRACE(pgStopped ? "while PostgreSQL is stopped" : "with PostgreSQL");
    if (pgStopped) pg_.Stop();
    QuitServer("alpha");
    a = &StartAgain("alpha", pgStopped ? "Level C&C_" : "[Brox] Shared database ready");
    a->Say("sim join Tom 127.0.0.21 0\n");  // same nick, new address
    ASSERT_TRUE(a->RunUntil("Player Tom joined the game"));
    EXPECT_TRUE(Muted(*a, "Tom")) << a->Output();
    // The new address's row made in PostgreSQL before it stops: no write of
    // it waits in the outbox for the start without the snapshot below.
    if (!pgStopped) {
      ASSERT_TRUE(AwaitSql("SELECT ip FROM brox_restrictions WHERE server = 'alpha' ORDER BY ip",
                           {"127.0.0.20", "127.0.0.21"}));
    }
  }
  // Without the snapshot (lost in a crash) nothing is known at the start;
  // once PostgreSQL is back, its rows mute Tom, already in the game.
  QuitServer("alpha");
  ASSERT_TRUE(fs::remove(snapshot));
  a = &StartAgain("alpha", "Level C&C_");
  a->Say("sim join Tom 127.0.0.21 0\n");
  ASSERT_TRUE(a->RunUntil("Player Tom joined the game"));
  EXPECT_FALSE(Muted(*a, "Tom"));
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  ASSERT_TRUE(a->RunUntil("[Brox] Shared database ready")) << a->Output();
  EXPECT_TRUE(Muted(*a, "Tom")) << a->Output();
  // The new address joins alpha's rows; beta's stay none.
  EXPECT_TRUE(AwaitSql("SELECT server, nick, ip FROM brox_restrictions ORDER BY ip",
                       {"alpha|Tom|127.0.0.20", "alpha|Tom|127.0.0.21"}));
  QuitServer("alpha");
  QuitServer("beta");
}

// A lock on a table, held by a connection of the test until Release, and
// whether `count` of the servers' connections wait for a lock meanwhile.
class TableLock {
 public:
  TableLock(const PostgresServer& pg, const std::string& table) {
    conn_ = PQconnectdb(pg.Connection().c_str());
    PGresult* result =
        PQexec(conn_, ("BEGIN; LOCK TABLE " + table + " IN EXCLUSIVE MODE;").c_str());
    held_ = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
  }
  ~TableLock() {
    Release();
    PQfinish(conn_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool Held() const { return held_; }
  void Release() {
    if (!held_) return;
    PQclear(PQexec(conn_, "COMMIT;"));
    held_ = false;
  }

 private:
  PGconn* conn_ = nullptr;
  bool held_ = false;
};

// Two servers adding the same new nick at once (each held behind a lock on
// the table until both have sent their insert, so neither sees the other's
// row) end with one profile and one ranks row in PostgreSQL, with each
// server's match added to the ranks, and one profile row in each copy.
TEST_F(Fleet, TheSameNewNickOnTwoServersAtOnceMakesOneProfileAndOneRanksRow) {
  Server& a = StartServer("alpha");
  Server& b = StartServer("beta");
  ASSERT_FALSE(HasFailure());
  // Both servers' connections waiting for the test's lock.
  auto bothWait = [&] {
    const Clock::time_point deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'brox' AND "
              "wait_event_type = 'Lock'") == std::vector<std::string>{"2"})
        return true;
      for (auto& server : servers_) server->Say("sim wait 0.1\n");
      usleep(10000);
    }
    return false;
  };
  {
    TableLock lock(pg_, "players");
    ASSERT_TRUE(lock.Held());
    a.Say("sim join Twin 127.0.0.20 0\nsim join Prey 127.0.0.21 1\n");
    b.Say("sim join Twin 127.0.0.30 0\nsim join Prey 127.0.0.31 1\n");
    ASSERT_TRUE(a.RunUntil("Player Prey joined the game"));
    ASSERT_TRUE(b.RunUntil("Player Prey joined the game"));
    ASSERT_TRUE(bothWait());
  }
  ASSERT_TRUE(AwaitSql("SELECT nick, lastserver IS NOT NULL FROM players ORDER BY nick",
                       {"Prey|t", "Twin|t"}));
  // One match on each, its ranks written at its end at once on both.
  a.Say("sim kill Twin Prey\n");
  b.Say("sim kill Prey Twin\n");
  {
    TableLock lock(pg_, "ranks");
    ASSERT_TRUE(lock.Held());
    a.Say("sim gameover\n");
    b.Say("sim gameover\n");
    ASSERT_TRUE(a.RunUntil("Level C&C_")) << a.Output();
    ASSERT_TRUE(b.RunUntil("Level C&C_")) << b.Output();
    ASSERT_TRUE(bothWait());
  }
  EXPECT_TRUE(
      AwaitSql("SELECT nick, kills, deaths FROM ranks ORDER BY nick", {"Prey|1|1", "Twin|1|1"}))
      << Sql("SELECT string_agg(nick || ' ' || kills || ' ' || deaths, ', ') FROM ranks")[0];
  EXPECT_EQ(Sql("SELECT nick FROM players ORDER BY nick"),
            (std::vector<std::string>{"Prey", "Twin"}));
  EXPECT_EQ(a.Quit(), 0);
  EXPECT_EQ(b.Quit(), 0);
  // Each copy (kept at the quit) holds the profile's row as PostgreSQL has
  // it, not the one it made itself: each server had taken in what its insert
  // was told to have made before it sent its ranks.
  for (const char* name : {"alpha", "beta"}) {
    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root_ / name / "Brox.db-pgcopy").c_str(), &copy,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(copy, "SELECT count(*), count(BroxId) FROM Players WHERE Nick = 'Twin'",
                           -1, &count, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 1) << name;
    EXPECT_EQ(sqlite3_column_int(count, 1), 1) << name;
    sqlite3_finalize(count);
    sqlite3_close(copy);
  }
  EXPECT_EQ(Sql("SELECT count(*) - count(DISTINCT key) FROM brox_applied"),
            std::vector<std::string>{"0"});
}

// Node bans need real route traces: both servers run in the tracer namespace
// of a namespace route (router 3 silent, so every player's node is router 2);
// PostgreSQL's unix socket reaches them there.
class FleetNodes : public Fleet {
 protected:
  void SetUp() override {
    const std::string why = NetnsUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << "node-ban fleet test skipped: " << why;
    Fleet::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0);
    std::string error;
    ASSERT_TRUE(route_.Build({3, {3}, true, 4, 0}, &error)) << error;
    ASSERT_TRUE(route_.EnterTracer(&error)) << error;
  }
  void TearDown() override {
    Fleet::TearDown();
    if (original_ >= 0) {
      EXPECT_EQ(setns(original_, CLONE_NEWNET), 0);
      close(original_);
    }
  }
  NetnsRoute route_;
  int original_ = -1;
};

TEST_F(FleetNodes, ANodeBanFromOneServerRefusesANewNickOnThatNodeAtAnother) {
  Server& a = StartServer("alpha");
  Server& b = StartServer("beta");
  ASSERT_FALSE(HasFailure());
  const std::string node = route_.RouterAddress(2);
  a.Say("sim join Mod 127.0.0.2 1\nsim join Alice " + route_.PlayerAddress(1) + " 0\n");
  b.Say("sim join Alice " + route_.PlayerAddress(4) + " 0\n");
  ASSERT_TRUE(b.RunUntil("Player Alice joined the game"));
  // Asked again until Alice's trace on this server has found her node.
  bool added = false;
  const Clock::time_point deadline = Clock::now() + 30s;
  while (!added && Clock::now() < deadline) {
    a.Say("sim say Mod !nodeban Alice open proxy\n");
    added = SeenUntil(a, "Mod", "added for Alice. Node: " + node, 1s);
  }
  ASSERT_TRUE(added) << a.Output();
  // Alice, there under her nick, is kicked there with the node ban's text.
  EXPECT_TRUE(b.RunUntil("Alice was kicked from the game (banned)")) << b.Output();
  // A new nick from a new address behind the same node, at the other server.
  b.Say("sim join Bobby " + route_.PlayerAddress(2) + " 1\n");
  EXPECT_TRUE(b.RunUntil("Bobby was kicked from the game (banned)", 30s)) << b.Output();
  EXPECT_EQ(Sql("SELECT nick, node, reason, banner FROM nodebans"),
            std::vector<std::string>{"Alice|" + node + "|open proxy|Mod"});
  EXPECT_EQ(a.Quit(), 0);
  EXPECT_EQ(b.Quit(), 0);
}

}  // namespace
}  // namespace brox::test
