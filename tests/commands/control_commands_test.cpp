// The server control commands in hostsim with a real ngircd, shown by what
// they do to the server: the texts players see, the game that ends or
// restarts, the server that quits, the next map, the limits on purchases and
// mines, reloaded and written settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_world.h"
#include "commands/registry.h"

namespace brox::test {
namespace {

// The refusal of a text too long for one console command.
constexpr const char* kConsoleTooLong =
    "That is too long for the server's console (255 characters): nothing was sent.";

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The plug-in with a founder in game ("Boss", access ~) and one on IRC
// ("Chief": channel status ~ and a Moderators entry ~), as the sample's
// access asks for the highest of these commands; "Alice" and "Bob" play.
class ControlCommands : public ::testing::Test {
 protected:
  void SetUp() override { StartWorld(); }

  void StartWorld(std::vector<IniKey> keys = {}) {
    if (!NgircdServer::Available()) GTEST_SKIP() << "ngircd is missing";
    keys.push_back({"Brox.ini", "Moderators", "01", "GameChief Chief ~"});
    WorldOptions options = ChatWorld(std::move(keys), {{"Chief", '~'}});
    options.ircFloodLimit = false;  // Chief types faster than the server's flood limit lets him
    world_ = std::make_unique<BroxWorld>(std::move(options));
    ASSERT_TRUE(world_->Start()) << world_->Error();
    boss_ = Server().Connect(L"Boss", "127.0.0.2", 1, kColourClient);
    ASSERT_GT(boss_, 0);
    ASSERT_TRUE(SetRecord(boss_, '~'));
    alice_ = Server().Connect(L"Alice", "127.0.0.3", 0, kColourClient);
    bob_ = Server().Connect(L"Bob", "127.0.0.4", 1, kColourClient);
    ASSERT_GT(alice_, 0);
    ASSERT_GT(bob_, 0);
    world_->Run(6.0);  // past the join and map-load reports
    Chief().Collect(30ms);
  }

  hostsim::Server& Server() { return world_->Server(); }
  IrcTestClient& Chief() { return world_->User("Chief"); }

  // Boss types `text`; returns the pages he got.
  std::vector<std::string> BossSays(const std::string& text) {
    size_t seen = Server().PlayerLogLines(L"Boss").size();
    Server().Chat(boss_, 0, hostsim::Widen(text));
    return Starting(SeenSince(Server(), L"Boss", seen), "[page");
  }

  // Chief says `text` in the public channel; waits for `count` answers
  // there (game events relayed to the channel left out) and returns them.
  std::vector<std::string> ChiefSays(const std::string& text, size_t count) {
    Chief().Collect(30ms);
    size_t from = Chief().Received().size();
    Chief().Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text);
    auto answers = [&] {
      std::vector<std::string> out;
      for (const std::string& line : MessagesTo(Chief(), kPublicChannel, from))
        if (line.find("\x03"
                      "15: ") == std::string::npos &&
            line.find("Host:\x03 ") == std::string::npos &&
            line.find("has joined the game.") == std::string::npos &&
            line.find("has left the game.") == std::string::npos &&
            line.find(" is connecting.") == std::string::npos &&
            line.find("restarting output.") == std::string::npos &&
            line.find("has won the game") == std::string::npos)
          out.push_back(line);
      return out;
    };
    world_->RunUntil([&] {
      Chief().Collect(2ms);
      return answers().size() >= count;
    });
    world_->Run(0.3);
    Chief().Collect(30ms);
    return answers();
  }

  // What `name` saw from entry `from` on, of one kind ("[admin] ", "[host] ").
  std::vector<std::string> SeenKind(const std::wstring& name, size_t from,
                                    const std::string& kind) {
    return Starting(SeenSince(Server(), name, from), kind);
  }
  size_t SeenCount(const std::wstring& name) { return Server().PlayerLogLines(name).size(); }
  // SeenKind once something of the kind came: a command from IRC takes its
  // way through the IRC server first.
  std::vector<std::string> AwaitKind(const std::wstring& name, size_t from,
                                     const std::string& kind) {
    world_->RunUntil([&] { return !SeenKind(name, from, kind).empty(); });
    world_->Run(0.2);
    return SeenKind(name, from, kind);
  }

  fs::path BroxIni() const { return world_->Dir() / "config" / "Brox.ini"; }

