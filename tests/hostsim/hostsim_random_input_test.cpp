// hostsim never crashes on its input: thousands of random, mostly malformed
// command lines (fixed seed, bounded count) leave a consistent server.
#include <gtest/gtest.h>

#include <random>

#include "support/hostsim_fixture.h"

namespace {

using hostsim_test::HostsimFixture;

class HostsimRandomInput : public HostsimFixture {};

// Runs 4000 generated lines against one server, so damage done by one line can surface in a later
// one. The checks at the end look at the state left behind and then use the server normally.
TEST_F(HostsimRandomInput, RandomLinesNeverBreakTheServer) {
  StartServer({}, BinPath("hostsim_testplugin.so"));
  // Real commands, mixed with an unknown word, a bare "sim" and an empty line. "sim quit" is left
  // out on purpose of the run's length: it would end the server early. Adding or removing an entry
  // changes every line generated from the seed.
  const std::vector<std::string> verbs = {"sim join",
                                          "sim leave",
                                          "sim say",
                                          "sim teamsay",
                                          "sim pm",
                                          "sim kill",
                                          "sim damage",
                                          "sim buy",
                                          "sim enter",
                                          "sim exit",
                                          "sim move",
                                          "sim weapon",
                                          "sim beacon",
                                          "sim c4",
                                          "sim detonate",
                                          "sim pickup",
                                          "sim create",
                                          "sim destroy",
                                          "sim credits",
                                          "sim map",
                                          "sim gameover",
                                          "sim rotation",
                                          "sim wait",
                                          "sim frames",
                                          "sim fps",
                                          "sim seen",
                                          "sim players",
                                          "sim objects",
                                          "sim stats",
                                          "sim info",
                                          "sim random",
                                          "sim maxplayers",
                                          "msg",
                                          "amsg",
                                          "pamsg",
                                          "ppage",
                                          "cmsgp",
                                          "sndp",
                                          "snda",
                                          "kick",
                                          "allow",
                                          "team2",
                                          "setbw",
                                          "mlimit",
                                          "vlimit",
                                          "page",
                                          "gameover",
                                          "restart",
                                          "nonsense",
                                          "sim",
                                          ""};
  // Arguments are not matched to the verbs, so most commands get values of the wrong kind. The
  // list mixes real and unknown players, ids that are absent, negative or without digits, numbers
  // that overflow or are not finite, incomplete colours and addresses, and non-ASCII text.
  const std::vector<std::string> args = {"Alice",
                                         "Bob",
                                         "alice",
                                         "Nobody",
                                         "#1",
                                         "#7",
                                         "#30",
                                         "#999999",
                                         "#-1",
                                         "#",
                                         "-",
                                         "0",
                                         "1",
                                         "2",
                                         "-1",
                                         "99999999999999999999",
                                         "1e9",
                                         "nan",
                                         "inf",
                                         "0.5",
                                         "-30",
                                         "300",
                                         "255,0,0",
                                         "1,2",
                                         "CnC_GDI_Humm-vee",
                                         "CnC_POW_IonCannonBeacon_Player",
                                         "CnC_GDI_MiniGunner_3Boss",
                                         "POW_Health_100",
                                         "Invisible_Object",
                                         "pedestal",
                                         "remote",
                                         "timed",
                                         "proximity",
                                         "headshot",
                                         "Weapon_SniperRifle_Player",
                                         "C&C_Under.mix",
                                         "\xC3\xA9\xE4\xB8\xAD",
                                         "127.0.0.2",
                                         "1.2.3",
                                         "gdi",
                                         "nod",
                                         "text with words",
                                         ","};
  // The standard fixes this engine's sequence for a given seed, so a failing line comes up again
  // at the same step on the next run.
  std::mt19937 random(12345);
  // Uses a plain remainder, because the results of the standard distributions may differ between
  // libraries. The slight bias doesn't matter here; the list must not be empty.
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  // Two players, one on each team, and some money let the random lines reach the code behind the
  // name and credit checks instead of stopping at "no such player".
  Run({"sim join Alice 127.0.0.2 1", "sim join Bob 127.0.0.3 0", "sim credits Alice 5000"});
  for (int i = 0; i < 4000; ++i) {
    std::string line = pick(verbs);
    // Zero to four arguments, so commands are run with too few as well as too many.
    int count = static_cast<int>(random() % 5);
    for (int a = 0; a < count; ++a) line += " " + pick(args);
    // The first test compares the whole line; the second matches a prefix and so also covers "sim
    // frames 99999999999999999999" with whatever follows. The skip comes after the picks, so it
    // doesn't shift the random sequence.
    if (line == "sim wait 1e9" || line.rfind("sim frames 9999", 0) == 0) continue;  // just slow
    // Names the current line in the report of a check that fails inside the loop.
    SCOPED_TRACE(line);
    // The result is ignored because a refusal is a proper answer to a malformed line; what counts
    // is that the call returns.
    Srv().ExecuteLine(line);
    // Keep the game going: a wait of at most a few seconds per line.
    if (line.rfind("sim wait", 0) == 0 || line.rfind("sim frames", 0) == 0) continue;
    // Lets timers and other delayed work run between commands. It happens in at most 80 of the
    // 4000 steps (4000 / 50), which keeps the test short.
    if (i % 50 == 0) Srv().AdvanceTime(1);
  }
  // Still consistent and working.
  EXPECT_LE(Srv().GetPlayerCount(), 127);
  // Players may have left, been kicked or lost their soldier during the run, so the list has to
  // hold active players only.
  for (HostPlayer* player : Srv().Players()) {
    EXPECT_TRUE(Srv().IsPlayerActive(player));
    // A player without a soldier is allowed, but a pointer that is set must lead to an object the
    // server still knows, or later commands would use a destroyed one.
    if (player->Soldier != nullptr) {
      EXPECT_TRUE(Srv().IsValidObject(player->Soldier));
    }
  }
  // Random "sim fps" and "sim maxplayers" lines may have left any values behind. Both are reset so
  // that the wait below runs at a normal rate and the player limit can't turn Zed away.
  Srv().SetFrameRate(30);
  Srv().Info().MaxPlayers = 127;
  // A newcomer joins, speaks and sees his own line, which takes the join, chat and frame code
  // through one normal pass after all the malformed input.
  Run({"sim join Zed 127.0.0.9 1", "sim say Zed still here", "sim wait 1"});
  EXPECT_TRUE(SeenHas("Zed", "[public] Zed: still here"));
}

}  // namespace
