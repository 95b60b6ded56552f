// The world's rules: joins, combat counters, purchases, explosives, the end
// of a game and the console commands, driven as the hostsim program drives them.
#include <gtest/gtest.h>

#include "support/hostsim_fixture.h"

namespace {

using hostsim_test::HostsimFixture;

// Base of the world tests. They drive the server with console lines through Run() or ExecuteLine()
// and check the outcome in three places: the server's own state, the plug-in's "[test]" console
// lines, and what a player was shown. Unlike the script tests, they find the server already
// running when the test body begins.
class HostsimWorld : public HostsimFixture {
 protected:
  // The base SetUp() goes first, as StartServer() belongs to that base. The plug-in is loaded for
  // all of these tests because many of them check its hook lines.
  void SetUp() override {
    HostsimFixture::SetUp();
    StartServer({}, BinPath("hostsim_testplugin.so"));
  }
  // Widens the name character by character, which is right for plain ASCII names. The result is
  // null when no such player is in the game; the kick test relies on that.
  HostPlayer* P(const std::string& name) {
    return Srv().PlayerByName(std::wstring(name.begin(), name.end()));
  }
  // Returns the first object of the preset, or null. It looks at no object kind, so the tests use
  // it for vehicles as well as buildings.
  GameObject* Building(const std::string& preset) {
    for (GameObject* object : Srv().Objects()) {
      if (object->Type->name == preset) return object;
    }
    return nullptr;
  }
  // The console commands take "#" and a serial number for an object that is no player, so a
  // building with serial 12 is written "#12".
  std::string Ref(GameObject* object) { return "#" + std::to_string(object->Serial); }
  // Gives the position of the first matching line. A missing line gives SIZE_MAX, so a comparison
  // that expects it to come before another line fails.
  size_t Index(const std::string& fragment) {
    std::vector<std::string> lines = Console();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(fragment) != std::string::npos) return i;
    }
    return SIZE_MAX;
  }
};

