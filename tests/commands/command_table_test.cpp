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

// The designed columns of a row (the table's Guarded column is checked by
// the start-up warning tests).
struct DesignedRow {
  const char* Name;
  const char* Class;
  int Where;
  CommandSide Game;
  CommandSide Irc;
};

// The 69 commands as designed, in registration order.
const DesignedRow kDesigned[] = {
    {"message", "Message", kWhereIrc, S::NotAvailable, S::Own},
    {"debug", "Debug", kWhereBoth, S::Ignored, S::Own},
    {"gameinfo", "Gameinfo", kWhereIrc, S::NotAvailable, S::Own},
    {"ban", "Ban", kWhereBoth, S::Own, S::Own},
    {"help", "Help", kWhereBoth, S::Own, S::Own},
    {"auth", "Auth", kWhereIrc, S::NotAvailable, S::Own},
    {"save", "Save", kWhereGame, S::Own, S::NotAvailable},
    {"setjoin", "Setjoin", kWhereGame, S::Own, S::NotAvailable},
    {"fds", "FDS", kWhereBoth, S::Own, S::Own},
    {"boot", "Boot", kWhereBoth, S::Own, S::Own},
    {"unban", "Unban", kWhereBoth, S::Own, S::Own},
    {"logsearch", "Logsearch", kWhereIrc, S::NotAvailable, S::Own},
    {"edit", "Edit", kWhereIrc, S::NotAvailable, S::Own},
    {"showmods", "ShowMods", kWhereBoth, S::Own, S::Own},
    {"listplayers", "ListPlayers", kWhereIrc, S::NotAvailable, S::Own},
    {"mute", "Mute", kWhereBoth, S::Own, S::Own},
    {"killme", "Killme", kWhereGame, S::Own, S::NotAvailable},
    {"kill", "Kill", kWhereBoth, S::Own, S::Own},
    {"block", "Block", kWhereIrc, S::Own, S::Own},
    {"unblock", "Unblock", kWhereBoth, S::Own, S::Own},
    {"version", "Version", kWhereBoth, S::Own, S::Own},
    {"gameover", "Gameover", kWhereBoth, S::Own, S::Own},
    {"restart", "Restart", kWhereBoth, S::Own, S::Own},
    {"quit", "Quit", kWhereBoth, S::Own, S::Own},
    {"allow", "Allow", kWhereBoth, S::Own, S::Own},
    {"buildings", "Buildings", kWhereIrc, S::NotAvailable, S::Own},
    {"vehicles", "Vehicles", kWhereIrc, S::NotAvailable, S::Own},
    {"forceteamchange", "ForceTeamChange", kWhereBoth, S::Own, S::Own},
    {"bandwidth", "Bandwidth", kWhereBoth, S::Own, S::Own},
    {"vehiclelimit", "VehicleLimit", kWhereBoth, S::Own, S::Own},
    {"minelimit", "MineLimit", kWhereBoth, S::Own, S::Own},
    {"adminmessage", "AdminMessage", kWhereBoth, S::Own, S::Own},
    {"spectate", "Spectate", kWhereBoth, S::Ignored, S::NotAvailable},
    {"playeradminmessage", "PlayerAdminMessage", kWhereBoth, S::Own, S::Own},
    {"eject", "Eject", kWhereBoth, S::Own, S::Own},
    {"stats", "Stats", kWhereIrc, S::NotAvailable, S::Own},
    {"rotation", "Rotation", kWhereBoth, S::Own, S::Own},
    {"nextmap", "Nextmap", kWhereBoth, S::Own, S::Own},
    {"refund", "Refund", kWhereBoth, S::Own, S::Own},
    {"destroyvehicle", "DestroyVehicle", kWhereBoth, S::Own, S::Own},
    {"deletetempmoderator", "DeleteTempModerator", kWhereBoth, S::Own, S::Own},
    {"addtempmoderator", "AddTempModerator", kWhereBoth, S::Own, S::Own},
    {"playerinfo", "PlayerInfo", kWhereIrc, S::NotAvailable, S::Own},
    {"modlist", "ModList", kWhereIrc, S::NotAvailable, S::Own},
    {"rules", "Rules", kWhereBoth, S::Own, S::Own},
    {"shun", "Shun", kWhereBoth, S::Own, S::Own},
    {"unshun", "Unshun", kWhereBoth, S::Own, S::Own},
    {"setnextmap", "SetNextMap", kWhereBoth, S::Own, S::Own},
    {"banlog", "Banlog", kWhereIrc, S::NotAvailable, S::Own},
    {"donate", "Donate", kWhereGame, S::Own, S::NotAvailable},
    {"rehash", "Rehash", kWhereBoth, S::Own, S::Own},
    {"raw", "Raw", kWhereBoth, S::Own, S::Own},
    {"stop", "Stop", kWhereBoth, S::Own, S::Own},
    {"start", "Start", kWhereBoth, S::Own, S::Own},
    {"zero", "Zero", kWhereBoth, S::Own, S::Own},
    {"server", "Server", kWhereBoth, S::Own, S::Own},
    {"website", "Website_", kWhereBoth, S::Own, S::Own},
    {"page", "Page", kWhereBoth, S::Own, S::Own},
    {"viewjoin", "Viewjoin", kWhereBoth, S::Own, S::Own},
    {"time", "Time", kWhereBoth, S::Own, S::Own},
    {"ping", "Ping", kWhereBoth, S::Own, S::Own},
    {"tdonate", "Tdonate", kWhereGame, S::Own, S::NotAvailable},
    {"setcolour", "SetColour", kWhereGame, S::Own, S::NotAvailable},
    {"setsound", "SetSound", kWhereGame, S::Own, S::NotAvailable},
    {"disarm", "Disarm", kWhereBoth, S::Own, S::Own},
    {"requestteamchange", "RequestTeamChange", kWhereGame, S::Own, S::NotAvailable},
    {"nodeban", "NodeBan", kWhereBoth, S::Own, S::Own},
    {"findnodeban", "FindNodeBan", kWhereIrc, S::NotAvailable, S::Own},
    {"deletenodeban", "DeleteNodeBan", kWhereBoth, S::Own, S::Own},
};

