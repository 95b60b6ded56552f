// The information commands in game and on IRC: the same answer on both
// sides (a page to the player, a line to the channel), and the rules, which
// are said to every player whoever asked.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

// The answer to `text`: the player's pages and the channel's lines.
struct Answers {
  std::vector<std::string> game;
  std::vector<std::string> irc;
};

Answers Ask(BroxWorld& world, int player, const std::wstring& name, IrcTestClient& user,
            const std::string& text, size_t ircLines) {
  size_t seen = world.Server().PlayerLogLines(name).size();
  world.Server().Chat(player, 0, hostsim::Widen(text));
  Answers answers;
  answers.game = Starting(SeenSince(world.Server(), name, seen), "[page");
  user.Collect(std::chrono::milliseconds(30));
  size_t from = user.Received().size();
  user.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text);
  answers.irc = AwaitMessages(world, user, kPublicChannel, from, ircLines);
  return answers;
}

// "dd/mm/YYYY HH:MM:SS"
bool IsLocalTime(const std::string& text) {
  const std::string shape = "00/00/0000 00:00:00";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  return true;
}

std::string LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
  return text;
}

class InformationCommands : public ::testing::Test {
 protected:
  void StartWith(std::vector<IniKey> keys, std::vector<IniKey> removed = {}) {
    WorldOptions options = ChatWorld(std::move(keys), {{"Asker", 0}});
    options.removed = std::move(removed);
    world_ = std::make_unique<BroxWorld>(options);
    if (!NgircdServer::Available()) GTEST_SKIP() << "ngircd is missing";
    ASSERT_TRUE(world_->Start()) << world_->Error();
    alice_ = world_->Server().Connect(L"Alice", "127.0.0.2", 0, kColourClient);
    ASSERT_GT(alice_, 0);
    world_->Run(6.0);  // past the join and map-load reports
  }
  Answers Ask(const std::string& text, size_t ircLines = 1) {
    return brox::test::Ask(*world_, alice_, L"Alice", world_->User("Asker"), text, ircLines);
  }
  std::unique_ptr<BroxWorld> world_;
  int alice_ = -1;
};

TEST_F(InformationCommands, VersionWebsiteAndTimeGiveTheSameTextOnBothSides) {
  StartWith({});
  struct Case {
    const char* text;
    std::string answer;
  } cases[] = {
      {"!version", "Brox version 0.6.1 written by Marlo."},
      {"!website", "https://www.example.org/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Answers answers = Ask(c.text);
    EXPECT_EQ(answers.game, std::vector<std::string>{kPage + c.answer});
    EXPECT_EQ(answers.irc, std::vector<std::string>{"PRIVMSG " + c.answer});
  }
  std::string before = LocalNow();
  Answers time = Ask("!time");
  std::string after = LocalNow();
  const std::string prefix = "Server local time: ";
  ASSERT_EQ(time.game.size(), 1u);
  std::string page = time.game[0].substr(std::string(kPage).size());
  ASSERT_EQ(page.rfind(prefix, 0), 0u) << page;
  std::string stamp = page.substr(prefix.size());
  EXPECT_TRUE(IsLocalTime(stamp)) << page;
  EXPECT_TRUE(stamp == before || stamp == after) << page;
  ASSERT_EQ(time.irc.size(), 1u);
  std::string line = time.irc[0].substr(std::string("PRIVMSG ").size());
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  EXPECT_TRUE(IsLocalTime(line.substr(prefix.size()))) << line;
}

TEST_F(InformationCommands, AWebsiteThatIsNotConfiguredIsNone) {
  StartWith({}, {{"Brox.ini", "Brox", "Website", ""}});
  Answers answers = Ask("!site");
  EXPECT_EQ(answers.game, std::vector<std::string>{std::string(kPage) + "None"});
  EXPECT_EQ(answers.irc, std::vector<std::string>{"PRIVMSG None"});
}

TEST_F(InformationCommands, RulesAreSaidToEveryPlayerWhoeverAsked) {
  StartWith({});
  int bob = world_->Server().Connect(L"Bob", "127.0.0.3", 1, kColourClient);
  ASSERT_GT(bob, 0);
  world_->Run(1.0);
  const std::vector<std::string> said = {
      "[host] No team killing, no base camping, no cheating. Be nice to each other.",
      "[host] Map rules: No tunnel beacons."};
  for (const char* side : {"game", "irc"}) {
    SCOPED_TRACE(side);
    size_t seen = world_->Server().PlayerLogLines(L"Bob").size();
    IrcTestClient& asker = world_->User("Asker");
    asker.Collect(std::chrono::milliseconds(30));
    size_t from = asker.Received().size();
    if (std::string(side) == "game") {
      EXPECT_FALSE(world_->Server().Chat(alice_, 0, L"!rules"));
    } else {
      asker.Send(std::string("PRIVMSG ") + kPublicChannel + " :!rules");
      world_->RunUntil([&] {
        return Starting(SeenSince(world_->Server(), L"Bob", seen), "[host]").size() >= 2;
      });
    }
    EXPECT_EQ(Starting(SeenSince(world_->Server(), L"Bob", seen), "[host]"), said);
    // The channel hears the host's messages as relayed game events, and no
    // answer of its own.
    for (const std::string& text : AwaitMessages(*world_, asker, kPublicChannel, from, 2)) {
      if (text.find(": !rules") != std::string::npos) continue;  // Alice's line, relayed
      EXPECT_NE(text.find("Host:"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace brox::test
