// The join gate, the leave report and the end-of-map report, with the plug-in
// in hostsim, a real ngircd and the real Brox.db.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
  ASSERT_TRUE(
      world.SqlExec("INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Bob', '127.0.0.1', "
                    "'Mod', 'spam', 1700000000);"
                    "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Carol', '127.0.0.3', "
                    "'Mod2', 'cheat', 1700000001);"));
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
  // His connection (announced at his slot request, before the join) and his
  // leave after the boot are reported; nothing else about him is.
  for (const std::string& text : world.ChannelTexts(world.Public(), kPublicChannel))
    if (text.find("has left the game.") == std::string::npos &&
        text.find("is connecting.") == std::string::npos) {
      EXPECT_EQ(text.find("Bob"), std::string::npos) << text;
    }
  EXPECT_TRUE(world.Sql("SELECT * FROM Players WHERE Nick = 'Bob'").empty());
  EXPECT_TRUE(world.Sql("SELECT * FROM Ranks").empty());
}

// What the players already in the game are shown of a join: the ban
// announcement for a refused player, the join message of a profile that has
// one, and nothing else.
TEST(JoinGate, PlayersInTheGameSeeBansAndJoinMessages) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  hostsim::Server& server = world.Server();
  ASSERT_TRUE(
      world.SqlExec("INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Nicky', '10.0.0.1', "
                    "'Mod', 'spam', 1);"
                    "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Other', "
                    "'127.0.0.12', 'Mod', 'cheat', 1);"
                    "INSERT INTO Players VALUES ('Greeter', 'Hello all, 100%', '00FF00', 'x.wav');"
                    "INSERT INTO Players VALUES ('Quiet', '', '00FF00', 'x.wav');"));
  ASSERT_GT(server.Connect(L"Watcher", "127.0.0.10", 1), 0);
  struct Case {
    const wchar_t* name;
    const char* address;
    std::vector<std::string> shown;
  } cases[] = {
      {L"Nicky", "127.0.0.11", {"[host] Nicky was banned for spam"}},
      {L"Addressed", "127.0.0.12", {"[host] Addressed was banned for cheat"}},
      {L"Greeter", "127.0.0.13", {"[host] [Greeter]: Hello all, 100%"}},
      {L"Quiet", "127.0.0.14", {}},
      {L"Newbie", "127.0.0.15", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    size_t before = server.PlayerLogLines(L"Watcher").size();
    ASSERT_GT(server.Connect(c.name, c.address, 0), 0);
    world.Run(0.2);
    std::vector<std::string> lines = server.PlayerLogLines(L"Watcher");
    std::vector<std::string> shown;
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].rfind("[host] ", 0) == 0) shown.push_back(lines[i]);
    EXPECT_EQ(shown, c.shown);
  }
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
  // On IRC without the colour byte: formatting there is never a player's.
  EXPECT_NE(joined.find("O'Neil%s4\xc3\xa9\xe2\x98\x83:QUIT"), std::string::npos) << joined;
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

// A ban reason of 150 two-byte characters (300 bytes) is cut to the 255-byte
// field of the second row: at a character boundary, never inside one.
TEST(JoinGate, TheSecondBanRowCutsALongReasonAtACharacterBoundary) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  std::string reason;
  for (int i = 0; i < 150; ++i) reason += "\xc3\xa9";
  ASSERT_TRUE(world.SqlExec(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Eve', '127.0.0.1', 'Mod', '" +
      reason + "', 1700000000);"));
  ASSERT_GT(world.Server().Connect(L"Eve", "127.0.0.2", 1), 0);
  world.Run(0.2);
  auto rows = world.Sql("SELECT Reason FROM Bans WHERE IP = '127.0.0.2'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], reason.substr(0, 254));
}