  std::unique_ptr<BroxWorld> world_;
  int boss_ = -1, alice_ = -1, bob_ = -1;
};

// Texts reach the players as typed, each as one console command, from game
// and IRC: quotes, percent signs, colour bytes, non-ASCII, a long word.
TEST_F(ControlCommands, MessagesReachThePlayersExactlyAsTyped) {
  const std::string texts[] = {
      "it's \"quoted\"",
      "100% sure %s %n %S %d",
      "\x03"
      "4red\x03 \x02"
      "bold",
      "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac",
      std::string(150, 'w'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    size_t alice = SeenCount(L"Alice"), bob = SeenCount(L"Bob");
    EXPECT_EQ(BossSays("!amsg " + text),
              std::vector<std::string>{std::string(kPage) + "Admin message sent."});
    EXPECT_EQ(SeenKind(L"Alice", alice, "[admin]"), std::vector<std::string>{"[admin] " + text});

    alice = SeenCount(L"Alice");
    EXPECT_TRUE(BossSays("!pamsg bob " + text).empty());
    EXPECT_EQ(SeenKind(L"Bob", bob, "[admin]"),
              (std::vector<std::string>{"[admin] " + text, "[admin] " + text}));
    EXPECT_TRUE(SeenKind(L"Alice", alice, "[admin]").empty());  // for Bob only

    alice = SeenCount(L"Alice");
    EXPECT_EQ(ChiefSays("!message " + text, 1), std::vector<std::string>{"PRIVMSG Message sent."});
    EXPECT_EQ(AwaitKind(L"Alice", alice, "[host]"),
              std::vector<std::string>{"[host] (Chief) " + text});

    alice = SeenCount(L"Alice");
    EXPECT_EQ(ChiefSays("!amsg " + text, 1),
              std::vector<std::string>{"PRIVMSG Admin message sent."});
    EXPECT_EQ(AwaitKind(L"Alice", alice, "[admin]"), std::vector<std::string>{"[admin] " + text});
  }
}

// A text too long for one console command is refused with a reply, on
// either side, and nobody reads any of it.
TEST_F(ControlCommands, TextsTooLongForTheConsoleAreRefusedWithAReply) {
  const std::string text(400, 'w');
  size_t alice = SeenCount(L"Alice"), bob = SeenCount(L"Bob");
  for (const std::string& typed : {"!amsg " + text, "!pamsg bob " + text, "!fds msg " + text}) {
    SCOPED_TRACE(typed.substr(0, 10));
    EXPECT_EQ(BossSays(typed), std::vector<std::string>{std::string(kErrorPage) + kConsoleTooLong});
  }
  for (const std::string& typed : {"!message " + text, "!amsg " + text}) {
    SCOPED_TRACE(typed.substr(0, 10));
    EXPECT_EQ(ChiefSays(typed, 1),
              std::vector<std::string>{"PRIVMSG " + std::string(kConsoleTooLong)});
  }
  EXPECT_TRUE(SeenSince(Server(), L"Alice", alice).empty());
  EXPECT_TRUE(SeenSince(Server(), L"Bob", bob).empty());
}

TEST_F(ControlCommands, MissingArgumentsAndUnknownPlayersGetTheirReplies) {
  struct Case {
    std::string typed;
    std::string page;  // the game reply, after the error colour
  } cases[] = {
      {"!amsg", "Usage: !amsg"},
      {"!pamsg", "Usage: !pamsg"},
      {"!pamsg bob", "Usage: !pamsg"},
      {"!pamsg nobody hello", "not found"},
      {"!pamsg b hello", "more than one"},  // Boss and Bob
      {"!fds", "Usage: !fds"},
      {"!raw", "Usage: !raw"},
      {"!snm", "Usage: !snm"},
      {"!save", "Usage: !save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::vector<std::string> pages = BossSays(c.typed);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].rfind(kErrorPage, 0), 0u) << pages[0];
  }
  // Edit with a section and a key but no value writes nothing.
  const std::string before = ReadFile(BroxIni());
  std::vector<std::string> answer = ChiefSays("!edit Brox Website", 1);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_NE(answer[0].find("!edit"), std::string::npos) << answer[0];
  EXPECT_EQ(ReadFile(BroxIni()), before);
  // The in-game form of an IRC-only command, and the other way round.
  std::vector<std::string> pages = BossSays("!edit Brox Website x");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].find("!edit"), std::string::npos);
  answer = ChiefSays("!save nod", 1);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_NE(answer[0].find("!save"), std::string::npos);
}

// FDS runs one console command, whatever the text holds; Raw sends one IRC
// line. A line feed or carriage return inside cannot start a second one.
TEST_F(ControlCommands, FdsAndRawSendExactlyOneCommandOrLine) {
  size_t alice = SeenCount(L"Alice");
  EXPECT_EQ(BossSays("!fds amsg hello\nquit"),
            std::vector<std::string>{std::string(kPage) + "Console command sent."});
  EXPECT_EQ(SeenKind(L"Alice", alice, "[admin]"), std::vector<std::string>{"[admin] hello quit"});
  EXPECT_FALSE(Server().QuitRequested());

  alice = SeenCount(L"Alice");
  // (An IRC line cannot hold a line break: the server would end it there.)
  EXPECT_EQ(ChiefSays("!fds amsg from irc ; quit", 1),
            std::vector<std::string>{"PRIVMSG Console command sent."});
  EXPECT_EQ(AwaitKind(L"Alice", alice, "[admin]"),
            std::vector<std::string>{"[admin] from irc ; quit"});
  EXPECT_FALSE(Server().QuitRequested());

  // The plug-in's raw line arrives in the channel as its message, from game
  // and from IRC; the text after a line break stays in the same line.
  size_t from = Chief().Received().size();
  EXPECT_EQ(BossSays(std::string("!raw PRIVMSG ") + kPublicChannel + " :raw from game\nQUIT :gone"),
            std::vector<std::string>{std::string(kPage) + "Line sent to the IRC server."});
  // (The first message is the relay of Boss's chat line.)
  std::vector<std::string> got;
  world_->RunUntil([&] {
    Chief().Collect(2ms);
    got = MessagesTo(Chief(), kPublicChannel, from);
    return !Starting(got, "PRIVMSG raw").empty();
  });
  EXPECT_EQ(Starting(got, "PRIVMSG raw"),
            std::vector<std::string>{"PRIVMSG raw from game QUIT :gone"});
  from = Chief().Received().size();
  ChiefSays(std::string("!raw PRIVMSG ") + kPublicChannel + " :raw :colour:4from irc", 1);
  got = Starting(AwaitMessages(*world_, Chief(), kPublicChannel, from, 1), "PRIVMSG raw");
  EXPECT_EQ(got, std::vector<std::string>{"PRIVMSG raw \x03"
                                          "4from irc"});
  // Still connected: the QUIT was never a line of its own.
  EXPECT_EQ(ChiefSays("!mlimit", 1).size(), 1u);
}

TEST_F(ControlCommands, GameoverEndsTheGameAndRestartLoadsTheMapAgain) {
  Server().SetRotation({"C&C_Field.mix", "C&C_Islands.mix"});
  Server().Info().CurrentMapIndex = 0;
  EXPECT_TRUE(BossSays("!gameover").empty());
  world_->RunUntil([&] { return std::string(Server().Info().MapName) == "C&C_Islands.mix"; });
  EXPECT_EQ(std::string(Server().Info().MapName), "C&C_Islands.mix");

  world_->Run(5.0);
  const unsigned before = Server().Info().TimeValue;
  ASSERT_GE(before, 4u);
  // The reply, then the plug-in's own report of the map loaded again.
  std::vector<std::string> answers = ChiefSays("!restart", 1);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0], "PRIVMSG Restarting");
  EXPECT_EQ(std::string(Server().Info().MapName), "C&C_Islands.mix");
  EXPECT_LT(Server().Info().TimeValue, before);
  std::vector<std::string> pages = BossSays("!restart");
  EXPECT_EQ(pages, std::vector<std::string>{std::string(kPage) + "Restarting"});
}

