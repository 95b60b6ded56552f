// The scripts system: creation through the plug-in, events, timers and
// delayed custom events on game time, parameters, and safe removal.
#include <gtest/gtest.h>

#include "allocator.h"
#include "support/hostsim_fixture.h"

namespace {

using hostsim_test::HostsimFixture;

// Base of the script tests: they start the server with the test plug-in through Start(), put
// scripts on objects and then look for the "[test]" lines those scripts print. Nothing is started
// in a SetUp() here, so a test has to call Start() before it uses NewObject() or Srv().
class HostsimScripts : public HostsimFixture {
 protected:
  hostsim::Server& Start() {
    hostsim::Server& server = StartServer({}, BinPath("hostsim_testplugin.so"));
    return server;
  }
  // The default preset is the one the plug-in's create hook passes over, so these helper objects
  // add no "object created" line to the console.
  GameObject* NewObject(const char* preset = "Invisible_Object") {
    return Srv().CreateObject(preset, {0, 0, 0});
  }
};

TEST_F(HostsimScripts, ScriptsAreCreatedByNameWithoutRegardToCase) {
  Start();
  GameObject* object = NewObject();
  Srv().AttachScript(object, "eventlogger", "");
  // AttachScript ran Created before it returned; no frame has passed yet when the console is
  // checked.
  EXPECT_TRUE(Srv().HasScript(object, "EVENTLOGGER"));
  EXPECT_TRUE(ConsoleHas("[test] Created Invisible_Object"));
  Srv().AttachScript(object, "NoSuchScript", "");
  // An unknown name adds nothing and does no harm. The list keeps the spelling given to
  // AttachScript, "eventlogger", not the registered "EventLogger".
  EXPECT_EQ(Srv().ScriptNames(object), std::vector<std::string>{"eventlogger"});
  // The check for an existing script ignores case too, so the count stays at 1.
  Srv().AttachScriptOnce(object, "EventLogger", "");
  EXPECT_EQ(Srv().ScriptNames(object).size(), 1u);
}

TEST_F(HostsimScripts, TimersFireOnGameTimeInWholeFrames) {
  Start();
  GameObject* object = NewObject();
  uint64_t start = Srv().Frame();
  // The parameters are seconds, number and repeat. A second has 30 frames here, so 0.1 s is 3
  // frames: two frames stay silent and the third fires.
  Srv().AttachScript(object, "TimerScript", "0.1,4,1");
  Srv().RunFrames(2);
  EXPECT_FALSE(ConsoleHas("TimerScript fired"));
  Srv().RunFrames(1);
  EXPECT_TRUE(ConsoleHas("[test] TimerScript fired 4 at " + std::to_string(start + 3)));
  // One more second is 30 frames, which brings the total to 33. The timer fires at start + 3, 6, 9
  // and so on up to 33, which makes the 11 lines counted below.
  Srv().AdvanceTime(1);
  // Repeating every 0.1 s: 3 frames each.
  EXPECT_EQ(ConsoleCount("TimerScript fired 4"), 11u);
  EXPECT_TRUE(ConsoleHas("fired 4 at " + std::to_string(start + 33)));
}

TEST_F(HostsimScripts, AZeroTimerFiresInTheNextFrameNotAtOnce) {
  Start();
  GameObject* object = NewObject();
  uint64_t start = Srv().Frame();
  // Created starts the timer with 0 seconds. It must not expire inside AttachScript, or a script
  // would get Timer_Expired while its Created is still running.
  Srv().AttachScript(object, "TimerScript", "0,1,0");
  EXPECT_FALSE(ConsoleHas("TimerScript fired"));
  Srv().RunFrame();
  EXPECT_TRUE(ConsoleHas("fired 1 at " + std::to_string(start + 1)));
}

TEST_F(HostsimScripts, CustomEventsAreImmediateOrDelayedOnGameTime) {
  Start();
  GameObject* target = NewObject();
  GameObject* sender = NewObject("POW_Health_100");
  Srv().AttachScript(target, "EventLogger", "");
  uint64_t start = Srv().Frame();
  // A delay of 0 delivers inside the call, so the logged frame is still the starting one.
  Srv().SendCustomEvent(sender, target, 100, 7, 0);
  EXPECT_TRUE(ConsoleHas("[test] Custom Invisible_Object 100 7 from POW_Health_100 at " +
                         std::to_string(start)));
  // Half a second is 15 frames: nothing may arrive in the first 14, and the event is due in the
  // fifteenth.
  Srv().SendCustomEvent(sender, target, 101, 8, 0.5f);
  Srv().RunFrames(14);
  EXPECT_FALSE(ConsoleHas("Custom Invisible_Object 101"));
  Srv().RunFrame();
  EXPECT_TRUE(ConsoleHas("Custom Invisible_Object 101 8 from POW_Health_100 at " +
                         std::to_string(start + 15)));
  // A delayed event whose sender is gone arrives without a sender.
  Srv().SendCustomEvent(sender, target, 102, 9, 0.1f);
  // The sender goes while its event still has 3 frames to wait. The 0.2 s that follow are 6
  // frames, enough for delivery, and the logger prints "none" for a null sender.
  Srv().DestroyObject(sender);
  Srv().AdvanceTime(0.2);
  EXPECT_TRUE(ConsoleHas("Custom Invisible_Object 102 9 from none"));
  // One for an object that is gone is dropped.
  Srv().SendCustomEvent(nullptr, target, 103, 0, 0.1f);
  // Here the receiver goes first. The wait again runs past the due time, so a missing line means
  // the event was dropped and is not merely late.
  Srv().DestroyObject(target);
  Srv().AdvanceTime(0.2);
  EXPECT_FALSE(ConsoleHas("Custom Invisible_Object 103"));
}

TEST_F(HostsimScripts, ParametersAreReadByTheParameterDescription) {
  Start();
  // ParamEcho describes two parameters, ID and reason. The first comma ends ID and the last
  // parameter takes the rest, so "5,Spam, flood, and more" keeps its later commas in reason. The
  // name "other" is not in the description and reads as empty.
  struct Case {
    const char* parameters;
    const char* expected;
  } cases[] = {
      {"5,You are banned", "[test] ID=<5> reason=<You are banned> other=<>"},
      {"5,Spam, flood, and more", "[test] ID=<5> reason=<Spam, flood, and more> other=<>"},
      {"12", "[test] ID=<12> reason=<> other=<>"},
      {"", "[test] ID=<> reason=<> other=<>"},
      {",", "[test] ID=<> reason=<> other=<>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    GameObject* object = NewObject();
    Srv().AttachScript(object, "ParamEcho", c.parameters);
    EXPECT_TRUE(ConsoleHas(c.expected));
  }
}

TEST_F(HostsimScripts, AScriptCanRemoveItselfInsideItsOwnEvent) {
  Start();
  // Counted before the object and its scripts exist, so that the last check can tell what the
  // scripts leave behind.
  size_t before = hostsim::HostAllocator::LiveBlocks();
  GameObject* object = NewObject();
  Srv().AttachScript(object, "SelfRemover", "");
  Srv().AttachScript(object, "EventLogger", "");
  Srv().SendCustomEvent(nullptr, object, 1, 0, 0);
  // The script finished its event before it was freed, and the next script
  // of the object still got the event.
  std::vector<std::string> lines = Console();
  // Finds the first console line that holds the text, or -1. The ASSERT_GE must come before the
  // order check, since a missing first line would give -1 and pass as "earlier".
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_GE(at("SelfRemover still running after 1"), 0);
  EXPECT_LT(at("SelfRemover still running after 1"), at("SelfRemover freed"));
  EXPECT_TRUE(ConsoleHas("[test] Custom Invisible_Object 1 0"));
  EXPECT_EQ(Srv().ScriptNames(object), std::vector<std::string>{"EventLogger"});
  EXPECT_FALSE(ConsoleHas("SelfRemover destroyed"));  // removal is no destruction of the object
  // The one block more than before is the EventLogger that stays; the block of the removed script
  // has gone back to the host's allocator.
  EXPECT_EQ(hostsim::HostAllocator::LiveBlocks(), before + 1);
}

TEST_F(HostsimScripts, DestroyingTheOwnObjectInsideAnEventIsSafe) {
  Start();
  GameObject* object = NewObject();
  Srv().AttachScript(object, "SelfRemover", "");
  Srv().AttachScript(object, "TimerScript", "1,1,1");
  // Type 2 makes the script destroy its own object from inside Custom. The script has to stay in
  // memory until Custom returns, since it still prints a line afterwards.
  Srv().SendCustomEvent(nullptr, object, 2, 0, 0);
  EXPECT_TRUE(ConsoleHas("SelfRemover still running after 2"));
  EXPECT_TRUE(ConsoleHas("SelfRemover destroyed"));
  EXPECT_TRUE(ConsoleHas("SelfRemover freed"));
  EXPECT_FALSE(Srv().IsValidObject(object));
  // The timer was set to 1 second with repeat, so 2 seconds would have shown it firing if it had
  // outlived the object.
  Srv().AdvanceTime(2);  // the timer died with its script
  EXPECT_FALSE(ConsoleHas("TimerScript fired"));
}

TEST_F(HostsimScripts, ScriptsOfAnOldMapAreDestroyedAtTheMapChange) {
  Start();
  GameObject* object = NewObject();
  Srv().AttachScript(object, "EventLogger", "");
  ASSERT_TRUE(Srv().ExecuteLine("sim map C&C_Under.mix"));
  EXPECT_TRUE(ConsoleHas("[test] Destroyed Invisible_Object"));
  EXPECT_TRUE(ConsoleHas("[test] level loaded C&C_Under.mix"));
}

TEST_F(HostsimScripts, EventsOfCombatReachTheScripts) {
  Start();
  Run({"sim join Alice 10.0.0.1 1", "sim join Bob 10.0.0.2 0"});
  GameObject* bob = Srv().GetPlayerObject(PlayerId("Bob"));
  Srv().AttachScript(bob, "EventLogger", "");
  // The two commands order their names differently: "sim damage" takes the victim first and the
  // damager last, "sim kill" takes the killer first.
  Run({"sim damage Bob 30 Alice", "sim kill Alice Bob"});
  EXPECT_TRUE(ConsoleHas("[test] Damaged CnC_Nod_Minigunner_0 by CnC_GDI_MiniGunner_0 30.0"));
  EXPECT_TRUE(ConsoleHas("[test] Killed CnC_Nod_Minigunner_0 by CnC_GDI_MiniGunner_0"));
  EXPECT_TRUE(ConsoleHas("[test] Destroyed CnC_Nod_Minigunner_0"));
  // He respawned as a new object, without the old one's scripts.
  GameObject* again = Srv().GetPlayerObject(PlayerId("Bob"));
  // The old pointer is kept in bob for comparison with this one. The respawn is already done when
  // the kill command returns, as no frame is run in between.
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, bob);
  EXPECT_FALSE(Srv().IsValidObject(bob));
  EXPECT_TRUE(Srv().ScriptNames(again).empty());
  // A repair is a negative amount.
  Srv().AttachScript(again, "EventLogger", "");
  // Damage of 20 and a repair of 5 leave a shield of 85, so the new soldier started with 100.
  Run({"sim damage Bob 20", "sim damage Bob -5 Bob"});
  EXPECT_TRUE(ConsoleHas("Damaged CnC_Nod_Minigunner_0 by CnC_Nod_Minigunner_0 -5.0"));
  EXPECT_FLOAT_EQ(Srv().GetShield(again), 85);
}

}  // namespace