bool SameRow(const CommandRow& a, const DesignedRow& b) {
  return std::string(a.Name) == b.Name && std::string(a.Class) == b.Class && a.Where == b.Where &&
         a.Game == b.Game && a.Irc == b.Irc;
}

TEST(CommandTable, EveryRowIsADesignedRowInTheDesignedOrder) {
  int count = 0;
  const CommandRow* rows = CommandTable(&count);
  ASSERT_GT(count, 0);
  int previous = -1;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(rows[i].Name);
    int at = -1;
    for (int d = 0; d < static_cast<int>(std::size(kDesigned)); ++d)
      if (std::string(kDesigned[d].Name) == rows[i].Name) at = d;
    ASSERT_GE(at, 0) << "not a designed command";
    EXPECT_TRUE(SameRow(rows[i], kDesigned[at])) << "class, Where or sides differ from the design";
    EXPECT_GT(at, previous) << "out of the designed registration order";
    previous = at;
  }
  // Every designed command is registered.
  EXPECT_EQ(count, static_cast<int>(std::size(kDesigned)));
}

class RegistryTest : public brox_test::InProcessHost {
 protected:
  void TearDown() override {
    FreeCommands();
    FreePlayerTable();
    InProcessHost::TearDown();
  }
  // Sample configuration with `keys`, then the settings and the registry.
  void Register(const std::vector<IniKey>& keys) {
    ASSERT_TRUE(WriteSampleConfig(WorkDir(), keys));
    LoadMessageStrings();
    InitConfiguration();
    RegisterCommands();
  }
  static ChatCommand* Command(const char* name) {
    for (int i = 0; CommandRegistry && i < CommandRegistry->count; ++i) {
      auto* command = static_cast<ChatCommand*>(CommandRegistry->items[i]);
      if (std::string(command->Name) == name) return command;
    }
    return nullptr;
  }
  static std::vector<std::string> Triggers(const ChatCommand* command) {
    std::vector<std::string> out;
    for (int i = 0; i < command->Triggers->count; ++i) out.push_back(WordAt(command->Triggers, i));
    return out;
  }
};

