// Game chat through the plug-in's chat dispatcher, in hostsim: triggers and
// access, hidden command lines, shunned, muted and unknown speakers, private
// messages the plug-in delivers, chat sounds, the relays to IRC, and lines
// from strangers that must do nothing but be chat.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

constexpr const char* kVersionReply = "Brox version 0.6.1 written by Marlo.";

// Relayed texts as the IRC watchers read them (\x03 colour bytes kept); late
// join reports and the host's timed messages left out.
std::vector<std::string> Relayed(BroxWorld& world, IrcTestClient& watcher, const char* channel,
                                 size_t from, size_t count = 1) {
  return AwaitPlayerRelays(world, watcher, channel, from, count);
}

// Lets the reports that follow a join and a map load pass (the output
// restart, the extra-defence notice 5 s in, the address reports of `players`
// players), so later reads see only what the test caused.
void SettleJoins(BroxWorld& world, size_t players) {
  world.Run(6.0);
  world.RunUntil([&] {
    world.Admin().Collect(std::chrono::milliseconds(2));
    size_t reports = 0;
    for (const std::string& text : MessagesTo(world.Admin(), kAdminChannel))
      if (text.find("'s IP is: ") != std::string::npos) ++reports;
    return reports >= players;
  });
  // The first join restarts the paused output with a line of its own, which
  // may come after the reports, in both channels.
  for (auto [user, channel] :
       {std::pair{&world.Public(), kPublicChannel}, std::pair{&world.Admin(), kAdminChannel}}) {
    world.RunUntil([&] {
      user->Collect(std::chrono::milliseconds(2));
      for (const std::string& text : MessagesTo(*user, channel))
        if (text.find("restarting output") != std::string::npos) return true;
      return false;
    });
  }
}

TEST(GameChat, TheFirstWordRunsTheCommandWhoseTriggerItEqualsExactly) {
  BroxWorld world(OfflineChatWorld());
  ASSERT_TRUE(world.Start()) << world.Error();
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  ASSERT_GT(alice, 0);
  struct Case {
    const wchar_t* text;
    bool shown;
    std::vector<std::string> pages;
  } cases[] = {
      {L"!version", false, {std::string(kPage) + kVersionReply}},
      {L"!version and more words", false, {std::string(kPage) + kVersionReply}},
      {L"!site", false, {std::string(kPage) + "https://www.example.org/"}},  // second trigger
      {L"!Version", true, {}},   // in game the case counts
      {L"!versions", true, {}},  // whole words only
      {L" !version", true, {}},  // word 0 is empty
      {L"say !version", true, {}},
      {L"version", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << hostsim::Narrow(c.text) << "\"");
    size_t seen = server.PlayerLogLines(L"Alice").size();
    size_t shownBefore = server.ShownChat().size();
    EXPECT_EQ(server.Chat(alice, 0, c.text), c.shown);
    EXPECT_EQ(server.ShownChat().size(), shownBefore + (c.shown ? 1 : 0));
    EXPECT_EQ(Starting(SeenSince(server, L"Alice", seen), "[page"), c.pages);
  }
}

