// The restriction commands in game and on IRC: what the target is told, what
// the caller reads, and what the flags then do (chat, commands, purchases,
// the kill script), over a map change and a leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

using Lines = std::vector<std::string>;

std::string Page(const std::string& text) { return kPage + text; }
std::string ErrorPage(const std::string& text) { return kErrorPage + text; }
std::string Line(const std::string& text) { return "PRIVMSG " + text; }

class RestrictionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<BroxWorld>(ChatWorld(
        {{"Brox.ini", "Moderators", "01", "GameMod Mod @"}, {"Brox.ini", "Moderators", "02", ""}},
        {{"Mod", '@'}}));
    if (!NgircdServer::Available()) GTEST_SKIP() << "ngircd is missing";
    ASSERT_TRUE(world_->Start()) << world_->Error();
    alice_ = Server().Connect(L"Alice", "127.0.0.2", 0, kColourClient);
    tom_ = Server().Connect(L"Tom", "127.0.0.3", 1, kColourClient);
    ASSERT_GT(Server().Connect(L"Bob", "127.0.0.4", 0), 0);
    ASSERT_GT(alice_, 0);
    ASSERT_GT(tom_, 0);
    // The join reports come first (held until the bot had joined).
    ASSERT_TRUE(AwaitTexts(*world_, world_->Admin(), kAdminChannel,
                           JoinReportTexts({"Alice", "Tom", "Bob"}, true)));
    std::vector<std::string> publicTexts = JoinReportTexts({"Alice", "Tom", "Bob"}, false);
    publicTexts.push_back("Player joined, restarting output.");
    ASSERT_TRUE(AwaitTexts(*world_, world_->User("Mod"), kPublicChannel, publicTexts));
    ASSERT_TRUE(SetRecord(alice_, '@'));
  }
  hostsim::Server& Server() { return world_->Server(); }

  struct Outcome {
    Lines target;  // Tom's pages
    Lines caller;  // Alice's pages (in game) or the channel's lines (IRC)
  };
  // `line` typed by Alice in game, or by Mod in the channel.
  Outcome Run(bool inGame, const std::string& line, size_t ircLines = 1) {
    size_t tomSeen = Server().PlayerLogLines(L"Tom").size();
    size_t aliceSeen = Server().PlayerLogLines(L"Alice").size();
    Outcome outcome;
    IrcTestClient& mod = world_->User("Mod");
    if (inGame) {
      mod.Collect(std::chrono::milliseconds(30));
      size_t modFrom = mod.Received().size();
      EXPECT_FALSE(Server().Chat(alice_, 0, hostsim::Widen(line)));
      world_->Run(0.1);
      outcome.caller = Starting(SeenSince(Server(), L"Alice", aliceSeen), "[page");
      // Her line is relayed to the channel too; it is no answer to the next
      // IRC case, so it is read here.
      const std::string relay =
          "Alice\x03"
          "15: " +
          line.substr(0, 20);
      world_->RunUntil([&] {
        mod.Collect(std::chrono::milliseconds(2));
        for (const std::string& said : MessagesTo(mod, kPublicChannel, modFrom))
          if (said.find(relay) != std::string::npos) return true;
        return false;
      });
      world_->Run(0.2);
      mod.Collect(std::chrono::milliseconds(30));
    } else {
      mod.Collect(std::chrono::milliseconds(30));
      size_t from = mod.Received().size();
      mod.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + line);
      // Kill reports of earlier cases may still be on their way: no answers.
      outcome.caller = AwaitAnswers(*world_, mod, kPublicChannel, from, ircLines);
    }
    outcome.target = Starting(SeenSince(Server(), L"Tom", tomSeen), "[page");
    return outcome;
  }

  std::unique_ptr<BroxWorld> world_;
  int alice_ = -1;
  int tom_ = -1;
};

