// The web panel in headless Chromium: brox-web runs as its own process over
// a test Brox.db, and the browser reads its pages, searches, logs in and
// lifts a ban. Screenshots of the main pages go to the build folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "web/webdriver.h"

namespace {

using brox::webtest::Browser;
using brox::webtest::Child;

namespace fs = std::filesystem;

// Bans has no Expires column here, so the bans of most tests show as "permanent";
// APanelStartedBeforeTheDatabaseWaitsForIt builds its own Bans with one. Log.time is INTEGER, so
// the quoted times inserted below ('1700000000') are stored as numbers.
const char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER);"
    "CREATE TABLE Players(Nick TEXT, JOINMSG TEXT, PPageC TEXT, PPageS TEXT);"
    "CREATE TABLE Log(Type TEXT, Action TEXT, time INTEGER);"
    "CREATE TABLE NodeBans(uID INTEGER PRIMARY KEY, Nick TEXT, Node TEXT, Reason TEXT, "
    "Banner TEXT, Date TEXT);"
    "CREATE TABLE Ranks(Nick TEXT, Points INTEGER, Kills INTEGER, Deaths INTEGER, "
    "VehicleKills INTEGER, BuildingKills INTEGER);";

// StartPanel hashes this into accounts.txt and the tests type it in the form, so both sides stay
// in step.
const char kAdminPassword[] = "correct horse battery";

// Lies apart from the temporary directory of a test, so the pictures outlive TearDown.
fs::path ArtifactDir() { return fs::path(BROX_WEB_ARTIFACTS); }

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but TearDown still runs, with db_ null and dir_ empty;
    // hence its two checks.
    if (!Browser::Available()) GTEST_SKIP() << "chromium or chromedriver is missing";
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/brox-web-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(sqlite3_open((dir_ / "Brox.db").c_str(), &db_), SQLITE_OK);
    Exec(kSchema);
  }

  void TearDown() override {
    // What uses dir_ goes before dir_ itself: the browser keeps its profile there, the panel its
    // settings and database. db_ is null when a test closed it and did not open it again.
    browser_.reset();
    panel_.Stop();
    if (db_) sqlite3_close(db_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Takes several statements in one string. A failed ASSERT returns from this helper only, so the
  // SQL is printed to show which call it was.
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n"
        << sql;
  }
  // Rows of `sql`, the cells of each joined with '|'.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    // sqlite3_exec wants a plain function pointer, so the lambda captures nothing and gets `rows`
    // through the void pointer.
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* to, int n, char** values, char**) {
          std::string row;
          // The bar goes before each cell but the first, giving "UNBAN|Evil was ...". A NULL cell
          // arrives as a null pointer, from which no std::string may be built, so it becomes the
          // word NULL.
          for (int i = 0; i < n; ++i)
            row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(to)->push_back(row);
          // Anything but 0 would make SQLite stop the query.
          return 0;
        },
        &rows, nullptr);
    return rows;
  }

  // Starts brox-web with accounts admin (@) and helper (%), and a browser.
  void StartPanel(const std::string& extraSettings = "") {
    {
      std::ofstream accounts(dir_ / "accounts.txt");
      accounts << "admin @ " << brox::web::HashPassword(kAdminPassword) << "\n";
      accounts << "helper % " << brox::web::HashPassword("helper password") << "\n";
    }
    std::ofstream(dir_ / "web.ini")
        << "[Web]\nListen = 127.0.0.1\nPort = 0\nDatabase = Brox.db\n"
           "State = Brox.state\nAccounts = accounts.txt\nPageSize = 50\n"
        << extraSettings;
    std::string said;
    base_ = brox::webtest::StartPanel(panel_, (dir_ / "web.ini").string(), &said);
    ASSERT_FALSE(base_.empty()) << said;
    browser_ = std::make_unique<Browser>();
    ASSERT_TRUE(browser_->Start((dir_ / "profile").string())) << browser_->error();
  }

  Browser& B() { return *browser_; }
  void Go(const std::string& path) { B().Go(base_ + path); }
  // Clicks what leads to another address (a search, the next page) and
  // waits until the browser is there, so the old page is never read.
  void ClickThrough(const std::string& css) { EXPECT_TRUE(B().ClickToNewPage(css)) << css; }
  void Shot(const std::string& name) {
    EXPECT_TRUE(B().Screenshot(ArtifactDir() / (name + ".png"))) << name;
  }
  void LogIn(const std::string& name, const std::string& password) {
    Go("/login");
    B().Type("#login input[name=name]", name);
    B().Type("#login input[name=password]", password);
    EXPECT_TRUE(B().ClickToNewPage("#login button"));
  }
  bool AtLogin() {
    std::string url = B().Url();
    return url.size() >= 6 && url.compare(url.size() - 6, 6, "/login") == 0;
  }

  fs::path dir_;
  // The test's own connection, apart from the panel's process: what Rows reads here has been
  // committed by the panel.
  sqlite3* db_ = nullptr;
  Child panel_;
  std::unique_ptr<Browser> browser_;
  std::string base_;
};