TEST_F(ControlCommands, QuitRepliesThenTheServerStopsAndUnloadsThePlugin) {
  EXPECT_EQ(ChiefSays("!quit", 1), std::vector<std::string>{"PRIVMSG Quitting"});
  EXPECT_TRUE(Server().QuitRequested());
  Server().UnloadPlugin();
  EXPECT_TRUE(Server().LastUnloadResult());
  EXPECT_FALSE(Server().PluginLoaded());
  EXPECT_TRUE(Server().ThreadViolations().empty());
}

// The map after the current one is the first rotation slot holding the
// text; the current map goes on.
TEST_F(ControlCommands, SetNextMapChoosesTheMapAfterTheCurrentOne) {
  Server().SetRotation({"C&C_Field.mix", "C&C_Under.mix", "C&C_City.mix", "C&C_City_Flying.mix"});
  Server().Info().CurrentMapIndex = 0;
  struct Case {
    std::string word;
    int index;             // CurrentMapIndex afterwards
    std::string announce;  // what players see, "" for the refusal
  } cases[] = {
      {"city", 1, "C&C_City.mix"},  // two maps hold it: the earlier slot
      {"FLYING", 2, "C&C_City_Flying.mix"},
      {"c&c_field", -1, "C&C_Field.mix"},
      {"%s'x", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    size_t alice = SeenCount(L"Alice");
    std::vector<std::string> pages = BossSays("!setnextmap " + c.word);
    EXPECT_EQ(Server().Info().CurrentMapIndex, c.index);
    EXPECT_EQ(std::string(Server().Info().MapName), "C&C_Field.mix");
    if (c.announce.empty()) {
      EXPECT_EQ(pages, std::vector<std::string>{std::string(kErrorPage) + "Map not found."});
    } else {
      EXPECT_TRUE(pages.empty());
      EXPECT_EQ(SeenKind(L"Alice", alice, "[host]"),
                std::vector<std::string>{"[host] Next map will be: " + c.announce});
    }
  }
  EXPECT_EQ(ChiefSays("!snm nowhere", 1), std::vector<std::string>{"PRIVMSG Map not found."});
  size_t alice = SeenCount(L"Alice");
  ChiefSays("!snm under", 0);
  EXPECT_EQ(AwaitKind(L"Alice", alice, "[host]"),
            std::vector<std::string>{"[host] Next map will be: C&C_Under.mix"});
  Server().ExecuteLine("gameover");
  world_->RunUntil([&] { return std::string(Server().Info().MapName) == "C&C_Under.mix"; });
  EXPECT_EQ(std::string(Server().Info().MapName), "C&C_Under.mix");
}

TEST_F(ControlCommands, LimitsAreShownAndSetWithinZeroTo255) {
  struct Case {
    std::string word;
    std::string reply;  // "" = refused
    int value;
  } cases[] = {
      {"300", "", 0},      {"-1", "", 0},
      {"12a", "", 0},      {"256", "", 0},
      {"0", "0", 0},       {"007", "007", 7},
      {"255", "255", 255}, {"0000000000012", "0000000000012", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const int vehicles = Server().Bhs().GetVehicleLimit();
    const int mines = Server().MineLimitByte();
    std::vector<std::string> vpages = BossSays("!vlimit " + c.word);
    std::vector<std::string> mpages = ChiefSays("!mlimit " + c.word, 1);
    if (c.reply.empty()) {
      EXPECT_EQ(vpages, std::vector<std::string>{std::string(kErrorPage) +
                                                 "Invalid number entered. 0 - 255"});
      EXPECT_EQ(mpages, std::vector<std::string>{"PRIVMSG Invalid number entered. 0 - 255"});
      EXPECT_EQ(Server().Bhs().GetVehicleLimit(), vehicles);
      EXPECT_EQ(Server().MineLimitByte(), mines);
    } else {
      EXPECT_EQ(vpages, std::vector<std::string>{std::string(kPage) + "Set the vehicle limit to " +
                                                 c.reply});
      EXPECT_EQ(mpages, std::vector<std::string>{"PRIVMSG Set the mine limit to " + c.reply});
      EXPECT_EQ(Server().Bhs().GetVehicleLimit(), c.value);
      EXPECT_EQ(Server().MineLimitByte(), c.value);
    }
  }
  Server().ExecuteLine("mlimit 200");
  EXPECT_EQ(ChiefSays("!mlimit", 1), std::vector<std::string>{"PRIVMSG Mine limit is: 200"});
  EXPECT_EQ(BossSays("!vlimit"),
            std::vector<std::string>{std::string(kPage) + "Vehicle limit is: 12"});
}

// A vehicle limit of 0 stops vehicle purchases; the mine limit is how many
// proximity mines of a team stay on the field.
TEST_F(ControlCommands, LimitsChangeWhatPlayersCanBuyAndPlace) {
  Server().ExecuteLine("sim credits Bob 5000");
  BossSays("!vlimit 0");
  EXPECT_FALSE(Server().Buy(bob_, "CnC_GDI_Humm-vee"));
  BossSays("!vlimit 5");
  EXPECT_TRUE(Server().Buy(bob_, "CnC_GDI_Humm-vee"));

  Server().ExecuteLine("sim weapon Bob Weapon_MineProximity_Player");
  auto mines = [&] {
    int count = 0;
    for (GameObject* object : Server().Objects())
      if (std::string(Server().Table().GetPresetName(object)) == "C4_Proximity") ++count;
    return count;
  };
  ChiefSays("!mlimit 0", 1);
  EXPECT_EQ(Server().PlaceC4(bob_, "proximity", nullptr), nullptr);
  ChiefSays("!mlimit 2", 1);
  for (int i = 0; i < 4; ++i) EXPECT_NE(Server().PlaceC4(bob_, "proximity", nullptr), nullptr);
  EXPECT_EQ(mines(), 2);
}

// A rehash picks up changed Brox.ini and Strings.ini values.
TEST_F(ControlCommands, RehashReadsTheChangedFiles) {
  ASSERT_TRUE(SetIniKey(world_->Dir(), {"Brox.ini", "Brox", "Website", "http://new.example/"}));
  ASSERT_TRUE(SetIniKey(world_->Dir(), {"Strings.ini", "Strings", "01", "Try :command: again"}));
  EXPECT_EQ(BossSays("!website"),
            std::vector<std::string>{std::string(kPage) + "https://www.example.org/"});
  EXPECT_EQ(BossSays("!rehash"), std::vector<std::string>{std::string(kPage) + "Rehashed"});
  EXPECT_EQ(BossSays("!website"),
            std::vector<std::string>{std::string(kPage) + "http://new.example/"});
  EXPECT_EQ(BossSays("!amsg"), std::vector<std::string>{std::string(kErrorPage) +
                                                        "Try !amsg again Usage: !amsg <text>"});
  EXPECT_EQ(ChiefSays("!rehash", 1), std::vector<std::string>{"PRIVMSG Rehashed"});
}

// A rehash with a broken Brox.ini keeps what it could read and says on the
// console what it skipped.
TEST_F(ControlCommands, RehashWithABrokenFileKeepsRunning) {
  ASSERT_TRUE(SetIniKey(world_->Dir(), {"Brox.ini", "Moderators", "02", "OnlyTwo words"}));
  ASSERT_TRUE(SetIniKey(world_->Dir(), {"Brox.ini", "colour", "Message_Colour", "nothex"}));
  ASSERT_TRUE(SetIniKey(world_->Dir(), {"Brox.ini", "Brox", "Website", "http://still.read/"}));
  EXPECT_EQ(BossSays("!rehash"), std::vector<std::string>{std::string(kPage) + "Rehashed"});
  EXPECT_NE(Server().ConsoleText().find("Error loading moderator #02 syntax error"),
            std::string::npos);
  EXPECT_EQ(BossSays("!website"),
            std::vector<std::string>{std::string(kPage) + "http://still.read/"});
  // The moderator line before the broken one still counts.
  EXPECT_EQ(ChiefSays("!mlimit", 1).size(), 1u);
}

// Edit changes one key's bytes in Brox.ini and nothing else; a key that
// would add a line or a section is refused through the command too.
TEST_F(ControlCommands, EditWritesOnlyThatKeysBytes) {
  const std::string before = ReadFile(BroxIni());
  EXPECT_EQ(ChiefSays("!edit Brox Website http://edited.example/ x", 1),
            std::vector<std::string>{"PRIVMSG Edit saved."});
  const std::string after = ReadFile(BroxIni());
  const std::string oldLine = "\nWebsite=https://www.example.org/\n";
  const std::string newLine = "\nWebsite=http://edited.example/ x\n";
  ASSERT_NE(before.find(oldLine), std::string::npos);
  std::string expected = before;
  expected.replace(expected.find(oldLine), oldLine.size(), newLine);
  EXPECT_EQ(after, expected);

  for (const std::string& typed :
       {std::string("!edit Brox Key=x value"), std::string("!edit [Extra] Key value"),
        std::string("!edit Brox ;Comment value")}) {
    SCOPED_TRACE(typed);
    std::vector<std::string> answer = ChiefSays(typed, 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_NE(answer[0], "PRIVMSG Edit saved.");
    EXPECT_EQ(ReadFile(BroxIni()), after);
  }
}

// Edit refuses, saying why, a section Brox.ini does not have and a
// moderator line the reader would skip; a good moderator line is saved.
TEST_F(ControlCommands, EditRefusesAnUnknownSectionAndABrokenModeratorLine) {
  const std::string before = ReadFile(BroxIni());
  struct Case {
    std::string typed;
    std::string answer;
  } cases[] = {
      {"!edit NoSuchSection Key value", "Edit not saved: Brox.ini has no section NoSuchSection."},
      {"!edit Moderators 03 Bob",
       "Edit not saved: the moderator line would be refused (syntax error: <Game nick> <IRC "
       "nick> <access>)."},
      {"!edit moderators 03 Bob BobIrc x",
       "Edit not saved: the moderator line would be refused (invalid access. Valid characters "
       "are: + % @ & ~)."},
      {"!edit Moderators 3 Bob BobIrc @", "Edit not saved: moderator keys are numbers from 01 on."},
      {"!edit Moderators 00 Bob BobIrc @",
       "Edit not saved: moderator keys are numbers from 01 on."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ChiefSays(c.typed, 1), std::vector<std::string>{"PRIVMSG " + c.answer});
    EXPECT_EQ(ReadFile(BroxIni()), before);
  }
  EXPECT_EQ(ChiefSays("!edit MODERATORS 02 Bob BobIrc @", 1),
            std::vector<std::string>{"PRIVMSG Edit saved."});
  EXPECT_NE(ReadFile(BroxIni()).find("\n02=Bob BobIrc @\n"), std::string::npos);
}

// Save appends where the caller stands (GDI 7 units higher) to the map's
// defence list, which the next load of that map builds.
TEST_F(ControlCommands, SaveAddsThePositionToTheMapsDefenceList) {
  Server().MovePlayer(boss_, {10.5f, -3.25f, 2.0f});
  EXPECT_TRUE(BossSays("!save NOD").empty());
  Server().MovePlayer(boss_, {1.0f, 2.0f, 3.0f});
  EXPECT_TRUE(BossSays("!save x").empty());
  const std::string map = Server().Info().MapName;
  std::string ini = ReadFile(BroxIni());
  EXPECT_NE(ini.find("NodDefence=(-10.5,42,0.25) (12,40.75,0) (10.500,-3.250,2.000)\n"),
            std::string::npos)
      << ini;
  EXPECT_NE(ini.find("GDIDefence=(8,-120.5,1) (-6.25,-118,1) (1.000,2.000,10.000)\n"),
            std::string::npos)
      << ini;

  ASSERT_TRUE(SetIniKey(world_->Dir(), {"Brox.ini", "Brox", "DefenceChance", "100"}));
  EXPECT_EQ(BossSays("!rehash").size(), 1u);
  Server().LoadMap(map);
  world_->Run(1.0);
  int turrets = 0, towers = 0;
  for (GameObject* object : Server().Objects()) {
    const std::string name = Server().Table().GetPresetName(object);
    if (name == "nod_turret_mp_improved") ++turrets;
    if (name == "gdi_guard_tower") ++towers;
  }
  EXPECT_EQ(turrets, 3);  // the two of the sample and the saved one
  EXPECT_EQ(towers, 3);
}

TEST_F(ControlCommands, DebugLooksInsideThePluginAndRunsSql) {
  int rows = 0;
  CommandTable(&rows);
  struct Case {
    std::string typed;
    std::vector<std::string> answer;
  } cases[] = {
      {"!debug channels",
       {std::string("PRIVMSG [DEBUG]  ") + kAdminChannel + " " + kPublicChannel}},
      {"!debug commands", {"PRIVMSG I have " + std::to_string(rows) + " commands registered"}},
      {"!debug worker", {"PRIVMSG worker flags: WORKER_RUNNING  WORKER_IDLE"}},
      {"!debug irc", {"PRIVMSG Your access is: ~"}},
      {"!debug Memory",
       {"PRIVMSG \x03"
        "4Sqlite Error:\x03 near \"Memory\": syntax error"}},
      {"!debug SELECT COUNT(*) FROM Bans", {"PRIVMSG Row #1", "PRIVMSG COUNT(*): 0"}},
      {"!debug INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES('a%s', 'b', 'c', 'd', 1); "
       "UPDATE Bans SET Reason = 'it''s' WHERE Nick = 'a%s'",
       {}},
      {"!debug SELECT Nick, Reason, NULL AS n FROM Bans",
       {"PRIVMSG Row #1", "PRIVMSG Nick: a%s", "PRIVMSG Reason: it's", "PRIVMSG n: NULL"}},
      {"!debug", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ChiefSays(c.typed, c.answer.size()), c.answer);
  }
  std::vector<std::string> memory = ChiefSays("!debug memory", 1);
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].rfind("PRIVMSG using ", 0), 0u) << memory[0];
  EXPECT_GT(std::atoi(memory[0].c_str() + 14), 1000);
  // In game the command is silently ignored.
  EXPECT_TRUE(BossSays("!debug SELECT 1").empty());
  EXPECT_TRUE(BossSays("!debug DELETE FROM Bans").empty());
  EXPECT_EQ(world_->Sql("SELECT COUNT(*) FROM Bans"), std::vector<std::string>{"1"});
}

// The database test writes for 30 s off the game thread: the game's frames
// and the IRC commands go on meanwhile; its rows land in databasetest.txt and
// its table is gone afterwards.
// A large result shows its first rows and says how many were left out; no
// statement can attach another file, though the rest runs as before.
TEST_F(ControlCommands, DebugSqlBoundsTheRowsItShowsAndAttachesNoFile) {
  std::vector<std::string> rows = ChiefSays(
      "!debug WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
      "< 100000) SELECT i FROM n",
      101);
  ASSERT_EQ(rows.size(), 101u);
  EXPECT_EQ(rows[0], "PRIVMSG Row #1");
  EXPECT_EQ(rows[99], "PRIVMSG i: 50");
  EXPECT_EQ(rows[100], "PRIVMSG 99950 more rows were left out.");
  // Rows too big for the bytes are left out too, the first of them included.
  EXPECT_EQ(ChiefSays("!debug SELECT zeroblob(100000) AS b", 1),
            std::vector<std::string>{"PRIVMSG 1 more row was left out."});

  const fs::path other = world_->Dir() / "other.db";
  // (SQLite words the refusal at the preparation and at the run apart.)
  const std::pair<std::string, std::string> cases[] = {
      {"!debug ATTACH '" + other.string() + "' AS x", "not authorized"},
      {"!debug VACUUM INTO '" + other.string() + "'", "authorization denied"},
  };
  for (const auto& [typed, error] : cases) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(ChiefSays(typed, 1), std::vector<std::string>{"PRIVMSG \x03"
                                                            "4Sqlite Error:\x03 " +
                                                            error});
    EXPECT_FALSE(fs::exists(other));
  }
  EXPECT_TRUE(ChiefSays("!debug VACUUM", 0).empty());
  EXPECT_EQ(ChiefSays("!debug SELECT COUNT(*) FROM Bans", 2),
            (std::vector<std::string>{"PRIVMSG Row #1", "PRIVMSG COUNT(*): 0"}));
}