TEST_F(RegistryTest, EveryDesignedCommandHasATriggerInTheSampleBroxIni) {
  ASSERT_TRUE(WriteSampleConfig(WorkDir()));
  HostIni* ini = GameHost::LoadIni("./config/Brox.ini");
  ASSERT_NE(ini, nullptr);
  for (const DesignedRow& row : kDesigned) {
    SCOPED_TRACE(row.Name);
    char trigger[256];
    GameHost::IniGetString(ini, row.Name, "Trigger", "ERR", trigger, sizeof trigger);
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
  const CommandRow* rows = CommandTable(&count);
  ASSERT_EQ(CommandRegistry->count, count);
  for (int i = 0; i < count; ++i) {
    auto* command = static_cast<ChatCommand*>(CommandRegistry->items[i]);
    EXPECT_STREQ(command->Name, rows[i].Name);
    EXPECT_EQ(command->Where, rows[i].Where);
    EXPECT_EQ(command->GameSide, rows[i].Game);
    EXPECT_EQ(command->IrcSide, rows[i].Irc);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    ASSERT_TRUE(WriteSampleConfig(WorkDir()));
    if (c.value)
      ASSERT_TRUE(SetIniKey(WorkDir(), {"Brox.ini", "time", "Access", c.value}));
    else
      ASSERT_TRUE(RemoveIniKey(WorkDir(), "Brox.ini", "time", "Access"));
    ChatCommand* command = CreateCommand<ChatCommand>();
    if (!CommandRegistry) CommandRegistry = PtrArrayCreate();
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
  PtrArray* words = SplitString("!gi now", ' ');
  ChatCommand* command = CreateCommand<ChatCommand>();
  command->GameSide = S::NotAvailable;
  command->HandleGame(id, 0, words);
  command->GameSide = S::Ignored;
  command->HandleGame(id, 0, words);
  EXPECT_EQ(Host().PlayerLogLines(L"Alice"),
            std::vector<std::string>{"[page] Alice, !gi can only be used on IRC."});
  command->~ChatCommand();
  BroxFree(command);
  FreeWords(words);
}

// A handler that throws: the dispatcher keeps it from the host.
class Throwing final : public ChatCommand {
 public:
  void HandleGame(int, int, PtrArray*) override { throw std::runtime_error("in game"); }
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
  command->Name = HeapStrDup("boom");
  command->Triggers = SplitString("!boom", ' ');
  command->GameSide = command->IrcSide = S::Own;
  PtrArrayPush(CommandRegistry, command);
  TakeConsole();
  bool shown = true;
  EXPECT_NO_THROW(shown = DispatchGameChat(id, 0, L"!boom now", -1));
  EXPECT_FALSE(shown);  // a command line, hidden as any other
  char nick[] = "Someone";
  ChannelMember speaker{nick, 0, {}};
  EXPECT_NO_THROW(DispatchIrcCommand(nullptr, &speaker, "#brox", "!BOOM"));
  EXPECT_EQ(TakeConsole(),
            "[Brox] The command boom failed: in game\n[Brox] The command boom failed\n");
}

// Runs the hostsim program in `dir` until it ends; its exit status, and what
// it printed on standard error in *errors.
int RunHostsim(const fs::path& dir, std::string* errors) {
  std::string command = "cd '" + dir.string() + "' && printf 'sim wait 1\\nsim quit\\n' | '" +
                        BROX_BIN_DIR + "/hostsim' --fast >out.txt 2>err.txt";
  int status = std::system(command.c_str());
  std::ifstream in(dir / "err.txt");
  errors->assign(std::istreambuf_iterator<char>(in), {});
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandSections, AMissingTriggerStopsTheServerNamingTheFirstSuchCommand) {
  char pattern[] = "/tmp/brox-commands-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  ASSERT_TRUE(WriteSampleConfig(dir, TestDefaults()));
  ASSERT_TRUE(SetIniKey(dir, {"IRC.ini", "IRC", "Port", "1"}));  // no IRC
  std::string errors;
  EXPECT_EQ(RunHostsim(dir, &errors), 0) << errors;
  int count = 0;
  const CommandRow* rows = CommandTable(&count);
  ASSERT_GE(count, 2);
  // The last registered command loses its trigger: it is named.
  ASSERT_TRUE(RemoveIniKey(dir, "Brox.ini", rows[count - 1].Name, "Trigger"));
  EXPECT_EQ(RunHostsim(dir, &errors), 1);
  EXPECT_NE(errors.find(std::string("[MessageBox] Error!: Unable to load command \"") +
                        rows[count - 1].Name + "\" from ./config/Brox.ini"),
            std::string::npos)
      << errors;
  // The last two lose theirs: the first of them is named, and only it.
  ASSERT_TRUE(RemoveIniKey(dir, "Brox.ini", rows[count - 2].Name, "Trigger"));
  EXPECT_EQ(RunHostsim(dir, &errors), 1);
  EXPECT_NE(errors.find(std::string("[MessageBox] Error!: Unable to load command \"") +
                        rows[count - 2].Name + "\" from ./config/Brox.ini"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find(std::string("\"") + rows[count - 1].Name + "\""), std::string::npos);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace brox::test
