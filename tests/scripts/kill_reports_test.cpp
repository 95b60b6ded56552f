// Kill and destruction reports on IRC, and the points the unit scripts give,
// played in hostsim with the real plug-in and read from a real IRC channel
// and from what the players were shown.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

// Plays kills, damage and repairs in a simulated server and compares the resulting IRC lines, or
// the points shown to players, with exact texts. The tests share one pattern: note how much output
// exists already, act, let the world run, then read only what came after that mark. Table cases
// run in order in one world, so selected weapons, counted head shots and a placed beacon carry
// over to later cases. SoldierOf looks the soldier up at each call, because a pointer kept from
// before a death is stale; it gives null for an unknown player.
GameObject* SoldierOf(hostsim::Server& server, int id) {
  ::HostPlayer* player = server.Player(id);
  return player ? player->Soldier : nullptr;
}

// Starts a world with an IRC server and one player on each team, and skips the test where ngircd
// is not installed. Each test gets its own fixture object and so its own world, which keeps head
// shots and channel lines of one test out of the next.
class KillReports : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<BroxWorld>(WorldOptions{});
    if (!NgircdServer::Available()) GTEST_SKIP() << "ngircd is missing";
    ASSERT_TRUE(world_->Start()) << world_->Error();
    chris_ = Server().Connect(L"Chris", "127.0.0.2", 1);
    tom_ = Server().Connect(L"Tom", "127.0.0.3", 0);
    ASSERT_GT(chris_, 0);
    ASSERT_GT(tom_, 0);
    // The join reports go to the same channel as the kill reports. Waiting for them here keeps a
    // late one from being taken for the first report of a test.
    ASSERT_TRUE(AwaitTexts(*world_, world_->Admin(), kAdminChannel,
                           JoinReportTexts({"Chris", "Tom"}, true)));
  }
  hostsim::Server& Server() { return world_->Server(); }
  GameObject* Soldier(int id) { return SoldierOf(Server(), id); }
  GameObject* Create(const char* preset) {
    GameObject* object = Server().CreateObject(preset, Vector3{50, 50, 0});
    // An ASSERT cannot be used in a function that returns a value, so a failed creation is
    // recorded and the null goes on to the caller.
    EXPECT_NE(object, nullptr) << preset;
    return object;
  }
  // The lines the administrators' channel got for what `act` did.
  std::vector<std::string> Reports(const std::function<void()>& act, size_t count = 1) {
    IrcTestClient& admin = world_->Admin();
    // Takes in lines still on their way, so that they fall before the mark set next and are not
    // counted as caused by `act`.
    admin.Collect(std::chrono::milliseconds(30));
    size_t from = admin.Received().size();
    act();
    std::vector<std::string> reports;
    for (const std::string& line : AwaitMessages(*world_, admin, kAdminChannel, from, count))
      if (line.find("Host:") == std::string::npos) reports.push_back(line);  // relayed host news
    return reports;
  }

  std::unique_ptr<BroxWorld> world_;
  int chris_ = -1;
  int tom_ = -1;
};

// Wraps one report in the form the channel lines are read in, as a list of exactly one line.
std::vector<std::string> Said(const std::string& text) { return {"PRIVMSG " + text}; }

