// The ban, kick and log commands in hostsim with a real ngircd and the real
// Brox.db: what reaches the database (read back with the sqlite3 program),
// who is kicked, who is refused at his next join, what the log readers list,
// and what a moderator is told when the database fails.
#include <ctime>
#include <string>
#include <vector>

#include "commands/ban_world.h"

namespace brox::test {
namespace {

using namespace std::chrono_literals;

class BanCommands : public BanWorldTest {
 protected:
  void SetUp() override {
    // A dozen bans, joins and kicks in a row make dozens of channel lines.
    StartWorld({}, {}, /*ircFloodLimit=*/false);
    if (IsSkipped() || HasFatalFailure()) return;
    world_->Run(6.0);  // past the join and map-load reports
    Op().Collect(30ms);
  }
  // Rows of Bans and Log as the sqlite3 program reads them, in hex.
  std::vector<std::string> BanRows(const std::string& nick) {
    return SqliteProgram(Db(),
                         "SELECT hex(Nick), hex(IP), hex(WhoBy), hex(Reason) FROM Bans "
                         "WHERE Nick = '" +
                             nick + "' ORDER BY rowid;");
  }
  bool WaitForRows(const std::string& query, size_t count) {
    return world_->RunUntil([&] { return world_->Sql(query).size() >= count; }, 30000ms);
  }
};

// Every text from a user reaches the database as typed, from game chat and
// from IRC alike: quotes, percent signs, backslashes, non-ASCII, colour
// bytes, text that looks like SQL.
TEST_F(BanCommands, EveryTextReachesTheDatabaseExactlyAsTyped) {
  struct Case {
    std::string name;    // the target's name (UTF-8)
    std::string reason;  // typed after his name
  } cases[] = {
      {"O'Brien", "it's 'quoted' ''twice''"},
      {"Pct%er", "100% sure %s %n %q %Q %w %%"},
      {"Back\\sl", "back\\slash \\n \\' \\\\"},
      {"J\xc3\xbcrgen", "Gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"Col\x03"
       "4or",
       "\x03"
       "4red\x03 \x02"
       "bold\x02 \x1funder"},
      {"Drop", "'); DROP TABLE Bans; -- \" ;"},
  };
  int serial = 0;
  for (const char* side : {"game", "irc"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(side) + " " + c.reason);
      const std::string name = c.name + std::to_string(++serial);
      const std::string address = "127.0.3." + std::to_string(serial);
      ASSERT_GT(Join(hostsim::Widen(name), address), 0);
      const std::string command = "!ban " + name + " " + c.reason;
      std::string whoBy;
      if (std::string(side) == "game") {
        ModSays(hostsim::Widen(command));
        whoBy = "Mod";
      } else {
        Op().Send(std::string("PRIVMSG ") + kPublicChannel + " :" + command);
        whoBy = "Op@IRC";
      }
      ASSERT_TRUE(WaitForRows("SELECT 1 FROM Log WHERE Type = 'BAN' AND rowid > 0", serial));
      EXPECT_EQ(SqliteProgram(Db(),
                              "SELECT hex(Nick), hex(IP), hex(WhoBy), hex(Reason) FROM Bans "
                              "ORDER BY rowid DESC LIMIT 1;"),
                std::vector<std::string>{Hex(name) + "|" + Hex(address) + "|" + Hex(whoBy) + "|" +
                                         Hex(c.reason)});
      EXPECT_EQ(
          SqliteProgram(Db(), "SELECT Type, hex(Action) FROM Log ORDER BY rowid DESC LIMIT 1;"),
          std::vector<std::string>{"BAN|" +
                                   Hex(name + " was banned by " + whoBy + " for: " + c.reason)});
      ASSERT_TRUE(GoneSoon(hostsim::Widen(name)));
    }
  }
  // Nothing else was touched: one row per ban, the tables all there.
  EXPECT_EQ(SqliteProgram(Db(), "SELECT COUNT(*) FROM Bans;"),
            std::vector<std::string>{std::to_string(serial)});
  // The log search finds a quoted text as typed, through LIKE.
  std::vector<std::string> found = OpSays("!logsearch it's", 2);
  ASSERT_EQ(found.size(), 2u);
  for (const std::string& line : found)
    EXPECT_NE(line.find("][BAN] O'Brien"), std::string::npos) << line;

