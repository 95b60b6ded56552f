// IRC access by services account: a Moderators line that names an account
// speaks only for a speaker the server says is logged in to it (letter case
// aside); a line without one keeps working by nick, unless Require_Accounts
// makes every line need one. Old three-word lines still load.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/dispatch.h"
#include "commands/registry.h"
#include "config/in_process_host.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

// A command of full moderators that notes the Moderators entry it was given.
class Probe final : public ChatCommand {
 public:
  static inline int runs = 0;
  static inline char access = 0;
  void HandleIrc(IrcConnection*, ChannelMember*, const char*, IrcCommandContext* context) override {
    ++runs;
    access = context->Moderator.Access;
  }
};

class ModeratorAccounts : public brox_test::InProcessHost {
 protected:
  void TearDown() override {
    FreeCommands();
    InProcessHost::TearDown();
  }
  void Load(bool requireAccounts) {
    ASSERT_TRUE(WriteSampleConfig(
        WorkDir(), {{"Brox.ini", "Moderators", "05", "Acct RealMod @ realacct"},
                    {"Brox.ini", "Moderators", "06", "NoAcct PlainMod @"},
                    {"Brox.ini", "Brox", "Require_Accounts", requireAccounts ? "1" : "0"}}));
    LoadMessageStrings();
    InitConfiguration();
    ChatCommand* probe = CreateCommand<Probe>();
    probe->Name = HeapText::Copy("probe");
    probe->Triggers = SplitWords("!probe", ' ');
    probe->Access = '@';
    probe->IrcSide = CommandSide::Own;
    CommandRegistry.Push(probe);
  }
  // Whether `nick` (channel status @) runs !probe; `account` null while the
  // server has not told his account.
  static bool Runs(const char* nick, const char* account) {
    char name[32];
    std::snprintf(name, sizeof name, "%s", nick);
    ChannelMember speaker{name, '@', "@", {}, account != nullptr};
    if (account) std::snprintf(speaker.Account, sizeof speaker.Account, "%s", account);
    const int before = Probe::runs;
    DispatchIrcCommand(nullptr, &speaker, "#brox", "!probe");
    return Probe::runs > before;
  }
};

TEST_F(ModeratorAccounts, TheFourthWordIsReadAndOldLinesKeepNoAccount) {
  Load(false);
  const ModeratorEntry* acct = nullptr;
  const ModeratorEntry* plain = nullptr;
  for (const ModeratorEntry& entry : g_MainSettings.Moderators) {
    if (std::string(entry.IrcNick) == "RealMod") acct = &entry;
    if (std::string(entry.IrcNick) == "PlainMod") plain = &entry;
  }
  ASSERT_NE(acct, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(acct->Account, "realacct");
  EXPECT_EQ(acct->Access, '@');
  EXPECT_STREQ(plain->Account, "");
  EXPECT_EQ(plain->Access, '@');
}

TEST_F(ModeratorAccounts, ALineWithAnAccountSpeaksOnlyForThatAccount) {
  struct Case {
    bool require;
    const char* nick;
    const char* account;  // null: not known yet
    bool runs;
  } cases[] = {
      {false, "RealMod", "realacct", true},   {false, "realmod", "RealAcct", true},
      {false, "RealMod", nullptr, false},     {false, "RealMod", "", false},
      {false, "RealMod", "otheracct", false}, {false, "PlainMod", nullptr, true},
      {false, "PlainMod", "", true},          {true, "PlainMod", "plainmod", false},
      {true, "PlainMod", nullptr, false},     {true, "RealMod", "realacct", true},
      {true, "RealMod", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nick) + " as " + (c.account ? c.account : "(unknown)") +
                 (c.require ? ", accounts required" : ""));
    Load(c.require);
    EXPECT_EQ(Runs(c.nick, c.account), c.runs);
    if (c.runs) {
      EXPECT_EQ(Probe::access, '@');
    }
    FreeCommands();
    ShutdownConfiguration();
    FreeMessageStrings();
  }
}

}  // namespace
}  // namespace brox::test
