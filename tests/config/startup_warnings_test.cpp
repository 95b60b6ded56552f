// The start-up check of the loaded plug-in: a guarded command left without
// Access and an unreadable moderator line each give one console line, and
// the shipped sample gives none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hostsim_fixture.h"
#include "support/server_dir.h"

namespace {

using brox::test::IniKey;

// Each test starts a server on a sample configuration with a few keys changed and compares the
// warnings on its console with an exact list. Start does the preparation in order: it writes the
// configuration, takes out the Access keys that are to be missing, and only then starts the
// server, because the check runs at start-up. Warnings picks the matching lines and keeps their
// order, so a comparison also catches a repeated, extra or misplaced warning.
class StartupWarnings : public hostsim_test::HostsimFixture {
 protected:
  // Starts the server on the sample configuration with `keys` written and
  // the Access of each command in `openCommands` removed; no IRC server.
  void Start(const std::vector<IniKey>& keys, const std::vector<std::string>& openCommands = {}) {
    std::vector<IniKey> all = brox::test::TestDefaults();
    all.push_back({"IRC.ini", "IRC", "Port", "1"});
    all.insert(all.end(), keys.begin(), keys.end());
    // A failed assertion leaves only Start, before the server is started; the calling test goes on
    // to its own checks.
    ASSERT_TRUE(brox::test::WriteSampleConfig(WorkDir(), all));
    // The removal has to follow the write, since the key is taken out of the file just written.
    for (const std::string& name : openCommands)
      ASSERT_TRUE(brox::test::RemoveIniKey(WorkDir(), "Brox.ini", name, "Access")) << name;
    StartServer();
  }
  // The console lines that are start-up warnings of the command check or of
  // the moderator reader.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> found;
    for (const std::string& line : Console())
      if (line.find("has no Access") != std::string::npos ||
          line.find("Error loading moderator") != std::string::npos)
        found.push_back(line);
    return found;
  }
};

TEST_F(StartupWarnings, TheSampleConfigurationGivesNone) {
  Start({});
  EXPECT_EQ(Warnings(), std::vector<std::string>{});
  // This looks for the shorter text, so loading errors that Warnings does not collect count as
  // well.
  EXPECT_FALSE(ConsoleHas("Error loading"));
}

TEST_F(StartupWarnings, AGuardedCommandWithoutAccessGivesExactlyItsLine) {
  // A missing Access, an empty one and one without an access character, such as "p", give the same
  // warning. The line lists the command's triggers and ends with where it can be run: in game, on
  // IRC or both. Version, rules and donate give no line even without a usable Access.
  struct Case {
    const char* label;
    std::vector<IniKey> keys;
    std::vector<std::string> open;
    std::vector<std::string> lines;
  } cases[] = {
      {"ban, Access removed",
       {},
       {"ban"},
       {"[Brox] Command \"ban\" (!ban) has no Access: anybody in game or on IRC can run it"}},
      {"kill, Access empty",
       {{"Brox.ini", "kill", "Access", ""}},
       {},
       {"[Brox] Command \"kill\" (!kill) has no Access: anybody in game or on IRC can run it"}},
      {"quit, Access not an access character",
       {{"Brox.ini", "quit", "Access", "p"}},
       {},
       {"[Brox] Command \"quit\" (!quit) has no Access: anybody in game or on IRC can run it"}},
      {"IRC-only logsearch with two triggers",
       {{"Brox.ini", "logsearch", "Trigger", "!logsearch !ls"}},
       {"logsearch"},
       {"[Brox] Command \"logsearch\" (!logsearch !ls) has no Access: anybody on IRC can run it"}},
      {"game-only save",
       {},
       {"save"},
       {"[Brox] Command \"save\" (!save) has no Access: anybody in game can run it"}},
      {"two commands, in registration order",
       {},
       {"deletenodeban", "fds"},
       {"[Brox] Command \"fds\" (!fds) has no Access: anybody in game or on IRC can run it",
        "[Brox] Command \"deletenodeban\" (!delnodeban) has no Access: anybody in game or on IRC "
        "can run it"}},
      {"harmless version and rules", {{"Brox.ini", "version", "Access", "x"}}, {"rules"}, {}},
      {"self-service donate", {}, {"donate"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Start(c.keys, c.open);
    EXPECT_EQ(Warnings(), c.lines);
    // The next case needs a start of its own, with its own configuration, for the check to run
    // again.
    StopServer();
  }
}

TEST_F(StartupWarnings, AnUnreadableModeratorLineGivesOneLineEach) {
  // Entry 05 has one field instead of three, and 06 has all three but "x" is not an access
  // character. Entry 07 is well formed and must load without a line, even though it follows two
  // bad ones.
  Start({{"Brox.ini", "Moderators", "05", "OnlyAGameNick"},
         {"Brox.ini", "Moderators", "06", "Game Irc x"},
         {"Brox.ini", "Moderators", "07", "Good Good_irc @"}});
  EXPECT_EQ(Warnings(),
            (std::vector<std::string>{
                "Error loading moderator #05 syntax error: <Game nick> <IRC nick> <access>",
                "Error loading moderator #06 invalid access. Valid characters are: + % @ & ~"}));
}

}  // namespace
