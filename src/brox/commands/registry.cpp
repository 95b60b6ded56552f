/*
 * Merges the command tables of the families into one table sorted by each spec's Order, and builds
 * the live command objects from it. The table is made and checked on first use and is read-only
 * afterwards. RegisterCommands creates the objects in that order and copies the spec's fields;
 * LoadCommand then adds name, triggers and access from Brox.ini and moves the object into
 * CommandRegistry, which owns it from then on. The IRC dispatcher is installed after the registry
 * is full and removed before it is emptied. Two small mappings rank and name the access
 * characters.
 */
#include "commands/registry.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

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

HeapList<HeapPtr<ChatCommand>> CommandRegistry;

namespace {

// The order of the families here has no effect: BuildTable places commands by their Order.
const CommandFamily* const kFamilies[] = {
    &kInformationCommands,  &kModeratorCommands,   &kReportCommands,    &kRestrictionCommands,
    &kInterventionCommands, &kSelfServiceCommands, &kBanCommands,       &kNodeBanCommands,
    &kControlCommands,      &kBanListCommands,     &kCallAdminCommands,
};

// Room for every command of every family.
constexpr int kMaxCommands = 128;

// Every family's entries, by their specs' places in the registration order.
struct Table {
  const CommandEntry* entries[kMaxCommands];
  // Kept beside entries so that CommandTable can hand out a plain array of specs; places from
  // count on are left unset in both.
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
      // Order counts from 1 and the index from 0: Order 3 goes to entries[2].
      const int at = entry.Spec->Order - 1;
      if (at < 0 || at >= table.count)
        TableError(entry.Spec->Name, entry.Spec->Order, "is outside the registration order");
      if (table.entries[at])
        TableError(entry.Spec->Name, entry.Spec->Order, "has a place another command has");
      table.entries[at] = &entry;
    }
  }
  // No null check is needed: count entries went into count places, with none outside and none
  // shared, so no place is empty.
  for (int i = 0; i < table.count; ++i) {
    table.specs[i] = table.entries[i]->Spec;
    for (int j = 0; j < i; ++j)
      if (std::strcmp(table.specs[j]->Name, table.specs[i]->Name) == 0)
        TableError(table.specs[i]->Name, i + 1, "is a name another command has");
  }
  return table;
}

const Table& SortedTable() {
  // Built once, by the first caller; being static, the array CommandTable returns stays valid and
  // is not to be freed.
  static const Table table = BuildTable();
  return table;
}

constexpr int kTriggerBytes = 256;
constexpr int kAccessBytes = 32;

}  // namespace

const CommandSpec* const* CommandTable(int* count) {
  const Table& table = SortedTable();
  *count = table.count;
  return table.specs;
}

void RegisterCommands() {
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
  for (const HeapPtr<ChatCommand>& command : CommandRegistry) {
    int count = 0;
    // The object does not hold its spec, so it is looked up by name, which BuildTable has made
    // sure is unique.
    const CommandSpec* const* specs = CommandTable(&count);
    const CommandSpec* spec = nullptr;
    for (int s = 0; s < count; ++s)
      if (std::strcmp(specs[s]->Name, command->Name.Get()) == 0) spec = specs[s];
    if (!spec || !spec->NeedsAccess || command->Access != 0) continue;
    char triggers[kTriggerBytes] = "";
    size_t used = 0;
    // snprintf returns the length it wanted, so used can pass the buffer's size after a cut: with
    // 200 used, a 100-character trigger makes it 301. The test then ends the loop before sizeof
    // triggers - used could wrap around.
    for (int t = 0; t < command->Triggers.Count() && used + 1 < sizeof triggers; ++t) {
      int n = std::snprintf(triggers + used, sizeof triggers - used, "%s%s", t ? " " : "",
                            command->Triggers[t].Get());
      if (n < 0) break;
      used += static_cast<size_t>(n);
    }
    // Where it runs for strangers: the sides with a handler of its own.
    bool game = spec->Game == CommandSide::Own;
    bool irc = spec->Irc == CommandSide::Own;
    const char* where = game && irc ? "in game or on IRC" : game ? "in game" : "on IRC";
    ConsolePrint("[Brox] Command \"%s\" (%s) has no Access: anybody %s can run it\n",
                 command->Name.Get(), triggers, where);
  }
}

void LoadCommand(ChatCommand* command, const char* name, int where) {
  HeapPtr<ChatCommand> owned(command);
  command->Name = HeapText::Copy(name);
  // Preset to the same mark IniGetString falls back to, so an ini file that does not load ends in
  // the same fatal error as a missing Trigger.
  char trigger[kTriggerBytes] = "ERR";
  char access[kAccessBytes] = "ERR";
  char path[512];
  ConfigPath("Brox.ini", path, sizeof path);
  if (HostIni* ini = GameHost::LoadIni(path)) {
    GameHost::IniGetString(ini, name, "Trigger", "ERR", trigger, sizeof trigger);
    GameHost::IniGetString(ini, name, "Access", "ERR", access, sizeof access);
    GameHost::ReleaseIni(ini);
  }
  // The first character alone counts; one outside kAccessCharacters gives 0, no access.
  command->Access = std::strchr(kAccessCharacters, access[0]) && access[0] ? access[0] : 0;
  command->Where = where;
  if (std::strcmp(trigger, "ERR") == 0) {
    char text[kTriggerBytes + 64];
    std::snprintf(text, sizeof text, "Unable to load command \"%s\" from ./config/Brox.ini", name);
    FatalError(text);
  }
  // Two spaces in a row would make an empty trigger, which every chat line
  // beginning with a space would match: such empty words are dropped.
  command->Triggers.Clear();
  for (HeapText& word : SplitWords(trigger, ' '))
    if (*word.Get()) command->Triggers.Push(std::move(word));
  CommandRegistry.Push(std::move(owned));
}

void FreeCommands() {
  SetIrcCommandDispatch(nullptr);
  CommandRegistry.Clear();
}

// Lets callers compare access by number, as the characters' own codes are not in rank order: '@'
// is 64 and '&' is 38, yet & ranks higher.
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

// Takes the same five characters as AccessLevel; a new one must be added to both.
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