TEST_F(PanelTest, EachPublicPageShowsItsRows) {
  Exec(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Oldest', '10.0.0.1', 'Mod', 'team "
      "killing', 1700000000);"
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Newest', '10.0.0.3', 'Boss@IRC', "
      "'aimbot', 1700000300);"
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Middle', '10.0.0.2', 'Mod', "
      "'spam', 1700000100);"
      "INSERT INTO Ranks VALUES('Ann', 300, 10, 10, 1, 2);"
      "INSERT INTO Ranks VALUES('Bob', 100, 40, 4, 0, 0);"
      "INSERT INTO Ranks VALUES('Cid', 200, 30, 1, 3, 1);"
      "INSERT INTO Players VALUES('Ann', 'Ann is here', 'ff8000', 'none');");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::ofstream(dir_ / "Brox.state")
      << "brox-state 1\nwritten " << now << "\nmap C&C_Field.mix\ngametime 754\nmaxplayers 32\n"
      << "team 0 1 1500 Nod\nteam 1 2 2500 GDI\n"
      << "player 1 5 2 40 30 Ann\nplayer 0 3 4 20 60 Bob\nplayer 1 0 0 0 90 Cid%20the%20Kid\n"
      << "players_at " << now - 7200 << " 4 6\nplayers_at " << now - 3600 << " 5 7\n"
      << "players_at " << now - 60 << " 1 2\n"
      << "map_kills " << now - 5000 << " 77 C&C_Hourglass.mix\nmap_kills " << now - 100
      << " 120 C&C_Under.mix\n";
  StartPanel();

  Go("/");
  EXPECT_EQ(B().Text("#map"), "C&C_Field.mix");
  EXPECT_EQ(B().Text("#gametime"), "0h 12m 34s");
  EXPECT_EQ(B().Text("#players"), "3 / 32");
  EXPECT_EQ(B().Texts("#team1 td:first-child"), (std::vector<std::string>{"Ann", "Cid the Kid"}));
  EXPECT_EQ(B().Texts("#team0 td:first-child"), (std::vector<std::string>{"Bob"}));
  EXPECT_NE(B().Text("#team1 p").find("Score: 2500"), std::string::npos);
  // The charts are drawn in the page: one line a team, one bar a map.
  EXPECT_EQ(B().FindAll("svg polyline").size(), 2u);
  EXPECT_EQ(B().FindAll("svg rect.bar").size(), 2u);
  EXPECT_NE(B().Source().find("C&amp;C_Under.mix"), std::string::npos);
  Shot("server");

  Go("/bans");
  EXPECT_EQ(B().Texts("#bans td.nick"), (std::vector<std::string>{"Newest", "Middle", "Oldest"}));
  EXPECT_EQ(B().Texts("#bans td.reason"),
            (std::vector<std::string>{"aimbot", "spam", "team killing"}));
  EXPECT_NE(B().Text("#bans tr:nth-child(2)").find("permanent"), std::string::npos);
  EXPECT_NE(B().Text("#bans tr:nth-child(2)").find("2023-11-14 22:18 UTC"), std::string::npos);
  Shot("bans");

  struct Case {
    const char* sort;
    const char* column;
    std::vector<std::string> order;
  } cases[] = {
      {"points", "Points", {"Ann", "Cid", "Bob"}},
      {"kills", "Kills", {"Bob", "Cid", "Ann"}},
      {"ratio", "Ratio", {"Cid", "Bob", "Ann"}},  // 30/1, 40/4, 10/10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    Go(std::string("/ranks?sort=") + c.sort);
    EXPECT_EQ(B().Texts("#ranks td.nick"), c.order);
    EXPECT_EQ(B().Text("th.sorted").find(c.column), 0u);
  }
  Go("/ranks");
  Shot("ranks");
  EXPECT_TRUE(B().ClickToNewPage("#ranks a[href='/player?nick=Cid']"));
  EXPECT_EQ(B().Text("h1"), "Cid");
  EXPECT_EQ(B().Text("#player tr:first-child td"), "2");
  Go("/player?nick=Ann");
  EXPECT_EQ(B().Text("q.joinmsg"), "Ann is here");
  Shot("player");
}

