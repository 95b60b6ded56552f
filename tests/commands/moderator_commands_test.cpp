// Moderator management through a real ngircd and hostsim: auth gives a
// listed moderator the lower of his channel status and his listed access, and
// only to the one player bearing his game nick; temporary moderators come and
// go with their commands and with the player; the two lists show who holds
// access. No path lets an ordinary player or IRC user raise anybody's access.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

// The moderators of these tests. The channel status each IRC nick is given
// is in kUsers.
const std::vector<IniKey> kModerators = {
    {"Brox.ini", "Moderators", "01", "Alice AliceIrc ~"},
    {"Brox.ini", "Moderators", "02", "Bob BobIrc &"},
    {"Brox.ini", "Moderators", "03", "Carol CarolIrc @"},
    {"Brox.ini", "Moderators", "04", "Dave DaveIrc @"},
    {"Brox.ini", "Moderators", "05", "Ma MaIrc @"},
    {"Brox.ini", "Moderators", "06", "Eva EveIrc +"},
    {"Brox.ini", "Moderators", "07", "Zed ZedIrc ~"},
    {"Brox.ini", "Moderators", "08", "Zed ZedIrc %"},
};

const std::vector<WorldOptions::IrcUser> kUsers = {
    {"AliceIrc", '@'}, {"BobIrc", '~'}, {"CarolIrc", 0}, {"DaveIrc", '@'}, {"MaIrc", '@'},
    {"eveIrc", '@'},   {"ZedIrc", '~'}, {"Opped", '@'},  {"Plain", 0},
};

class ModeratorCommands : public ::testing::Test {
 protected:
  void Start(std::vector<IniKey> keys = {}, std::vector<WorldOptions::IrcUser> users = {}) {
    std::vector<IniKey> all = kModerators;
    all.insert(all.end(), keys.begin(), keys.end());
    users.insert(users.begin(), kUsers.begin(), kUsers.end());
    WorldOptions options = ChatWorld(all, users);
    // The cases come in bursts; the sample's timed announcements would
    // come among the ones the cases make.
    options.ircFloodLimit = false;
    options.removed = {{"Brox.ini", "AutoAnnounce", "01", ""}};
    world_ = std::make_unique<BroxWorld>(std::move(options));
    BROX_START_WORLD(*world_);
    std::vector<std::string> names;
    for (const wchar_t* name :
         {L"Alice", L"Bob", L"Carol", L"Marta", L"Maria", L"Zed", L"Eve", L"Pat"}) {
      int id = Server().Connect(name, "127.0.0.2", -1, kColourClient);
      ASSERT_GT(id, 0);
      ids_[hostsim::Narrow(name)] = id;
      names.push_back(hostsim::Narrow(name));
    }
    world_->Run(6.0);  // past the level's defences notice
    ASSERT_TRUE(AwaitJoinReports(*world_, world_->User("Plain"), names, false));
  }
  hostsim::Server& Server() { return world_->Server(); }