// Twenty two-byte characters are 40 bytes: names that differ only after
// them were once kept as one player.
TEST(JoinGate, NamesSharingTheirFirst39BytesKeepTheirOwnRanks) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  const std::wstring stem(20, L'\u00e9');
  std::string narrowStem;
  for (int i = 0; i < 20; ++i) narrowStem += "\xc3\xa9";
  hostsim::Server& server = world.Server();
  int a = server.Connect(stem + L"A", "127.0.0.2", 1);
  int b = server.Connect(stem + L"B", "127.0.0.3", 1);
  int victim = server.Connect(L"Victim", "127.0.0.4", 0);
  ASSERT_TRUE(a > 0 && b > 0 && victim > 0);
  world.Run(0.5);
  server.Kill(server.Player(victim)->Soldier, server.Player(a)->Soldier);
  world.Run(0.5);
  server.Kill(server.Player(victim)->Soldier, server.Player(b)->Soldier);
  world.Run(0.5);
  server.Kill(server.Player(victim)->Soldier, server.Player(b)->Soldier);
  world.Run(0.5);
  server.EndGame(2, 1);  // Ranks at game over, then the next map rebuilds the records
  world.Run(0.5);
  server.Disconnect(b);  // his record after the rebuild is still his own
  world.Run(0.2);
  EXPECT_EQ(world.Sql("SELECT Nick, Kills FROM Ranks WHERE Nick <> 'Victim' ORDER BY Nick"),
            (std::vector<std::string>{narrowStem + "A|1", narrowStem + "B|2"}));
}