TEST_F(KillReports, EveryKindOfDeathAndDestructionIsReportedWithItsColoursAndNames) {
  // Chris plays GDI (team 1, colour 8), Tom Nod (team 0, colour 4).
  const std::string chris = "Chris(GDI Soldier/Automatic Rifle)";
  const std::string tom = "Tom(Nod Soldier/Automatic Rifle)";
  // The actions run in the loop below, not while the table is built, so each Soldier call finds
  // the player's soldier of that moment. In the wanted texts \x03 starts a colour and the digit
  // after it picks it: 8 for GDI and 4 for Nod when there is a killer of that team. Suicides and
  // deaths without a killer use the opposite colour of the victim's team.
  struct Case {
    const char* what;
    std::function<void()> act;
    std::string report;
  } cases[] = {
      {"a sniper kill after a new head shot carries the mark",
       [&] {
         // The weapon stays selected for the next case, which expects the Ramjet Rifle without
         // choosing it. The `true` passed to Kill makes this a head shot; the mark needs both that
         // and a sniper rifle.
         Server().SelectWeapon(chris_, "Weapon_RamjetRifle_Player");
         Server().Kill(Soldier(tom_), Soldier(chris_), true);
       },
       "\x03"
       "8Chris(GDI Soldier/Ramjet Rifle) killed " +
           tom + " -(*_*)->\x03"},
      {"the next sniper kill without a new head shot does not",
       [&] { Server().Kill(Soldier(tom_), Soldier(chris_)); },
       "\x03"
       "8Chris(GDI Soldier/Ramjet Rifle) killed " +
           tom + " \x03"},
      {"a head shot with another weapon never carries it",
       [&] {
         Server().SelectWeapon(chris_, "Weapon_AutoRifle_Player");
         Server().Kill(Soldier(tom_), Soldier(chris_), true);
       },
       "\x03"
       "8" +
           chris + " killed " + tom + " \x03"},
      {"and is counted: the sniper kill after it has no new head shot",
       [&] {
         // This kill is no head shot itself. If the head shot of the case before had been left
         // uncounted because of its weapon, the mark would wrongly appear here.
         Server().SelectWeapon(chris_, "Weapon_SniperRifle_Player");
         Server().Kill(Soldier(tom_), Soldier(chris_));
       },
       "\x03"
       "8Chris(GDI Soldier/Sniper Rifle) killed " +
           tom + " \x03"},
      {"the other sniper rifle after a new head shot",
       [&] { Server().Kill(Soldier(tom_), Soldier(chris_), true); },
       "\x03"
       "8Chris(GDI Soldier/Sniper Rifle) killed " +
           tom + " -(*_*)->\x03"},
      {"a Nod killer is red",
       [&] {
         // Chris goes back to the rifle named in `chris`, the text that this case and later ones
         // expect for him.
         Server().SelectWeapon(chris_, "Weapon_AutoRifle_Player");
         Server().Kill(Soldier(chris_), Soldier(tom_));
       },
       "\x03"
       "4" +
           tom + " killed " + chris + " \x03"},
      {"a GDI suicide is written in red", [&] { Server().Kill(Soldier(chris_), Soldier(chris_)); },
       "\x03"
       "4" +
           chris + " committed suicide."},
      {"a Nod suicide in yellow", [&] { Server().Kill(Soldier(tom_), Soldier(tom_)); },
       "\x03"
       "8" +
           tom + " committed suicide."},
      {"a death without a killer, reversed", [&] { Server().Kill(Soldier(tom_), nullptr); },
       "\x03"
       "8" +
           tom + " has died."},
      {"killed by a vehicle nobody drives",
       [&] { Server().Kill(Soldier(tom_), Create("CnC_GDI_Humm-vee")); },
       "\x03"
       "8" +
           tom + " was killed by the Humm-vee"},
      {"a player killed inside a vehicle is described by it",
       [&] {
         // An ASSERT in this lambda leaves only the lambda. The comparison in the loop still runs
         // for the case, and so do the cases after it.
         ASSERT_NE(Server().EnterVehicle(tom_, Create("CnC_Nod_Buggy")), nullptr);
         Server().Kill(Soldier(tom_), Soldier(chris_));
       },
       "\x03"
       "8" +
           chris + " killed Tom(Buggy) \x03"},
      {"an occupied vehicle: the possessive of Tom",
       [&] {
         GameObject* buggy = Create("CnC_Nod_Buggy");
         ASSERT_NE(Server().EnterVehicle(tom_, buggy), nullptr);
         // The target is now the vehicle, not the soldier inside it as in the case before, so the
         // report says "destroyed" and names Tom as the one who has the Buggy.
         Server().Kill(buggy, Soldier(chris_));
       },
       "\x03"
       "8" +
           chris + " destroyed Tom's Buggy\x03"},
      {"the possessive of a name ending in s",
       [&] {
         // The roles are swapped: Tom is the killer, so the line is red, and "Chris" takes only an
         // apostrophe.
         GameObject* hummvee = Create("CnC_GDI_Humm-vee");
         ASSERT_NE(Server().EnterVehicle(chris_, hummvee), nullptr);
         Server().Kill(hummvee, Soldier(tom_));
       },
       "\x03"
       "4" +
           tom + " destroyed Chris' Humm-vee\x03"},
      {"an empty vehicle destroyed by a player",
       [&] { Server().Kill(Create("CnC_Nod_Buggy"), Soldier(chris_)); },
       "\x03"
       "8" +
           chris + " destroyed a Buggy\x03"},
      {"a vehicle destroyed by a vehicle nobody drives: the killer's team colour",
       [&] { Server().Kill(Create("CnC_Nod_Buggy"), Create("CnC_GDI_Humm-vee")); },
       "\x03"
       "8A Humm-vee destroyed a Buggy"},
      {"a Nod vehicle destroyed by nobody, reversed",
       [&] { Server().Kill(Create("CnC_Nod_Buggy"), nullptr); },
       "\x03"
       "8A Buggy was destroyed"},
      {"a GDI vehicle destroyed by nobody",
       [&] { Server().Kill(Create("CnC_GDI_Humm-vee"), nullptr); },
       "\x03"
       "4A Humm-vee was destroyed"},
      {"a building destroyed by a player",
       [&] {
         // The building is found by its preset name, while the report shows a readable one:
         // mp_Hand_of_Nod becomes "the Hand of Nod". The killer appears by name alone, without
         // soldier type and weapon.
         for (GameObject* object : Server().Objects())
           if (std::string(Server().GetPresetName(object)) == "mp_Hand_of_Nod")
             Server().Kill(object, Soldier(chris_));
       },
       "\x03"
       "8Chris Destroyed the Hand of Nod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Reports(c.act), Said(c.report));
  }
}

TEST_F(KillReports, AKillerDestroyedInTheSameFrameIsStillNamed) {
  // The killer's vehicle goes first, then his victim dies by the wreck's
  // last shot in the same frame: the wreck is no valid vehicle any more.
  GameObject* hummvee = Create("CnC_GDI_Humm-vee");
  std::vector<std::string> reports = Reports(
      [&] {
        Server().DestroyObject(hummvee);
        // The destroyed Humm-vee does not count as a killer, so the report reads as for a death
        // without one: "has died", in yellow because the victim is Nod.
        Server().Kill(Soldier(tom_), hummvee);
        GameObject* buggy = Create("CnC_Nod_Buggy");
        ASSERT_NE(Server().EnterVehicle(tom_, buggy), nullptr);
        // Kept from before the death on purpose of the last kill: calling Soldier(chris_) again
        // afterwards would look him up anew instead of giving the stale object.
        GameObject* killer = Soldier(chris_);
        Server().Kill(killer, Soldier(tom_));  // Chris dies, and then
        Server().Kill(buggy, killer);          // his stale soldier "kills" the buggy
      },
      3);
  // One report for each Kill call, in call order; the DestroyObject call adds none. Tom sits in
  // the Buggy when he kills Chris, so he is described by it. The stale killer in the last line is
  // treated as nobody.
  EXPECT_EQ(reports,
            (std::vector<std::string>{"PRIVMSG \x03"
                                      "8Tom(Nod Soldier/Automatic Rifle) has died.",
                                      "PRIVMSG \x03"
                                      "4Tom(Buggy) killed Chris(GDI Soldier/Automatic Rifle) \x03",
                                      "PRIVMSG \x03"
                                      "8A Buggy was destroyed"}));
}

// Quotes and percent signs are written as they are; a name's own control
// bytes (bold, colour) never reach IRC, the report's colours stay.
TEST(KillReportNames, QuotesPercentSignsAreWrittenAsTheyAreAndNamesBringNoFormatting) {
  BroxWorld world;
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  // %s and %n would act as conversions if a name were ever used as a format string. \x02 needs no
  // break in the literal, since x is not a hex digit.
  const std::wstring odd = L"100%s\"'%n\x02x";
  // Only the control byte is dropped from this name. The 4 after it is an ordinary character and
  // stays, and so do both percent signs, which gives "4Red%%".
  const std::wstring coloured =
      L"\x03"
      L"4Red%%";
  int a = server.Connect(odd, "127.0.0.2", 1);
  int b = server.Connect(coloured, "127.0.0.3", 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // The names already arrive cleaned in the join reports, which also have to be out of the way
  // before the mark is set.
  ASSERT_TRUE(AwaitTexts(world, world.Admin(), kAdminChannel,
                         JoinReportTexts({"100%s\"'%nx", "4Red%%"}, true)));
  IrcTestClient& admin = world.Admin();
  admin.Collect(std::chrono::milliseconds(30));
  size_t from = admin.Received().size();
  // The three kills put the second name in each place a report can hold it here: as victim, as
  // driver with a possessive, and as suicide.
  server.Kill(SoldierOf(server, b), SoldierOf(server, a));
  GameObject* buggy = server.CreateObject("CnC_Nod_Buggy", Vector3{1, 1, 0});
  ASSERT_NE(server.EnterVehicle(b, buggy), nullptr);
  server.Kill(buggy, SoldierOf(server, a));
  server.Kill(SoldierOf(server, b), SoldierOf(server, b));
  EXPECT_EQ(AwaitMessages(world, admin, kAdminChannel, from, 3),
            (std::vector<std::string>{"PRIVMSG \x03"
                                      "8100%s\"'%nx(GDI Soldier/Automatic Rifle) killed "
                                      "4Red%%(Nod Soldier/Automatic Rifle) \x03",
                                      "PRIVMSG \x03"
                                      "8100%s\"'%nx(GDI Soldier/Automatic Rifle) destroyed "
                                      "4Red%%'s Buggy\x03",
                                      "PRIVMSG \x03"
                                      "84Red%%(Nod Soldier/Automatic Rifle) committed suicide."}));
}

// Points are shown to the player who earned them ("+N" every 5 s after the
// first minute), so each case is read from what he saw in the next window.
class Points : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<BroxWorld>(Offline());
    ASSERT_TRUE(world_->Start()) << world_->Error();
    chris_ = Server().Connect(L"Chris", "127.0.0.2", 1);
    tom_ = Server().Connect(L"Tom", "127.0.0.3", 0);
    ASSERT_GT(chris_, 0);
    ASSERT_GT(tom_, 0);
    // Goes past the first minute, so that every later window lies in the time of regular showings.
    world_->Run(61.0);  // the first showing, with nothing earned
  }
  hostsim::Server& Server() { return world_->Server(); }
  GameObject* Soldier(int id) { return SoldierOf(Server(), id); }
  GameObject* Building(const char* preset) {
    for (GameObject* object : Server().Objects())
      if (std::string(Server().GetPresetName(object)) == preset) return object;
    // Records the failure without leaving the function, which then returns null.
    ADD_FAILURE() << preset;
    return nullptr;
  }
  // What Chris and Tom were shown in the window after `act`.
  std::pair<std::vector<std::string>, std::vector<std::string>> Shown(
      const std::function<void()>& act) {
    // Both logs are marked, also where one player should earn nothing, so points credited to the
    // wrong player show up as well.
    size_t chrisSeen = Server().PlayerLogLines(L"Chris").size();
    size_t tomSeen = Server().PlayerLogLines(L"Tom").size();
    act();
    // Slightly longer than the 5 s between showings, so a window takes one in wherever it starts.
    world_->Run(5.1);
    return {Starting(SeenSince(Server(), L"Chris", chrisSeen), "[display]"),
            Starting(SeenSince(Server(), L"Tom", tomSeen), "[display]")};
  }

  std::unique_ptr<BroxWorld> world_;
  int chris_ = -1;
  int tom_ = -1;
};

