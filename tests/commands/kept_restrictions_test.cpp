// Mutes and blocks kept with the nick and address, in hostsim with a real
// ngircd: a mute survives leaving, joining again (by nick or from the same
// address) and a map change; one with a duration ends by itself, in the game
// and at the next join; lifting it forgets it. A block for a time ends as a
// mute does. With Restrictions_Survive_Restart both survive a restart of the
// server too, unless their time ended meanwhile; without, a restart lifts
// them.
#include <string>
#include <vector>

#include "commands/ban_world.h"

namespace brox::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBeacon = "CnC_POW_IonCannonBeacon_Player";

class KeptRestrictions : public BanWorldTest {
 protected:
  void Start(bool surviveRestart = false) {
    StartWorld({{"Brox.ini", "Brox", "Restrictions_Survive_Restart", surviveRestart ? "1" : "0"}},
               {}, /*ircFloodLimit=*/false);
    if (IsSkipped() || HasFatalFailure()) return;
    world_->Run(6.0);
  }
  // A restart of the server; the moderator joins the new one.
  void Restart() {
    ASSERT_TRUE(world_->Restart()) << world_->Error();
    mod_ = Server().Connect(L"Mod", "127.0.0.2", 0, kColourClient);
    ASSERT_GT(mod_, 0);
    ASSERT_TRUE(SetRecord(mod_, '@'));
    world_->Run(1.0);
  }
  // Whether `id`'s public chat is held back (the host is told not to show it).
  bool Muted(int id) { return !Server().Chat(id, 0, L"can you hear me"); }
  // Whether `id` (of GDI, with money enough) is refused a beacon for his
  // block; false when he buys it.
  bool Blocked(int id) {
    Server().SetPlayerMoney(id, 10000);
    const size_t seen = Server().PlayerLogLines(Server().Player(id)->Name).size();
    if (Server().Buy(id, kBeacon)) return false;
    const std::vector<std::string> told =
        Starting(SeenSince(Server(), Server().Player(id)->Name, seen), "[page");
    EXPECT_EQ(told, std::vector<std::string>{std::string(kPage) +
                                             "You have been blocked from buying beacons."});
    return true;
  }
  int Rejoin(int id, const std::wstring& name, const std::string& address) {
    Server().Disconnect(id);
    world_->Run(0.3);
    return JoinNow(name, address);
  }
  // Joins GDI (whose beacon Blocked buys).
  int JoinNow(const std::wstring& name, const std::string& address) {
    const int id = Server().Connect(name, address, 1, kColourClient);
    world_->Run(0.3);
    return id;
  }
  static void AdvanceClock(int64_t seconds) {
    if (auto fn = BridgeSymbol<void (*)(int64_t)>("BroxTestAdvanceBanClock")) fn(seconds);
  }
};

