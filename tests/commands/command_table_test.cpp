// The command table and registry: the rows keep the designed order and
// values, every command section of the sample Brox.ini is there, triggers and
// access come from the sections, a missing trigger stops the server, and the
// default handlers answer for the sides a command does not have.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/dispatch.h"
#include "commands/registry.h"
#include "config/in_process_host.h"
#include "host/game_host.h"
#include "players/player_table.h"
#include "runtime/text.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

namespace fs = std::filesystem;
using S = CommandSide;

// The commands as designed, in registration order (the order dispatch tries
// them when two share a trigger).
const char* const kDesignedOrder[] = {
    "message",
    "debug",
    "gameinfo",
    "ban",
    "help",
    "auth",
    "save",
    "setjoin",
    "fds",
    "boot",
    "unban",
    "logsearch",
    "edit",
    "showmods",
    "listplayers",
    "mute",
    "killme",
    "kill",
    "block",
    "unblock",
    "version",
    "gameover",
    "restart",
    "quit",
    "allow",
    "buildings",
    "vehicles",
    "forceteamchange",
    "bandwidth",
    "vehiclelimit",
    "minelimit",
    "adminmessage",
    "spectate",
    "playeradminmessage",
    "eject",
    "stats",
    "rotation",
    "nextmap",
    "refund",
    "destroyvehicle",
    "deletetempmoderator",
    "addtempmoderator",
    "playerinfo",
    "modlist",
    "rules",
    "shun",
    "unshun",
    "setnextmap",
    "banlog",
    "donate",
    "rehash",
    "raw",
    "stop",
    "start",
    "zero",
    "server",
    "website",
    "page",
    "viewjoin",
    "time",
    "ping",
    "tdonate",
    "setcolour",
    "setsound",
    "disarm",
    "requestteamchange",
    "nodeban",
    "findnodeban",
    "deletenodeban",
    "tempban",
    "bans",
    "baninfo",
    "calladmin",
};

// The names are compared as one list, so an added, dropped or swapped row fails here, not only a
// misspelt one. A new command has to go into kDesignedOrder at the same place it takes in the
// table.
TEST(CommandTable, TheSpecsAreTheDesignedCommandsInTheDesignedOrder) {
  int count = 0;
  const CommandSpec* const* specs = CommandTable(&count);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(specs[i]->Name);
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kDesignedOrder), std::end(kDesignedOrder)));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(specs[i]->Name);
    const CommandSpec& spec = *specs[i];
    // Order counts from one while the table counts from zero: "ban" sits at index 3 and must carry
    // Order 4.
    EXPECT_EQ(spec.Order, i + 1);
    // A command that takes words says which in its syntax.
    if (spec.GameArguments > 0 || spec.IrcArguments > 0) {
      EXPECT_STRNE(spec.Syntax, "");
    }
  }
}

// Fixture for tests that load commands into this process. The registry and the player table
// outlive a single test object, so each test fills what it needs and TearDown empties both.
class RegistryTest : public brox_test::InProcessHost {
 protected:
  // The base class goes last, so commands and player records are released while the in-process
  // host still stands. Without the two calls, one test's commands would still be registered when
  // the next one counts or searches them.
  void TearDown() override {
    FreeCommands();
    FreePlayerTable();
    InProcessHost::TearDown();
  }
  // Sample configuration with `keys`, then the settings and the registry.
  void Register(const std::vector<IniKey>& keys) {
    // The changed ini files must be on disk before the loaders below read them. ASSERT_TRUE
    // returns from the function it stands in, which is why this helper returns void.
    ASSERT_TRUE(WriteSampleConfig(WorkDir(), keys));
    LoadMessageStrings();
    InitConfiguration();
    RegisterCommands();
  }
  // Searches the registry by the command's name, not by its trigger; null when no entry has it.
  // The pointer is borrowed: the registry keeps ownership, and FreeCommands ends its life.
  static ChatCommand* Command(const char* name) {
    for (const HeapPtr<ChatCommand>& command : CommandRegistry) {
      if (std::string(command->Name.Get()) == name) return command.get();
    }
    return nullptr;
  }
  // Copies the triggers into standard strings, so that a whole list, its order included, can be
  // compared with one EXPECT_EQ.
  static std::vector<std::string> Triggers(const ChatCommand* command) {
    std::vector<std::string> out;
    for (const HeapText& trigger : command->Triggers) out.push_back(trigger.Get());
    return out;
  }
};

TEST_F(RegistryTest, EveryDesignedCommandHasATriggerInTheSampleBroxIni) {
  ASSERT_TRUE(WriteSampleConfig(WorkDir()));
  // The path is relative, so this works only while the process runs in WorkDir, where the sample
  // was just written.
  HostIni* ini = GameHost::LoadIni("./config/Brox.ini");
  ASSERT_NE(ini, nullptr);
  for (const char* name : kDesignedOrder) {
    SCOPED_TRACE(name);
    char trigger[256];
    // "ERR" is the default handed back for an absent key, so reading it means that the section or
    // its Trigger is missing. The check after it looks at the first character of the whole value,
    // thus at the first trigger alone.
    GameHost::IniGetString(ini, name, "Trigger", "ERR", trigger, sizeof trigger);
    EXPECT_STRNE(trigger, "ERR");
    EXPECT_EQ(trigger[0], '!');
  }
  GameHost::ReleaseIni(ini);
}

