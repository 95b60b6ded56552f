// What stands, in hostsim with a real ngircd and the real Brox.db: the list
// of standing bans, one player's bans, the ban log marking bans that no
// longer stand, the reason of an unban, and the listings over 100,000 rows
// answered off the game thread.
#include <string>
#include <vector>

#include "commands/ban_world.h"

namespace brox::test {
namespace {

using namespace std::chrono_literals;

class BanListings : public BanWorldTest {
 protected:
  void SetUp() override {
    StartWorld({}, {}, /*ircFloodLimit=*/false);
    if (IsSkipped() || HasFatalFailure()) return;
    world_->Run(6.0);  // past the join and map-load reports
    Op().Collect(30ms);
  }
  // Bans rows and their log rows as the ban commands write them: Time and
  // the log's time alike. `expires`: SQL for the end ("NULL" for none).
  void AddBan(const std::string& nick, const std::string& ip, long long time,
              const std::string& expires) {
    const std::string t = std::to_string(time);
    ASSERT_TRUE(
        world_->SqlExec("INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES('" + nick +
                        "', '" + ip + "', 'Mod', 'r " + nick + "', " + t + ", " + expires +
                        ");"
                        "INSERT INTO Log(Type, Action, time) VALUES('BAN', '" +
                        nick + " was banned by Mod for: r " + nick + "', '" + t + "');"));
  }
};

TEST_F(BanListings, BansListsWhatStandsNewestFirstFilteredAndBanlogMarksTheRest) {
  AddBan("Permanent", "10.0.0.1", 1700000000, "NULL");
  AddBan("Running", "10.0.0.2", 1700000100, "strftime('%s','now') + 3600");
  AddBan("Ended", "10.0.0.3", 1700000200, "strftime('%s','now') - 1");
  AddBan("Lifted", "10.0.0.4", 1700000300, "NULL");
  ASSERT_TRUE(world_->SqlExec("DELETE FROM Bans WHERE Nick = 'Lifted';"));

  std::vector<std::string> all = OpSays("!bans", 2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].rfind("PRIVMSG Running 10.0.0.2 by Mod on ", 0), 0u) << all[0];
  EXPECT_NE(all[0].find(": r Running"), std::string::npos) << all[0];
  EXPECT_EQ(all[1].rfind("PRIVMSG Permanent 10.0.0.1 by Mod on ", 0), 0u) << all[1];
  EXPECT_NE(all[1].find(", until for ever: r Permanent"), std::string::npos) << all[1];
  struct Case {
    const char* filter;
    std::vector<std::string> nicks;
  } cases[] = {
      {"runn", {"Running"}}, {"10.0.0.1", {"Permanent"}}, {"ended", {}}, {"%", {}}, {"'", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::vector<std::string> lines = OpSays(std::string("!bans ") + c.filter, 1);
    if (c.nicks.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{"PRIVMSG No standing bans found."});
      continue;
    }
    ASSERT_EQ(lines.size(), c.nicks.size());
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind("PRIVMSG " + c.nicks[i] + " ", 0), 0u) << lines[i];
  }
  // In game the same list comes as pages.
  size_t seen = Server().PlayerLogLines(L"Mod").size();
  Server().Chat(mod_, 0, L"!bans runn");
  ASSERT_TRUE(world_->RunUntil([&] { return ModPagesSince(seen).size() >= 1; }));
  EXPECT_NE(ModPagesSince(seen)[0].find("Running 10.0.0.2 by Mod"), std::string::npos);

  EXPECT_EQ(OpSays("!banlog", 4),
            (std::vector<std::string>{"PRIVMSG Lifted was banned by Mod for: r Lifted [lifted]",
                                      "PRIVMSG Ended was banned by Mod for: r Ended [ended]",
                                      "PRIVMSG Running was banned by Mod for: r Running",
                                      "PRIVMSG Permanent was banned by Mod for: r Permanent"}));

  // One player's bans, ended ones marked, and his log rows.
  std::vector<std::string> info = OpSays("!baninfo Ended", 2);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_NE(info[0].find("(ended): r Ended"), std::string::npos) << info[0];
  EXPECT_EQ(info[1], "PRIVMSG Ended: 0 standing bans, 1 ended; 1 log row names him.");
  EXPECT_EQ(
      OpSays("!baninfo Nobody", 1),
      std::vector<std::string>{"PRIVMSG Nobody: 0 standing bans, 0 ended; 0 log rows name him."});
}

TEST_F(BanListings, AnUnbanWritesItsReasonIntoTheLog) {
  AddBan("Ann", "10.0.0.5", 1700000000, "NULL");
  AddBan("Ben", "10.0.0.6", 1700000000, "NULL");
  EXPECT_EQ(ModSays(L"!unban Ann appeal accepted"),
            std::vector<std::string>{std::string(kPage) + "Deleted from database."});
  EXPECT_EQ(OpSays("!unban Ben", 1), std::vector<std::string>{"PRIVMSG Deleted from database."});
  EXPECT_EQ(world_->Sql("SELECT Action FROM Log WHERE Type = 'UNBAN' ORDER BY rowid"),
            (std::vector<std::string>{"Ann was unbanned by Mod for: appeal accepted",
                                      "Ben was unbanned by Op@IRC"}));
}

// 100,000 bans (a tenth temporary, a tenth of those ended) and as many log
// rows: the listings answer, and the game thread goes on meanwhile.
TEST_F(BanListings, ListingsOverAHundredThousandRowsAnswerOffTheGameThread) {
  ASSERT_TRUE(world_->SqlExec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) SELECT 'Big' || i, "
      "'10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), 'Mod', 'x', i, "
      "CASE WHEN i % 100 = 0 THEN 1 WHEN i % 10 = 0 THEN strftime('%s','now') + 3600 END "
      "FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO Log(Type, Action, time) SELECT 'BAN', 'Big' || i || ' was banned by Mod for: "
      "x', "
      "i FROM n;"));
  // Big9999 and Big99990 to Big99999 stand: a page, and the word that more do.
  std::vector<std::string> found = OpSays("!bans Big9999", 11);
  ASSERT_EQ(found.size(), 11u);
  EXPECT_EQ(found[0].rfind("PRIVMSG Big99999 ", 0), 0u) << found[0];
  EXPECT_EQ(found[10],
            "PRIVMSG More bans stand; narrow the list with a part of a nick or address.");
  EXPECT_EQ(OpSays("!baninfo Big99900", 2).back(),
            "PRIVMSG Big99900: 0 standing bans, 1 ended; 1 log row names him.");
  std::vector<std::string> log = OpSays("!banlog", 5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "PRIVMSG Big100000 was banned by Mod for: x [ended]");
  EXPECT_EQ(log[1], "PRIVMSG Big99999 was banned by Mod for: x");
}

}  // namespace
}  // namespace brox::test
