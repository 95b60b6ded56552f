// The web panel over a fleet's PostgreSQL database, in headless Chromium: a
// real PostgreSQL cluster started by the test holds the game servers' schema
// and rows, brox-web reads it through DatabaseConnection, and a game server
// (hostsim with Brox on the same database) sees the staff's unban.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "db/pg_store.h"
#include "support/hostsim_process.h"
#include "support/postgres.h"
#include "support/server_dir.h"
#include "web/webdriver.h"

namespace {

using brox::test::HostsimProcess;
using brox::test::PostgresServer;
using brox::webtest::Browser;
using brox::webtest::Child;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

const char kAdminPassword[] = "correct horse battery";
// "Jürgen" as the game writes it: one Latin-1 byte for the ü.
const char kLatinNick[] = "J\xfcrgen";
const char kUtf8Nick[] = "J\xc3\xbcrgen";

class PostgresPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Browser::Available()) GTEST_SKIP() << "chromium or chromedriver is missing";
    if (std::string why = PostgresServer::Unavailable(); !why.empty())
      GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
    ASSERT_TRUE(pg_.Start()) << pg_.Error();
    // The schema the game servers make at their start.
    ASSERT_EQ(Sql(std::string("BEGIN;") + brox::PgSchemaText() + "COMMIT;"),
              std::vector<std::string>{});
    char pattern[] = "/tmp/brox-web-pg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    browser_.reset();
    panel_.Stop();
    game_.reset();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  std::vector<std::string> Sql(const std::string& sql) { return pg_.Query(sql); }

  // brox-web on the cluster, with accounts admin (@) and helper (%), and a
  // browser.
  void StartPanel() {
    {
      std::ofstream accounts(dir_ / "accounts.txt");
      accounts << "admin @ " << brox::web::HashPassword(kAdminPassword) << "\n";
      accounts << "helper % " << brox::web::HashPassword("helper password") << "\n";
    }
    std::ofstream(dir_ / "web.ini") << "[Web]\nListen = 127.0.0.1\nPort = 0\n"
                                       "DatabaseConnection = "
                                    << pg_.Connection() << "\nAccounts = accounts.txt\n";
    std::string said;
    base_ = brox::webtest::StartPanel(panel_, (dir_ / "web.ini").string(), &said);
    ASSERT_FALSE(base_.empty()) << said;
    browser_ = std::make_unique<Browser>();
    ASSERT_TRUE(browser_->Start((dir_ / "profile").string())) << browser_->error();
  }

  Browser& B() { return *browser_; }
  void Go(const std::string& path) { B().Go(base_ + path); }
  void LogIn(const std::string& name, const std::string& password) {
    Go("/login");
    B().Type("#login input[name=name]", name);
    B().Type("#login input[name=password]", password);
    EXPECT_TRUE(B().ClickToNewPage("#login button"));
  }
  // Loads `path` again (bounded) until `css` gives `texts`.
  bool AwaitTexts(const std::string& path, const std::string& css,
                  const std::vector<std::string>& texts) {
    const Clock::time_point deadline = Clock::now() + 60s;
    do {
      Go(path);
      if (B().Texts(css) == texts) return true;
      std::this_thread::sleep_for(200ms);
    } while (Clock::now() < deadline);
    return false;
  }

  PostgresServer pg_;
  fs::path dir_;
  Child panel_;
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<HostsimProcess> game_;
  std::string base_;
};