  // Says `text` in the public channel as `nick`; returns the channel's
  // messages and notices to the speaker, waiting for `expected` of them.
  std::vector<std::string> Say(const std::string& nick, const std::string& text,
                               size_t expected = 1) {
    IrcTestClient& user = world_->User(nick);
    // What the server passed on before reaches `user` ahead of its answer to
    // a PING: an answer to an earlier line is not taken for this one's.
    const std::string token = "said" + std::to_string(++pings_);
    user.Send("PING :" + token);
    user.WaitFor([&](const std::string& line) {
      return line.find(" PONG ") != std::string::npos && line.find(token) != std::string::npos;
    });
    size_t from = user.Received().size();
    user.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text);
    // The game's announcements come back relayed ("Host: ..."): not answers.
    auto answers = [&] {
      std::vector<std::string> out;
      for (const std::string& line : MessagesTo(user, kPublicChannel, from))
        if (!IsGameReport(line) && !IsHostRelay(line)) out.push_back(line);
      for (const std::string& notice : MessagesTo(user, nick, from)) out.push_back(notice);
      return out;
    };
    world_->RunUntil([&] {
      user.Collect(std::chrono::milliseconds(2));
      return answers().size() >= expected;
    });
    world_->Run(0.3);
    user.Collect(std::chrono::milliseconds(30));
    std::vector<std::string> out = answers();
    return out;
  }
  // What the game announced ("[host] ...", as Pat saw it) while and after
  // `action` ran, waiting for `count` announcements.
  template <typename Action>
  std::vector<std::string> Announced(Action action, size_t count = 0) {
    size_t seen = Server().PlayerLogLines(L"Pat").size();
    action();
    world_->RunUntil(
        [&] { return Starting(SeenSince(Server(), L"Pat", seen), "[host]").size() >= count; });
    world_->Run(0.2);
    return Starting(SeenSince(Server(), L"Pat", seen), "[host]");
  }
  // Who holds access, as the channel is told.
  std::string Mods() {
    std::vector<std::string> lines = Say("Plain", "!showmods");
    return lines.size() == 1 ? lines[0] : "(" + std::to_string(lines.size()) + " lines)";
  }
  // Pages `name` got while he typed `text` in game.
  std::vector<std::string> Type(const std::string& name, const std::string& text) {
    std::wstring wide = hostsim::Widen(name);
    size_t seen = Server().PlayerLogLines(wide).size();
    Server().Chat(ids_.at(name), 0, hostsim::Widen(text));
    return Starting(SeenSince(Server(), wide, seen), "[page");
  }

  std::unique_ptr<BroxWorld> world_;
  std::map<std::string, int> ids_;
  int pings_ = 0;
};

