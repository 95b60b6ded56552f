// Chat from IRC into the game in hostsim with ngircd: off in the sample; when
// a channel carries chat, its members' plain lines reach each player as
// "[IRC] nick: text" in his page colour without sound (a plain page for old
// clients), IRC formatting removed and cut to one console command,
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
  void Start(std::vector<IniKey> keys, bool ircFloodLimit = true) {
    WorldOptions options = ChatWorld(keys, {{"Chatter", 0}, {"Muted", 0}});
    options.ircFloodLimit = ircFloodLimit;
    world_ = std::make_unique<BroxWorld>(options);
    BROX_START_WORLD(*world_);
    alice_ = world_->Server().Connect(L"Alice", "127.0.0.2", 0, kColourClient);
    ASSERT_GT(alice_, 0);
    // Bob's client is too old for coloured lines.
    ASSERT_GT(world_->Server().Connect(L"Bob", "127.0.0.3", 1, 2.8f), 0);
    world_->Run(0.5);
  }
  // What `name` saw from IRC chat (lines with "[IRC] " after their kind),
  // from entry `from` on.
  std::vector<std::string> ChatSeen(const std::wstring& name, size_t from) {
    std::vector<std::string> out;
    for (const std::string& line : SeenSince(world_->Server(), name, from))
      if (line.find("] [IRC] ") != std::string::npos || line.rfind("[sound", 0) == 0)
        out.push_back(line);
    return out;
  }
  // `nick` says each of `lines` in the public channel, then !killme, whose
  // reply comes once every earlier line of his was handled; returns the IRC
  // chat Alice saw meanwhile (and Bob's in `bob`).
  std::vector<std::string> Says(const std::string& nick, const std::vector<std::string>& lines,
                                std::vector<std::string>* bob = nullptr) {
    IrcTestClient& user = world_->User(nick);
    size_t seen = world_->Server().PlayerLogLines(L"Alice").size();
    size_t bobSeen = world_->Server().PlayerLogLines(L"Bob").size();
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
    if (bob) *bob = ChatSeen(L"Bob", bobSeen);
    return ChatSeen(L"Alice", seen);
  }

  std::unique_ptr<BroxWorld> world_;
  int alice_ = 0;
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
  // Each player sees it in his page colour without his page sound; an old
  // client gets a plain page. The whole console command fits in 255 characters.
  const size_t room = 255 - std::string("cmsgp 1 0,255,0 [IRC] Chatter: ").size();
  std::vector<std::string> bob;
  EXPECT_EQ(
      Says("Chatter",
           {"hi \x02there\x02 \x03"
            "04,12red\x03 !",
            longText},
           &bob),
      (std::vector<std::string>{"[page 0,255,0] [IRC] Chatter: hi there red !",
                                "[page 0,255,0] [IRC] Chatter: " + longText.substr(0, room)}));
  ASSERT_EQ(bob.size(), 2u);
  EXPECT_EQ(bob[0], "[page] [IRC] Chatter: hi there red !");
  // The colour Alice chooses is the colour of what she is told from IRC.
  world_->Server().Chat(alice_, 0, L"!setcolour ff8000");
  world_->Run(0.3);
  // One of his four is left, for his lines and commands alike: a flood gets
  // one line through, then he is told once, and his command after it is
  // dropped too.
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
  EXPECT_EQ(ChatSeen(L"Alice", seen),
            std::vector<std::string>{"[page 255,128,0] [IRC] Chatter: one"});
  chatter.Collect(std::chrono::milliseconds(2));
  EXPECT_EQ(linesWith("Chatter, !killme can only be used in game"), std::vector<std::string>{});
  EXPECT_EQ(linesWith("too fast").size(), 1u) << "told once";
}

TEST_F(IrcChat, AChannelInFloodIsPacedForAllSpeakersTogether) {
  // No budget per speaker, and a server that passes every burst at once.
  Start({{"Brox.ini", "Brox", "IrcChat_Channels", kPublicChannel},
         {"IRC.ini", "IRC", "CommandBurst", "0"}},
        false);
  const size_t seen = world_->Server().PlayerLogLines(L"Alice").size();
  IrcTestClient& other = world_->User("Muted");  // not muted here: a second speaker
  for (int i = 0; i < 20; ++i)
    other.Send(std::string("PRIVMSG ") + kPublicChannel + " :line " + std::to_string(i));
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back("line " + std::to_string(i));
  Says("Chatter", lines);
  const size_t carried = ChatSeen(L"Alice", seen).size();
  // Eight at once, then four a second: far fewer than the forty said.
  EXPECT_GE(carried, 8u);
  EXPECT_LE(carried, 20u);
}

}  // namespace
}  // namespace brox::test