// An operator's statement runs on the worker: the game goes on while it runs
// (a command typed after it is answered first), its rows come when it ends,
// and one that would never end is stopped.
TEST_F(ControlCommands, DebugSqlRunsWithoutHoldingTheGame) {
  Chief().Collect(30ms);
  const size_t from = Chief().Received().size();
  const uint64_t frames = Server().Frame();
  Chief().Send(std::string("PRIVMSG ") + kPublicChannel +
               " :!debug WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
               "SELECT COUNT(*) FROM n");
  EXPECT_EQ(ChiefSays("!mlimit", 1), std::vector<std::string>{"PRIVMSG Mine limit is: 30"});
  const std::string stopped =
      "PRIVMSG \x03"
      "4Sqlite Error:\x03 the statement took too long and was stopped";
  auto answered = [&] {
    Chief().Collect(2ms);
    for (const std::string& line : MessagesTo(Chief(), kPublicChannel, from))
      if (line == stopped) return true;
    return false;
  };
  ASSERT_TRUE(world_->RunUntil(answered, 60000ms));
  EXPECT_GT(Server().Frame() - frames, 30u);  // the frames went on meanwhile
  EXPECT_EQ(ChiefSays("!debug WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                      "WHERE i < 1000000) SELECT COUNT(*) FROM n",
                      2),
            (std::vector<std::string>{"PRIVMSG Row #1", "PRIVMSG COUNT(*): 1000000"}));
}

