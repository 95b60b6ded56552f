// Bans for a time, in hostsim with a real ngircd and the real Brox.db: each
// unit is stored as its end, bad durations get the usage reply and change
// nothing, and the join refuses the player by nick and by address until the
// end, then lets him in while the ended row stays.
#include <ctime>
#include <string>
#include <vector>

#include "commands/ban_world.h"

namespace brox::test {
namespace {

using namespace std::chrono_literals;

class Tempban : public BanWorldTest {
 protected:
  virtual std::vector<IniKey> Keys() { return {}; }
  void SetUp() override {
    StartWorld(Keys(), {}, /*ircFloodLimit=*/false);
    if (IsSkipped() || HasFatalFailure()) return;
    world_->Run(6.0);  // past the join and map-load reports
    Op().Collect(30ms);
  }
  bool WaitForRows(const std::string& query, size_t count) {
    return world_->RunUntil([&] { return world_->Sql(query).size() >= count; }, 30000ms);
  }
  // The player's join: true when he is still in the game after the 5 s of
  // game time a refused player takes at most to be gone.
  bool Admitted(const std::wstring& name, const std::string& address) {
    if (Join(name, address) <= 0) return false;
    return !GoneSoon(name);
  }
};

TEST_F(Tempban, EveryUnitIsStoredAsTheBansEndOnBothSides) {
  struct Case {
    const char* duration;
    long long seconds;
    const char* shown;
  } cases[] = {{"30m", 1800, "30m"},
               {"2h", 7200, "2h"},
               {"3d", 259200, "3d"},
               {"1w", 604800, "1w"},
               {"120M", 7200, "2h"}};
  int serial = 0;
  for (const char* side : {"game", "irc"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(side) + " " + c.duration);
      const std::string name = "Temp" + std::to_string(++serial);
      ASSERT_GT(Join(hostsim::Widen(name), "127.0.5." + std::to_string(serial)), 0);
      const std::string command = std::string("!tban ") + name + " " + c.duration + " camping it";
      const bool game = std::string(side) == "game";
      const std::string whoBy = game ? "Mod" : "Op@IRC";
      const std::string text =
          name + " was banned by " + whoBy + " for " + c.shown + ": camping it";
      if (game) {
        EXPECT_TRUE(ModSays(hostsim::Widen(command)).empty());
        EXPECT_TRUE(SeenHas(L"Mod", "[host] " + text));
      } else {
        EXPECT_EQ(OpSays(command, 1), std::vector<std::string>{"PRIVMSG " + text});
      }
      ASSERT_TRUE(WaitForRows("SELECT 1 FROM Bans WHERE Nick = '" + name + "'", 1));
      EXPECT_EQ(
          world_->Sql("SELECT WhoBy, Reason, Expires - Time FROM Bans WHERE Nick = '" + name + "'"),
          std::vector<std::string>{whoBy + "|camping it|" + std::to_string(c.seconds)});
      EXPECT_EQ(world_->Sql("SELECT Action FROM Log ORDER BY rowid DESC LIMIT 1"),
                std::vector<std::string>{text});
      ASSERT_TRUE(GoneSoon(hostsim::Widen(name)));
      EXPECT_TRUE(SeenHas(hostsim::Widen(name), std::string("You were banned by ") +
                                                    (game ? "Mod" : "Op") + " for " + c.shown +
                                                    ": camping it"));
    }
  }
}

TEST_F(Tempban, BadDurationsGetTheUsageReplyAndChangeNothing) {
  ASSERT_GT(Join(L"Victim", "127.0.0.20"), 0);
  const std::string usage = "Usage: !tban <player> <duration: 30m, 2h, 3d or 1w> <reason>";
  for (const char* duration : {"0m", "-1h", "99999w", "2x", "", "5", "1h30m"}) {
    SCOPED_TRACE(std::string("'") + duration + "'");
    const std::string command = std::string("!tban Victim ") + duration + " camping";
    std::vector<std::string> pages = ModSays(hostsim::Widen(command));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NE(pages[0].find(usage), std::string::npos) << pages[0];
    std::vector<std::string> lines = OpSays(command, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(usage), std::string::npos) << lines[0];
  }
  EXPECT_EQ(world_->Sql("SELECT COUNT(*) FROM Bans"), std::vector<std::string>{"0"});
  EXPECT_NE(Server().PlayerByName(L"Victim"), nullptr);
}

// The clock is the database's: a ban's end is moved into the past as the
// passing of its time would.
TEST_F(Tempban, TheJoinRefusesUntilTheEndByNickAndAddressThenLetsHimIn) {
  ASSERT_GT(Join(L"Alice", "127.0.0.30"), 0);
  ModSays(L"!tempban Alice 2h camping");
  ASSERT_TRUE(GoneSoon(L"Alice"));
  // Refused by nick from a new address, and by address under a new nick:
  // each second key is recorded with the first ban's end.
  EXPECT_FALSE(Admitted(L"Alice", "127.0.0.31"));
  EXPECT_FALSE(Admitted(L"Alias", "127.0.0.30"));
  EXPECT_EQ(world_->Sql("SELECT Nick, IP, Expires - Time FROM Bans ORDER BY rowid"),
            (std::vector<std::string>{"Alice|127.0.0.30|7200", "Alice|127.0.0.31|7200",
                                      "Alias|127.0.0.30|7200"}));
  // A player already in the game when another's ban on his address ends
  // stays; the ban never acted on him.
  ASSERT_GT(Join(L"Bob", "127.0.0.40"), 0);
  ASSERT_TRUE(world_->SqlExec(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time, Expires) VALUES('Bobby', '127.0.0.40', "
      "'Mod', 'x', strftime('%s','now'), strftime('%s','now') + 3600);"));
  // The end passes for every ban.
  ASSERT_TRUE(world_->SqlExec("UPDATE Bans SET Expires = strftime('%s','now') - 1;"));
  world_->Run(0.5);
  EXPECT_NE(Server().PlayerByName(L"Bob"), nullptr);
  EXPECT_TRUE(Admitted(L"Alice", "127.0.0.30"));
  EXPECT_TRUE(Admitted(L"Alias", "127.0.0.99"));
  EXPECT_TRUE(Admitted(L"Bobby", "127.0.0.41"));
  // The ended rows stay, and no new one was made for the second keys.
  EXPECT_EQ(world_->Sql("SELECT COUNT(*) FROM Bans"), std::vector<std::string>{"4"});
}

// Full moderators limited to two hours by BanLimits; administrators not.
class BanLimits : public Tempban {
 protected:
  std::vector<IniKey> Keys() override { return {{"Brox.ini", "BanLimits", "FullModerator", "2h"}}; }
};

TEST_F(BanLimits, ALimitedLevelsBansLastTheLimitInGameAndOnIrcAndTheTopLevelsBanForEver) {
  const std::string cut = "Bans by your level last at most 2h: ";
  ASSERT_GT(Join(L"GameTarget", "127.0.6.1"), 0);
  EXPECT_EQ(
      ModSays(L"!ban GameTarget camping"),
      std::vector<std::string>{std::string(kPage) + cut + "the ban of GameTarget ends then."});
  ASSERT_GT(Join(L"IrcTarget", "127.0.6.2"), 0);
  EXPECT_EQ(OpSays("!ban IrcTarget camping", 1),
            std::vector<std::string>{"PRIVMSG " + cut + "the ban of IrcTarget ends then."});
  ASSERT_GT(Join(L"LongTarget", "127.0.6.3"), 0);
  std::vector<std::string> pages = ModSays(L"!tempban LongTarget 1w camping");
  EXPECT_EQ(pages, std::vector<std::string>{std::string(kPage) + cut + "the ban was cut to that."});
  ASSERT_TRUE(GoneSoon(L"LongTarget"));
  EXPECT_TRUE(SeenHas(L"LongTarget", "You were banned by Mod for 2h: camping"));
  // A ban within the limit is as asked.
  ASSERT_GT(Join(L"ShortTarget", "127.0.6.4"), 0);
  EXPECT_TRUE(ModSays(L"!tempban ShortTarget 30m camping").empty());
  // An administrator's ban stands for ever.
  const int admin = Join(L"Admin", "127.0.6.9");
  ASSERT_GT(admin, 0);
  ASSERT_TRUE(SetRecord(admin, '&'));
  ASSERT_GT(Join(L"AdminTarget", "127.0.6.5"), 0);
  Server().Chat(admin, 0, L"!ban AdminTarget cheating");
  ASSERT_TRUE(GoneSoon(L"AdminTarget"));
  ASSERT_TRUE(world_->RunUntil(
      [&] { return world_->Sql("SELECT 1 FROM Bans WHERE Nick = 'AdminTarget'").size() == 1; }));
  EXPECT_EQ(world_->Sql("SELECT Nick, IFNULL(Expires - Time, 'never') FROM Bans ORDER BY rowid"),
            (std::vector<std::string>{"GameTarget|7200", "IrcTarget|7200", "LongTarget|7200",
                                      "ShortTarget|1800", "AdminTarget|never"}));
  EXPECT_EQ(world_->Sql("SELECT Action FROM Log WHERE Type = 'BAN' ORDER BY rowid LIMIT 2"),
            (std::vector<std::string>{"GameTarget was banned by Mod for 2h: camping",
                                      "IrcTarget was banned by Op@IRC for 2h: camping"}));
}

}  // namespace
}  // namespace brox::test