TEST(GameChat, APlayerBelowTheCommandsAccessIsRefusedAndTheLineHidden) {
  BroxWorld world(OfflineChatWorld({{"Brox.ini", "version", "Access", "@"}}));
  ASSERT_TRUE(world.Start()) << world.Error();
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  ASSERT_GT(alice, 0);
  struct Case {
    char access;
    std::string page;
  } cases[] = {
      {'p', std::string(kErrorPage) + "Sorry Alice, you are not allowed to use !version."},
      {'+', std::string(kErrorPage) + "Sorry Alice, you are not allowed to use !version."},
      {'%', std::string(kErrorPage) + "Sorry Alice, you are not allowed to use !version."},
      {'@', std::string(kPage) + kVersionReply},
      {'~', std::string(kPage) + kVersionReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "access " << c.access);
    ASSERT_TRUE(SetRecord(alice, c.access));
    size_t seen = server.PlayerLogLines(L"Alice").size();
    EXPECT_FALSE(server.Chat(alice, 0, L"!version"));
    EXPECT_EQ(Starting(SeenSince(server, L"Alice", seen), "[page"),
              std::vector<std::string>{c.page});
  }
  // The refusal names the trigger as configured, which the line matched.
  ASSERT_TRUE(SetRecord(alice, 'p'));
  size_t seen = server.PlayerLogLines(L"Alice").size();
  EXPECT_FALSE(server.Chat(alice, 2, L"!version", alice));
  EXPECT_EQ(Starting(SeenSince(server, L"Alice", seen), "[page"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Sorry Alice, you are not allowed to use !version."});
}

// Every access level against every command level: a player runs a command
// when his rank is at least its rank (+ 1, % 2, @ 3, & 4, ~ 5; anything
// else 0), and is refused otherwise. One command for each level, & among
// them, so that no two levels can pass for one another.
TEST(GameChat, EachAccessLevelRunsTheCommandsOfItsLevelAndBelowOnly) {
  const std::pair<const char*, char> commands[] = {
      {"ping", '+'}, {"time", '%'}, {"version", '@'}, {"server", '&'}, {"website", '~'}};
  std::vector<IniKey> keys;
  for (const auto& [name, access] : commands)
    keys.push_back({"Brox.ini", name, "Access", std::string(1, access)});
  BroxWorld world(OfflineChatWorld(keys));
  ASSERT_TRUE(world.Start()) << world.Error();
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  ASSERT_GT(alice, 0);
  const std::string levels = "p+%@&~";  // by rank, 0 to 5
  for (size_t player = 0; player < levels.size(); ++player) {
    ASSERT_TRUE(SetRecord(alice, levels[player]));
    for (size_t c = 0; c < std::size(commands); ++c) {
      const std::string trigger = std::string("!") + commands[c].first;
      SCOPED_TRACE(testing::Message() << "access " << levels[player] << ", " << trigger);
      size_t seen = server.PlayerLogLines(L"Alice").size();
      EXPECT_FALSE(server.Chat(alice, 0, hostsim::Widen(trigger)));
      std::vector<std::string> pages = Starting(SeenSince(server, L"Alice", seen), "[page");
      const std::string refusal =
          std::string(kErrorPage) + "Sorry Alice, you are not allowed to use " + trigger + ".";
      const bool runs = player >= c + 1;  // command c has rank c + 1
      ASSERT_FALSE(pages.empty());
      if (runs)
        EXPECT_NE(pages[0], refusal);
      else
        EXPECT_EQ(pages, std::vector<std::string>{refusal});
    }
  }
}

TEST(GameChat, OnlyTheFirstCommandOfASharedTriggerIsTriedInGame) {
  BroxWorld world(OfflineChatWorld({{"Brox.ini", "version", "Trigger", "!info"},
                                    {"Brox.ini", "version", "Access", "@"},
                                    {"Brox.ini", "website", "Trigger", "!info"}}));
  ASSERT_TRUE(world.Start()) << world.Error();
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  ASSERT_GT(alice, 0);
  EXPECT_FALSE(server.Chat(alice, 0, L"!info"));
  EXPECT_EQ(Starting(server.PlayerLogLines(L"Alice"), "[page"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Sorry Alice, you are not allowed to use !info."});
}

TEST(GameChat, ShunnedAndUnknownSpeakersChatButRunNothing) {
  BroxWorld world(ChatWorld());
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  int bob = server.Connect(L"Bob", "127.0.0.3", 1, kColourClient);
  ASSERT_GT(bob, 0);
  ASSERT_TRUE(SetRecord(alice, '~', false, true));
  SettleJoins(world, 2);
  ForgetRecord(bob);
  size_t admin = world.Admin().Received().size();
  size_t pub = world.Public().Received().size();
  EXPECT_TRUE(server.Chat(alice, 0, L"!version"));
  EXPECT_TRUE(server.Chat(bob, 0, L"!version"));
  EXPECT_TRUE(Starting(server.PlayerLogLines(L"Alice"), "[page").empty());
  EXPECT_TRUE(Starting(server.PlayerLogLines(L"Bob"), "[page").empty());
  // Both lines are relayed as chat (Bob without a record shows no access).
  std::vector<std::string> expected = {
      "PRIVMSG \x03"
      "4~Alice\x03"
      "15: !version",
      "PRIVMSG \x03"
      "8Bob\x03"
      "15: !version"};
  EXPECT_EQ(Relayed(world, world.Admin(), kAdminChannel, admin, 2), expected);
  EXPECT_EQ(Relayed(world, world.Public(), kPublicChannel, pub, 2), expected);
}

TEST(GameChat, RelaysGoToTheChannelsOfTheirClassInTheirFormats) {
  BroxWorld world(ChatWorld());
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  int bob = server.Connect(L"Bob", "127.0.0.3", 1, kColourClient);
  ASSERT_GT(bob, 0);
  ASSERT_TRUE(SetRecord(alice, '@'));
  SettleJoins(world, 2);
  struct Case {
    int sender, type, receiver;
    const wchar_t* text;
    std::string admin;  // what the administrators' channel reads
    bool toPublic;      // the public channel reads the same
  } cases[] = {
      {alice, 0, -1, L"hello all",
       "\x03"
       "4@Alice\x03"
       "15: hello all",
       true},
      {bob, 0, -1, L"hi",
       "\x03"
       "8Bob\x03"
       "15: hi",
       true},
      {bob, 1, -1, L"rush now",
       "\x03"
       "8(Team) Bob\x03"
       "15: rush now",
       false},
      {alice, 2, bob, L"psst",
       "\x03"
       "4@Alice\x03"
       "5 -> \x03"
       "8Bob\x03"
       "15: psst",
       false},
      // Format characters in the text are text.
      {bob, 0, -1, L"100% %s %S %n",
       "\x03"
       "8Bob\x03"
       "15: 100% %s %S %n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hostsim::Narrow(c.text));
    size_t admin = world.Admin().Received().size();
    size_t pub = world.Public().Received().size();
    server.Chat(c.sender, c.type, c.text, c.receiver);
    EXPECT_EQ(Relayed(world, world.Admin(), kAdminChannel, admin),
              std::vector<std::string>{"PRIVMSG " + c.admin});
    EXPECT_EQ(
        Relayed(world, world.Public(), kPublicChannel, pub, c.toPublic ? 1 : 0),
        c.toPublic ? std::vector<std::string>{"PRIVMSG " + c.admin} : std::vector<std::string>{});
  }
}

TEST(GameChat, PrivateMessagesAreDeliveredByThePluginAlsoFromMutedPlayers) {
  BroxWorld world(ChatWorld());
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  int bob = server.Connect(L"Bob", "127.0.0.3", 1, kColourClient);
  ASSERT_GT(bob, 0);
  for (bool muted : {false, true}) {
    SCOPED_TRACE(muted ? "muted" : "not muted");
    ASSERT_TRUE(SetRecord(alice, 'p', muted));
    size_t seen = server.PlayerLogLines(L"Bob").size();
    size_t shown = server.ShownChat().size();
    EXPECT_FALSE(server.Chat(alice, 2, L"meet at the hand", bob));
    EXPECT_EQ(server.ShownChat().size(), shown);
    EXPECT_EQ(Starting(SeenSince(server, L"Bob", seen), "[page"),
              std::vector<std::string>{std::string(kPage) + "[PM] Alice: meet at the hand"});
  }
}

TEST(GameChat, AMutedPlayersChatIsHiddenAndRelayedToAdministratorsOnly) {
  BroxWorld world(ChatWorld());
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  ASSERT_GT(alice, 0);
  ASSERT_TRUE(SetRecord(alice, 'p', true));
  SettleJoins(world, 1);
  size_t admin = world.Admin().Received().size();
  size_t pub = world.Public().Received().size();
  EXPECT_FALSE(server.Chat(alice, 0, L"let me talk"));
  EXPECT_FALSE(server.Chat(alice, 1, L"team talk"));
  EXPECT_TRUE(server.ShownChat().empty());
  EXPECT_EQ(Relayed(world, world.Admin(), kAdminChannel, admin, 2),
            (std::vector<std::string>{"PRIVMSG \x03"
                                      "4Alice\x03"
                                      "15: let me talk",
                                      "PRIVMSG \x03"
                                      "4(Team) Alice\x03"
                                      "15: team talk"}));
  // (Game events held until the bot joined may still come in there.)
  for (const std::string& line : Relayed(world, world.Public(), kPublicChannel, pub, 0))
    EXPECT_EQ(line.find("talk"), std::string::npos) << line;
  // A muted player still runs commands.
  EXPECT_FALSE(server.Chat(alice, 0, L"!version"));
  EXPECT_EQ(Starting(server.PlayerLogLines(L"Alice"), "[page"),
            std::vector<std::string>{std::string(kPage) + kVersionReply});
}

TEST(GameChat, AChatTextThatIsPartOfASoundTriggerPlaysItsSound) {
  // Sample Sounds.ini: lol laugh1.wav, gg good_game.wav, ...
  BroxWorld world(OfflineChatWorld());
  ASSERT_TRUE(world.Start()) << world.Error();
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  ASSERT_GT(alice, 0);
  struct Case {
    const wchar_t* text;
    std::vector<std::string> sounds;
  } cases[] = {
      {L"lol", {"[sound] laugh1.wav"}},
      {L"lo", {"[sound] laugh1.wav"}},
      {L"l", {"[sound] laugh1.wav"}},
      {L"gg", {"[sound] good_game.wav"}},
      {L"lol!", {}},
      {L"LOL", {}},
      {L"lol gg", {}},
      {L"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hostsim::Narrow(c.text));
    size_t seen = server.PlayerLogLines(L"Alice").size();
    EXPECT_TRUE(server.Chat(alice, 0, c.text));
    EXPECT_EQ(Starting(SeenSince(server, L"Alice", seen), "[sound]"), c.sounds);
  }
}

// Says `line` as `player`, then a marker line, and returns what the
// administrators' channel read up to the marker: what `line` made (the link
// keeps the order).
std::vector<std::string> RelayOf(BroxWorld& world, int player, const std::wstring& line) {
  size_t admin = world.Admin().Received().size();
  EXPECT_TRUE(world.Server().Chat(player, 0, line));
  std::string marker = "marker" + std::to_string(admin);
  world.Server().Chat(player, 0, hostsim::Widen(marker));
  std::vector<std::string> relayed;
  world.RunUntil([&] {
    world.Admin().Collect(std::chrono::milliseconds(2));
    relayed = MessagesTo(world.Admin(), kAdminChannel, admin);
    return !relayed.empty() && relayed.back().find(marker) != std::string::npos;
  });
  if (!relayed.empty() && relayed.back().find(marker) != std::string::npos) relayed.pop_back();
  return relayed;
}

// The plug-in's greeting in the administrators' channel after entry `from`:
// it had to connect again.
size_t Greetings(BroxWorld& world, size_t from) {
  size_t count = 0;
  for (const std::string& text : MessagesTo(world.Admin(), kAdminChannel, from))
    if (text.find("is here.") != std::string::npos) ++count;
  return count;
}

// Lines from strangers: none may crash, make more than its one relay line,
// reach the console or run a command it does not name.
TEST(GameChat, StrangersLinesAreOnlyChat) {
  BroxWorld world(ChatWorld({{"Brox.ini", "AutoAnnounce", "Time", "100000"}}));
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  ASSERT_GT(alice, 0);
  SettleJoins(world, 1);
  size_t settled = world.Admin().Received().size();
  const std::wstring lines[] = {
      L"",
      L"      ",
      L"!",
      L"! version",
      L"!rules\nmsg injected",
      L"!rules\r\nQUIT :gone",
      L"hi\rPRIVMSG #brox :forged",
      L"\x03"
      L"4red \x02"
      L"bold \x01"
      L"ACTION x\x01",
      L"%s%s%s%n%S%ls",
      L"O'Neil \"quoted\" '; DROP TABLE Bans; --",
      L"!version" + std::wstring(1, L'\xD800') + L"\x110000",
      std::wstring(L"nul\0!rules", 10),
  };
  for (const std::wstring& line : lines) {
    SCOPED_TRACE(testing::Message() << "line of " << line.size()
                                    << " characters: " << hostsim::Narrow(line.substr(0, 40)));
    size_t seen = server.PlayerLogLines(L"Alice").size();
    std::vector<std::string> relayed = RelayOf(world, alice, line);
    EXPECT_EQ(relayed.size(), 1u);
    for (const std::string& text : relayed) {
      EXPECT_EQ(text.find('\r'), std::string::npos);
      EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    std::vector<std::string> seenNow = SeenSince(server, L"Alice", seen);
    EXPECT_EQ(Starting(seenNow, "[page"), std::vector<std::string>{});
    EXPECT_EQ(Starting(seenNow, "[host]"), std::vector<std::string>{});
  }
  EXPECT_EQ(Greetings(world, settled), 0u);
}

// A player's long line (600 bytes of UTF-8, or a 2000-character word) made a
// relay line longer than an IRC server takes (512 bytes); the server dropped
// the plug-in, which lost its output until it was back.
TEST(GameChat, ALongChatLineDoesNotDropTheIrcLink) {
  BroxWorld world(ChatWorld({{"Brox.ini", "AutoAnnounce", "Time", "100000"}}));
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  int alice = server.Connect(L"Alice", "127.0.0.2", 0, kColourClient);
  ASSERT_GT(alice, 0);
  SettleJoins(world, 1);
  size_t settled = world.Admin().Received().size();
  std::wstring longWord(2000, L'w');
  for (const std::wstring& line : {std::wstring(300, L'\x00e9'), longWord}) {
    SCOPED_TRACE(testing::Message() << line.size() << " characters");
    EXPECT_GE(RelayOf(world, alice, line).size(), 1u);
    EXPECT_EQ(Greetings(world, settled), 0u);
  }
  // A 2000-character argument does not stop a command.
  size_t seen = server.PlayerLogLines(L"Alice").size();
  EXPECT_FALSE(server.Chat(alice, 0, L"!version " + longWord));
  EXPECT_EQ(Starting(SeenSince(server, L"Alice", seen), "[page"),
            std::vector<std::string>{std::string(kPage) + kVersionReply});
  RelayOf(world, alice, L"after");
  EXPECT_EQ(Greetings(world, settled), 0u);
}

}  // namespace
}  // namespace brox::test