TEST_F(PanelTest, SearchAndPagingWalkTheBans) {
  std::string rows = "BEGIN;";
  for (int i = 0; i < 120; ++i) {
    char row[160];
    std::snprintf(row, sizeof row,
                  "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Player%03d', "
                  "'10.1.0.%d', 'Mod', 'reason %d', %d);",
                  i, i, i, 1700000000 + i);
    rows += row;
  }
  Exec(rows + "COMMIT;");
  StartPanel();

  Go("/bans");
  auto nicks = B().Texts("#bans td.nick");
  ASSERT_EQ(nicks.size(), 50u);
  EXPECT_EQ(nicks.front(), "Player119");
  EXPECT_EQ(B().Text(".pager .where"), "Page 1 of 3 (120 rows)");
  EXPECT_TRUE(B().FindAll(".pager a[rel=prev]").empty());
  ClickThrough(".pager a[rel=next]");
  B().Find("h1");
  EXPECT_EQ(B().Text(".pager .where"), "Page 2 of 3 (120 rows)");
  EXPECT_EQ(B().Texts("#bans td.nick").front(), "Player069");
  ClickThrough(".pager a[rel=next]");
  B().Find("h1");
  nicks = B().Texts("#bans td.nick");
  EXPECT_EQ(nicks.size(), 20u);
  EXPECT_EQ(nicks.back(), "Player000");
  EXPECT_TRUE(B().FindAll(".pager a[rel=next]").empty());

  // The address is the staff's search: the public cannot find who has one.
  struct Case {
    const char* search;
    bool staff;
    size_t rows;
    const char* first;
  } cases[] = {
      {"Player11", false, 10, "Player119"},
      {"10.1.0.7", false, 0, nullptr},
      {"reason 5", false, 11, "Player059"},
      {"%", false, 0, nullptr},  // the search is literal: no nick holds a %
      {"nobody", false, 0, nullptr},
      {"10.1.0.7", true, 11, "Player079"},  // 7 and 70-79
      {"Player11", true, 10, "Player119"},
  };
  bool loggedIn = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.search) + (c.staff ? " (staff)" : " (public)"));
    if (c.staff && !loggedIn) {  // the public cases come first
      LogIn("helper", "helper password");
      loggedIn = true;
    }
    Go("/bans");
    B().Type("#search input[name=q]", c.search);
    ClickThrough("#search button");
    B().Find(".pager");
    nicks = B().Texts("#bans td.nick");
    EXPECT_EQ(nicks.size(), c.rows);
    if (c.first && !nicks.empty()) {
      EXPECT_EQ(nicks.front(), c.first);
    }
    if (!c.first) {
      EXPECT_EQ(B().Text("p.empty"), "No bans found.");
    }
  }
}