  // The same texts as the nick of an unban and the reason of a kick.
  const int bans = serial;
  for (int ban = 1; ban <= bans; ++ban) {
    const bool game = ban <= bans / 2;
    const Case& c = cases[(ban - 1) % std::size(cases)];
    SCOPED_TRACE(std::string(game ? "game" : "irc") + " unban and kick " + c.reason);
    const std::string banned = c.name + std::to_string(ban);
    const std::string unban = "!unban " + banned;
    if (game) {
      EXPECT_EQ(ModSays(hostsim::Widen(unban)),
                std::vector<std::string>{std::string(kPage) + "Deleted from database."});
    } else {
      EXPECT_EQ(OpSays(unban, 1), std::vector<std::string>{"PRIVMSG Deleted from database."});
    }
    EXPECT_EQ(SqliteProgram(Db(), "SELECT Type, hex(Action) FROM Log ORDER BY rowid DESC LIMIT 1;"),
              std::vector<std::string>{
                  "UNBAN|" + Hex(banned + " was unbanned by " + (game ? "Mod" : "Op@IRC"))});
    const std::string kicked = c.name + "K" + std::to_string(++serial);
    ASSERT_GT(Join(hostsim::Widen(kicked), "127.0.4." + std::to_string(serial)), 0);
    const std::string boot = "!boot " + kicked + " " + c.reason;
    if (game)
      ModSays(hostsim::Widen(boot));
    else
      Op().Send(std::string("PRIVMSG ") + kPublicChannel + " :" + boot);
    ASSERT_TRUE(GoneSoon(hostsim::Widen(kicked)));
    EXPECT_EQ(
        SqliteProgram(Db(), "SELECT Type, hex(Action) FROM Log ORDER BY rowid DESC LIMIT 1;"),
        std::vector<std::string>{"KICK|" + Hex(kicked + " was kicked (auto-allow) by " +
                                               (game ? "Mod" : "(Op@IRC)") + " for: " + c.reason)});
    EXPECT_TRUE(SeenHas(hostsim::Widen(kicked), "[admin] " + c.reason));
  }
  EXPECT_EQ(SqliteProgram(Db(), "SELECT COUNT(*) FROM Bans;"), std::vector<std::string>{"0"});
}

// A ban from game chat: the row, the log, the announcement, the kick; his
// next join under the same nick or from the same address is refused by the
// join gate, another player's is not.
TEST_F(BanCommands, ABannedPlayerIsKickedAndRefusedAtHisNextJoinByNickAndByAddress) {
  ASSERT_GT(Join(L"Alice", "127.0.0.5"), 0);
  ASSERT_GT(Join(L"Bystander", "127.0.0.6"), 0);
  const std::time_t before = std::time(nullptr);
  EXPECT_TRUE(ModSays(L"!ban ali cheating with an aimbot").empty());
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(SeenHas(L"Bystander", "[host] Alice was banned by Mod for: cheating with an aimbot"));
  std::vector<std::string> bans = world_->Sql("SELECT Nick, IP, WhoBy, Reason, Time FROM Bans");
  ASSERT_EQ(bans.size(), 1u);
  const std::string row = bans[0];
  EXPECT_EQ(row.substr(0, row.rfind('|')), "Alice|127.0.0.5|Mod|cheating with an aimbot");
  const long stamp = std::stol(row.substr(row.rfind('|') + 1));
  EXPECT_TRUE(stamp >= before && stamp <= after) << row;
  EXPECT_EQ(world_->Sql("SELECT Type, Action, typeof(time) FROM Log"),
            std::vector<std::string>{"BAN|Alice was banned by Mod for: cheating with an aimbot|"
                                     "integer"});
  ASSERT_TRUE(GoneSoon(L"Alice"));
  EXPECT_TRUE(SeenHas(L"Alice", "You were banned by Mod for 'cheating with an aimbot'"));

  struct Case {
    const wchar_t* name;
    const char* address;
    bool refused;
  } cases[] = {
      {L"Alice", "127.0.0.50", true},  // same nick, new address
      {L"Alicia", "127.0.0.5", true},  // new nick, same address
      {L"Carol", "127.0.0.51", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hostsim::Narrow(c.name));
    ASSERT_GT(Join(c.name, c.address), 0);
    world_->Run(2.0);
    EXPECT_EQ(Server().PlayerByName(c.name) == nullptr, c.refused);
    EXPECT_EQ(SeenHas(c.name, "You were banned by Mod for: cheating with an aimbot"), c.refused);
  }
  EXPECT_NE(Server().PlayerByName(L"Bystander"), nullptr);
}

// From IRC: WhoBy is the nick with "@IRC", the kicked player is told the
// bare nick, nobody in game is told, and the channel gets no answer.
TEST_F(BanCommands, ABanFromIrcNamesTheNickAndIsAnnouncedToNobody) {
  ASSERT_GT(Join(L"Bob", "127.0.0.7"), 0);
  size_t modSeen = Server().PlayerLogLines(L"Mod").size();
  EXPECT_TRUE(OpSays("!ban Bob spamming the chat", 0).empty());
  ASSERT_TRUE(WaitForRows("SELECT 1 FROM Bans", 1));
  EXPECT_EQ(world_->Sql("SELECT Nick, IP, WhoBy, Reason FROM Bans"),
            std::vector<std::string>{"Bob|127.0.0.7|Op@IRC|spamming the chat"});
  EXPECT_EQ(world_->Sql("SELECT Action FROM Log"),
            std::vector<std::string>{"Bob was banned by Op@IRC for: spamming the chat"});
  ASSERT_TRUE(GoneSoon(L"Bob"));
  EXPECT_TRUE(SeenHas(L"Bob", "You were banned by Op for 'spamming the chat'"));
  for (const std::string& line : SeenSince(Server(), L"Mod", modSeen))
    EXPECT_EQ(line.find("banned"), std::string::npos) << line;
}

// The replies that stop a command before it changes anything, on both sides.
TEST_F(BanCommands, TooFewWordsAndNamesMatchingNoneOrSeveralPlayersChangeNothing) {
  ASSERT_GT(Join(L"Tom", "127.0.0.8"), 0);
  ASSERT_GT(Join(L"Tommy", "127.0.0.9"), 0);
  struct Case {
    const char* text;
    std::string game;  // the moderator's page
    std::string irc;   // the channel's line
  } cases[] = {
      {"!ban Tom",
       std::string(kErrorPage) + "Not enough arguments. Type !help or see the usage of !ban. "
                                 "Usage: !ban <player> <reason>",
       "\x03"
       "04Not enough arguments for !ban. Usage: !ban <player> <reason>"},
      {"!ban",
       std::string(kErrorPage) + "Not enough arguments. Type !help or see the usage of !ban. "
                                 "Usage: !ban <player> <reason>",
       "\x03"
       "04Not enough arguments for !ban. Usage: !ban <player> <reason>"},
      {"!boot Tommy",
       std::string(kErrorPage) + "Not enough arguments. Type !help or see the usage of !boot. "
                                 "Usage: !boot <player> <reason>",
       "\x03"
       "04Not enough arguments for !boot. Usage: !boot <player> <reason>"},
      {"!ban om spam",
       std::string(kErrorPage) + "!ban - several players match that name, please type more of it.",
       "\x03"
       "04!ban - several players match that name, please type more of it."},
      {"!boot Nobody spam",
       std::string(kErrorPage) + "!boot - no player in game matches that name.",
       "\x03"
       "04!boot - no player in game matches that name."},
      {"!unban",
       std::string(kErrorPage) + "Not enough arguments. Type !help or see the usage of !unban. "
                                 "Usage: !unban <nick or IP>",
       "\x03"
       "04Not enough arguments for !unban. Usage: !unban <nick or IP>"},
      {"!allow",
       std::string(kErrorPage) +
           "Not enough arguments. Type !help or see the usage of !allow. Usage: !allow <nick>",
       "\x03"
       "04Not enough arguments for !allow. Usage: !allow <nick>"},
      {"!unban 127.0.0", std::string(kErrorPage) + "A player with this name or IP was not banned.",
       "A player with this name or IP was not banned."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ModSays(hostsim::Widen(c.text)), std::vector<std::string>{c.game});
    EXPECT_EQ(OpSays(c.text, 1), std::vector<std::string>{"PRIVMSG " + c.irc});
  }
  // The log readers exist on IRC only.
  EXPECT_EQ(ModSays(L"!banlog"), std::vector<std::string>{std::string(kErrorPage) +
                                                          "Mod, !banlog can only be used on IRC."});
  EXPECT_EQ(ModSays(L"!logsearch x"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Mod, !logsearch can only be used on IRC."});
  EXPECT_EQ(
      OpSays("!logsearch", 1),
      std::vector<std::string>{"PRIVMSG \x03"
                               "04Not enough arguments for !logsearch. Usage: !logsearch <text>"});
  world_->Run(2.0);
  EXPECT_NE(Server().PlayerByName(L"Tom"), nullptr);
  EXPECT_NE(Server().PlayerByName(L"Tommy"), nullptr);
  EXPECT_TRUE(
      world_->Sql("SELECT * FROM Bans UNION ALL SELECT Type, Action, time, 0, 0 FROM Log").empty());
}

// Two bans of one player give two rows, and one unban by his nick deletes
// both; an unban by a whole address deletes every row of that address
// whatever the nick, and by a part of it nothing.
TEST_F(BanCommands, UnbanDeletesEveryRowWhoseNickOrWholeAddressEqualsTheText) {
  ASSERT_GT(Join(L"Dave", "127.0.0.10"), 0);
  ModSays(L"!ban Dave first");
  ModSays(L"!ban Dave second");  // before the kick lands
  ASSERT_TRUE(world_->SqlExec(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Eve', '127.0.0.11', 'Mod', 'x', 1);"
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Eve2', '127.0.0.11', 'Mod', 'y', "
      "2);"
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Frank', '127.0.0.12', 'Mod', 'z', "
      "3);"));
  EXPECT_EQ(world_->Sql("SELECT COUNT(*) FROM Bans WHERE Nick = 'Dave'"),
            std::vector<std::string>{"2"});

  EXPECT_EQ(ModSays(L"!unban Dave"),
            std::vector<std::string>{std::string(kPage) + "Deleted from database."});
  EXPECT_EQ(ModSays(L"!unban 127.0.0"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "A player with this name or IP was not banned."});
  EXPECT_EQ(OpSays("!unban 127.0.0.11", 1),
            std::vector<std::string>{"PRIVMSG Deleted from database."});
  EXPECT_EQ(OpSays("!unban frank", 1),  // the comparison is exact
            std::vector<std::string>{"PRIVMSG A player with this name or IP was not banned."});
  EXPECT_EQ(world_->Sql("SELECT Nick FROM Bans"), std::vector<std::string>{"Frank"});
  EXPECT_EQ(world_->Sql("SELECT Type, Action FROM Log WHERE Type = 'UNBAN' ORDER BY rowid"),
            (std::vector<std::string>{"UNBAN|Dave was unbanned by Mod",
                                      "UNBAN|127.0.0.11 was unbanned by Op@IRC"}));
}

// A kick: the reason alone is shown to him, the announcement is cut to the
// console's 255 characters, the log row keeps the whole text (511 at most).
TEST_F(BanCommands, BootKicksAnnouncesCutAndLogsTheWholeText) {
  ASSERT_GT(Join(L"Gina", "127.0.0.13"), 0);
  ASSERT_GT(Join(L"Hank", "127.0.0.14"), 0);
  ASSERT_GT(Join(L"Watcher", "127.0.0.15"), 0);
  EXPECT_TRUE(OpSays("!kick Gina camping in the tunnel", 0).empty());
  const std::string short_ = "Gina was kicked (auto-allow) by (Op@IRC) for: camping in the tunnel";
  ASSERT_TRUE(GoneSoon(L"Gina"));
  EXPECT_TRUE(SeenHas(L"Watcher", "[host] " + short_));
  EXPECT_TRUE(SeenHas(L"Gina", "[admin] camping in the tunnel"));

  const std::string longReason(600, 'r');
  EXPECT_TRUE(ModSays(hostsim::Widen("!boot Hank " + longReason)).empty());
  const std::string whole =
      ("Hank was kicked (auto-allow) by Mod for: " + longReason).substr(0, 511);
  EXPECT_EQ(world_->Sql("SELECT Type, Action FROM Log ORDER BY rowid"),
            (std::vector<std::string>{"KICK|" + short_, "KICK|" + whole}));
  EXPECT_TRUE(SeenHas(L"Watcher", "[host] " + whole.substr(0, 251)));
  EXPECT_FALSE(SeenHas(L"Watcher", whole.substr(0, 252)));
  ASSERT_TRUE(GoneSoon(L"Hank"));
  // A kick is no ban: he may come back at once.
  EXPECT_TRUE(world_->Sql("SELECT * FROM Bans").empty());
  ASSERT_GT(Join(L"Gina", "127.0.0.13"), 0);
  world_->Run(2.0);
  EXPECT_NE(Server().PlayerByName(L"Gina"), nullptr);
}

TEST_F(BanCommands, AllowHandsTheNickToTheHostAndSaysSo) {
  EXPECT_EQ(ModSays(L"!allow Kicked'One"),
            std::vector<std::string>{std::string(kPage) + "Allowed \"Kicked'One\""});
  EXPECT_EQ(OpSays("!allow Other", 1), std::vector<std::string>{"PRIVMSG Allowed \"Other\""});
  std::string console = Server().ConsoleText();
  EXPECT_NE(console.find("Kicked'One is not refused"), std::string::npos);
  EXPECT_NE(console.find("Other is not refused"), std::string::npos);
  // A nick the console cannot take is not said to be allowed.
  EXPECT_EQ(OpSays("!allow " + std::string(300, 'n'), 1),
            std::vector<std::string>{"PRIVMSG This nick is too long to be allowed."});
}

// The ban log: the latest five BAN rows, newest first; other types and
// older rows are left out; with none, nothing is said.
TEST_F(BanCommands, BanlogShowsTheFiveLatestBansNewestFirst) {
  // An empty log says nothing, so the test waits for the answer of a search
  // typed after it: the searches are answered in the order they were asked,
  // and once that one is in, the ban log's would have been too. Only then
  // are the rows added.
  Op().Send(std::string("PRIVMSG ") + kPublicChannel + " :!banlog");
  EXPECT_EQ(OpSays("!logsearch nothing", 1), std::vector<std::string>{"PRIVMSG No results found."});
  ASSERT_TRUE(
      world_->SqlExec("INSERT INTO Log VALUES ('BAN', 'three', '300');"
                      "INSERT INTO Log VALUES ('BAN', 'one', '100');"
                      "INSERT INTO Log VALUES ('KICK', 'a kick', '999');"
                      "INSERT INTO Log VALUES ('BAN', 'two', '200');"));
  EXPECT_EQ(OpSays("!banlog", 3),
            (std::vector<std::string>{"PRIVMSG three", "PRIVMSG two", "PRIVMSG one"}));
  ASSERT_TRUE(
      world_->SqlExec("INSERT INTO Log VALUES ('BAN', 'six', '600');"
                      "INSERT INTO Log VALUES ('BAN', 'four', '400');"
                      "INSERT INTO Log VALUES ('BAN', 'five', '500');"));
  EXPECT_EQ(OpSays("!banlog", 5),
            (std::vector<std::string>{"PRIVMSG six", "PRIVMSG five", "PRIVMSG four",
                                      "PRIVMSG three", "PRIVMSG two"}));
}

// The log search: a part of the action anywhere, plain letters without
// regard to case, LIKE's own wildcards kept, ten rows at most in table
// order, each with its local date and its type; the one-word rule.
TEST_F(BanCommands, LogsearchListsTenRowsWithDateAndTypeAndKeepsTheWildcards) {
  std::string rows;
  for (int i = 1; i <= 25; ++i)
    rows += "INSERT INTO Log VALUES ('BAN', 'Player" + std::to_string(i) +
            " was banned by Mod for: spam', '" + std::to_string(1700000000 + i) + "');";
  rows += "INSERT INTO Log VALUES ('KICK', 'Zed was kicked for 50% lag_spikes', '86400');";
  rows += "INSERT INTO Log VALUES ('UNBAN', 'J\xc3\x9cRGEN was unbanned by Mod', '0');";
  ASSERT_TRUE(world_->SqlExec(rows));

  std::vector<std::string> banned = OpSays("!logsearch BANNED by", 10);
  ASSERT_EQ(banned.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    std::time_t t = 1700000001 + i;
    std::tm local{};
    localtime_r(&t, &local);
    char date[64];
    std::strftime(date, sizeof date, "%d/%m/%Y %H:%M:%S", &local);
    EXPECT_EQ(banned[i], std::string("PRIVMSG [") + date + "][BAN] Player" + std::to_string(i + 1) +
                             " was banned by Mod for: spam");
  }
  struct Case {
    const char* search;
    std::vector<std::string> lines;
  } cases[] = {
      {"50%", {"PRIVMSG [02/01/1970 00:00:00][KICK] Zed was kicked for 50% lag_spikes"}},
      {"lag_s", {"PRIVMSG [02/01/1970 00:00:00][KICK] Zed was kicked for 50% lag_spikes"}},
      {"z_d", {"PRIVMSG [02/01/1970 00:00:00][KICK] Zed was kicked for 50% lag_spikes"}},
      {"Zed%spikes", {"PRIVMSG [02/01/1970 00:00:00][KICK] Zed was kicked for 50% lag_spikes"}},
      {"j\xc3\x9crgen", {"PRIVMSG [01/01/1970 00:00:00][UNBAN] J\xc3\x9cRGEN was unbanned by Mod"}},
      {"j\xc3\xbcrgen", {"PRIVMSG No results found."}},  // LIKE folds ASCII letters only
      {"nobody", {"PRIVMSG No results found."}},
      {"'", {"PRIVMSG No results found."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(OpSays(std::string("!logsearch ") + c.search, c.lines.size()), c.lines);
  }
}

// Database failures are said as failures: an unban whose lookup fails does
// not claim the player was not banned; a ban whose row cannot be stored
// still kicks and logs him, and the moderator is told the ban did not hold.
TEST_F(BanCommands, ADatabaseFailureIsToldAsAFailure) {
  ASSERT_GT(Join(L"Ivan", "127.0.0.16"), 0);
  ASSERT_TRUE(world_->SqlExec("DROP TABLE Bans;"));
  EXPECT_EQ(ModSays(L"!unban Ivan"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Brox could not read the bans: nothing was unbanned."});
  EXPECT_EQ(
      OpSays("!unban Ivan", 1),
      std::vector<std::string>{"PRIVMSG Brox could not read the bans: nothing was unbanned."});
  EXPECT_EQ(ModSays(L"!ban Ivan wallhack"),
            std::vector<std::string>{
                std::string(kErrorPage) +
                "Brox could not store the ban of Ivan: he was kicked but can come back."});
  EXPECT_EQ(world_->Sql("SELECT Action FROM Log"),
            std::vector<std::string>{"Ivan was banned by Mod for: wallhack"});
  EXPECT_TRUE(GoneSoon(L"Ivan"));
  EXPECT_NE(Server().ConsoleText().find("Sqlite error: no such table: Bans"), std::string::npos);

  ASSERT_TRUE(world_->SqlExec("DROP TABLE Log;"));
  EXPECT_EQ(OpSays("!banlog", 1),
            std::vector<std::string>{"PRIVMSG Brox could not read the ban log."});
  EXPECT_EQ(OpSays("!logsearch x", 1),
            std::vector<std::string>{"PRIVMSG Brox could not search the log."});
}

}  // namespace
}  // namespace brox::test