// The operator's page sound goes into the profile row as a quoted text.
TEST(JoinGate, APageSoundWithAQuoteStillMakesTheProfileRow) {
  BroxWorld world(Offline({{"Brox.ini", "Brox", "PPage_Sound", "it's.wav"}}));
  ASSERT_TRUE(world.Start()) << world.Error();
  ASSERT_GT(world.Server().Connect(L"Quoted", "127.0.0.2", 1), 0);
  world.Run(0.2);
  EXPECT_EQ(world.Sql("SELECT Nick, PPageS FROM Players"),
            (std::vector<std::string>{"Quoted|it's.wav"}));
  EXPECT_EQ(world.Server().ConsoleText().find("Sqlite error"), std::string::npos)
      << world.Server().ConsoleText();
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

// The end-of-map report: the winning side (the side of the winner record's
// player) and how it won, the score with the MVP in the winner's colour, the
// map that ended and the next one; then the next map's "has loaded" line, and
// every record's statistics in Ranks.
TEST(GameOver, ReportsTheWinnerTheScoreAndTheNextMapAndUpdatesRanks) {
  struct Case {
    const char* what;
    int winType;
    int winningTeam;
    int benTeam, cidTeam;  // Ann plays for GDI; team 2 is no side
    const char* winnerLine;
    int mvpColour;
  } cases[] = {
      {"GDI by base destruction", 3, 1, 0, 1, "GDI has won the game by base destruction.", 8},
      {"Nod by the time limit", 2, 0, 1, 0,
       "Nod has won the game by high score when time limit expired.", 4},
      {"a player on no side", 4, 2, 0, 2, "Neutral has won the game by a pedestal beacon.", 8},
      {"no player of the winning team", 0, 0, 1, 2, "Nod has won the game by server shutdown.", 4},
      // Win type 1 appends nothing after "by " (the IRC server drops the
      // trailing space).
      {"win type 1", 1, 1, 0, 1, "GDI has won the game by", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three joins and a game over make dozens of lines in a burst.
    WorldOptions options;
    options.ircFloodLimit = false;
    BroxWorld world(options);
    BROX_START_WORLD(world);
    hostsim::Server& server = world.Server();
    server.SetRotation({"C&C_Field.mix", "C&C_Islands.mix"});
    int a = server.Connect(L"Ann", "127.0.1.1", 1);
    int b = server.Connect(L"Ben", "127.0.1.2", c.benTeam);
    int cid = server.Connect(L"Cid", "127.0.1.3", c.cidTeam);
    ASSERT_TRUE(a > 0 && b > 0 && cid > 0);
    // Output resumes within a second of the first join.
    ASSERT_FALSE(
        world.WaitForChannelText(world.Public(), kPublicChannel, "restarting output").empty());
    // Cid scores most: he is the MVP and the best player of his team.
    server.Kill(server.Player(b)->Soldier, server.Player(cid)->Soldier);
    world.Run(0.5);
    server.EndGame(c.winType, c.winningTeam);
    std::string winner =
        world.WaitForChannelText(world.Public(), kPublicChannel, "has won the game by");
    ASSERT_FALSE(winner.empty());
    std::string text = winner.substr(winner.find(" :", 1) + 2);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    EXPECT_EQ(text, std::string("\x03") + "3" + c.winnerLine);
    EXPECT_FALSE(world
                     .WaitForChannelText(world.Public(), kPublicChannel,
                                         " points\x03"
                                         "3 : MVP: \x03" +
                                             std::to_string(c.mvpColour) + "Cid*1")
                     .empty());
    EXPECT_FALSE(
        world
            .WaitForChannelText(world.Public(), kPublicChannel,
                                "C&C_Field.mix has ended. Next map will be C&C_Islands.mix.")
            .empty());
    EXPECT_FALSE(world
                     .WaitForChannelText(world.Public(), kPublicChannel,
                                         "\x03"
                                         "3C&C_Islands.mix has loaded.")
                     .empty());
    world.Run(0.5);
    EXPECT_EQ(world.Sql("SELECT Nick, Kills, Deaths FROM Ranks ORDER BY Nick"),
              (std::vector<std::string>{"Ann|0|0", "Ben|0|1", "Cid|1|0"}));
  }
}

// While nobody is in the game the map loads are not reported.
TEST(LevelLoaded, IsNotReportedWhileOutputIsPaused) {
  BroxWorld world;
  BROX_START_WORLD(world);
  world.Server().LoadMap("C&C_Islands.mix");
  world.Run(1.5);
  int id = world.Server().Connect(L"Late", "127.0.1.4", 1);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(
      world.WaitForChannelText(world.Public(), kPublicChannel, "restarting output").empty());
  world.Server().LoadMap("C&C_Field.mix");
  ASSERT_FALSE(world.WaitForChannelText(world.Public(), kPublicChannel, "has loaded.").empty());
  std::vector<std::string> loaded;
  for (const std::string& text : world.ChannelTexts(world.Public(), kPublicChannel))
    if (text.find("has loaded.") != std::string::npos) loaded.push_back(text);
  EXPECT_EQ(loaded, std::vector<std::string>{"\x03"
                                             "3C&C_Field.mix has loaded."});
}

TEST(ConsoleLog, HoldsExactlyTheLastLine) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  // The first line is the longer one: a file that is not truncated would
  // keep its tail.
  world.Server().ExecuteLine("msg a much longer first line of the console");
  world.Run(0.2);
  world.Server().ExecuteLine("msg 2nd");
  world.Run(0.2);
  std::ifstream in(world.Dir() / "FDSlog.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines = world.Server().ConsoleLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("2nd"), std::string::npos) << lines.back();
  EXPECT_EQ(text.str(), lines.back() + "\n");
}

// The file is kept open between lines; an operator's tool that deletes or
// replaces it gets a new file with the last line again, within a second.
TEST(ConsoleLog, IsMadeAgainAfterItWasDeletedOrReplaced) {
  BroxWorld world(Offline());
  ASSERT_TRUE(world.Start()) << world.Error();
  std::filesystem::path log = world.Dir() / "FDSlog.txt";
  auto read = [&] {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (const char* how : {"deleted", "replaced"}) {
    SCOPED_TRACE(how);
    world.Server().ExecuteLine("msg before");
    world.Run(0.2);
    std::filesystem::remove(log);
    if (std::string(how) == "replaced") std::ofstream(log) << "someone else's text that is long\n";
    // The open file is looked at once a second of wall time: lines go on
    // until one reaches the new file (a minute at most).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      world.Server().ExecuteLine(std::string("msg after ") + how + " " + std::to_string(i));
      world.Run(0.2);
      const std::vector<std::string> shown = world.Server().ConsoleLines();
      if (!shown.empty() && read() == shown.back() + "\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> lines = world.Server().ConsoleLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(how), std::string::npos) << lines.back();
    EXPECT_EQ(read(), lines.back() + "\n");
  }
}

}  // namespace