TEST_F(Points, DamageRepairsAndDisarmingEarnByTheirRules) {
  using Lines = std::vector<std::string>;
  // Enough for the 1000-credit soldier bought next, which gives the two players the unequal prices
  // that the first two cases rely on.
  Server().SetPlayerMoney(chris_, 5000);
  ASSERT_TRUE(Server().Buy(chris_, "CnC_GDI_MiniGunner_3Boss"));  // Havoc, 1000
  Server().SelectWeapon(tom_, "Weapon_NukeBeacon_Player");
  // Declared outside the table because two cases share it: one places the beacon and disarms part
  // of it, the next finishes the work.
  GameObject* beacon = nullptr;
  // Fractions are treated differently by target. Hurting a soldier counts whole points, so 30.9
  // gives 30 * 1000 = 30000. Hurting a building rounds up, so 2.2 gives 3. Disarming drops the
  // fraction, so 12.7 gives 12, and the remaining 187.3 gives 187 + 50 = 237.
  struct Case {
    const char* what;
    std::function<void()> act;
    Lines chris, tom;
  } cases[] = {
      {"a 0-credit soldier hurting a 1000-credit one earns 1000 per point",
       [&] { Server().Damage(Soldier(chris_), 30.9f, "Shrapnel", Soldier(tom_)); },
       {},
       {"[display] +30000"}},
      {"the reverse earns nothing (1/1000 is 0)",
       [&] { Server().Damage(Soldier(tom_), 30, "Shrapnel", Soldier(chris_)); },
       {},
       {}},
      {"hurting oneself earns nothing",
       [&] { Server().Damage(Soldier(tom_), 5, "Shrapnel", Soldier(tom_)); },
       {},
       {}},
      {"damage to a building, rounded up",
       [&] { Server().Damage(Building("mp_GDI_Barracks"), 2.2f, "Shrapnel", Soldier(tom_)); },
       {},
       {"[display] +3"}},
      {"repairing by 7 gives 11",
       [&] { Server().Damage(Building("mp_GDI_Barracks"), -7, "Repair", Soldier(chris_)); },
       {"[display] +11"},
       {}},
      {"a building hurt by nobody gives nothing",
       [&] { Server().Damage(Building("mp_Hand_of_Nod"), 40, "Shrapnel", nullptr); },
       {},
       {}},
      {"disarming a beacon by 12.7",
       [&] {
         beacon = Server().PlaceBeacon(tom_, nullptr, false);
         ASSERT_NE(beacon, nullptr);
         // Negative damage of the "Repair" kind is how repairing and disarming are played. Chris
         // does it because the beacon is Tom's.
         Server().Damage(beacon, -12.7f, "Repair", Soldier(chris_));
       },
       {"[display] +12"},
       {}},
      {"disarming the rest and the disarm itself (+50)",
       [&] { Server().Damage(beacon, -187.3f, "Repair", Soldier(chris_)); },
       {"[display] +237"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [chris, tom] = Shown(c.act);
    EXPECT_EQ(chris, c.chris);
    EXPECT_EQ(tom, c.tom);
  }
  // Placed C4 is marked.
  GameObject* c4 = Server().PlaceC4(tom_, "timed", nullptr);
  ASSERT_NE(c4, nullptr);
  // The mark is a script attached to the object, and it must be the only one there.
  EXPECT_EQ(Server().ScriptNames(c4), std::vector<std::string>{"BroxC4"});
}

}  // namespace
}  // namespace brox::test