// A ban an operator's statement lifts is lifted in the copy of the bans kept
// beside Brox.db too (the statement runs on the worker's own connection):
// once the file cannot be read, a newcomer from the lifted ban's address is
// let in, and one from the address still banned is not.
TEST_F(ControlCommands, ABanLiftedByDebugSqlIsLiftedInTheCopyBesideBroxDb) {
  BossSays("!ban Alice cheat");
  BossSays("!ban Bob spam");
  ASSERT_TRUE(world_->RunUntil(
      [&] { return !Server().PlayerByName(L"Alice") && !Server().PlayerByName(L"Bob"); }));
  EXPECT_TRUE(ChiefSays("!debug DELETE FROM Bans WHERE Nick = 'Bob'", 0).empty());
  // The worker answers in order: the lift was taken in before this answer.
  EXPECT_EQ(ChiefSays("!debug SELECT Nick FROM Bans", 2),
            (std::vector<std::string>{"PRIVMSG Row #1", "PRIVMSG Nick: Alice"}));

  // Brox.db replaced by a file that is no database.
  const fs::path db = world_->Dir() / "Brox.db";
  {
    std::ofstream junk(db.string() + ".junk", std::ios::binary);
    junk << std::string(8192, 'x');
  }
  fs::rename(db.string() + ".junk", db);
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  world_->Run(1.0);

  const int robert = Server().Connect(L"Robert", "127.0.0.4", 0, kColourClient);
  const int alicia = Server().Connect(L"Alicia", "127.0.0.3", 0, kColourClient);
  ASSERT_TRUE(world_->RunUntil(
      [&] { return alicia < 0 || Server().IsKicked(L"Alicia") || !Server().Player(alicia); }));
  world_->Run(1.0);
  EXPECT_GT(robert, 0);
  EXPECT_FALSE(Server().IsKicked(L"Robert"));
  EXPECT_NE(Server().Player(robert), nullptr);
}