TEST_F(ModeratorCommands, AuthGivesTheLowerOfChannelStatusAndListedAccessToTheGameNick) {
  Start();
  struct Case {
    const char* nick;
    std::vector<std::string> announced;
    std::vector<std::string> channel;
  } cases[] = {
      // status @, listed ~: @, article "a"
      {"AliceIrc", {"[host] Alice is a full moderator."}, {}},
      // status ~, listed &: &, article "an"
      {"BobIrc", {"[host] Bob is an administrator."}, {}},
      // no status, listed @: level 0, a normal player
      {"CarolIrc", {"[host] Carol is a normal player."}, {}},
      // status ~, listed ~ and then %: every entry of his nick counts
      {"ZedIrc", {"[host] Zed is a half moderator."}, {}},
      // Dave is not in the game; "Ma" is part of Marta and Maria
      {"DaveIrc",
       {},
       {"PRIVMSG DaveIrc, your game nick is not in game. Join first, then use !auth."}},
      {"MaIrc", {}, {"PRIVMSG MaIrc, your game nick is not in game. Join first, then use !auth."}},
      // the list says EveIrc: letter case counts
      {"eveIrc", {}, {"PRIVMSG eveIrc, you are not on the moderator list, !auth refused."}},
      // a channel operator who is not listed
      {"Opped", {}, {"PRIVMSG Opped, you are not on the moderator list, !auth refused."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nick);
    std::vector<std::string> channel;
    EXPECT_EQ(
        Announced([&] { channel = Say(c.nick, "!auth", c.channel.size()); }, c.announced.size()),
        c.announced);
    EXPECT_EQ(channel, c.channel);
  }
  EXPECT_EQ(Mods(), "PRIVMSG Moderators in-game: @Alice &Bob %Zed");
  // In game the command is for IRC only.
  EXPECT_EQ(
      Type("Alice", "!auth"),
      std::vector<std::string>{std::string(kErrorPage) + "Alice, !auth can only be used on IRC."});
}

TEST_F(ModeratorCommands, AuthGivesAccessOnlyToThePlayerWhoseNameIsTheGameNickExactly) {
  Start({{"Brox.ini", "Moderators", "09", "SomeMod SomeModIrc @"},
         {"Brox.ini", "Moderators", "10", "Helper HelperIrc %"}},
        {{"SomeModIrc", '@'}, {"HelperIrc", '%'}});
  // Look-alikes: a longer name, and the game nick in other letter case.
  for (const wchar_t* name : {L"SomeModX", L"helper"})
    ASSERT_GT(Server().Connect(name, "127.0.0.2", -1, kColourClient), 0);
  ASSERT_TRUE(AwaitJoinReports(*world_, world_->User("Plain"), {"SomeModX", "helper"}, false));
  const std::string notInGame = ", your game nick is not in game. Join first, then use !auth.";
  for (const char* nick : {"SomeModIrc", "HelperIrc"}) {
    SCOPED_TRACE(nick);
    std::vector<std::string> channel;
    EXPECT_EQ(Announced([&] { channel = Say(nick, "!auth"); }), std::vector<std::string>{});
    EXPECT_EQ(channel, std::vector<std::string>{"PRIVMSG " + std::string(nick) + notInGame});
  }
  EXPECT_EQ(Mods(), "PRIVMSG No moderators in-game.");
  // The moderator himself joins: he, and nobody else, is named and gets it.
  ASSERT_GT(Server().Connect(L"SomeMod", "127.0.0.2", -1, kColourClient), 0);
  ASSERT_TRUE(AwaitJoinReports(*world_, world_->User("Plain"), {"SomeMod"}, false));
  EXPECT_EQ(Announced([&] { Say("SomeModIrc", "!auth", 0); }, 1),
            std::vector<std::string>{"[host] SomeMod is a full moderator."});
  EXPECT_EQ(Mods(), "PRIVMSG Moderators in-game: @SomeMod");
}

TEST_F(ModeratorCommands, AModeratorWhoLostHisChannelStatusGetsNothingFromAuth) {
  Start();
  ASSERT_EQ(Announced([&] { Say("AliceIrc", "!auth", 0); }, 1),
            std::vector<std::string>{"[host] Alice is a full moderator."});
  // An IRC operator takes his status; the plug-in learns it from the server.
  IrcTestClient& op = world_->Public();
  IrcTestClient& alice = world_->User("AliceIrc");
  size_t from = alice.Received().size();
  op.Send(std::string("MODE ") + kPublicChannel + " -o AliceIrc");
  world_->RunUntil([&] {
    alice.Collect(std::chrono::milliseconds(2));
    std::vector<std::string> lines = alice.Received();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find("MODE " + std::string(kPublicChannel) + " -o AliceIrc") !=
          std::string::npos)
        return true;
    return false;
  });
  // The plug-in asks the server for the members again; until their answer
  // arrives an auth still sees the old status, so ask a bounded few times.
  std::vector<std::string> announced;
  for (int i = 0; i < 20; ++i) {
    announced = Announced([&] { Say("AliceIrc", "!auth", 0); }, 1);
    if (announced != std::vector<std::string>{"[host] Alice is a full moderator."}) break;
    world_->Run(0.5);
  }
  EXPECT_EQ(announced, std::vector<std::string>{"[host] Alice is a normal player."});
  EXPECT_EQ(Mods(), "PRIVMSG No moderators in-game.");
}

