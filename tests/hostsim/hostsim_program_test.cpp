// The hostsim program: a scenario run with --fast, its output, and its exit
// status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/hostsim_fixture.h"

namespace {

using hostsim_test::HostsimFixture;

class HostsimProgram : public HostsimFixture {
 protected:
  // Runs hostsim in the working directory; returns its exit status.
  int RunHostsim(const std::string& arguments, const std::string& stdinText = "") {
    // Written even when empty, so the program meets the end of its input instead of waiting on the
    // terminal or reading an earlier run's text.
    WriteFile("stdin.txt", stdinText);
    // Changing directory first makes relative names such as game.scenario resolve in the test's
    // own directory. The quotes keep paths with spaces in one piece.
    std::string command = "cd '" + WorkDir() + "' && '" + BinPath("hostsim") + "' " + arguments +
                          " < stdin.txt > stdout.txt 2> stderr.txt";
    int status = std::system(command.c_str());
    out_ = ReadFile("stdout.txt");
    err_ = ReadFile("stderr.txt");
    // -1 can't be an exit status, which lies between 0 and 255, so an abnormal end is never taken
    // for a result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // True when lines starting with `lines` appear in the output in this
  // order (not necessarily adjacent).
  bool InOrder(const std::vector<std::string>& lines) const {
    // The added newline lets the very first output line match the "\n" + line search like the
    // others.
    std::string text = "\n" + out_;
    size_t at = 0;
    for (const std::string& line : lines) {
      at = text.find("\n" + line, at);
      if (at == std::string::npos) return false;
      // Moves past the matched text, so the next search starts behind it and one output line can't
      // satisfy two entries.
      at += line.size() + 1;
    }
    return true;
  }
  // Both are replaced by each RunHostsim call, so check them before running again.
  std::string out_, err_;
};

// Shared by two tests. Alice plays for GDI and Bob for Nod; the first kill falls on the first map,
// and the second comes after the game over and a one-second wait, on the next. The echo behind
// "sim quit" must never run.
const char* const kScenario =
    "# two players meet, fight, buy, and play two maps\n"
    "sim rotation C&C_Field.mix C&C_Under.mix\n"
    "sim join Alice 10.0.0.1 1\n"
    "sim join Bob 10.0.0.2 0\n"
    "sim say Alice hello Bob\n"
    "sim teamsay Bob for Nod only\n"
    "sim pm Bob Alice private word\n"
    "sim wait 2\n"
    "sim kill Alice Bob\n"
    "sim credits Alice 500\n"
    "sim buy Alice CnC_GDI_Humm-vee\n"
    "sim gameover 3\n"
    "sim wait 1\n"
    "sim kill Bob Alice\n"
    "msg the host says hi\n"
    "sim players\n"
    "sim seen Alice\n"
    "sim seen Bob\n"
    "sim quit\n"
    "sim echo not reached\n";

TEST_F(HostsimProgram, AScenarioRunsFastAndShowsWhatThePlayersSaw) {
  WriteFile("game.scenario", kScenario);
  int status = RunHostsim("--fast --plugin '" + BinPath("hostsim_testplugin.so") +
                          "' --scenario game.scenario");
  EXPECT_EQ(status, 0) << err_;
  // Alice's kill on the first map no longer shows in the list, since scores start again with the
  // new map; Bob's 30 comes from the second kill alone.
  EXPECT_TRUE(InOrder({"players: 2", "  1 Alice GDI 0 0", "  2 Bob Nod 30 30"})) << out_;
  EXPECT_TRUE(
      InOrder({"seen Alice: 5", "  [public] Alice: hello Bob", "  [private] Bob: private word",
               "  [purchase] CnC_GDI_Humm-vee", "  [host] GDI wins", "  [host] the host says hi"}))
      << out_;
  EXPECT_TRUE(
      InOrder({"seen Bob: 5", "  [public] Alice: hello Bob", "  [team] Bob: for Nod only",
               "  [private] Bob: private word", "  [host] GDI wins", "  [host] the host says hi"}))
      << out_;
  EXPECT_TRUE(InOrder({"[test] level loaded C&C_Field.mix",
                       "[test] game over type 3 winner 1 next C&C_Under.mix",
                       "[test] level loaded C&C_Under.mix", "[test] unloading"}))
      << out_;
  EXPECT_EQ(out_.find("not reached"), std::string::npos);
}

TEST_F(HostsimProgram, ReadsStandardInputAndEndsWithStatusZeroAtItsEnd) {
  // Without --scenario the commands come from standard input. The unknown one is reported and the
  // run goes on: one second waited at 30 frames per second gives time 1 and frame 30.
  int status = RunHostsim("--fast --plugin '" + BinPath("hostsim_testplugin.so") + "'",
                          "sim join Carol\nsim wait 1\nbogus\nsim info\n");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(InOrder({"[hostsim] Unknown console command: bogus",
                       "info: map C&C_Field.mix time 1 frame 30 players 1/32 score Nod 0 GDI 0",
                       "[test] unloading"}))
      << out_;
}

TEST_F(HostsimProgram, PresentsAnotherTableWhenAsked) {
  int status = RunHostsim(
      "--fast --table-version 175 --plugin '" + BinPath("hostsim_testplugin.so") + "'", "");
  // A plug-in that refuses the table is no failure of the program, so it still ends with 0.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out_.find("[test] started"), std::string::npos) << out_;
  // Arguments that can't be understood end with 2: here a size that is no number, then an unknown
  // flag.
  EXPECT_EQ(RunHostsim("--table-size lots"), 2);
  EXPECT_EQ(RunHostsim("--no-such-flag"), 2);
}

TEST_F(HostsimProgram, RunsBroxWithTheSampleConfiguration) {
  // Overwriting is allowed because the working directory may already hold a config directory with
  // files of the same name.
  std::filesystem::copy(
      std::string(BROX_SOURCE_DIR) + "/config", WorkDir() + "/config",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  WriteFile("game.scenario", kScenario);
  // No --plugin is given, so the program loads its default, which is Brox.
  int status = RunHostsim("--fast --scenario game.scenario");
  EXPECT_EQ(status, 0) << err_;
  EXPECT_TRUE(InOrder({"[hostsim] Loaded plug-in Brox 0.6.1", "players: 2"})) << out_;
  EXPECT_TRUE(InOrder({"seen Bob:", "  [public] Alice: hello Bob", "  [team] Bob: for Nod only"}))
      << out_;
}

TEST_F(HostsimProgram, APluginFatalErrorEndsTheServerWithItsStatus) {
  // Brox cannot start without its configuration files.
  int status = RunHostsim("--fast", "sim wait 1\n");
  // Status 1 comes from the plug-in's fatal error and differs from the 2 used for bad arguments.
  EXPECT_EQ(status, 1) << out_ << err_;
}

}  // namespace
