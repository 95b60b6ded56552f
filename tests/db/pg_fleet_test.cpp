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

#include "support/netns.h"
#include "support/postgres.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// hostsim as its own process, driven through its standard input; its output
// is read as it comes.
class Server {
 public:
  explicit Server(const fs::path& dir) : dir_(dir) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      dup2(fromChild[1], 2);
      if (chdir(dir.c_str()) != 0) std::_Exit(126);
      const std::string program = std::string(BROX_BIN_DIR) + "/hostsim";
      execl(program.c_str(), program.c_str(), "--fast", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  ~Server() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Say(const std::string& lines) {
    if (write(in_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) Read(0ms);
  }
  // Runs game time (0.2 s at a time) until the output since the last match
  // holds `text`, or `limit` of wall time passes.
  bool RunUntil(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (seen_.find(text, from_) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      Say("sim wait 0.2\n");
      Read(100ms);
    }
    from_ = seen_.find(text, from_) + text.size();
    return true;
  }
  // Whether `text` shows in the output since the start.
  bool Showed(const std::string& text) const { return seen_.find(text) != std::string::npos; }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
    return n;
  }
  const std::string& Output() const { return seen_; }
  // Ends the input and waits for the exit status.
  int Quit() {
    Say("quit\n");
    close(in_);
    in_ = -1;
    const Clock::time_point deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && Read(200ms)) {
    }
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

 private:
  // False at the end of the output.
  bool Read(std::chrono::milliseconds wait) {
    pollfd ready{out_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[8192];
    ssize_t got = read(out_, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen_.append(buffer, static_cast<size_t>(got));
    return true;
  }
  fs::path dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
  size_t from_ = 0;
};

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
  Server& StartServer(const std::string& name) {
    const fs::path dir = root_ / name;
    std::vector<IniKey> keys = TestDefaults();
    keys.push_back({"IRC.ini", "IRC", "Port", "1"});  // no IRC
    keys.push_back({"Brox.ini", "Database", "Connection", pg_.Connection()});
    keys.push_back({"Brox.ini", "Database", "Server", name});
    // Anybody may ban: in-game access comes from IRC, which these servers lack.
    for (const char* command : {"ban", "nodeban", "bans", "unban"})
      keys.push_back({"Brox.ini", command, "Access", ""});
    std::string error;
    EXPECT_TRUE(WriteSampleConfig(dir, keys, &error)) << error;
    servers_.push_back(std::make_unique<Server>(dir));
    Server& server = *servers_.back();
    EXPECT_TRUE(server.RunUntil("[Brox] Shared database ready for server " + name))
        << server.Output();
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
  a.Say("sim join Mod 127.0.0.2 1\nsim join Victim 127.0.0.5 0\n");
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
  // The first has taken the lift in once it has the ban told after it (a
  // join refused meanwhile would record a new ban under his new address).
  a.Say("sim join Marker 127.0.0.88 1\n");
  ASSERT_TRUE(a.RunUntil("Player Marker joined the game"));
  ASSERT_EQ(Sql("SELECT brox_apply('test:1', $$INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) "
                "VALUES('Marker', '10.1.1.1', 'T', 'a marker', 1)$$)"),
            std::vector<std::string>{"t"});
  ASSERT_TRUE(a.RunUntil("Marker was banned for a marker")) << a.Output();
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
  b.Say("sim join Mod2 127.0.0.3 1\nsim join Red 127.0.0.40 0\nsim join Blue 127.0.0.50 0\n");
  ASSERT_TRUE(a.RunUntil("Player Old joined the game"));
  ASSERT_TRUE(b.RunUntil("Player Blue joined the game"));
  a.Say("sim say Mod !ban Old early\n");
  ASSERT_TRUE(AwaitSql("SELECT count(*) FROM bans", {"1"}));
  // Known to the other server before PostgreSQL stops (it fetches the told
  // row from PostgreSQL).
  b.Say("sim join Old 127.0.0.30 0\n");
  ASSERT_TRUE(b.RunUntil("Old was banned for early")) << b.Output();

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
  EXPECT_TRUE(AwaitSql("SELECT count(*) FROM bans", {"3"}));
  EXPECT_EQ(Sql("SELECT nick, ip, reason FROM bans ORDER BY nick, ip"),
            (std::vector<std::string>{"Green|127.0.0.60|during outage", "Old|127.0.0.30|early",
                                      "Red|127.0.0.40|also during"}));
  EXPECT_EQ(Sql("SELECT type, server, count(*) FROM log GROUP BY type, server ORDER BY server"),
            (std::vector<std::string>{"BAN|alpha|2", "BAN|beta|1"}));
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