TEST_F(ModeratorCommands, TemporaryModeratorsComeAndGoWithTheirCommandsAndThePlayer) {
  Start({{"Brox.ini", "ping", "Access", "%"}});
  ASSERT_TRUE(SetRecord(ids_["Pat"], '~'));  // a founder in game
  struct Case {
    const char* text;
    std::vector<std::string> announced;
    std::vector<std::string> pages;
  } cases[] = {
      {"!addtemp Eve", {"[host] Eve has been made a temporary moderator."}, {}},
      {"!addtemp Alice",
       {},
       {std::string(kErrorPage) + "Alice is a moderator already! He should use !auth."}},
      {"!addtemp",
       {},
       {std::string(kErrorPage) +
        "Not enough arguments. Type !help or see the usage of !addtemp. Usage: !addtemp <player>"}},
      {"!addtemp Nobody",
       {},
       {std::string(kErrorPage) + "!addtemp - no player in game matches that name."}},
      {"!addtemp Mar",
       {},
       {std::string(kErrorPage) +
        "!addtemp - several players match that name, please type more of it."}},
      {"!deltemp Marta",
       {},
       {std::string(kErrorPage) + "This player isn't a temporary moderator."}},
      {"!deltemp Bob",
       {},
       {std::string(kErrorPage) + "You cannot remove status from a moderator."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> pages;
    EXPECT_EQ(Announced([&] { pages = Type("Pat", c.text); }), c.announced);
    EXPECT_EQ(pages, c.pages);
  }
  EXPECT_EQ(Mods(), "PRIVMSG Moderators in-game: %Eve ~Pat");
  EXPECT_EQ(Type("Eve", "!ping"),
            std::vector<std::string>{std::string(kPage) + "Your ping is: 50"});
  // From IRC too; a temporary moderator set back is an ordinary player.
  EXPECT_EQ(Announced([&] { Say("BobIrc", "!auth", 0); }, 1),
            std::vector<std::string>{"[host] Bob is an administrator."});
  EXPECT_EQ(Announced([&] { Say("BobIrc", "!deltemp eve", 0); }, 1),
            std::vector<std::string>{"[host] Eve is no longer a temporary moderator"});
  EXPECT_EQ(Type("Eve", "!ping"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Sorry Eve, you are not allowed to use !ping."});
  // A higher access is replaced too; then the player leaves and comes back.
  Announced([&] { Say("AliceIrc", "!auth", 0); }, 1);
  EXPECT_EQ(Announced([&] { Say("BobIrc", "!addtemp Marta", 0); }, 1),
            std::vector<std::string>{"[host] Marta has been made a temporary moderator."});
  EXPECT_EQ(Say("BobIrc", "!addtemp Alice"),
            std::vector<std::string>{"PRIVMSG Alice is a moderator already! He should use !auth."});
  Server().Disconnect(ids_["Marta"]);
  world_->Run(1.0);
  ids_["Marta"] = Server().Connect(L"Marta", "127.0.0.2", -1, kColourClient);
  ASSERT_GT(ids_["Marta"], 0);
  world_->Run(2.0);
  EXPECT_EQ(Mods(), "PRIVMSG Moderators in-game: @Alice &Bob ~Pat");
  EXPECT_EQ(Type("Marta", "!ping"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Sorry Marta, you are not allowed to use !ping."});
}

TEST_F(ModeratorCommands, NoOrdinaryPlayerOrIrcUserRaisesAnybodysAccess) {
  Start();
  const std::string denied = "Sorry Pat, you are not allowed to use ";
  for (const char* text : {"!addtemp Pat", "!addtemp Eve", "!deltemp Eve", "!auth"}) {
    SCOPED_TRACE(text);
    std::vector<std::string> pages;
    EXPECT_TRUE(Announced([&] { pages = Type("Pat", text); }).empty());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].rfind(kErrorPage, 0), 0u) << pages[0];
  }
  struct Case {
    const char* nick;
    const char* text;
  } cases[] = {
      {"Plain", "!addtemp Pat"},     // no status, not listed
      {"Opped", "!addtemp Pat"},     // @ in the channel, not listed
      {"CarolIrc", "!addtemp Pat"},  // listed @, no status
      {"Plain", "!auth"},           {"Opped", "!auth"}, {"eveIrc", "!auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nick) + " " + c.text);
    EXPECT_TRUE(Announced([&] { Say(c.nick, c.text); }).empty());
  }
  EXPECT_EQ(Mods(), "PRIVMSG No moderators in-game.");
}

TEST_F(ModeratorCommands, StrangeNamesAreOnlyNames) {
  Start();
  ASSERT_TRUE(SetRecord(ids_["Pat"], '~'));
  int odd = Server().Connect(
      L"%s'O\"Neil\x03"
      L"4",
      "127.0.0.3", 0, kColourClient);
  ASSERT_GT(odd, 0);
  world_->Run(1.0);
  const std::string notFound =
      std::string(kErrorPage) + "!addtemp - no player in game matches that name.";
  // Long, but short enough that the chat line relayed to IRC stays one line.
  const std::string longWord(300, 'w');
  struct Case {
    std::string text;
    std::vector<std::string> announced;
    std::vector<std::string> pages;
  } cases[] = {
      {"!addtemp ''", {}, {notFound}},
      {"!addtemp %n%n%s", {}, {notFound}},
      {"!addtemp \xC3\xBC"
       "ber",
       {},
       {notFound}},
      {"!addtemp " + longWord, {}, {notFound}},
      {"!addtemp %s'o\"neil extra words",
       {"[host] %s'O\"Neil\x03"
        "4 has been made a temporary moderator."},
       {}},
      {"!deltemp 'O\"",
       {"[host] %s'O\"Neil\x03"
        "4 is no longer a temporary moderator"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::vector<std::string> pages;
    EXPECT_EQ(Announced([&] { pages = Type("Pat", c.text); }, c.announced.size()), c.announced);
    EXPECT_EQ(pages, c.pages);
  }
  EXPECT_EQ(Mods(), "PRIVMSG Moderators in-game: ~Pat");
}

TEST_F(ModeratorCommands, ShowModsBreaksLongListsAndModListShowsTheConfiguredOnes) {
  Start({{"Brox.ini", "Moderators", "09", "Pat PatIrc @"}});
  for (int i = 0; i < 12; ++i) {
    std::wstring name = L"Temporary" + std::to_wstring(i);
    int id = Server().Connect(name, "127.0.0.3", -1, kColourClient);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(SetRecord(id, '%'));
  }
  world_->Run(1.0);
  std::vector<std::string> lines = Say("Plain", "!showmods", 2);
  std::vector<std::string> announced = Announced([&] { Type("Pat", "!mods"); }, 2);
  for (const auto& [list, prefix] :
       {std::pair{lines, std::string("PRIVMSG ")}, std::pair{announced, std::string("[host] ")}}) {
    SCOPED_TRACE(prefix);
    ASSERT_EQ(list.size(), 2u);
    std::string all;
    for (const std::string& line : list) {
      std::string text = line.substr(prefix.size());
      ASSERT_EQ(text.rfind("Moderators in-game:", 0), 0u) << text;
      // A line goes out once it has grown past 128 characters, not before.
      if (&line == &list.front()) {
        EXPECT_GT(text.size(), 128u) << text;
        EXPECT_LT(text.size(), 128u + 2 + 12) << text;
      }
      all += text.substr(std::string("Moderators in-game:").size());
    }
    std::string expected;
    for (int i = 0; i < 12; ++i) expected += " %Temporary" + std::to_string(i);
    EXPECT_EQ(all, expected);
  }
  std::vector<std::string> modlist = Say("Plain", "!modlist", 9);
  ASSERT_EQ(modlist.size(), 9u);
  EXPECT_EQ(modlist[0], "PRIVMSG In-Game: Alice  IRC: AliceIrc  Status: ~");
  EXPECT_EQ(modlist[8], "PRIVMSG In-Game: Pat  IRC: PatIrc  Status: @");
}

TEST(ModeratorList, AnEmptyModeratorListSaysSo) {
  WorldOptions options = ChatWorld({}, {{"Plain", 0}});
  options.removed = {{"Brox.ini", "Moderators", "01", ""},
                     {"Brox.ini", "Moderators", "02", ""},
                     {"Brox.ini", "Moderators", "03", ""},
                     {"Brox.ini", "Moderators", "04", ""}};
  BroxWorld world(options);
  BROX_START_WORLD(world);
  IrcTestClient& plain = world.User("Plain");
  plain.Collect(std::chrono::milliseconds(30));
  size_t from = plain.Received().size();
  plain.Send(std::string("PRIVMSG ") + kPublicChannel + " :!modlist");
  EXPECT_EQ(AwaitMessages(world, plain, kPublicChannel, from, 1),
            std::vector<std::string>{"PRIVMSG No moderators found."});
  from = plain.Received().size();
  plain.Send(std::string("PRIVMSG ") + kPublicChannel + " :!auth");
  EXPECT_EQ(
      AwaitMessages(world, plain, kPublicChannel, from, 1),
      std::vector<std::string>{"PRIVMSG Plain, you are not on the moderator list, !auth refused."});
}

}  // namespace
}  // namespace brox::test