TEST_F(RestrictionCommands, EachCommandTellsTheTargetAndTheCallerOnBothSides) {
  struct Case {
    bool inGame;
    std::string line;
    Lines target;
    Lines caller;
    size_t ircLines = 1;
  } cases[] = {
      {false,
       "!mute Tom",
       {Page("Mod@IRC has muted you, you are unable to use F2 or F3")},
       {Line("Tom has been muted.")}},
      {false, "!mute tom", {Page("Mod@IRC has unmuted you.")}, {Line("Tom has been unmuted.")}},
      {true,
       "!mute to",
       {Page("Alice has muted you, you are unable to use F2 or F3")},
       {Page("Tom has been muted.")}},
      {true,
       "!mute Tom extra words",
       {Page("Alice has unmuted you.")},
       {Page("Tom has been unmuted.")}},
      {false,
       "!shun Tom",
       {Page("You have been shunned by Mod@IRC. You cannot use any commands.")},
       {Line("Player Tom has been shunned")}},
      {true, "!shun Tom", {}, {ErrorPage("Player is already shunned")}},
      {true,
       "!unshun Tom",
       {Page("You have been unshunned by Alice. You can use commands again.")},
       {Page("Player Tom has been unshunned")}},
      {false, "!unshun Tom", {}, {Line("Player isn't shunned")}},
      {false,
       "!block Tom veh CHAR",
       {Page("You were blocked from purchasing: characters vehicles ")},
       {Line("Tom was blocked from purchasing: characters vehicles")}},
      {false,
       "!block Tom VEHICLE bec Character",
       {Page("You have been blocked from purchasing any items.")},
       {Line("Tom was blocked from purchasing any items")}},
      // In game the caller of a block of everything reads nothing.
      {true,
       "!block Tom char beacon veh",
       {Page("You have been blocked from purchasing any items.")},
       {}},
      // The plurals name their categories too.
      {true,
       "!block Tom vehicles",
       {Page("You were blocked from purchasing: vehicles ")},
       {Page("Tom was blocked from purchasing: vehicles ")}},
      {true,
       "!unblock Tom",
       {Page("You can now purchase: vehicles ")},
       {Page("Tom can now purchase: vehicles ")}},
      {true, "!unblock Tom", {}, {ErrorPage("Player has nothing to unblock.")}},
      {true,
       "!block Tom beacons veh",
       {Page("You were blocked from purchasing: beacons vehicles ")},
       {Page("Tom was blocked from purchasing: beacons vehicles ")}},
      // A word that names no category changes nothing (the unblock below
      // still lifts both).
      {true,
       "!block Tom char vehicels",
       {},
       {ErrorPage("Not enough arguments. Type !help or see the usage of !block. Usage: !block "
                  "<player> beacon|character|vehicle ... [30m|2h|3d|1w]")}},
      {false,
       "!unblock Tom",
       {Page("You can now purchase: beacons vehicles ")},
       {Line("Tom can now purchase: beacons vehicles")}},
      {false, "!unblock Tom", {}, {Line("Player has nothing to unblock.")}},
      // Bad input: missing arguments, no player, several players.
      {true,
       "!mute",
       {},
       {ErrorPage(
           "Not enough arguments. Type !help or see the usage of !mute. Usage: !mute <player>")}},
      {true,
       "!block Tom",
       {},
       {ErrorPage("Not enough arguments. Type !help or see the usage of !block. Usage: !block "
                  "<player> beacon|character|vehicle ... [30m|2h|3d|1w]")}},
      {false,
       "!block Tom",
       {},
       {Line("\x03"
             "04Not enough arguments for !block. Usage: !block <player> beacon|character|vehicle "
             "... [30m|2h|3d|1w]")}},
      {false,
       "!kill Nobody%s\"",
       {},
       {Line("\x03"
             "04!kill - no player in game matches that name.")}},
      {true, "!shun %n", {}, {ErrorPage("!shun - no player in game matches that name.")}},
      {true,
       "!unshun \x03"
       "4Tom",
       {},
       {ErrorPage("!unshun - no player in game matches that name.")}},
      {true,
       "!mute o",
       {},
       {ErrorPage("!mute - several players match that name, please type more of it.")}},
      {false, "!killme", {}, {Line("Mod, !killme can only be used in game.")}},
      {true,
       "!block Tom \xc4\x89har " + std::string(2000, 'v') + " %s",
       {},
       {ErrorPage("Not enough arguments. Type !help or see the usage of !block. Usage: !block "
                  "<player> beacon|character|vehicle ... [30m|2h|3d|1w]")}},
      {true,
       "!unblock T\xc3\xb6m",
       {},
       {ErrorPage("!unblock - no player in game matches that name.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.inGame ? "game: " : "IRC: ") + c.line.substr(0, 60));
    Outcome outcome = Run(c.inGame, c.line, c.caller.empty() ? 0 : c.ircLines);
    EXPECT_EQ(outcome.target, c.target);
    EXPECT_EQ(outcome.caller, c.caller);
  }
}

// Block runs in game as on IRC, so the in-game help lists it beside unblock.
TEST_F(RestrictionCommands, InGameHelpListsBlockWhichWorksThere) {
  Outcome help = Run(true, "!help");
  ASSERT_FALSE(help.caller.empty());
  std::string listed;
  for (const std::string& line : help.caller) listed += line + " ";
  EXPECT_NE(listed.find("!mute "), std::string::npos) << listed;
  EXPECT_NE(listed.find("!unblock "), std::string::npos) << listed;
  EXPECT_NE(listed.find("!block "), std::string::npos) << listed;
  EXPECT_EQ(Run(true, "!block Tom veh").target,
            Lines{Page("You were blocked from purchasing: vehicles ")});
}

TEST_F(RestrictionCommands, TheFlagsDoWhatTheySay) {
  // Muted: his chat reaches only the administrators' channel, not the game.
  Run(false, "!mute Tom");
  IrcTestClient& admin = world_->Admin();
  IrcTestClient& pub = world_->Public();
  admin.Collect(std::chrono::milliseconds(30));
  pub.Collect(std::chrono::milliseconds(30));
  size_t adminFrom = admin.Received().size();
  size_t publicFrom = pub.Received().size();
  size_t shownBefore = Server().ShownChat().size();
  EXPECT_FALSE(Server().Chat(tom_, 0, L"muted words 100%s"));
  // Other game events may still come to both channels; only the muted
  // line is read.
  auto mutedLines = [](const Lines& lines) {
    Lines out;
    for (const std::string& line : lines)
      if (line.find("muted words") != std::string::npos) out.push_back(line);
    return out;
  };
  world_->WaitForChannelText(admin, kAdminChannel, "muted words");
  Lines heard = mutedLines(AwaitMessages(*world_, admin, kAdminChannel, adminFrom, 1));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].find("Tom\x03"
                          "15: muted words 100%s"),
            std::string::npos)
      << heard[0];
  EXPECT_TRUE(mutedLines(AwaitMessages(*world_, pub, kPublicChannel, publicFrom, 0)).empty());
  EXPECT_EQ(Server().ShownChat().size(), shownBefore);

  // Shunned: his commands do nothing, not even a refusal (the line is chat).
  Run(false, "!mute Tom");
  Run(false, "!shun Tom");
  size_t tomSeen = Server().PlayerLogLines(L"Tom").size();
  Server().Chat(tom_, 0, L"!version");
  Server().Chat(tom_, 0, L"!mute Alice");
  world_->Run(0.5);
  EXPECT_TRUE(Starting(SeenSince(Server(), L"Tom", tomSeen), "[page").empty());
  EXPECT_TRUE(Starting(Server().PlayerLogLines(L"Alice"), "[page 0,255,0] Tom has").empty());
  Run(true, "!unshun Tom");
  tomSeen = Server().PlayerLogLines(L"Tom").size();
  EXPECT_FALSE(Server().Chat(tom_, 0, L"!version"));
  world_->Run(0.1);
  EXPECT_EQ(Starting(SeenSince(Server(), L"Tom", tomSeen), "[page"),
            Lines{Page("Brox version 0.6.1 written by Marlo.")});

  // Blocked: exactly the named kinds are refused, each with its reason.
  Server().SetPlayerMoney(tom_, 10000);
  Run(false, "!block Tom char");
  struct Purchase {
    const char* preset;
    bool bought;
    Lines told;
  } purchases[] = {
      {"CnC_GDI_MiniGunner_2SF", false, {Page("You have been blocked from buying characters.")}},
      {"CnC_GDI_Humm-vee", true, {}},
      {"CnC_POW_IonCannonBeacon_Player", true, {}},
  };
  auto buyAll = [&] {
    for (const Purchase& p : purchases) {
      SCOPED_TRACE(p.preset);
      size_t seen = Server().PlayerLogLines(L"Tom").size();
      EXPECT_EQ(Server().Buy(tom_, p.preset), p.bought);
      EXPECT_EQ(Starting(SeenSince(Server(), L"Tom", seen), "[page"), p.told);
    }
  };
  buyAll();
  Run(false, "!block Tom bec");
  purchases[0] = {"CnC_GDI_MiniGunner_2SF", true, {}};
  purchases[2] = {"CnC_POW_IonCannonBeacon_Player",
                  false,
                  {Page("You have been blocked from buying beacons.")}};
  buyAll();

  // The flags outlive a map change and a rejoin.
  Server().LoadMap("C&C_Under.mix");
  world_->Run(1.0);
  size_t seen = Server().PlayerLogLines(L"Tom").size();
  EXPECT_FALSE(Server().Buy(tom_, "CnC_POW_IonCannonBeacon_Player"));
  EXPECT_EQ(Starting(SeenSince(Server(), L"Tom", seen), "[page"),
            Lines{Page("You have been blocked from buying beacons.")});
  Run(false, "!mute Tom");
  Server().Disconnect(tom_);
  world_->Run(1.0);
  int again = Server().Connect(L"Tom", "127.0.0.3", 1, kColourClient);
  ASSERT_GT(again, 0);
  world_->Run(1.0);
  // Kept with his nick and address, they come back with him; the same
  // commands lift them.
  Server().SetPlayerMoney(again, 10000);
  EXPECT_FALSE(Server().Buy(again, "CnC_POW_IonCannonBeacon_Player"));
  EXPECT_EQ(Run(true, "!mute Tom").target, Lines{Page("Alice has unmuted you.")});
  Run(true, "!unblock Tom");
  EXPECT_TRUE(Server().Buy(again, "CnC_POW_IonCannonBeacon_Player"));
}

// The soldier's object, or null.
GameObject* SoldierOf(hostsim::Server& server, int id) {
  ::HostPlayer* player = server.Player(id);
  return player ? player->Soldier : nullptr;
}

TEST_F(RestrictionCommands, KillTakesTheVehicleFirstAndKillmeAttachesOnce) {
  GameObject* hummvee = Server().CreateObject("CnC_GDI_Humm-vee", Vector3{5, 5, 0});
  ASSERT_NE(Server().EnterVehicle(tom_, hummvee), nullptr);
  GameObject* soldier = SoldierOf(Server(), tom_);
  size_t seen = Server().PlayerLogLines(L"Tom").size();
  EXPECT_FALSE(Server().Chat(alice_, 0, L"!kill Tom"));
  EXPECT_EQ(Starting(SeenSince(Server(), L"Tom", seen), "[page"),
            Lines{Page("Alice has killed you.")});
  Server().RunFrames(4);  // 0.1 s
  EXPECT_FALSE(Server().IsValidObject(hummvee));
  EXPECT_TRUE(Server().IsValidObject(soldier));
  Server().RunFrames(3);
  EXPECT_FALSE(Server().IsValidObject(soldier));
  EXPECT_EQ(Server().Player(tom_)->Deaths, 1);

  // Twice before it takes effect: one kill script, one death.
  EXPECT_FALSE(Server().Chat(tom_, 0, L"!killme"));
  EXPECT_FALSE(Server().Chat(tom_, 0, L"!killme"));
  int scripts = 0;
  for (const std::string& name : Server().ScriptNames(SoldierOf(Server(), tom_)))
    scripts += name == "BroxKill";
  EXPECT_EQ(scripts, 1);
  // A kill meanwhile adds no second death. Typed in game, it runs before the
  // script's 0.2 s pass; from IRC, game time runs on while the line travels.
  EXPECT_FALSE(Server().Chat(alice_, 0, L"!kill Tom"));
  world_->Run(0.5);
  EXPECT_EQ(Server().Player(tom_)->Deaths, 2);
}

TEST_F(RestrictionCommands, AKillOfAPlayerWhoLeavesSparesWhoeverGetsHisId) {
  Run(false, "!kill Tom");
  Server().Disconnect(tom_);
  int next = Server().Connect(L"Newcomer", "127.0.0.4", 1);
  ASSERT_EQ(next, tom_);
  world_->Run(1.0);
  EXPECT_EQ(Server().Player(next)->Deaths, 0);
  EXPECT_TRUE(Server().IsValidObject(SoldierOf(Server(), next)));
}

}  // namespace
}  // namespace brox::test
