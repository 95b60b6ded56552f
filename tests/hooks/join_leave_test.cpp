// The join gate, the leave report and the end-of-map report, with the plug-in
// in hostsim, a real ngircd and the real Brox.db.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/brox_world.h"

using namespace brox::test;
using namespace std::chrono_literals;

namespace {

TEST(JoinGate, ABanUnderOneKeyIsRecordedUnderTheOtherToo) {
  BroxWorld world;
  BROX_START_WORLD(world);
  // Bob is banned by nick only, Carol by both nick and address.
  world.Run(0.2);
  ASSERT_TRUE(world.Sql("SELECT 1 FROM Bans").empty());
  ASSERT_TRUE(world.SqlExec(
      "INSERT INTO Bans VALUES ('Bob', '127.0.0.1', 'Mod', 'spam', 1700000000);"
      "INSERT INTO Bans VALUES ('Carol', '127.0.0.3', 'Mod2', 'cheat', 1700000001);"));
  int bob = world.Server().Connect(L"Bob", "127.0.0.2", 1);
  int carol = world.Server().Connect(L"Carol", "127.0.0.3", 0);
  ASSERT_GT(bob, 0);
  ASSERT_GT(carol, 0);
  world.Run(2.0);
  EXPECT_EQ(world.Sql("SELECT Nick, IP, WhoBy, Reason, Time FROM Bans ORDER BY rowid"),
            (std::vector<std::string>{"Bob|127.0.0.1|Mod|spam|1700000000",
                                      "Carol|127.0.0.3|Mod2|cheat|1700000001",
                                      "Bob|127.0.0.2|Mod|spam|1700000000"}));
  // Booted: the admin message at 1 s, the kick at 1.5 s.
  EXPECT_TRUE(world.Server().IsKicked(L"Bob") || !world.Server().Player(bob));
  auto seen = world.Server().PlayerLogLines(L"Bob");
  std::string all;
  for (const auto& line : seen) all += line + "\n";
  EXPECT_NE(all.find("You were banned by Mod for: spam"), std::string::npos) << all;
  // No announcement, no profile row.
  // His leave after the boot is reported; nothing else about him is.
  for (const std::string& text : world.ChannelTexts(world.Public(), kPublicChannel))
    if (text.find("has left the game.") == std::string::npos) {
      EXPECT_EQ(text.find("Bob"), std::string::npos) << text;
    }
  EXPECT_TRUE(world.Sql("SELECT * FROM Players WHERE Nick = 'Bob'").empty());
  EXPECT_TRUE(world.Sql("SELECT * FROM Ranks").empty());
}

TEST(JoinGate, AnAdmittedPlayerIsAnnouncedGetsAProfileAndRanksOnLeave) {
  BroxWorld world;
  BROX_START_WORLD(world);
  int id = world.Server().Connect(L"Dora", "127.0.0.4", 1);
  ASSERT_GT(id, 0);
  EXPECT_FALSE(world
                   .WaitForChannelText(world.Public(), kPublicChannel,
                                       "Dora\x03"
                                       "3 has joined the game.")
                   .empty());
  EXPECT_EQ(world.Sql("SELECT Nick, JOINMSG, PPageC, PPageS FROM Players"),
            (std::vector<std::string>{"Dora||00FF00|yo1.wav"}));
  world.Server().Disconnect(id);
  EXPECT_FALSE(
      world.WaitForChannelText(world.Public(), kPublicChannel, "has left the game.").empty());
  EXPECT_EQ(world.Sql("SELECT Nick, Points, Kills, Deaths FROM Ranks"),
            (std::vector<std::string>{"Dora|0|0|0"}));
}

TEST(JoinGate, AnOutdatedClientIsShownTheVersionAndBootedOnTime) {
  BroxWorld world(Offline({{"Brox.ini", "Brox", "Require_scripts", "2.6"}}));
  ASSERT_TRUE(world.Start()) << world.Error();
  int old = world.Server().Connect(L"Oldie", "127.0.0.5", 1, 2.5f);
  int fresh = world.Server().Connect(L"Fresh", "127.0.0.6", 0, 2.6f);
  ASSERT_GT(old, 0);
  world.Run(0.9);
  auto text = [&](const std::wstring& name) {
    std::string all;
    for (const auto& line : world.Server().PlayerLogLines(name)) all += line + "\n";
    return all;
  };
  EXPECT_EQ(text(L"Oldie").find("minimum required"), std::string::npos);  // not before 1 s
  world.Run(0.3);
  EXPECT_NE(
      text(L"Oldie").find("The minimum required custom scripts.dll is 2.60. Please get it at "),
      std::string::npos)
      << text(L"Oldie");
  EXPECT_FALSE(world.Server().IsKicked(L"Oldie"));
  world.Run(0.5);
  EXPECT_TRUE(world.Server().Player(old) == nullptr || world.Server().IsKicked(L"Oldie") ||
              !world.Server().Player(old)->Active);
  EXPECT_NE(world.Server().Player(fresh), nullptr);
  EXPECT_TRUE(world.Sql("SELECT * FROM Players WHERE Nick = 'Oldie'").empty());
}

TEST(JoinGate, NamesThatLookLikeSyntaxPassThroughUnchanged) {
  BroxWorld world;
  BROX_START_WORLD(world);
  // Quotes and percent signs for SQL and formats, a colour byte and a
  // command word for IRC and console lines, and non-ASCII text. (The server
  // itself refuses names with spaces or line breaks.)
  const std::wstring name =
      L"O'Neil%s\x03"
      L"4\u00e9\u2603:QUIT";
  int id = world.Server().Connect(name, "127.0.0.7", 0);
  ASSERT_GT(id, 0) << world.Server().ConsoleText();
  std::string joined =
      world.WaitForChannelText(world.Public(), kPublicChannel, "has joined the game.");
  ASSERT_FALSE(joined.empty());
  EXPECT_NE(joined.find("O'Neil%s\x03"
                        "4\xc3\xa9\xe2\x98\x83:QUIT"),
            std::string::npos)
      << joined;
  auto rows = world.Sql("SELECT Nick FROM Players");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            "O'Neil%s\x03"
            "4\xc3\xa9\xe2\x98\x83:QUIT");
  world.Server().Disconnect(id);
  world.Run(0.5);
  EXPECT_EQ(world.Sql("SELECT Nick FROM Ranks"), rows);
  EXPECT_TRUE(world.Ircd().Running());
  // A host that hands the join hook a name with line breaks: the line
  // stays one IRC line, the statement one statement.
  int after = world.Server().Connect(L"After", "127.0.0.8", 1);
  ASSERT_GT(after, 0);
  void* library = dlopen((std::string(BROX_BIN_DIR) + "/Brox.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto join =
      reinterpret_cast<void (*)(int, const wchar_t*)>(dlsym(library, "SSGM_Player_Join_Hook"));
  join(after, L"Two\r\nQUIT :bye");
  dlclose(library);
  EXPECT_FALSE(world
                   .WaitForChannelText(world.Public(), kPublicChannel,
                                       "Two  QUIT :bye\x03"
                                       "3 has joined")
                   .empty());
  EXPECT_EQ(
      world.Sql("SELECT COUNT(*) FROM Players WHERE Nick = 'Two' || char(13, 10) || 'QUIT :bye'"),
      (std::vector<std::string>{"1"}));
  // The bot is still registered and talking: no injected QUIT took effect.
  world.Server().Connect(L"Later", "127.0.0.9", 0);
  EXPECT_FALSE(world.WaitForChannelText(world.Public(), kPublicChannel, "Later").empty());
}

TEST(JoinGate, AJoinForAnIdTheHostDoesNotKnowCreatesNothing) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  // The same library instance that hostsim loaded.
  void* library = dlopen((std::string(BROX_BIN_DIR) + "/Brox.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto join =
      reinterpret_cast<void (*)(int, const wchar_t*)>(dlsym(library, "SSGM_Player_Join_Hook"));
  auto leave = reinterpret_cast<void (*)(int)>(dlsym(library, "SSGM_Player_Leave_Hook"));
  join(77, L"Ghost");
  world.Run(1.0);
  leave(77);
  world.Run(0.2);
  EXPECT_TRUE(world.Sql("SELECT * FROM Ranks").empty());
  dlclose(library);
}

TEST(GameOver, ReportsTheWinnerTheScoreAndTheNextMapAndUpdatesRanks) {
  BroxWorld world;
  BROX_START_WORLD(world);
  world.Server().SetRotation({"C&C_Field.mix", "C&C_Islands.mix"});
  int a = world.Server().Connect(L"Ann", "127.0.1.1", 1);
  int b = world.Server().Connect(L"Ben", "127.0.1.2", 0);
  int c = world.Server().Connect(L"Cid", "127.0.1.3", 1);
  ASSERT_TRUE(a > 0 && b > 0 && c > 0);
  // Output resumes within a second of the first join.
  ASSERT_FALSE(
      world.WaitForChannelText(world.Public(), kPublicChannel, "restarting output").empty());
  world.Server().Kill(world.Server().Player(b)->Soldier, world.Server().Player(a)->Soldier);
  world.Run(0.5);
  world.Server().EndGame(1, 1);
  std::string winner =
      world.WaitForChannelText(world.Public(), kPublicChannel, "has won the game by");
  ASSERT_FALSE(winner.empty());
  // Win type 1 appends nothing after "by " (the IRC server drops the trailing space).
  std::string tail = winner.substr(winner.find("has won the game by") + 19);
  EXPECT_EQ(tail.find_first_not_of(" \r"), std::string::npos) << winner;
  EXPECT_FALSE(world
                   .WaitForChannelText(world.Public(), kPublicChannel,
                                       " points\x03"
                                       "3 : MVP: ")
                   .empty());
  EXPECT_FALSE(world
                   .WaitForChannelText(world.Public(), kPublicChannel,
                                       "C&C_Field.mix has ended. Next map will be C&C_Islands.mix.")
                   .empty());
  world.Run(0.5);
  EXPECT_EQ(world.Sql("SELECT Nick, Kills, Deaths FROM Ranks ORDER BY Nick"),
            (std::vector<std::string>{"Ann|1|0", "Ben|0|1", "Cid|0|0"}));
}

TEST(ConsoleLog, HoldsExactlyTheLastLine) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  world.Server().ExecuteLine("msg first line");
  world.Server().ExecuteLine("msg second line");
  world.Run(0.2);
  std::ifstream in(world.Dir() / "FDSlog.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(log.back(), '\n');
}

}  // namespace
