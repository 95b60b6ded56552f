// Mutes and blocks kept with the nick and address, in hostsim with a real
// ngircd: a mute survives leaving, joining again (by nick or from the same
// address) and a map change; one with a duration ends by itself, in the game
// and at the next join; lifting it forgets it.
#include <string>
#include <vector>

#include "commands/ban_world.h"

namespace brox::test {
namespace {

using namespace std::chrono_literals;

class KeptRestrictions : public BanWorldTest {
 protected:
  void SetUp() override {
    StartWorld({}, {}, /*ircFloodLimit=*/false);
    if (IsSkipped() || HasFatalFailure()) return;
    world_->Run(6.0);
  }
  // Whether `id`'s public chat is held back (the host is told not to show it).
  bool Muted(int id) { return !Server().Chat(id, 0, L"can you hear me"); }
  int Rejoin(int id, const std::wstring& name, const std::string& address) {
    Server().Disconnect(id);
    world_->Run(0.3);
    const int again = Join(name, address);
    world_->Run(0.3);
    return again;
  }
  static void AdvanceClock(int64_t seconds) {
    if (auto fn = BridgeSymbol<void (*)(int64_t)>("BroxTestAdvanceBanClock")) fn(seconds);
  }
};

TEST_F(KeptRestrictions, AMuteSurvivesRejoinAndMapChangeAndEndsAtItsEnd) {
  int tom = Join(L"Tom", "127.0.0.50");
  ASSERT_GT(tom, 0);
  ModSays(L"!mute Tom");
  EXPECT_TRUE(Muted(tom));
  tom = Rejoin(tom, L"Tom", "127.0.0.51");  // same nick, new address
  ASSERT_GT(tom, 0);
  EXPECT_TRUE(Muted(tom));
  tom = Rejoin(tom, L"Tommy", "127.0.0.51");  // new nick, same address
  ASSERT_GT(tom, 0);
  EXPECT_TRUE(Muted(tom));
  Server().LoadMap("C&C_Under.mix");
  world_->Run(1.0);
  EXPECT_TRUE(Muted(tom));
  // Lifted by the same command: the next join is free.
  ModSays(L"!mute Tommy");
  EXPECT_FALSE(Muted(tom));
  tom = Rejoin(tom, L"Tommy", "127.0.0.51");
  EXPECT_FALSE(Muted(tom));

  // A mute for a time: told to the moderator, ends in the game by itself.
  EXPECT_EQ(ModSays(L"!mute Tommy 30m"),
            (std::vector<std::string>{std::string(kPage) + "Tommy has been muted.",
                                      std::string(kPage) + "The mute ends in 30m."}));
  EXPECT_TRUE(Muted(tom));
  tom = Rejoin(tom, L"Tommy", "127.0.0.51");
  EXPECT_TRUE(Muted(tom));
  AdvanceClock(31 * 60);
  ASSERT_TRUE(world_->RunUntil([&] { return SeenHas(L"Tommy", "Your mute has ended."); }));
  EXPECT_FALSE(Muted(tom));
  tom = Rejoin(tom, L"Tommy", "127.0.0.51");
  EXPECT_FALSE(Muted(tom));
  // Ended while he was away: not set again at his join.
  ModSays(L"!mute Tommy 1h");
  Server().Disconnect(tom);
  world_->Run(0.3);
  AdvanceClock(2 * 3600);
  tom = Join(L"Tommy", "127.0.0.51");
  world_->Run(0.3);
  EXPECT_FALSE(Muted(tom));
}

}  // namespace
}  // namespace brox::test