// Started before the game server: no Brox.db yet. The pages say so, and once
// the file and its tables appear (here with an Expires column) the panel
// reads them as if they had been there from the start.
TEST_F(PanelTest, APanelStartedBeforeTheDatabaseWaitsForIt) {
  // SetUp has already made the file. Closing the last connection also clears away SQLite's WAL
  // files, so removing Brox.db leaves nothing behind; the null keeps TearDown from closing db_
  // twice.
  sqlite3_close(db_);
  db_ = nullptr;
  fs::remove(dir_ / "Brox.db");
  StartPanel();
  for (const char* path : {"/bans", "/bans?q=cheat", "/ranks", "/player?nick=Ann"}) {
    SCOPED_TRACE(path);
    Go(path);
    EXPECT_EQ(B().Text("p.error"), "The database cannot be read yet.");
  }
  // A plain sqlite3_open, as the test uses below, would have created it.
  EXPECT_FALSE(fs::exists(dir_ / "Brox.db"));  // the panel makes no file of its own

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(sqlite3_open((dir_ / "Brox.db").c_str(), &db_), SQLITE_OK);
  // Three cases of Expires: 0 never ends, now - 10 has ended, now + 86400 has a day to run.
  Exec(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE Bans(Nick TEXT, IP TEXT, WhoBy TEXT, Reason TEXT, Time INTEGER, Expires "
      "INTEGER);"
      "CREATE TABLE Ranks(Nick TEXT, Points INTEGER, Kills INTEGER, Deaths INTEGER, "
      "VehicleKills INTEGER, BuildingKills INTEGER);"
      "INSERT INTO Bans VALUES('Cheater', '10.0.0.1', 'Mod', 'cheating', 1700000000, 0);"
      "INSERT INTO Bans VALUES('Ended', '10.0.0.2', 'Mod', 'cheating', 1700000100, " +
      std::to_string(now - 10) +
      ");"
      "INSERT INTO Bans VALUES('Running', '10.0.0.3', 'Mod', 'cheating', 1700000200, " +
      std::to_string(now + 86400) + ");");
  // The panel need not notice the new file on the first request, so the page is asked every 200 ms
  // for up to a minute. If no rows come, nicks stays empty and the next check fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> nicks;
  while (std::chrono::steady_clock::now() < deadline) {
    Go("/bans?q=cheat");
    nicks = B().Texts("#bans td.nick");
    if (!nicks.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Ended matches the search too and lies between these two in time; it is left out because its
  // ban is over.
  EXPECT_EQ(nicks, (std::vector<std::string>{"Running", "Cheater"}));
  EXPECT_TRUE(B().FindAll("p.error").empty());
  Go("/bans");
  EXPECT_EQ(B().Texts("#bans td.nick"), (std::vector<std::string>{"Running", "Cheater"}));
  // Row 3, after the heading and Running, is Cheater, whose Expires is 0.
  EXPECT_NE(B().Text("#bans tr:nth-child(3)").find("permanent"), std::string::npos);
  Go("/ranks");
  EXPECT_TRUE(B().FindAll("p.error").empty());
}

TEST_F(PanelTest, AStaffLoginLiftsABanAndLogsItAsAnUnban) {
  Exec(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Evil', '10.0.0.9', 'Mod', "
      "'cheating', 1700000000);"
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Evil', '10.0.0.10', 'Mod', "
      "'cheating again', 1700000050);"
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Other', '10.0.0.11', 'Mod', "
      "'spam', 1700000060);"
      "INSERT INTO Log VALUES('BAN', 'Evil was banned by Mod for: cheating', '1700000000');"
      "INSERT INTO Log VALUES('KICK', 'Bob was kicked (auto-allow) by Mod for: afk', "
      "'1700000010');"
      "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES('Evil', '10.0.0.1', "
      "'None', 'Boss@IRC', '12/17/08');");
  StartPanel();
  Go("/staff/log");
  EXPECT_TRUE(AtLogin());
  LogIn("admin", kAdminPassword);
  EXPECT_EQ(B().Text("h1"), "Log");
  EXPECT_EQ(B().Texts("#log td.action"),
            (std::vector<std::string>{"Bob was kicked (auto-allow) by Mod for: afk",
                                      "Evil was banned by Mod for: cheating"}));
  B().Type("#search input[name=q]", "banned");
  ClickThrough("#search button");
  B().Find("#log");
  EXPECT_EQ(B().Texts("#log td.action").size(), 1u);
  Shot("staff-log");
  Go("/staff/nodebans");
  EXPECT_NE(B().Text("#nodebans").find("Boss@IRC"), std::string::npos);

  Go("/bans?q=cheating%20again");
  EXPECT_TRUE(B().ClickToNewPage("#bans td.nick a"));
  EXPECT_EQ(B().Text("h1"), "Ban of Evil");
  EXPECT_NE(B().Text("#ban").find("10.0.0.10"), std::string::npos);
  Shot("staff-ban");
  B().Type("#unban input[name=reason]", "appeal accepted");
  EXPECT_TRUE(B().ClickToNewPage("#unban button"));
  EXPECT_EQ(B().Text("#lifted"), "Lifted 2 ban(s) of Evil.");

  // As "!unban Evil" does: every ban of the nick goes, the others stay, and
  // one UNBAN row is logged with the time in seconds.
  EXPECT_EQ(Rows("SELECT Nick FROM Bans"), (std::vector<std::string>{"Other"}));
  auto log = Rows("SELECT Type, Action FROM Log WHERE Type = 'UNBAN'");
  EXPECT_EQ(
      log, (std::vector<std::string>{"UNBAN|Evil was unbanned by admin@Web for: appeal accepted"}));
  auto time = Rows("SELECT time FROM Log WHERE Type = 'UNBAN'");
  ASSERT_EQ(time.size(), 1u);
  EXPECT_NEAR(std::stoll(time[0]), std::time(nullptr), 60);

  // A lower level sees the ban but may not lift it.
  B().ClearCookies();
  LogIn("helper", "helper password");
  Go("/bans");
  EXPECT_TRUE(B().ClickToNewPage("#bans td.nick a"));
  EXPECT_EQ(B().Text("h1"), "Ban of Other");
  EXPECT_TRUE(B().FindAll("#unban").empty());
}

TEST_F(PanelTest, AWrongPasswordAMissingTokenAndAForgedCookieAreRefused) {
  Exec(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Keep', '10.0.0.9', 'Mod', "
      "'cheating', 1700000000);");
  StartPanel();

  LogIn("admin", "not the password");
  EXPECT_EQ(B().Text("#refused"), "Wrong name or password.");
  Go("/staff/log");
  EXPECT_TRUE(AtLogin());
  LogIn("nobody", kAdminPassword);
  EXPECT_EQ(B().Text("#refused"), "Wrong name or password.");

  // A session cookie the panel never gave out.
  B().AddCookie("brox_session", brox::web::RandomToken());
  Go("/staff/log");
  EXPECT_TRUE(AtLogin());
  Go("/staff/ban?id=1");
  EXPECT_TRUE(AtLogin());

  // A login form without its token.
  Go("/login");
  B().Script("document.querySelector('#login input[name=csrf]').remove()");
  B().Type("#login input[name=name]", "admin");
  B().Type("#login input[name=password]", kAdminPassword);
  EXPECT_TRUE(B().ClickToNewPage("#login button"));
  EXPECT_EQ(B().Text("#refused"), "The form had expired. Please try again.");

  LogIn("admin", kAdminPassword);
  EXPECT_EQ(B().Text("h1"), "Log");
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"token removed", "document.querySelector('#unban input[name=csrf]').remove()"},
      {"token of another form",
       "document.querySelector('#unban input[name=csrf]').value = 'ab'.repeat(32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Go("/staff/ban?id=1");
    B().Script(c.script);
    EXPECT_TRUE(B().ClickToNewPage("#unban button"));
    EXPECT_EQ(B().Text("#refused"), "The form had expired: nothing was lifted.");
    EXPECT_EQ(Rows("SELECT Nick FROM Bans"), (std::vector<std::string>{"Keep"}));
  }
  EXPECT_TRUE(Rows("SELECT * FROM Log").empty());
}

TEST_F(PanelTest, FailedLoginsAreLimitedPerAddress) {
  StartPanel("LoginFailures = 3\n");
  // A plain HTTP client, since the test needs the status codes.
  httplib::Client client(base_);
  // Each attempt fetches a new form and sends its token back twice, as cookie and as csrf field,
  // so the password alone decides. The cookies are passed by hand: the client keeps none. The
  // token is the 64 characters after the first "=".
  auto attempt = [&](const std::string& password) {
    auto form = client.Get("/login");
    std::string cookie = form->get_header_value("Set-Cookie");
    std::string token = cookie.substr(cookie.find('=') + 1, 64);
    httplib::Headers headers{{"Cookie", "brox_login=" + token}};
    httplib::Params params{{"csrf", token}, {"name", "admin"}, {"password", password}};
    return client.Post("/login", headers, params)->status;
  };
  // Three failures are allowed, so the third still gets 403 and the fourth attempt meets the
  // limit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("wrong"), 403) << i;
  // The right password is not even checked now.
  EXPECT_EQ(attempt(kAdminPassword), 429);
  // The browser comes from the same address.
  LogIn("admin", kAdminPassword);
  // The browser shares no cookies with the client, so the limit hangs on the address, not on a
  // session.
  EXPECT_NE(B().Text("#refused").find("Too many failed logins"), std::string::npos);
}

TEST_F(PanelTest, HostileTextComesOutAsText) {
  // Nick with a script, reason with quotes and IRC colour and bold bytes.
  Exec(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES "
      "('<script>window.pwned=1</script>Eve', '10.0.0.1', "
      "'<b>Mod</b>', 'said \"hi\" and ''bye'' ' || char(3) || '04red' || char(3) || ' ' || "
      "char(2) || 'bold' || char(7), 1700000000);"
      "INSERT INTO Log VALUES('BAN', '<img src=x onerror=\"window.pwned=2\">was banned', "
      "'1700000000');"
      "INSERT INTO Ranks VALUES('\"><svg onload=window.pwned=3>', 1, 1, 1, 0, 0);");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Names in the state file are percent-encoded: %3C and %3E become < and >, and %03 the IRC
  // colour byte.
  std::ofstream(dir_ / "Brox.state")
      << "brox-state 1\nwritten " << now << "\nmap %3Cscript%3Ewindow.pwned=4%3C/script%3E\n"
      << "player 1 0 0 0 0 %3Ci%3EIvy%3C/i%3E%03%0312\n";
  StartPanel();

  Go("/bans");
  EXPECT_EQ(B().Text("#bans td.nick"), "<script>window.pwned=1</script>Eve");
  // The colour byte goes with its digits (04), the bold byte goes too, and char(7) is shown as the
  // four characters \x07.
  EXPECT_EQ(B().Text("#bans td.reason"), "said \"hi\" and 'bye' red bold\\x07");
  EXPECT_NE(B().Text("#bans tr:nth-child(2)").find("<b>Mod</b>"), std::string::npos);
  Go("/ranks");
  // The nick opens with a quote and a bracket because the rank table also puts nicks into link
  // addresses, where they could end the attribute.
  EXPECT_EQ(B().Text("#ranks td.nick"), "\"><svg onload=window.pwned=3>");
  Go("/");
  EXPECT_EQ(B().Text("#map"), "<script>window.pwned=4</script>");
  EXPECT_EQ(B().Text("#team1 td:first-child"), "<i>Ivy</i>");
  LogIn("admin", kAdminPassword);
  EXPECT_EQ(B().Text("#log td.action"), "<img src=x onerror=\"window.pwned=2\">was banned");
  // No page ran any of it, nor made an element of it.
  for (const char* page : {"/bans", "/ranks", "/", "/staff/log"}) {
    SCOPED_TRACE(page);
    Go(page);
    B().Find("h1");
    // Each Go gives a new window, so the check is made on each page. The texts set 1 to 4, so a
    // failure would name the one that ran.
    EXPECT_EQ(B().Script("return typeof window.pwned").get<std::string>(), "undefined");
    // svg counts only inside tables, as the server page draws its charts with svg.
    EXPECT_EQ(B().Script("return document.querySelectorAll('main script, main img, main i, "
                         "main b, table svg').length")
                  .get<int>(),
              0);
  }
}

}  // namespace