TEST_F(PostgresPanel, PagesShowTheFleetsRowsWithTheirServersAndEightBitNames) {
  const std::string nick = kLatinNick, now = std::to_string(std::time(nullptr));
  ASSERT_EQ(Sql("INSERT INTO bans(nick, ip, whoby, reason, time, expires) VALUES "
                "('" +
                nick +
                "', '10.0.0.1', 'Mod', 'cheating', 1700000300, NULL),"
                "('Ended', '10.0.0.2', 'Mod', 'cheating', 1700000200, " +
                now +
                " - 10),"
                "('Other', '10.0.0.3', 'Boss@IRC', 'spam', 1700000100, 0);"
                "INSERT INTO ranks(nick, points, kills, deaths, vehiclekills, buildingkills) "
                "VALUES ('" +
                nick +
                "', 300, 10, 10, 1, 2), ('Bob', 100, 40, 4, 0, 0);"
                "INSERT INTO players(nick, joinmsg, lastserver) VALUES ('" +
                nick +
                "', 'Gr\xfc\xdf"
                "e', 'beta');"
                "INSERT INTO log(type, action, time, server) VALUES "
                "('BAN', '" +
                nick +
                " was banned by Mod for: cheating', 1700000300, 'alpha'),"
                "('KICK', 'Bob was kicked by Mod for: afk', 1700000310, 'beta');"
                "INSERT INTO nodebans(nick, node, reason, banner, date) VALUES "
                "('Evil', '10.9.9.1', 'proxy', 'Boss@IRC', '12/17/08')"),
            std::vector<std::string>{});
  StartPanel();

  Go("/bans");
  EXPECT_TRUE(B().FindAll("p.error").empty());
  EXPECT_EQ(B().Texts("#bans td.nick"), (std::vector<std::string>{kUtf8Nick, "Other"}));
  EXPECT_NE(B().Text("#bans tr:nth-child(3)").find("permanent"), std::string::npos);
  // The search reads the panel's copy of the bans, loaded from PostgreSQL.
  EXPECT_TRUE(AwaitTexts("/bans?q=RGEN", "#bans td.nick", {kUtf8Nick}));
  Go("/bans?q=cheat");
  EXPECT_EQ(B().Texts("#bans td.nick"), (std::vector<std::string>{kUtf8Nick}));
  // A ban made meanwhile by a game server reaches the copy through NOTIFY.
  ASSERT_EQ(Sql("INSERT INTO bans(nick, ip, whoby, reason, time) VALUES ('Fresh', '10.0.0.4', "
                "'Mod', 'wall hack', 1700000400)"),
            std::vector<std::string>{});
  EXPECT_TRUE(AwaitTexts("/bans?q=wall", "#bans td.nick", {"Fresh"}));

  Go("/ranks");
  EXPECT_EQ(B().Texts("#ranks td.nick"), (std::vector<std::string>{kUtf8Nick, "Bob"}));
  Go("/ranks?sort=ratio");
  EXPECT_EQ(B().Texts("#ranks td.nick"), (std::vector<std::string>{"Bob", kUtf8Nick}));
  // The link carries the name's own byte, so the profile is found.
  EXPECT_TRUE(B().ClickToNewPage("#ranks tr:nth-child(3) td.nick a"));
  EXPECT_EQ(B().Text("h1"), kUtf8Nick);
  EXPECT_EQ(B().Text("#player tr:first-child td"), "1");
  EXPECT_EQ(B().Text("q.joinmsg"),
            "Gr\xc3\xbc\xc3\x9f"
            "e");
  EXPECT_EQ(B().Text("span.server"), "beta");
  EXPECT_EQ(B().Texts("main table:last-of-type td:nth-child(2)"),
            std::vector<std::string>{"cheating"});
  // As the server page links a player: by the bytes of his name.
  Go("/player?nick=J%FCrgen");
  EXPECT_EQ(B().Text("span.server"), "beta");

  LogIn("helper", "helper password");
  EXPECT_EQ(B().Text("h1"), "Log");
  EXPECT_EQ(B().Texts("#log td.server"), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(
      B().Texts("#log td.action"),
      (std::vector<std::string>{"Bob was kicked by Mod for: afk",
                                std::string(kUtf8Nick) + " was banned by Mod for: cheating"}));
  Go("/staff/log?q=banned&type=BAN");
  EXPECT_EQ(B().Texts("#log td.server"), std::vector<std::string>{"alpha"});
  Go("/staff/nodebans?q=10.9");
  EXPECT_NE(B().Text("#nodebans").find("proxy"), std::string::npos);
  // The staff's search finds the address too.
  Go("/bans?q=10.0.0.3");
  EXPECT_EQ(B().Texts("#bans td.nick"), std::vector<std::string>{"Other"});
}

TEST_F(PostgresPanel, AStaffUnbanLiftsTheBanInPostgresqlAndTheGameServerLetsHimIn) {
  // A game server on the same database, where anybody may ban.
  const fs::path server = dir_ / "alpha";
  std::vector<brox::test::IniKey> keys = brox::test::TestDefaults();
  keys.push_back({"IRC.ini", "IRC", "Port", "1"});  // no IRC
  keys.push_back({"Brox.ini", "Database", "Connection", pg_.Connection()});
  keys.push_back({"Brox.ini", "Database", "Server", "alpha"});
  keys.push_back({"Brox.ini", "ban", "Access", ""});
  std::string error;
  ASSERT_TRUE(brox::test::WriteSampleConfig(server, keys, &error)) << error;
  game_ = std::make_unique<HostsimProcess>(server);
  HostsimProcess& game = *game_;
  ASSERT_TRUE(game.RunUntil("[Brox] Shared database ready for server alpha")) << game.Output();
  game.Say("sim join Mod 127.0.0.2 1\nsim join Victim 127.0.0.5 0\n");
  ASSERT_TRUE(game.RunUntil("Player Victim joined the game"));
  game.Say("sim say Mod !ban Victim wall hack\n");
  ASSERT_TRUE(game.RunUntil("Player Victim left the game (kicked)")) << game.Output();
  const Clock::time_point stored = Clock::now() + 20s;
  while (Sql("SELECT count(*) FROM bans") != std::vector<std::string>{"1"} &&
         Clock::now() < stored) {
    game.Say("sim wait 0.2\n");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(Sql("SELECT nick, reason FROM bans"), std::vector<std::string>{"Victim|wall hack"});

  StartPanel();
  LogIn("admin", kAdminPassword);
  ASSERT_TRUE(AwaitTexts("/bans?q=Victim", "#bans td.nick", {"Victim"}));
  EXPECT_TRUE(B().ClickToNewPage("#bans td.nick a"));
  EXPECT_EQ(B().Text("h1"), "Ban of Victim");
  EXPECT_NE(B().Text("#ban").find("127.0.0.5"), std::string::npos);
  B().Type("#unban input[name=reason]",
           "appeal accepted, gr\xc3\xbc\xc3\x9f"
           "e");
  EXPECT_TRUE(B().ClickToNewPage("#unban button"));
  EXPECT_EQ(B().Text("#lifted"), "Lifted 1 ban(s) of Victim.");

  // In PostgreSQL as "!unban Victim" does, logged under the panel's name;
  // the form's text reaches a game server (which reads in LATIN1) with the
  // bytes it would have read from Brox.db.
  EXPECT_EQ(Sql("SELECT count(*) FROM bans"), std::vector<std::string>{"0"});
  EXPECT_EQ(Sql("SELECT type, action, server FROM log WHERE type = 'UNBAN'"),
            std::vector<std::string>{"UNBAN|Victim was unbanned by admin@Web for: appeal "
                                     "accepted, gr\xc3\xbc\xc3\x9f"
                                     "e|Web"});
  auto time = Sql("SELECT time FROM log WHERE type = 'UNBAN'");
  ASSERT_EQ(time.size(), 1u);
  EXPECT_NEAR(std::stoll(time[0]), std::time(nullptr), 60);
  Go("/bans?q=Victim");
  EXPECT_EQ(B().Text("p.empty"), "No bans found.");

  // The game server's copy dropped the ban: he comes back from the same
  // address (a refusal would be told inside the join, before the echo).
  bool admitted = false;
  const Clock::time_point deadline = Clock::now() + 20s;
  for (int round = 0; !admitted && Clock::now() < deadline; ++round) {
    const std::string mark = "rejoin-" + std::to_string(round);
    const size_t before = game.Output().size();
    game.Say("sim join Victim 127.0.0.5 0\nsim echo " + mark + "\n");
    ASSERT_TRUE(game.RunUntil(mark));
    admitted = game.Output().find("Player Victim joined the game", before) != std::string::npos &&
               game.Output().find("Victim was banned", before) == std::string::npos;
    if (!admitted) game.RunUntil("Player Victim left the game", 5s);
  }
  EXPECT_TRUE(admitted) << game.Output();
  EXPECT_EQ(game.Quit(), 0);
}

TEST_F(PostgresPanel, WhilePostgresqlIsDownThePagesSaySoAndComeBackWithIt) {
  ASSERT_EQ(Sql("INSERT INTO bans(nick, ip, whoby, reason, time) VALUES ('Cheater', '10.0.0.1', "
                "'Mod', 'aimbot', 1700000000);"
                "INSERT INTO ranks(nick, points, kills, deaths, vehiclekills, buildingkills) "
                "VALUES ('Ann', 10, 1, 1, 0, 0)"),
            std::vector<std::string>{});
  // Started while the database is down: not read yet.
  pg_.Stop();
  StartPanel();
  for (const char* path : {"/bans", "/bans?q=aim", "/ranks", "/player?nick=Ann"}) {
    SCOPED_TRACE(path);
    Go(path);
    EXPECT_EQ(B().Text("p.error"), "The database cannot be read yet.");
  }
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  EXPECT_TRUE(AwaitTexts("/bans", "#bans td.nick", {"Cheater"}));
  EXPECT_TRUE(AwaitTexts("/bans?q=aim", "#bans td.nick", {"Cheater"}));
  LogIn("admin", kAdminPassword);

  // Down again after it was read: every page, the staff's too, says so at
  // once rather than waiting on the database.
  pg_.Stop();
  for (const char* path : {"/bans", "/bans?q=aim", "/ranks", "/player?nick=Ann", "/staff/log",
                           "/staff/nodebans", "/staff/ban?id=1"}) {
    SCOPED_TRACE(path);
    Go(path);
    EXPECT_EQ(B().Text("p.error"), "The database cannot be read just now.");
  }
  ASSERT_TRUE(pg_.Start()) << pg_.Error();
  // The pooled connections died with the server; fresh ones read again.
  EXPECT_TRUE(AwaitTexts("/ranks", "#ranks td.nick", {"Ann"}));
  EXPECT_TRUE(B().FindAll("p.error").empty());
  Go("/bans?q=aim");
  EXPECT_EQ(B().Texts("#bans td.nick"), std::vector<std::string>{"Cheater"});
  Go("/staff/ban?id=1");
  EXPECT_EQ(B().Text("h1"), "Ban of Cheater");
}

}  // namespace
