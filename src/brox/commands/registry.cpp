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

const CommandFamily* const kFamilies[] = {
    &kInformationCommands,  &kModeratorCommands,   &kReportCommands, &kRestrictionCommands,
    &kInterventionCommands, &kSelfServiceCommands, &kBanCommands,    &kNodeBanCommands,
    &kControlCommands,      &kBanListCommands,
};

// Room for every command of every family.
constexpr int kMaxCommands = 128;

// Every family's entries, by their specs' places in the registration order.
struct Table {
  const CommandEntry* entries[kMaxCommands];
  const CommandSpec* specs[kMaxCommands];
  int count = 0;
};

[[noreturn]] void TableError(const char* name, int place, const char* what) {
  char text[192];
  std::snprintf(text, sizeof text, "Command \"%s\" (place %d) %s", name, place, what);
  FatalError(text);
}

// Places each entry at its Order; a place out of range, taken twice or left
// empty, or a name used twice, is fatal.
Table BuildTable() {
  Table table;
  for (const CommandFamily* family : kFamilies) table.count += family->Count;
  if (table.count > kMaxCommands) TableError("", table.count, "is past the room for commands");
  for (int i = 0; i < table.count; ++i) table.entries[i] = nullptr;
  for (const CommandFamily* family : kFamilies) {
    for (int i = 0; i < family->Count; ++i) {
      const CommandEntry& entry = family->Entries[i];
      const int at = entry.Spec->Order - 1;
      if (at < 0 || at >= table.count)
        TableError(entry.Spec->Name, entry.Spec->Order, "is outside the registration order");
      if (table.entries[at])
        TableError(entry.Spec->Name, entry.Spec->Order, "has a place another command has");
      table.entries[at] = &entry;
    }
  }
  for (int i = 0; i < table.count; ++i) {
    table.specs[i] = table.entries[i]->Spec;
    for (int j = 0; j < i; ++j)
      if (std::strcmp(table.specs[j]->Name, table.specs[i]->Name) == 0)
        TableError(table.specs[i]->Name, i + 1, "is a name another command has");
  }
  return table;
}

const Table& SortedTable() {
  static const Table table = BuildTable();
  return table;
}

constexpr int kTriggerBytes = 256;
constexpr int kAccessBytes = 32;

void DestroyCommand(ChatCommand* command) {
  command->~ChatCommand();
  BroxFree(command);
}

}  // namespace

const CommandSpec* const* CommandTable(int* count) {
  const Table& table = SortedTable();
  *count = table.count;
  return table.specs;
}

void RegisterCommands() {
  if (!CommandRegistry) CommandRegistry = PtrArrayCreate();
  const Table& table = SortedTable();
  for (int i = 0; i < table.count; ++i) {
    const CommandSpec& spec = *table.specs[i];
    ChatCommand* command = table.entries[i]->Create();
    command->GameSide = spec.Game;
    command->IrcSide = spec.Irc;
    command->GameArguments = spec.GameArguments;
    command->IrcArguments = spec.IrcArguments;
    command->Syntax = spec.Syntax;
    LoadCommand(command, spec.Name, spec.Where);
  }
  WarnCommandsWithoutAccess();
  SetIrcCommandDispatch(DispatchIrcCommand);
}

void WarnCommandsWithoutAccess() {
  if (!CommandRegistry) return;
  for (int i = 0; i < CommandRegistry->count; ++i) {
    const auto* command = static_cast<const ChatCommand*>(CommandRegistry->items[i]);
    int count = 0;
    const CommandSpec* const* specs = CommandTable(&count);
    const CommandSpec* spec = nullptr;
    for (int s = 0; s < count; ++s)
      if (std::strcmp(specs[s]->Name, command->Name) == 0) spec = specs[s];
    if (!spec || !spec->NeedsAccess || command->Access != 0) continue;
    char triggers[kTriggerBytes] = "";
    size_t used = 0;
    for (int t = 0; t < command->Triggers->count && used + 1 < sizeof triggers; ++t) {
      int n = std::snprintf(triggers + used, sizeof triggers - used, "%s%s", t ? " " : "",
                            WordAt(command->Triggers, t));
      if (n < 0) break;
      used += static_cast<size_t>(n);
    }
    // Where it runs for strangers: the sides with a handler of its own.
    bool game = spec->Game == CommandSide::Own;
    bool irc = spec->Irc == CommandSide::Own;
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