TEST_F(RegistryTest, TheRegistryFollowsTheTableWithTriggersAndAccessFromTheSections) {
  Register({{"Brox.ini", "version", "Trigger", "!v !ver version"},
            {"Brox.ini", "version", "Access", "@"},
            {"Brox.ini", "rules", "Trigger", "!rules  !r"},  // two spaces
            {"Brox.ini", "rules", "Access", "@@"},
            {"Brox.ini", "website", "Access", "x"},
            {"Brox.ini", "time", "Access", ""}});
  int count = 0;
  const CommandSpec* const* specs = CommandTable(&count);
  // This has to be an ASSERT: the loop below uses one index for both the registry and the table,
  // and would run past the shorter one if their sizes differed.
  ASSERT_EQ(CommandRegistry.Count(), count);
  for (int i = 0; i < count; ++i) {
    const ChatCommand* command = CommandRegistry[i].get();
    EXPECT_STREQ(command->Name.Get(), specs[i]->Name);
    EXPECT_EQ(command->Where, specs[i]->Where);
    EXPECT_EQ(command->GameSide, specs[i]->Game);
    EXPECT_EQ(command->IrcSide, specs[i]->Irc);
    EXPECT_EQ(command->GameArguments, specs[i]->GameArguments);
    EXPECT_EQ(command->IrcArguments, specs[i]->IrcArguments);
    EXPECT_STREQ(command->Syntax, specs[i]->Syntax);
  }
  struct Case {
    const char* name;
    std::vector<std::string> triggers;
    char access;
  } cases[] = {
      {"version", {"!v", "!ver", "version"}, '@'},
      {"rules", {"!rules", "!r"}, '@'},  // an empty word between two spaces is no trigger
      {"website", {"!website", "!site"}, 0},
      {"time", {"!time"}, 0},
  };
  // Only Access was set for "website" and "time", so their triggers are those of the sample file.
  // Their access values, "x" and an empty one, both come out as 0, while the "@@" of "rules" gives
  // a single '@'.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatCommand* command = Command(c.name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(Triggers(command), c.triggers);
    EXPECT_EQ(command->Access, c.access);
  }
}

TEST_F(RegistryTest, AccessIsTheFirstCharacterWhenItIsAnAccessCharacter) {
  struct Case {
    const char* value;  // null: the key is removed
    char access;
  } cases[] = {{"+", '+'},  {"%", '%'}, {"@", '@'}, {"&", '&'}, {"~", '~'},  {"~+", '~'},
               {"@@", '@'}, {"p", 0},   {"x@", 0},  {"ERR", 0}, {nullptr, 0}};
  // Each round writes the sample afresh, because the key set or removed in the round before would
  // otherwise remain. Only the first character decides: "~+" gives '~', but "x@" gives 0 although
  // an access character follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    ASSERT_TRUE(WriteSampleConfig(WorkDir()));
    if (c.value)
      ASSERT_TRUE(SetIniKey(WorkDir(), {"Brox.ini", "time", "Access", c.value}));
    else
      ASSERT_TRUE(RemoveIniKey(WorkDir(), "Brox.ini", "time", "Access"));
    ChatCommand* command = CreateCommand<ChatCommand>();
    LoadCommand(command, "time", kWhereBoth);
    EXPECT_EQ(command->Access, c.access);
    FreeCommands();
  }
}

TEST_F(RegistryTest, TheDefaultInGameHandlerSaysTheCommandIsForIrcAndTheIgnoredOneNothing) {
  Register({{"Strings.ini", "Strings", "10", ":nick:, :command: can only be used on IRC."}});
  CreatePlayerTable();
  int id = Host().Connect(L"Alice");
  ASSERT_NE(CreatePlayerRecord(id), nullptr);
  // The first word is what the player typed, and it is what the answer shows for :command:. The
  // command itself has been given no name here.
  const Words words = SplitWords("!gi now", ' ');
  ChatCommand* command = CreateCommand<ChatCommand>();
  command->GameSide = S::NotAvailable;
  command->HandleGame(id, 0, words);
  // The same call is made again with only the side changed. The log must still hold the single
  // page from the first call, which shows that the second one said nothing.
  command->GameSide = S::Ignored;
  command->HandleGame(id, 0, words);
  EXPECT_EQ(Host().PlayerLogLines(L"Alice"),
            std::vector<std::string>{"[page] Alice, !gi can only be used on IRC."});
  // This command was never pushed to the registry, so FreeCommands in TearDown will not reach it.
  // The test runs the destructor itself and then returns the memory.
  command->~ChatCommand();
  BroxFree(command);
}

