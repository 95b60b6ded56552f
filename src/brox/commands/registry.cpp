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

const CommandFamily* const kFamilies[] = {
    &kInformationCommands, &kModeratorCommands,    &kReportCommands,
    &kRestrictionCommands, &kInterventionCommands, &kSelfServiceCommands,
    &kBanCommands,         &kNodeBanCommands,      &kControlCommands,
};

constexpr int kTriggerBytes = 256;
constexpr int kAccessBytes = 32;
constexpr const char* kAccessCharacters = "+%@&~";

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
  SetIrcCommandDispatch(DispatchIrcCommand);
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
