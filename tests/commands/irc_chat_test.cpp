// Chat from IRC into the game in hostsim with ngircd: off in the sample; when
// a channel carries chat, its members' plain lines reach the players as
// "[IRC] nick: text", IRC formatting removed and cut to one console command,
// each line spending the speaker's command budget; muted nicks and commands
// are not carried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

class IrcChat : public ::testing::Test {
 protected:
  void Start(std::vector<IniKey> keys) {
    world_ = std::make_unique<BroxWorld>(ChatWorld(keys, {{"Chatter", 0}, {"Muted", 0}}));
    BROX_START_WORLD(*world_);
    ASSERT_GT(world_->Server().Connect(L"Alice", "127.0.0.2", 0, kColourClient), 0);
    world_->Run(0.5);
  }
  // `nick` says each of `lines` in the public channel, then !killme, whose
  // reply comes once every earlier line of his was handled; returns the IRC
  // lines Alice read meanwhile.
  std::vector<std::string> Says(const std::string& nick, const std::vector<std::string>& lines) {
    IrcTestClient& user = world_->User(nick);
    size_t seen = world_->Server().PlayerLogLines(L"Alice").size();
    size_t from = user.Received().size();
    for (const std::string& line : lines)
      user.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + line);
    user.Send(std::string("PRIVMSG ") + kPublicChannel + " :!killme");
    const std::string marker = "PRIVMSG " + nick + ", !killme can only be used in game.";
    EXPECT_TRUE(world_->RunUntil([&] {
      user.Collect(std::chrono::milliseconds(2));
      for (const std::string& message : MessagesTo(user, kPublicChannel, from))
        if (message == marker) return true;
      return false;
    })) << "no reply to the marker";
    world_->Run(0.3);
    return Starting(SeenSince(world_->Server(), L"Alice", seen), "[host] [IRC]");
  }

  std::unique_ptr<BroxWorld> world_;
};

TEST_F(IrcChat, TheSampleCarriesNoChat) {
  Start({});
  EXPECT_EQ(Says("Chatter", {"hello players"}), std::vector<std::string>{});
}

TEST_F(IrcChat, PlainLinesReachTheGameStrippedCutAndSpendTheSpeakersCommandBudget) {
  Start({{"Brox.ini", "Brox", "IrcChat_Channels", kPublicChannel},
         {"Brox.ini", "Brox", "IrcChat_Muted", "Muted"},
         {"IRC.ini", "IRC", "CommandBurst", "4"},
         {"IRC.ini", "IRC", "CommandInterval", "600000"}});  // nothing comes back within the test
  const std::string longText(300, 'x');
  const size_t room = 255 - std::string("msg [IRC] Chatter: ").size();
  // Two lines and the marker command: three of his four.
  EXPECT_EQ(Says("Chatter", {"hi \x02there\x02 \x03"
                             "04,12red\x03 !",
                             longText}),
            (std::vector<std::string>{"[host] [IRC] Chatter: hi there red !",
                                      "[host] [IRC] Chatter: " + longText.substr(0, room)}));
  // One is left, for his lines and commands alike: a flood gets one line
  // through, then he is told once, and his command after it is dropped too.
  IrcTestClient& chatter = world_->User("Chatter");
  const size_t seen = world_->Server().PlayerLogLines(L"Alice").size();
  const size_t from = chatter.Received().size();
  for (const char* line : {"one", "two", "three", "!killme"})
    chatter.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + line);
  // The lines Chatter read since `from` that contain `needle`.
  auto linesWith = [&](const std::string& needle) {
    std::vector<std::string> lines = chatter.Received();
    std::vector<std::string> found;
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) found.push_back(lines[i]);
    return found;
  };
  EXPECT_TRUE(world_->RunUntil([&] {
    chatter.Collect(std::chrono::milliseconds(2));
    return !linesWith("NOTICE Chatter :You are sending lines too fast").empty();
  }));
  // A muted nick is never carried, and his budget is his own: his marker
  // command runs, once Chatter's lines before it were handled.
  EXPECT_EQ(Says("Muted", {"let me speak"}), std::vector<std::string>{});
  EXPECT_EQ(Starting(SeenSince(world_->Server(), L"Alice", seen), "[host] [IRC]"),
            std::vector<std::string>{"[host] [IRC] Chatter: one"});
  chatter.Collect(std::chrono::milliseconds(2));
  EXPECT_EQ(linesWith("!killme can only be used in game"), std::vector<std::string>{});
  EXPECT_EQ(linesWith("too fast").size(), 1u) << "told once";
}

}  // namespace
}  // namespace brox::test