// A handler that throws: the dispatcher keeps it from the host.
class Throwing final : public ChatCommand {
 public:
  // The two handlers throw different kinds of value on purpose: an exception with a text, which
  // the console report repeats, and below a plain int, for which the report ends after the
  // command's name.
  void HandleGame(int, int, const Words&) override { throw std::runtime_error("in game"); }
  void HandleIrc(IrcConnection*, ChannelMember*, const char*, IrcCommandContext*) override {
    throw 42;
  }
};

TEST_F(RegistryTest, WhatAHandlerThrowsStaysInTheDispatcher) {
  Register({});
  CreatePlayerTable();
  int id = Host().Connect(L"Alice");
  ASSERT_NE(CreatePlayerRecord(id), nullptr);
  ChatCommand* command = CreateCommand<Throwing>();
  command->Name = HeapText::Copy("boom");
  command->Triggers = SplitWords("!boom", ' ');
  command->GameSide = command->IrcSide = S::Own;
  // From here the registry owns the command and TearDown frees it, so this test must not destroy
  // it.
  CommandRegistry.Push(command);
  // Drops what start-up printed, so that the comparison at the end sees the two failure reports
  // and nothing else.
  TakeConsole();
  // Starts as true so that the check for false can pass only if the dispatcher really returned a
  // value.
  bool shown = true;
  EXPECT_NO_THROW(shown = DispatchGameChat(id, 0, L"!boom now", -1));
  EXPECT_FALSE(shown);  // a command line, hidden as any other
  char nick[] = "Someone";
  ChannelMember speaker{nick, 0, {}, {}, false};
  // The capitals show that an IRC trigger matches in either case. The null connection will do
  // because the handler throws without touching it.
  EXPECT_NO_THROW(DispatchIrcCommand(nullptr, &speaker, "#brox", "!BOOM"));
  EXPECT_EQ(TakeConsole(),
            "[Brox] The command boom failed: in game\n[Brox] The command boom failed\n");
}

// Runs the hostsim program in `dir` until it ends; its exit status, and what
// it printed on standard error in *errors.
int RunHostsim(const fs::path& dir, std::string* errors) {
  // The program runs inside `dir` to find its ./config there, and reads two commands from standard
  // input: wait, then quit. A server that starts properly therefore ends by itself.
  std::string command = "cd '" + dir.string() + "' && printf 'sim wait 1\\nsim quit\\n' | '" +
                        BROX_BIN_DIR + "/hostsim' --fast >out.txt 2>err.txt";
  // The status is that of the last command in the shell line, hostsim. Each run overwrites
  // err.txt, so the text read next belongs to this run alone.
  int status = std::system(command.c_str());
  std::ifstream in(dir / "err.txt");
  errors->assign(std::istreambuf_iterator<char>(in), {});
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandSections, AMissingTriggerStopsTheServerNamingTheFirstSuchCommand) {
  // mkdtemp replaces the six X's in place, so the pattern must be a writable array and not a
  // literal.
  char pattern[] = "/tmp/brox-commands-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  ASSERT_TRUE(WriteSampleConfig(dir, TestDefaults()));
  ASSERT_TRUE(SetIniKey(dir, {"IRC.ini", "IRC", "Port", "1"}));  // no IRC
  std::string errors;
  // A run with every trigger present must end with 0 first; only then can the later status 1 be
  // put down to the removed key.
  EXPECT_EQ(RunHostsim(dir, &errors), 0) << errors;
  int count = 0;
  const CommandSpec* const* specs = CommandTable(&count);
  // The test reaches back to specs[count - 2], so the table needs at least two rows.
  ASSERT_GE(count, 2);
  // The last registered command loses its trigger: it is named.
  ASSERT_TRUE(RemoveIniKey(dir, "Brox.ini", specs[count - 1]->Name, "Trigger"));
  EXPECT_EQ(RunHostsim(dir, &errors), 1);
  EXPECT_NE(errors.find(std::string("[MessageBox] Error!: Unable to load command \"") +
                        specs[count - 1]->Name + "\" from ./config/Brox.ini"),
            std::string::npos)
      << errors;
  // The last two lose theirs: the first of them is named, and only it.
  ASSERT_TRUE(RemoveIniKey(dir, "Brox.ini", specs[count - 2]->Name, "Trigger"));
  EXPECT_EQ(RunHostsim(dir, &errors), 1);
  EXPECT_NE(errors.find(std::string("[MessageBox] Error!: Unable to load command \"") +
                        specs[count - 2]->Name + "\" from ./config/Brox.ini"),
            std::string::npos)
      << errors;
  // Loading follows the table and stops at the first failure: with "baninfo" and "calladmin" both
  // lacking a trigger, "baninfo" is reported and "calladmin" is not reached. The quotes in the
  // search keep it from matching a longer name.
  EXPECT_EQ(errors.find(std::string("\"") + specs[count - 1]->Name + "\""), std::string::npos);
  std::error_code ignored;
  // The overload with an error code does not throw, so a directory that cannot be removed does not
  // fail the test.
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace brox::test
