// The command registry: every command object in registration order, with the
// triggers and access read from its Brox.ini section at start-up.
//
// Adding a command family:
//  1. One file, commands/<family>_commands.cpp, holds the family's classes
//     and ends in its short table, a CommandFamily of {registered name,
//     factory, game arguments, IRC arguments} entries (see
//     information_commands.cpp). Commands that behave alike on both sides
//     derive from SharedCommand and write one Run(const CommandActor&); the
//     actor sends every reply, the usage reply (from the declared argument
//     counts) and the not-found / ambiguous replies of FindTarget. Others
//     derive from ChatCommand and override HandleGame and/or HandleIrc.
//  2. One line declaring the family in commands/families.h and its entry in
//     kFamilies (registry.cpp).
//  3. Its rows in kCommandTable (registry.cpp), at their places in the
//     designed registration order: name, class, Where, and which side has its
//     own handler (Own), the "not available" reply (NotAvailable) or, in game
//     only, none (Ignored), and whether it needs an Access (kGuarded) or may
//     be open to everybody (kOpen). A row is added only with its working
//     command.
// Each row must find exactly one family entry of its name, and each entry
// must be used by a row; start-up ends with a fatal error otherwise.
//
// Game thread only: built at start-up, read by dispatch, freed at unload.
#pragma once

#include <new>

#include "commands/command.h"
#include "runtime/heap.h"
#include "runtime/ptr_array.h"

namespace brox {

// One command a family offers: `create` makes a new object of its class.
struct CommandEntry {
  const char* Name;
  ChatCommand* (*Create)();
  int GameArguments;
  int IrcArguments;
};

struct CommandFamily {
  const CommandEntry* Entries;
  int Count;
};

// Commands live on the private heap like every plug-in object; FreeCommands
// destroys them.
template <typename T>
ChatCommand* CreateCommand() {
  return new (BroxAlloc(sizeof(T))) T();
}

// One row of the registration table.
struct CommandRow {
  const char* Name;   // registered name and Brox.ini section
  const char* Class;  // the class that implements it (for readers and checks)
  int Where;
  CommandSide Game;
  CommandSide Irc;
  // kGuarded: the command changes the game, another player or the server,
  // speaks to players in the server's name, or reads the database, so it
  // must not be open to everybody; start-up warns when it has no Access.
  // kOpen: it only shows public facts or changes the caller's own things.
  bool Guarded;
};

constexpr bool kGuarded = true;
constexpr bool kOpen = false;

// The table in registration order; `count` receives its length.
const CommandRow* CommandTable(int* count);

// ChatCommand*, in registration order (the order dispatch tries them). Null
// before RegisterCommands and after FreeCommands.
extern PtrArray* CommandRegistry;

// Start-up stage (after the IRC connection, before the database): creates the
// registry, creates and loads every command of the table, and installs the IRC
// command dispatcher. A row without a command, or a command section without
// Trigger, ends the process through FatalError. Prints one console line for
// every guarded command left without Access (see WarnOpenGuardedCommands).
void RegisterCommands();
// Prints "[Brox] Command \"<name>\" (<triggers>) has no Access: anybody
// <where> can run it" (where: "in game or on IRC", "in game" or "on IRC", the
// sides with a handler of their own) for every kGuarded row of the table
// whose registered command has no Access. Needs the registry built.
void WarnOpenGuardedCommands();
// Stores `name`, reads Trigger and Access from the section `name` of
// config/Brox.ini, stores `where`, and appends `command` to the registry
// (which takes ownership). A missing Trigger (or Brox.ini) is fatal:
// "Unable to load command \"<name>\" from ./config/Brox.ini".
void LoadCommand(ChatCommand* command, const char* name, int where);
// Unload stage: removes the IRC dispatcher, frees every command with its
// triggers and name, then the registry.
void FreeCommands();

// The rank of an access character: + 1, % 2, @ 3, & 4, ~ 5, anything else 0.
int AccessLevel(char access);
// Words for an access character ("full moderator", ..., "normal player").
const char* AccessName(char access);

}  // namespace brox