TEST_F(KeptRestrictions, AMuteSurvivesRejoinAndMapChangeAndEndsAtItsEnd) {
  Start();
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

TEST_F(KeptRestrictions, ABlockForATimeSurvivesARejoinAndEndsByItself) {
  Start();
  int ann = JoinNow(L"Ann", "127.0.0.60");
  ASSERT_GT(ann, 0);
  // The kinds and a duration in any order; the mute given meanwhile keeps
  // the block's end.
  EXPECT_EQ(ModSays(L"!block Ann 2h bec veh"),
            (std::vector<std::string>{
                std::string(kPage) + "Ann was blocked from purchasing: beacons vehicles ",
                std::string(kPage) + "The block ends in 2h."}));
  ModSays(L"!mute Ann");
  EXPECT_TRUE(Blocked(ann));
  ann = Rejoin(ann, L"Ann", "127.0.0.61");
  ASSERT_GT(ann, 0);
  EXPECT_TRUE(Blocked(ann));
  AdvanceClock(2 * 3600 + 60);
  ASSERT_TRUE(world_->RunUntil([&] { return SeenHas(L"Ann", "Your purchase block has ended."); }));
  EXPECT_FALSE(Blocked(ann));
  EXPECT_TRUE(Muted(ann));
  ann = Rejoin(ann, L"Ann", "127.0.0.61");
  EXPECT_FALSE(Blocked(ann));
  EXPECT_TRUE(Muted(ann));

  // A duration alone blocks every kind; two durations are refused.
  EXPECT_EQ(ModSays(L"!block Ann 30m"),
            (std::vector<std::string>{std::string(kPage) + "The block ends in 30m."}));
  EXPECT_TRUE(Blocked(ann));
  Server().SetPlayerMoney(ann, 10000);
  EXPECT_FALSE(Server().Buy(ann, "CnC_GDI_Humm-vee"));
  EXPECT_EQ(ModSays(L"!block Ann 30m 1h").size(), 1u);
  // Lifted by !unblock: the next join is free, and nothing ends later.
  ModSays(L"!unblock Ann");
  ann = Rejoin(ann, L"Ann", "127.0.0.61");
  EXPECT_FALSE(Blocked(ann));
}

TEST_F(KeptRestrictions, WithTheSettingARestartKeepsThemUnlessTheirTimeEndedMeanwhile) {
  Start(/*surviveRestart=*/true);
  const int tom = JoinNow(L"Tom", "127.0.0.70");
  const int ann = JoinNow(L"Ann", "127.0.0.71");
  int zed = JoinNow(L"Zed", "127.0.0.72");
  ASSERT_GT(tom, 0);
  ASSERT_GT(ann, 0);
  ASSERT_GT(zed, 0);
  ModSays(L"!mute Tom");
  ModSays(L"!block Ann 2h");
  // Zed's hour is given on a clock two hours behind: in truth it ended an
  // hour ago, which the new server's clock (the real one again) sees at its
  // start, as if the server had been down meanwhile.
  AdvanceClock(-2 * 3600);
  ModSays(L"!mute Zed 1h");
  EXPECT_TRUE(Muted(zed));

  Restart();
  int tom2 = JoinNow(L"Tom", "127.0.0.80");    // same nick, new address
  int ann2 = JoinNow(L"Annie", "127.0.0.71");  // new nick, same address
  int zed2 = JoinNow(L"Zed", "127.0.0.72");
  ASSERT_GT(tom2, 0);
  ASSERT_GT(ann2, 0);
  ASSERT_GT(zed2, 0);
  EXPECT_TRUE(Muted(tom2));
  EXPECT_TRUE(Blocked(ann2));
  EXPECT_FALSE(Muted(ann2));
  EXPECT_FALSE(Muted(zed2));
  EXPECT_EQ(world_->Sql("SELECT Nick FROM KeptRestrictions WHERE Nick = 'Zed';"),
            std::vector<std::string>{});

  // What is lifted or ends after the restart stays lifted at the next one.
  ModSays(L"!mute Tom");
  AdvanceClock(2 * 3600 + 60);
  ASSERT_TRUE(
      world_->RunUntil([&] { return SeenHas(L"Annie", "Your purchase block has ended."); }));
  Restart();
  tom2 = JoinNow(L"Tom", "127.0.0.80");
  ann2 = JoinNow(L"Ann", "127.0.0.71");
  EXPECT_FALSE(Muted(tom2));
  EXPECT_FALSE(Blocked(ann2));
  EXPECT_EQ(world_->Sql("SELECT COUNT(*) FROM KeptRestrictions;"), std::vector<std::string>{"0"});
}

TEST_F(KeptRestrictions, WithoutTheSettingARestartLiftsThem) {
  Start();
  const int tom = JoinNow(L"Tom", "127.0.0.90");
  ASSERT_GT(tom, 0);
  ModSays(L"!mute Tom");
  ModSays(L"!block Tom bec");
  EXPECT_TRUE(Muted(tom));
  Restart();
  const int again = JoinNow(L"Tom", "127.0.0.90");
  ASSERT_GT(again, 0);
  EXPECT_FALSE(Muted(again));
  EXPECT_FALSE(Blocked(again));
  EXPECT_TRUE(
      world_->Sql("SELECT name FROM sqlite_master WHERE name = 'KeptRestrictions';").empty());
}

}  // namespace
}  // namespace brox::test
