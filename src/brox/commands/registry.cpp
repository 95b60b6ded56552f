#include "commands/registry.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "commands/dispatch.h"
#include "commands/families.h"
#include "host/console.h"
#include "host/game_host.h"
#include "irc/connection.h"
#include "runtime/fatal.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/main_settings.h"

namespace brox {

PtrArray* CommandRegistry = nullptr;

namespace {

using S = CommandSide;

// Registration order is the order dispatch tries the commands, so two
// commands sharing a trigger resolve by it. Rows keep their designed places;
// a family's rows are added with the family.
const CommandRow kCommandTable[] = {
    {"message", "Message", kWhereIrc, S::NotAvailable, S::Own, kGuarded},
    {"debug", "Debug", kWhereBoth, S::Ignored, S::Own, kGuarded},
    {"gameinfo", "Gameinfo", kWhereIrc, S::NotAvailable, S::Own, kOpen},
    {"ban", "Ban", kWhereBoth, S::Own, S::Own, kGuarded},
    {"help", "Help", kWhereBoth, S::Own, S::Own, kOpen},
    {"auth", "Auth", kWhereIrc, S::NotAvailable, S::Own, kOpen},
    {"save", "Save", kWhereGame, S::Own, S::NotAvailable, kGuarded},
    {"setjoin", "Setjoin", kWhereGame, S::Own, S::NotAvailable, kOpen},
    {"fds", "FDS", kWhereBoth, S::Own, S::Own, kGuarded},
    {"boot", "Boot", kWhereBoth, S::Own, S::Own, kGuarded},
    {"unban", "Unban", kWhereBoth, S::Own, S::Own, kGuarded},
    {"logsearch", "Logsearch", kWhereIrc, S::NotAvailable, S::Own, kGuarded},
    {"edit", "Edit", kWhereIrc, S::NotAvailable, S::Own, kGuarded},
    {"showmods", "ShowMods", kWhereBoth, S::Own, S::Own, kOpen},
    {"listplayers", "ListPlayers", kWhereIrc, S::NotAvailable, S::Own, kOpen},
    {"mute", "Mute", kWhereBoth, S::Own, S::Own, kGuarded},
    {"killme", "Killme", kWhereGame, S::Own, S::NotAvailable, kOpen},
    {"kill", "Kill", kWhereBoth, S::Own, S::Own, kGuarded},
    {"block", "Block", kWhereIrc, S::Own, S::Own, kGuarded},
    {"unblock", "Unblock", kWhereBoth, S::Own, S::Own, kGuarded},
    {"version", "Version", kWhereBoth, S::Own, S::Own, kOpen},
    {"gameover", "Gameover", kWhereBoth, S::Own, S::Own, kGuarded},
    {"restart", "Restart", kWhereBoth, S::Own, S::Own, kGuarded},
    {"quit", "Quit", kWhereBoth, S::Own, S::Own, kGuarded},
    {"allow", "Allow", kWhereBoth, S::Own, S::Own, kGuarded},
    {"buildings", "Buildings", kWhereIrc, S::NotAvailable, S::Own, kOpen},
    {"vehicles", "Vehicles", kWhereIrc, S::NotAvailable, S::Own, kOpen},
    {"forceteamchange", "ForceTeamChange", kWhereBoth, S::Own, S::Own, kGuarded},
    {"bandwidth", "Bandwidth", kWhereBoth, S::Own, S::Own, kGuarded},
    {"vehiclelimit", "VehicleLimit", kWhereBoth, S::Own, S::Own, kGuarded},
    {"minelimit", "MineLimit", kWhereBoth, S::Own, S::Own, kGuarded},
    {"adminmessage", "AdminMessage", kWhereBoth, S::Own, S::Own, kGuarded},
    {"spectate", "Spectate", kWhereBoth, S::Ignored, S::NotAvailable, kOpen},
    {"playeradminmessage", "PlayerAdminMessage", kWhereBoth, S::Own, S::Own, kGuarded},
    {"eject", "Eject", kWhereBoth, S::Own, S::Own, kGuarded},
    {"stats", "Stats", kWhereIrc, S::NotAvailable, S::Own, kOpen},
    {"rotation", "Rotation", kWhereBoth, S::Own, S::Own, kOpen},
    {"nextmap", "Nextmap", kWhereBoth, S::Own, S::Own, kOpen},
    {"refund", "Refund", kWhereBoth, S::Own, S::Own, kGuarded},
    {"destroyvehicle", "DestroyVehicle", kWhereBoth, S::Own, S::Own, kGuarded},
    {"deletetempmoderator", "DeleteTempModerator", kWhereBoth, S::Own, S::Own, kGuarded},
    {"addtempmoderator", "AddTempModerator", kWhereBoth, S::Own, S::Own, kGuarded},
    {"playerinfo", "PlayerInfo", kWhereIrc, S::NotAvailable, S::Own, kOpen},
    {"modlist", "ModList", kWhereIrc, S::NotAvailable, S::Own, kOpen},
    {"rules", "Rules", kWhereBoth, S::Own, S::Own, kOpen},
    {"shun", "Shun", kWhereBoth, S::Own, S::Own, kGuarded},
    {"unshun", "Unshun", kWhereBoth, S::Own, S::Own, kGuarded},
    {"setnextmap", "SetNextMap", kWhereBoth, S::Own, S::Own, kGuarded},
    {"banlog", "Banlog", kWhereIrc, S::NotAvailable, S::Own, kGuarded},
    {"donate", "Donate", kWhereGame, S::Own, S::NotAvailable, kOpen},
    {"rehash", "Rehash", kWhereBoth, S::Own, S::Own, kGuarded},
    {"raw", "Raw", kWhereBoth, S::Own, S::Own, kGuarded},
    {"stop", "Stop", kWhereBoth, S::Own, S::Own, kGuarded},
    {"start", "Start", kWhereBoth, S::Own, S::Own, kGuarded},
    {"zero", "Zero", kWhereBoth, S::Own, S::Own, kGuarded},
    {"server", "Server", kWhereBoth, S::Own, S::Own, kOpen},
    {"website", "Website_", kWhereBoth, S::Own, S::Own, kOpen},
    {"page", "Page", kWhereBoth, S::Own, S::Own, kGuarded},
    {"viewjoin", "Viewjoin", kWhereBoth, S::Own, S::Own, kGuarded},
    {"time", "Time", kWhereBoth, S::Own, S::Own, kOpen},
    {"ping", "Ping", kWhereBoth, S::Own, S::Own, kOpen},
    {"tdonate", "Tdonate", kWhereGame, S::Own, S::NotAvailable, kOpen},
    {"setcolour", "SetColour", kWhereGame, S::Own, S::NotAvailable, kOpen},
    {"setsound", "SetSound", kWhereGame, S::Own, S::NotAvailable, kOpen},
    {"disarm", "Disarm", kWhereBoth, S::Own, S::Own, kGuarded},
    {"requestteamchange", "RequestTeamChange", kWhereGame, S::Own, S::NotAvailable, kOpen},
    {"nodeban", "NodeBan", kWhereBoth, S::Own, S::Own, kGuarded},
    {"findnodeban", "FindNodeBan", kWhereIrc, S::NotAvailable, S::Own, kGuarded},
    {"deletenodeban", "DeleteNodeBan", kWhereBoth, S::Own, S::Own, kGuarded},
};

const CommandFamily* const kFamilies[] = {
    &kInformationCommands, &kModeratorCommands,    &kReportCommands,
    &kRestrictionCommands, &kInterventionCommands, &kSelfServiceCommands,
    &kBanCommands,         &kNodeBanCommands,      &kControlCommands,
};

constexpr int kTriggerBytes = 256;
constexpr int kAccessBytes = 32;

const CommandEntry* FindEntry(const char* name) {
  const CommandEntry* found = nullptr;
  for (const CommandFamily* family : kFamilies) {
    for (int i = 0; i < family->Count; ++i) {
      if (std::strcmp(family->Entries[i].Name, name) != 0) continue;
      if (found) {
        char text[160];
        std::snprintf(text, sizeof text, "Command \"%s\" is offered by two families", name);
        FatalError(text);
      }
      found = &family->Entries[i];
    }
  }
  return found;
}

// Every family entry must be used by exactly one row: an entry without a row
// would be a command nobody can run.
void CheckEveryEntryHasARow() {
  for (const CommandFamily* family : kFamilies) {
    for (int i = 0; i < family->Count; ++i) {
      int rows = 0;
      for (const CommandRow& row : kCommandTable)
        if (std::strcmp(row.Name, family->Entries[i].Name) == 0) ++rows;
      if (rows != 1) {
        char text[160];
        std::snprintf(text, sizeof text, "Command \"%s\" has %d rows in the command table",
                      family->Entries[i].Name, rows);
        FatalError(text);
      }
    }
  }
}

void DestroyCommand(ChatCommand* command) {
  command->~ChatCommand();
  BroxFree(command);
}

}  // namespace

const CommandRow* CommandTable(int* count) {
  *count = static_cast<int>(sizeof(kCommandTable) / sizeof(kCommandTable[0]));
  return kCommandTable;
}

void RegisterCommands() {
  if (!CommandRegistry) CommandRegistry = PtrArrayCreate();
  CheckEveryEntryHasARow();
  for (const CommandRow& row : kCommandTable) {
    const CommandEntry* entry = FindEntry(row.Name);
    if (!entry) {
      char text[160];
      std::snprintf(text, sizeof text, "Command \"%s\" (%s) has no implementation", row.Name,
                    row.Class);
      FatalError(text);
    }
    ChatCommand* command = entry->Create();
    command->GameSide = row.Game;
    command->IrcSide = row.Irc;
    command->GameArguments = entry->GameArguments;
    command->IrcArguments = entry->IrcArguments;
    LoadCommand(command, row.Name, row.Where);
  }
  WarnOpenGuardedCommands();
  SetIrcCommandDispatch(DispatchIrcCommand);
}

void WarnOpenGuardedCommands() {
  if (!CommandRegistry) return;
  for (int i = 0; i < CommandRegistry->count; ++i) {
    const auto* command = static_cast<const ChatCommand*>(CommandRegistry->items[i]);
    const CommandRow* row = nullptr;
    for (const CommandRow& candidate : kCommandTable)
      if (std::strcmp(candidate.Name, command->Name) == 0) row = &candidate;
    if (!row || !row->Guarded || command->Access != 0) continue;
    char triggers[kTriggerBytes] = "";
    size_t used = 0;
    for (int t = 0; t < command->Triggers->count && used + 1 < sizeof triggers; ++t) {
      int n = std::snprintf(triggers + used, sizeof triggers - used, "%s%s", t ? " " : "",
                            WordAt(command->Triggers, t));
      if (n < 0) break;
      used += static_cast<size_t>(n);
    }
    // Where it runs for strangers: the sides with a handler of its own.
    bool game = row->Game == CommandSide::Own;
    bool irc = row->Irc == CommandSide::Own;
    const char* where = game && irc ? "in game or on IRC" : game ? "in game" : "on IRC";
    ConsolePrint("[Brox] Command \"%s\" (%s) has no Access: anybody %s can run it\n", command->Name,
                 triggers, where);
  }
}

void LoadCommand(ChatCommand* command, const char* name, int where) {
  command->Name = HeapStrDup(name);
  char trigger[kTriggerBytes] = "ERR";
  char access[kAccessBytes] = "ERR";
  char path[512];
  ConfigPath("Brox.ini", path, sizeof path);
  if (HostIni* ini = GameHost::LoadIni(path)) {
    GameHost::IniGetString(ini, name, "Trigger", "ERR", trigger, sizeof trigger);
    GameHost::IniGetString(ini, name, "Access", "ERR", access, sizeof access);
    GameHost::ReleaseIni(ini);
  }
  command->Access = std::strchr(kAccessCharacters, access[0]) && access[0] ? access[0] : 0;
  command->Where = where;
  if (std::strcmp(trigger, "ERR") == 0) {
    char text[kTriggerBytes + 64];
    std::snprintf(text, sizeof text, "Unable to load command \"%s\" from ./config/Brox.ini", name);
    FatalError(text);
  }
  // Two spaces in a row would make an empty trigger, which every chat line
  // beginning with a space would match: such empty words are dropped.
  PtrArray* words = SplitString(trigger, ' ');
  command->Triggers = PtrArrayCreate();
  for (int i = 0; i < words->count; ++i) {
    if (*WordAt(words, i)) {
      PtrArrayPush(command->Triggers, words->items[i]);
    } else {
      BroxFree(words->items[i]);
    }
  }
  // The words now belong to Triggers: free only the slot block and struct.
  BroxFree(words->items);
  BroxFree(words);
  PtrArrayPush(CommandRegistry, command);
}

void FreeCommands() {
  SetIrcCommandDispatch(nullptr);
  if (!CommandRegistry) return;
  for (int i = 0; i < CommandRegistry->count; ++i) {
    auto* command = static_cast<ChatCommand*>(CommandRegistry->items[i]);
    PtrArrayDestroy(command->Triggers);
    command->Triggers = nullptr;
    BroxFree(command->Name);
    command->Name = nullptr;
  }
  for (int i = 0; i < CommandRegistry->count; ++i)
    DestroyCommand(static_cast<ChatCommand*>(CommandRegistry->items[i]));
  BroxFree(CommandRegistry->items);
  BroxFree(CommandRegistry);
  CommandRegistry = nullptr;
}

int AccessLevel(char access) {
  switch (access) {
    case '+':
      return 1;
    case '%':
      return 2;
    case '@':
      return 3;
    case '&':
      return 4;
    case '~':
      return 5;
    default:
      return 0;
  }
}

const char* AccessName(char access) {
  switch (access) {
    case '%':
      return "half moderator";
    case '&':
      return "administrator";
    case '+':
      return "temp moderator";
    case '@':
      return "full moderator";
    case '~':
      return "founder";
    default:
      return "normal player";
  }
}

}  // namespace brox