namespace brox::test {
namespace {

// A big fight: 64 players, a kill on nine frames of ten for a minute of game
// time. Every report reaches the channel, in the order of the kills.
TEST(KillReportFight, EveryReportOfAMinuteOfKillsReachesTheChannelInOrder) {
  WorldOptions options;
  // The sample's reserved nicks would keep two of the 64 slots; and the
  // IRC server's own flood limit would hold back a burst this long.
  options.removed = {{"Brox.ini", "Brox", "Slot01", ""}, {"Brox.ini", "Brox", "Slot02", ""}};
  options.ircFloodLimit = false;
  // The minute of game time passes in a fraction of a second of wall time,
  // so its 1620 reports are queued nearly at once: more than the sample's
  // 64 KiB send queue holds (a real minute drains as it goes).
  options.keys = {{"IRC.ini", "IRC", "SendQueueBytes", "1048576"}};
  BroxWorld world(options);
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  // Raises the player limit before the loop below connects 64 players.
  server.ExecuteLine("sim maxplayers 64");
  std::vector<int> ids[2];
  for (int i = 0; i < 64; ++i) {
    // Even numbers join team 0 and odd ones team 1, which makes 32 on each side.
    int team = i % 2;
    int id = server.Connect(L"P" + std::to_wstring(i), "127.0.1." + std::to_string(i + 1), team);
    ASSERT_GT(id, 0) << i;
    ids[team].push_back(id);
  }
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("P" + std::to_string(i));
  ASSERT_TRUE(AwaitTexts(world, world.Admin(), kAdminChannel, JoinReportTexts(names, true)));
  IrcTestClient& admin = world.Admin();
  admin.Collect(std::chrono::milliseconds(30));
  size_t from = admin.Received().size();

  std::vector<std::string> expected;
  // 60 seconds of 30 frames are 1800 frames. Each tenth one passes without a kill, which leaves
  // 1620 reports.
  for (int frame = 0; frame < 60 * 30; ++frame) {
    if (frame % 10 != 9) {
      int team = frame % 2;
      // The factors 7 and 13 vary the pairs, so that lines out of order do not match. In frame 3,
      // team 1 kills: index 21 % 32 = 21 is P43, and the victim at 39 % 32 = 7 in team 0 is P14.
      int killer = ids[team][static_cast<size_t>(frame * 7) % ids[team].size()];
      int victim = ids[1 - team][static_cast<size_t>(frame * 13) % ids[1 - team].size()];
      server.Kill(SoldierOf(server, victim), SoldierOf(server, killer));
      // The names are read from the players, who stay connected, and not from the soldier that was
      // just killed.
      std::string killerName = hostsim::Narrow(server.Player(killer)->Name);
      std::string victimName = hostsim::Narrow(server.Player(victim)->Name);
      // Nobody changes weapon or makes a head shot here, so the team alone decides the colour and
      // both descriptions.
      expected.push_back(
          std::string("PRIVMSG \x03") + (team == 1 ? "8" : "4") + killerName +
          (team == 1 ? "(GDI Soldier/Automatic Rifle)" : "(Nod Soldier/Automatic Rifle)") +
          " killed " + victimName +
          (team == 1 ? "(Nod Soldier/Automatic Rifle)" : "(GDI Soldier/Automatic Rifle)") +
          " \x03");
    }
    server.RunFrame();
    // Reads once per second of game time, so the client keeps taking lines in while the fight goes
    // on.
    if (frame % 30 == 29) admin.Collect(std::chrono::milliseconds(1));
  }
  std::vector<std::string> reports;
  world.RunUntil(
      [&] {
        admin.Collect(std::chrono::milliseconds(5));
        // Each call gathers all lines since the fixed mark again; without the clear, earlier ones
        // would be counted twice and end the wait too soon.
        reports.clear();
        for (const std::string& line : MessagesTo(admin, kAdminChannel, from))
          if (line.find(" killed ") != std::string::npos) reports.push_back(line);
        return reports.size() >= expected.size();
      },
      std::chrono::milliseconds(60000));
  // The wait also ends at its time limit or with too many lines, so the exact number is checked
  // before the lines are compared by index.
  ASSERT_EQ(reports.size(), expected.size());
  // ASSERT stops at the first difference; one lost line would otherwise make each line after it
  // fail too.
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(reports[i], expected[i]) << i;
}

}  // namespace
}  // namespace brox::test
