// The call for a moderator in hostsim with ngircd: the call reaches the
// administrators' channel with the caller, the reason (without the player's
// IRC formatting) and the map, naming the moderators who are there; each
// player's calls are limited; every call is a Log row; and the start-up
// warning when no channel would get the calls.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

// The pages of a call that went.
std::vector<std::string> Sent() {
  return {std::string(kPage) + "Your call was sent to the moderators.", "[sound] yo1.wav"};
}

class CallAdmin : public ::testing::Test {
 protected:
  // AdminWatch (the administrators' channel's watcher) is a listed moderator.
  void Start(std::vector<IniKey> keys = {}) {
    keys.push_back({"Brox.ini", "Moderators", "05", "Watcher AdminWatch @"});
    world_ = std::make_unique<BroxWorld>(ChatWorld(keys));
    BROX_START_WORLD(*world_);
    alice_ = Join(L"Alice");
    bob_ = Join(L"Bob");
    ASSERT_TRUE(AwaitTexts(*world_, world_->Admin(), kAdminChannel,
                           JoinReportTexts({"Alice", "Bob"}, true)));
  }

  hostsim::Server& Srv() { return world_->Server(); }
  int Join(const std::wstring& name) {
    int id = Srv().Connect(name, "127.0.0.2", 0, kColourClient);
    EXPECT_GT(id, 0);
    return id;
  }
  // `name` types `text`: the pages he got.
  std::vector<std::string> Say(int id, const std::wstring& name, const std::string& text) {
    size_t seen = Srv().PlayerLogLines(name).size();
    Srv().Chat(id, 0, hostsim::Widen(text));
    world_->Run(0.3);
    return SeenSince(Srv(), name, seen);
  }
  // The calls the administrators' channel gets from entry `from` on, waiting
  // for `count` of them (then a moment for stray ones).
  std::vector<std::string> Calls(size_t from, size_t count) {
    std::vector<std::string> calls;
    auto read = [&] {
      world_->Admin().Collect(std::chrono::milliseconds(2));
      calls.clear();
      for (const std::string& text : MessagesTo(world_->Admin(), kAdminChannel, from))
        if (text.find("[CALL]") != std::string::npos) calls.push_back(text);
      return calls.size() >= count;
    };
    world_->RunUntil(read);
    world_->Run(0.3);
    read();
    return calls;
  }
  size_t Mark() {
    world_->Admin().Collect(std::chrono::milliseconds(20));
    return world_->Admin().Received().size();
  }

  std::unique_ptr<BroxWorld> world_;
  int alice_ = -1;
  int bob_ = -1;
};

TEST_F(CallAdmin, ACallReachesTheAdminChannelNamingTheModeratorsThereAndIsLimitedPerPlayer) {
  Start();
  size_t from = Mark();
  EXPECT_EQ(Say(alice_, L"Alice",
                "!calladmin Bob is \x02"
                "cheating\x03"
                "4 again"),
            Sent());
  // Owner, HeadAdmin, SomeMod_irc and Helper are listed but not there.
  EXPECT_EQ(Calls(from, 1),
            std::vector<std::string>{"PRIVMSG [CALL] Alice needs a moderator on C&C_Field.mix: Bob "
                                     "is cheating again - AdminWatch"});
  EXPECT_EQ(world_->Sql("SELECT Type, Action FROM Log WHERE Type = 'CALLADMIN';"),
            std::vector<std::string>{
                "CALLADMIN|Alice called for a moderator on C&C_Field.mix: Bob is cheating again"});

  // Her next call, under the other trigger, waits; Bob's own call goes.
  from = Mark();
  EXPECT_EQ(Say(alice_, L"Alice", "!report still cheating"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "You can call for a moderator again in 180 seconds."});
  EXPECT_EQ(Say(bob_, L"Bob", "!report Alice calls too much"), Sent());
  EXPECT_EQ(Calls(from, 1),
            std::vector<std::string>{"PRIVMSG [CALL] Bob needs a moderator on C&C_Field.mix: Alice "
                                     "calls too much - AdminWatch"});
  EXPECT_EQ(world_->Sql("SELECT COUNT(*) FROM Log WHERE Type = 'CALLADMIN';"),
            std::vector<std::string>{"2"});
  // A call needs a reason.
  std::vector<std::string> usage = Say(bob_, L"Bob", "!calladmin");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_NE(usage[0].find("Usage: !calladmin <reason>"), std::string::npos) << usage[0];
}

TEST_F(CallAdmin, AfterTheWaitThePlayerMayCallAgain) {
  Start({{"Brox.ini", "Brox", "CallAdmin_Cooldown", "1"}});
  size_t from = Mark();
  EXPECT_EQ(Say(alice_, L"Alice", "!calladmin first"), Sent());
  EXPECT_EQ(Say(alice_, L"Alice", "!calladmin second"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "You can call for a moderator again in 1 second."});
  // The wait is on the wall clock: a little more than one second passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Say(alice_, L"Alice", "!calladmin third"), Sent());
  std::vector<std::string> calls = Calls(from, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find(": first - AdminWatch"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find(": third - AdminWatch"), std::string::npos) << calls[1];
}

TEST_F(CallAdmin, StartUpWarnsWhenNoChannelWouldGetTheCalls) {
  const char* warning =
      "[Brox] Command \"calladmin\": IRC.ini names no administrators' channel (class a): calls "
      "for a moderator reach nobody";
  auto warned = [&] {
    for (const std::string& line : Srv().ConsoleLines())
      if (line.find(warning) != std::string::npos) return true;
    return false;
  };
  Start();
  EXPECT_FALSE(warned());
  world_.reset();
  world_ = std::make_unique<BroxWorld>(
      OfflineChatWorld({{"IRC.ini", "IRC", "C01", std::string(kAdminChannel) + " None p"}}));
  ASSERT_TRUE(world_->Start()) << world_->Error();
  EXPECT_TRUE(warned());
}

}  // namespace
}  // namespace brox::test