TEST_F(HostsimWorld, AJoinReportsTheVersionFirstAndSpawnsASoldier) {
  Run({"sim join Alice 10.1.2.3 gdi 2.5"});
  HostPlayer* alice = P("Alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->Id, 1);
  // The plug-in must know the client's version before it hears of the join, and hear of the join
  // before the soldier appears. The version 2.5 is printed with two decimals.
  EXPECT_LT(Index("[test] version 1 2.50"), Index("[test] join 1 Alice"));
  EXPECT_LT(Index("[test] join 1 Alice"), Index("[test] object created CnC_GDI_MiniGunner_0"));
  EXPECT_TRUE(Srv().IsPlayerInGame(1));
  EXPECT_TRUE(Srv().IsPlayerActive(alice));
  char* address = Srv().GetPlayerAddress(1);
  EXPECT_STREQ(address, "10.1.2.3");
  // The address is a string handed over to the caller, who gives it back through the server's
  // Free().
  Srv().Free(address);
  // There is no player 2 yet. The address is then null, while the name getter below gives the text
  // "None", so callers have to test the two differently.
  EXPECT_EQ(Srv().GetPlayerAddress(2), nullptr);
  EXPECT_EQ(Srv().GetPlayerId(Srv().GetPlayerObject(1)), 1);
  EXPECT_EQ(std::wstring(Srv().GetPlayerName(2)), L"None");
  // Time in the game follows the game clock: waiting 2 seconds gives exactly 2.0.
  Wait(2);
  EXPECT_FLOAT_EQ(Srv().GetPlayerTimeInGame(1), 2.0f);
  // Without a team the smaller team gets him.
  Run({"sim join Bob"});
  EXPECT_EQ(P("Bob")->Team, 0);
}

TEST_F(HostsimWorld, ConnectionsTheServerRefuses) {
  // The server is full from here on. The refusals below therefore also show the order of the
  // checks: a known name or a bad argument is reported before the lack of room.
  Run({"sim maxplayers 2", "sim join A", "sim join B"});
  struct Case {
    const char* line;
    const char* reason;
  } cases[] = {{"sim join C", "the server is full"},
               {"sim join A", "already in the game"},
               {"sim join bad 1.2.3", "Not a dotted IPv4 address"},
               {"sim join bad 1.2.3.4 7", "Usage"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A refused line returns false and prints its reason, and the player count at the end shows
    // that none of them got in.
    EXPECT_FALSE(Srv().ExecuteLine(c.line));
    EXPECT_TRUE(ConsoleHas(c.reason));
  }
  EXPECT_EQ(Srv().GetPlayerCount(), 2);
}

TEST_F(HostsimWorld, KillsDeathsAndHeadshotsAreCountedAsTheGameCountsThem) {
  Run({"sim join Gdi1 1.1.1.1 1", "sim join Gdi2 1.1.1.2 1", "sim join Nod1 1.1.1.3 0"});
  // The numbers are running totals, not changes per line. After the first two lines Gdi1 has 2
  // kills and Nod1 has 2 deaths; the suicide then adds a death for Gdi1 and leaves his kills at 2.
  struct Case {
    std::string line;
    int gdi1Kills, gdi1Deaths, gdi1Headshots, gdi2Deaths, nod1Kills, nod1Deaths;
  } cases[] = {
      {"sim kill Gdi1 Nod1", 1, 0, 0, 0, 0, 1},
      {"sim kill Gdi1 Nod1 Weapon_RamjetRifle_Player headshot", 2, 0, 1, 0, 0, 2},
      {"sim kill Gdi1 Gdi1", 2, 1, 1, 0, 0, 2},           // suicide
      {"sim kill - Gdi2", 2, 1, 1, 1, 0, 2},              // no killer
      {"sim kill Gdi1 Gdi2", 2, 1, 1, 2, 0, 2},           // a team kill counts no kill
      {"sim kill Nod1 Gdi1 headshot", 2, 2, 1, 2, 1, 2},  // the head shot is the killer's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The lines run on one server in the order of the table, so moving or removing one changes the
    // expected numbers of all that follow it.
    Run({c.line});
    EXPECT_EQ(P("Gdi1")->Kills, c.gdi1Kills);
    EXPECT_EQ(P("Gdi1")->Deaths, c.gdi1Deaths);
    EXPECT_EQ(P("Gdi1")->Headshots, c.gdi1Headshots);
    EXPECT_EQ(P("Gdi2")->Deaths, c.gdi2Deaths);
    EXPECT_EQ(P("Nod1")->Kills, c.nod1Kills);
    EXPECT_EQ(P("Nod1")->Deaths, c.nod1Deaths);
    // Everybody respawned.
    for (const char* name : {"Gdi1", "Gdi2", "Nod1"}) {
      // The next line needs a living victim, so the respawn must be complete as soon as the kill
      // command returns.
      EXPECT_NE(P(name)->Soldier, nullptr) << name;
    }
  }
  EXPECT_EQ(Srv().GetPlayerKills(P("Gdi1")), 2);
  EXPECT_EQ(Srv().GetPlayerHeadshots(P("Gdi1")), 1);
  // The deaths setter clears the head-shot counter with them.
  Srv().SetPlayerDeaths(P("Gdi1")->Id, 0);
  EXPECT_EQ(P("Gdi1")->Headshots, 0);
  EXPECT_GT(Srv().GetTeamScore(1), 0);
}

TEST_F(HostsimWorld, VehiclesCarryTheirCrewAndLeaveNoWreck) {
  Run({"sim join Gdi 1.1.1.1 1", "sim join Pass 1.1.1.2 1", "sim join Nod 1.1.1.3 0",
       "sim credits Gdi 1000", "sim buy Gdi CnC_GDI_Humm-vee"});
  // The bought vehicle already exists when "sim buy" returns; no frames have to pass for its
  // delivery.
  GameObject* humvee = Building("CnC_GDI_Humm-vee");
  ASSERT_NE(humvee, nullptr);
  EXPECT_EQ(Srv().GetVehicleKind(humvee), 0);
  // The first to enter becomes the driver and the second a passenger. Seats go by order of entry,
  // so these two commands cannot be swapped.
  Run({"sim enter Gdi " + Ref(humvee), "sim enter Pass " + Ref(humvee)});
  EXPECT_EQ(Srv().GetVehicleDriver(humvee), P("Gdi")->Soldier);
  EXPECT_EQ(Srv().GetVehicleOf(P("Pass")->Soldier), humvee);
  EXPECT_FALSE(Srv().ExecuteLine("sim enter Nod " + Ref(humvee)));  // full of enemies
  // Damage done by a driven vehicle is the driver's.
  Run({"sim damage Nod 10 " + Ref(humvee)});
  EXPECT_GT(P("Gdi")->Score, 0);
  // The kill goes to the vehicle itself: it counts as a vehicle kill for Nod and as no death for
  // those inside.
  Run({"sim kill Nod " + Ref(humvee)});
  EXPECT_EQ(P("Nod")->VehicleKills, 1);
  // A destroyed vehicle stops being a valid object, while a destroyed building stays on as a ruin.
  EXPECT_FALSE(Srv().IsValidObject(humvee));
  // The link from the soldier to the vehicle has to be cleared with it, or it would point at an
  // object that is gone.
  EXPECT_EQ(Srv().GetVehicleOf(P("Gdi")->Soldier), nullptr);
  EXPECT_EQ(P("Gdi")->Deaths, 0);             // the crew got out
  Srv().ForceExitVehicle(P("Gdi")->Soldier);  // harmless on foot
}

TEST_F(HostsimWorld, DestroyingABaseEndsTheGameAndTheNextMapLoads) {
  // The rotation is set before the map is loaded, so that C&C_Field.mix is entry 0. The players
  // join last, on the map that is being tested.
  Run({"sim rotation C&C_Field.mix C&C_Under.mix", "sim map C&C_Field.mix",
       "sim join Gdi 1.1.1.1 1", "sim join Nod 1.1.1.2 0"});
  // The buildings are collected before any is destroyed. The pointers stay usable in the loop
  // because ruins remain in the world.
  std::vector<GameObject*> nodBase;
  for (GameObject* object : Srv().Objects()) {
    if (object->Kind == hostsim::ObjectKind::Building && object->Team == 0)
      nodBase.push_back(object);
  }
  ASSERT_EQ(nodBase.size(), 5u);
  // Stops one short of the end: with five buildings it destroys four and leaves the last, so the
  // game must still be running afterwards.
  for (size_t i = 0; i + 1 < nodBase.size(); ++i) Run({"sim kill Gdi " + Ref(nodBase[i])});
  EXPECT_EQ(P("Gdi")->BuildingKills, 4);
  EXPECT_TRUE(Srv().IsValidObject(nodBase[0]));  // a ruin stays
  EXPECT_FALSE(ConsoleHas("[test] game over"));
  // The last building sets off the whole chain inside this one command: the game over hook, the
  // change of map and the level loaded hook.
  Run({"sim kill Gdi " + Ref(nodBase.back())});
  // Type 3 is the win by destroying the base. The map name the hook reads is already that of the
  // next map.
  EXPECT_TRUE(ConsoleHas("[test] game over type 3 winner " + std::to_string(P("Gdi")->Id) +
                         " next C&C_Under.mix"));
  EXPECT_TRUE(ConsoleHas("[test] level loaded C&C_Under.mix"));
  // The index counts from 0, so the second map of the rotation is 1.
  EXPECT_EQ(Srv().GetGameInfo()->CurrentMapIndex, 1);
  EXPECT_EQ(std::wstring(Srv().GetGameInfo()->MvpName), L"Gdi");
  EXPECT_EQ(Srv().GetGameInfo()->MvpCount, 1);
  // Counters start again on the new map; the players are back in.
  EXPECT_EQ(P("Gdi")->BuildingKills, 0);
  EXPECT_TRUE(Srv().IsPlayerInGame(P("Gdi")->Id));
  // After the last map of the rotation comes the first.
  Run({"sim gameover"});
  EXPECT_TRUE(ConsoleHas("[test] level loaded C&C_Field.mix"));
  EXPECT_EQ(Srv().GetGameInfo()->CurrentMapIndex, 0);
}

TEST_F(HostsimWorld, ConsoleCommandsHaveTheirVisibleEffects) {
  Run({"sim join Alice 1.1.1.1 1", "sim join Bob 1.1.1.2 0"});
  int alice = PlayerId("Alice"), bob = PlayerId("Bob");
  std::string a = std::to_string(alice);
  // Each row gives the one new line a player should see. An empty text means that the player's log
  // must not grow.
  struct Case {
    std::string command;
    std::string aliceSees;  // empty: Alice sees nothing new
    std::string bobSees;
  } cases[] = {
      {"msg Hello all", "[host] Hello all", "[host] Hello all"},
      {"amsg Admin here", "[admin] Admin here", "[admin] Admin here"},
      {"pamsg " + a + " Only you", "[admin] Only you", ""},
      {"ppage " + a + " A page", "[page] A page", ""},
      {"cmsgp " + a + " 255,128,0 Coloured", "[page 255,128,0] Coloured", ""},
      {"sndp " + a + " beep.wav", "[sound] beep.wav", ""},
      {"snda horn.wav", "[sound] horn.wav", "[sound] horn.wav"},
      {"page bob Named page", "", "[page] Named page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The logs keep growing over the cases, so the sizes are taken before each command and only
    // the difference is judged. The newest line is then the one to compare.
    size_t aliceBefore = Seen("Alice").size(), bobBefore = Seen("Bob").size();
    EXPECT_TRUE(Srv().ExecuteLine(c.command));
    std::vector<std::string> aliceNow = Seen("Alice"), bobNow = Seen("Bob");
    EXPECT_EQ(aliceNow.size(), aliceBefore + (c.aliceSees.empty() ? 0 : 1));
    EXPECT_EQ(bobNow.size(), bobBefore + (c.bobSees.empty() ? 0 : 1));
    if (!c.aliceSees.empty()) {
      EXPECT_EQ(aliceNow.back(), c.aliceSees);
    }
    if (!c.bobSees.empty()) {
      EXPECT_EQ(bobNow.back(), c.bobSees);
    }
  }
  // The plug-in's host hook gets the text of a "msg" command as kind 0.
  EXPECT_TRUE(ConsoleHas("[test] host 0 Hello all"));
  // The mine limit of 300 does not fit into one byte: 300 - 256 leaves 44, which is what the
  // getter returns.
  Run({"setbw " + std::to_string(bob) + " 56000", "mlimit 300"});
  EXPECT_EQ(Srv().GetPlayerBandwidth(bob), 56000);
  EXPECT_EQ(Srv().GetMineLimit(), 300 & 0xFF);  // kept in one byte
}

TEST_F(HostsimWorld, KickRefusesTheNickUntilAllowed) {
  Run({"sim join Alice 1.1.1.1 1", "sim join Bob 1.1.1.2 0"});
  int alice = PlayerId("Alice");
  Run({"kick " + std::to_string(alice)});
  EXPECT_EQ(P("Alice"), nullptr);
  EXPECT_TRUE(ConsoleHas("[test] leave " + std::to_string(alice)));
  // What a player was shown can still be read after he has left, so the kick notice is checked
  // once he is gone.
  EXPECT_TRUE(SeenHas("Alice", "[kicked]"));
  // The refusal goes by nick without regard to case: Alice was kicked and "alice" is turned away.
  EXPECT_FALSE(Srv().ExecuteLine("sim join alice"));
  EXPECT_TRUE(ConsoleHas("alice was kicked"));
  // Lifting the refusal ignores case as well. It has to come before the join in this list.
  Run({"allow ALICE", "sim join Alice"});
  EXPECT_NE(P("Alice"), nullptr);
  // A nick that is not being refused cannot be allowed, so the command reports failure.
  EXPECT_FALSE(Srv().ExecuteLine("allow Nobody"));
}

TEST_F(HostsimWorld, Team2MovesAPlayerWithoutADeath) {
  Run({"sim join Alice 1.1.1.1 1"});
  int id = PlayerId("Alice");
  // Kept to show that the change of team replaces the soldier: this pointer must be invalid
  // afterwards, and the new soldier has the other team's preset.
  GameObject* before = P("Alice")->Soldier;
  Run({"team2 " + std::to_string(id) + " 0"});
  EXPECT_EQ(Srv().GetPlayerTeam(id), 0);
  // The old soldier is removed rather than killed, so no death is counted.
  EXPECT_EQ(P("Alice")->Deaths, 0);
  EXPECT_FALSE(Srv().IsValidObject(before));
  ASSERT_NE(P("Alice")->Soldier, nullptr);
  EXPECT_STREQ(Srv().GetPresetName(P("Alice")->Soldier), "CnC_Nod_Minigunner_0");
  EXPECT_EQ(Srv().GetObjectTeam(P("Alice")->Soldier), 0);
  // Both team counts are checked, so that the player is neither lost nor counted twice.
  EXPECT_EQ(Srv().GetTeamPlayerCount(0), 1);
  EXPECT_EQ(Srv().GetTeamPlayerCount(1), 0);
}

TEST_F(HostsimWorld, PurchasesGoThroughTheHooksAndTheRules) {
  // The plug-in refuses buyers whose name starts with "Blocked". Both players get the same money,
  // so the name alone decides who may buy.
  Run({"sim join Alice 1.1.1.1 1", "sim join BlockedBob 1.1.1.2 1", "sim credits Alice 2000",
       "sim credits BlockedBob 2000"});
  // Refused by the plug-in's hook: no money taken, the monitor hears "failed".
  Run({"sim buy BlockedBob CnC_GDI_MiniGunner_3Boss"});
  // The hook is registered with the data "0", "1" and "2" and prints that data before its answer.
  // "1 refuse" is thus the answer of the registration with "1", and the monitor prints " 1 failed"
  // for the same purchase.
  EXPECT_TRUE(ConsoleHas("[test] purchase check 1000"));
  EXPECT_TRUE(ConsoleHas("1 refuse"));
  EXPECT_TRUE(ConsoleHas(" 1 failed"));
  EXPECT_FLOAT_EQ(P("BlockedBob")->Credits, 2000);
  // Bought: the character changes in place.
  Run({"sim buy Alice CnC_GDI_MiniGunner_3Boss"});
  // 2000 less the price of 1000. The soldier now carries the new character's weapon and name.
  EXPECT_FLOAT_EQ(P("Alice")->Credits, 1000);
  EXPECT_STREQ(Srv().GetCurrentWeaponPreset(P("Alice")->Soldier), "Weapon_RamjetRifle_Player");
  EXPECT_STREQ(Srv().GetTranslatedPresetName(P("Alice")->Soldier), "Havoc");
  EXPECT_EQ(Srv().GetPurchaseCost("CnC_GDI_MiniGunner_3Boss"), 1000);
  // Not for sale to GDI, and not enough money.
  EXPECT_FALSE(Srv().Buy(P("Alice")->Id, "CnC_Nod_Light_Tank"));
  // The 1000 credits left do not pay for this tank. The refusal is shown to the player himself.
  EXPECT_FALSE(Srv().Buy(P("Alice")->Id, "CnC_GDI_Mammoth_Tank"));
  EXPECT_TRUE(SeenHas("Alice", "insufficient funds"));
  // Without power everything costs double; without a factory no vehicles.
  Run({"sim kill Alice " + Ref(Building("mp_GDI_Power_Plant"))});
  Run({"sim credits Alice 700"});
  // The doubled price takes all of the 700 credits and leaves exactly 0, so the normal price is
  // 350.
  EXPECT_TRUE(Srv().Buy(P("Alice")->Id, "CnC_GDI_Humm-vee"));
  EXPECT_FLOAT_EQ(P("Alice")->Credits, 0);
  // The 5000 credits make sure that money cannot be the reason for the next refusal.
  Run({"sim kill Alice " + Ref(Building("mp_GDI_War_Factory")), "sim credits Alice 5000"});
  EXPECT_FALSE(Srv().Buy(P("Alice")->Id, "CnC_GDI_Humm-vee"));
  EXPECT_TRUE(SeenHas("Alice", "no vehicle factory"));
  // The first argument is the team whose purchase list is searched. The vehicle is on the list of
  // team 1; asking for team 0 gives the text "No String" and not a null pointer.
  const wchar_t* name =
      Srv().GetPurchaseItemName(1, Srv().FindDefinitionByName("CnC_GDI_Humm-vee")->Id);
  EXPECT_EQ(std::wstring(name), L"Humm-vee");
  EXPECT_EQ(std::wstring(
                Srv().GetPurchaseItemName(0, Srv().FindDefinitionByName("CnC_GDI_Humm-vee")->Id)),
            L"No String");
}

TEST_F(HostsimWorld, APedestalBeaconEndsTheGameAndADisarmedOneDoesNot) {
  Run({"sim join Gdi 1.1.1.1 1", "sim join Nod 1.1.1.2 0", "sim credits Gdi 3000"});
  // Placing a beacon needs one in hand, and at this point he has bought none.
  EXPECT_FALSE(Srv().ExecuteLine("sim beacon Gdi pedestal"));  // he has none yet
  Run({"sim buy Gdi CnC_POW_IonCannonBeacon_Player", "sim beacon Gdi pedestal"});
  // Found by asking about each object, because the place command hands back no pointer.
  GameObject* beacon = nullptr;
  for (GameObject* object : Srv().Objects()) {
    if (Srv().IsBeacon(object)) beacon = object;
  }
  ASSERT_NE(beacon, nullptr);
  // The server marks a placed beacon with an invisible object at its spot,
  // and lists beacons with the soldiers.
  bool marker = false;
  for (GameObject* object : Srv().Objects()) {
    // The coordinates are compared for exact equality: the marker has to stand on the very spot of
    // the beacon, not just close to it.
    if (object->Type->name == "Invisible_Object" && object->Position.X == beacon->Position.X &&
        object->Position.Y == beacon->Position.Y) {
      marker = true;
    }
  }
  EXPECT_TRUE(marker);
  int listed = 0;
  // The callback is a plain function pointer, which a lambda without captures converts to. The
  // counter therefore travels through the void pointer.
  Srv().ForEachSoldier([](void* count, GameObject*) { ++*static_cast<int*>(count); }, &listed);
  // Two soldiers and the beacon. Callers of ForEachSoldier must be ready for an object that is no
  // soldier.
  EXPECT_EQ(listed, 3);
  // Disarmed by the enemy: the beacon is killed by him and never goes off.
  Run({"sim damage " + Ref(beacon) + " -200 Nod"});
  EXPECT_FALSE(Srv().IsValidObject(beacon));
  // Waits past the 30 seconds after which the beacon would have gone off.
  Wait(31);
  EXPECT_FALSE(ConsoleHas("[test] game over"));
  // A second one is left alone: 30 seconds later GDI wins by beacon.
  Run({"sim buy Gdi CnC_POW_IonCannonBeacon_Player", "sim beacon Gdi pedestal"});
  // Brackets the moment from both sides: nothing at 29.9 seconds, and the game is over at 30.1.
  Wait(29.9);
  EXPECT_FALSE(ConsoleHas("[test] game over"));
  Wait(0.2);
  // Type 4 is the win by beacon, and the winner is the player who placed it.
  EXPECT_TRUE(ConsoleHas("[test] game over type 4 winner " + std::to_string(P("Gdi")->Id)));
}

TEST_F(HostsimWorld, ExplosivesAndTheMineLimit) {
  // Buying the engineer comes before the first "sim c4", which is carried out by the soldier he
  // has then. The limit of 2 mines is small enough to be passed with three commands.
  Run({"sim join Eng 1.1.1.1 1", "sim credits Eng 1000", "sim buy Eng CnC_GDI_Engineer_2SF",
       "mlimit 2"});
  GameObject* hand = Building("mp_Hand_of_Nod");
  Run({"sim c4 Eng timed " + Ref(hand)});
  // The timed charge goes off after 30 seconds; the extra 0.1 makes sure that its frame has run.
  Wait(30.1);
  // Shield and health are added up because damage may be shared between them. The building starts
  // with 1600 in all and one charge takes 400.
  EXPECT_FLOAT_EQ(Srv().GetShield(hand) + Srv().GetHealth(hand), 1600 - 400);
  Run({"sim c4 Eng proximity", "sim c4 Eng proximity", "sim c4 Eng proximity"});
  int mines = 0;
  // Mines are the sole explosives left to count here, since the timed charge has already gone off.
  for (GameObject* object : Srv().Objects()) mines += Srv().IsC4(object) ? 1 : 0;
  EXPECT_EQ(mines, 2);  // the oldest went
  Run({"sim c4 Eng remote " + Ref(hand), "sim detonate Eng"});
  // The remote charge takes another 400 at the detonate command, with no time passing in between.
  EXPECT_FLOAT_EQ(Srv().GetShield(hand) + Srv().GetHealth(hand), 1600 - 800);
  // The return value is the number removed: the two mines still lying there. The second call finds
  // none and returns 0.
  EXPECT_EQ(Srv().DisarmExplosives(P("Eng")->Soldier), 2);
  EXPECT_EQ(Srv().DisarmExplosives(P("Eng")->Soldier), 0);
}

TEST_F(HostsimWorld, ConsoleCommandsLongerThan255CharactersAreRefused) {
  Run({"sim join Alice"});
  std::string base = "msg ";
  // "msg " has 4 characters, so 251 of x fill the line to exactly 255, the longest that is
  // accepted. One more character makes 256.
  std::string ok = base + std::string(255 - base.size(), 'x');
  std::string tooLong = ok + "y";
  Srv().ConsoleInput(ok.c_str());
  Srv().ConsoleInput(tooLong.c_str());
  EXPECT_TRUE(SeenHas("Alice", std::string(251, 'x')));
  // The text is refused as a whole, not cut to fit: the part ending in y must never reach the
  // player.
  EXPECT_FALSE(SeenHas("Alice", std::string(251, 'x') + "y"));
  EXPECT_TRUE(ConsoleHas("Console command refused: 256 characters"));
}

TEST_F(HostsimWorld, MalformedLinesChangeNothing) {
  Run({"sim join Alice 1.1.1.1 1", "sim join Bob 1.1.1.2 0"});
  // Covers missing, surplus and unreadable arguments, unknown names and objects, and numbers out
  // of range. "nan" and "inf" are among them because the usual number parsers accept both.
  const char* lines[] = {"bogus",
                         "kick",
                         "kick x",
                         "kick 99",
                         "kick 1 2",
                         "team2 1",
                         "team2 1 5",
                         "team2 -1 0",
                         "cmsgp 1 300,0,0 text",
                         "cmsgp 1 1,2 text",
                         "cmsgp 1 a,b,c text",
                         "pamsg 99 text",
                         "pamsg",
                         "setbw 1 fast",
                         "mlimit many",
                         "page Nobody text",
                         "sim",
                         "sim nothing",
                         "sim join",
                         "sim join A B C D E F",
                         "sim leave Nobody",
                         "sim say Nobody hi",
                         "sim pm Alice Nobody hi",
                         "sim kill Nobody Alice",
                         "sim kill Alice #999999",
                         "sim kill Alice #x",
                         "sim damage Alice lots",
                         "sim damage Alice nan",
                         "sim buy Alice NoSuchThing",
                         "sim wait -1",
                         "sim wait soon",
                         "sim frames -5",
                         "sim map",
                         "sim gameover x",
                         "sim move Alice 1 2",
                         "sim c4 Alice sticky",
                         "sim enter Alice #1",
                         "sim create NoPreset",
                         "sim destroy #0",
                         "sim credits Alice inf",
                         "sim maxplayers 500"};
  // Copied by value, because the pointer leads to the server's own record and would show later
  // changes in both readings.
  GameInfo before = *Srv().GetGameInfo();
  size_t objects = Srv().Objects().size();
  float credits = P("Alice")->Credits;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(Srv().ExecuteLine(line));
  }
  EXPECT_EQ(Srv().GetPlayerCount(), 2);
  EXPECT_EQ(Srv().Objects().size(), objects);
  EXPECT_EQ(P("Alice")->Team, 1);
  EXPECT_EQ(P("Alice")->Deaths, 0);
  EXPECT_FLOAT_EQ(P("Alice")->Credits, credits);
  // An equal frame count shows that the refused "sim wait" and "sim frames" lines ran no frame at
  // all.
  EXPECT_EQ(Srv().GetGameInfo()->FrameCount, before.FrameCount);
  EXPECT_EQ(Srv().GetGameInfo()->MaxPlayers, before.MaxPlayers);
  // 30 is the limit before any "mlimit" command, so "mlimit many" has left it alone.
  EXPECT_EQ(Srv().GetMineLimit(), 30);
  // Blank lines and comment lines count as carried out, unlike the malformed ones, so a script
  // file can contain them.
  EXPECT_TRUE(Srv().ExecuteLine("   "));
  EXPECT_TRUE(Srv().ExecuteLine("# a comment"));
}

TEST_F(HostsimWorld, ChatIsShownToWhoeverShouldSeeItAndReachesTheHook) {
  // Ids are given in the order of joining: Alice 1, Ann 2, Bob 3. The hook lines checked at the
  // end depend on that.
  Run({"sim join Alice 1.1.1.1 1", "sim join Ann 1.1.1.2 1", "sim join Bob 1.1.1.3 0",
       "sim say Alice hello, all", "sim teamsay Alice gdi only", "sim pm Bob Ann psst"});
  EXPECT_TRUE(SeenHas("Bob", "[public] Alice: hello, all"));
  EXPECT_TRUE(SeenHas("Ann", "[team] Alice: gdi only"));
  EXPECT_FALSE(SeenHas("Bob", "gdi only"));
  EXPECT_TRUE(SeenHas("Ann", "[private] Bob: psst"));
  // The sender of a private message sees it as well as the receiver; a team mate of the receiver
  // does not.
  EXPECT_TRUE(SeenHas("Bob", "[private] Bob: psst"));
  EXPECT_FALSE(SeenHas("Alice", "psst"));
  // The hook gets the sender, the type, the text and the receiver. Public chat is type 0 with
  // receiver -1; Bob's private message is type 2 with Ann's id, 2.
  EXPECT_TRUE(ConsoleHas("[test] chat 1 0 hello, all -1"));
  EXPECT_TRUE(ConsoleHas("[test] chat 3 2 psst 2"));
}

}  // namespace