TEST_F(ControlCommands, DatabaseTestRunsWithoutHoldingTheGame) {
  EXPECT_EQ(ChiefSays("!debug databasetest", 1),
            std::vector<std::string>{
                "PRIVMSG Testing database. I will write as many rows as I can in 30 seconds."});
  const uint64_t frames = Server().Frame();
  // Other commands are answered while it writes, and a second test is refused.
  EXPECT_EQ(ChiefSays("!mlimit", 1), std::vector<std::string>{"PRIVMSG Mine limit is: 30"});
  EXPECT_EQ(ChiefSays("!debug databasetest", 1),
            std::vector<std::string>{"PRIVMSG A database test is running."});
  size_t from = Chief().Received().size();
  std::vector<std::string> got;
  world_->RunUntil(
      [&] {
        Chief().Collect(2ms);
        got.clear();  // the test's replies, not the game's relayed messages
        for (const std::string& line : MessagesTo(Chief(), kPublicChannel, from))
          if (line.rfind("PRIVMSG Now ", 0) == 0 || line.rfind("PRIVMSG Completed ", 0) == 0)
            got.push_back(line);
        return got.size() >= 2;
      },
      60000ms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GT(Server().Frame() - frames, 30u * 20);  // most of 30 s of game time went by
  int written = 0, results = 0;
  double seconds = -1;
  ASSERT_EQ(
      std::sscanf(got[0].c_str(), "PRIVMSG Now getting all the data. Wrote %d rows.", &written), 1)
      << got[0];
  ASSERT_EQ(std::sscanf(got[1].c_str(), "PRIVMSG Completed in %lf seconds. %d results total.",
                        &seconds, &results),
            2)
      << got[1];
  EXPECT_GT(written, 1000);
  EXPECT_EQ(results, written);
  EXPECT_GE(seconds, 0.0);
  std::ifstream file(world_->Dir() / "databasetest.txt");
  int lines = 0;
  for (std::string line; std::getline(file, line); ++lines)
    ASSERT_FALSE(line.empty() || line.find_first_not_of("0123456789") != std::string::npos) << line;
  EXPECT_EQ(lines, written);
  EXPECT_TRUE(world_->Sql("SELECT name FROM sqlite_master WHERE name = 'DatabaseTest'").empty());
}

// Stop holds the game's clock, damage and purchases through the host's code;
// Start resumes them and leaves the host's code exactly as it was before the
// first Stop, however many came.
TEST_F(ControlCommands, StopHoldsTheGameAndStartRestoresTheHostCodeExactly) {
  ASSERT_TRUE(Server().Code().Mapped());
  auto bytes = [&] {
    std::vector<uint8_t> out(11);
    EXPECT_TRUE(Server().Code().Read(0x472C95, out.data(), 6));
    EXPECT_TRUE(Server().Code().Read(0x4616A0, out.data() + 6, 5));
    return out;
  };
  const std::vector<uint8_t> before = bytes();
  Server().ExecuteLine("sim credits Bob 5000");
  EXPECT_EQ(BossSays("!stop"),
            std::vector<std::string>{std::string(kPage) + "The game is stopped."});
  EXPECT_EQ(ChiefSays("!stop", 1),
            std::vector<std::string>{"PRIVMSG The game is already stopped."});
  EXPECT_NE(bytes(), before);
  const unsigned held = Server().Info().TimeValue;
  world_->Run(3.0);
  EXPECT_EQ(Server().Info().TimeValue, held);
  EXPECT_FALSE(Server().ExecuteLine("sim damage Bob 10 Alice"));
  EXPECT_FALSE(Server().Buy(bob_, "CnC_GDI_Humm-vee"));

  EXPECT_EQ(ChiefSays("!start", 1), std::vector<std::string>{"PRIVMSG The game runs again."});
  world_->RunUntil([&] { return bytes() == before; });
  EXPECT_EQ(bytes(), before);
  world_->Run(3.0);
  EXPECT_GE(Server().Info().TimeValue, held + 2);
  EXPECT_TRUE(Server().ExecuteLine("sim damage Bob 10 Alice"));
  EXPECT_TRUE(Server().Buy(bob_, "CnC_GDI_Humm-vee"));
  // A Start without a Stop changes nothing.
  EXPECT_EQ(BossSays("!start"),
            std::vector<std::string>{std::string(kPage) + "The game is not stopped."});
  EXPECT_EQ(bytes(), before);
}

// The sample's access: a full moderator (@) may not run the commands that
// reach the console, the IRC server, Brox.ini or the database as written.
TEST_F(ControlCommands, TheSampleKeepsTheRawCommandsForFounders) {
  ASSERT_TRUE(SetRecord(alice_, '@'));
  for (const char* typed : {"!fds amsg x", "!raw QUIT", "!quit", "!debug SELECT 1"}) {
    SCOPED_TRACE(typed);
    size_t seen = SeenCount(L"Alice");
    Server().Chat(alice_, 0, hostsim::Widen(typed));
    std::vector<std::string> pages = Starting(SeenSince(Server(), L"Alice", seen), "[page");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].rfind(kErrorPage, 0), 0u) << pages[0];
    EXPECT_TRUE(SeenKind(L"Bob", 0, "[admin] x").empty());
  }
  EXPECT_FALSE(Server().QuitRequested());
}

}  // namespace
}  // namespace brox::test
