// The command registry: every command object in registration order, with the
// triggers and access read from its Brox.ini section at start-up.
//
// Adding a command:
//  1. Its class, in the file of its family (commands/<family>_commands.cpp),
//     with its spec beside it, `static constexpr CommandSpec kSpec{...}`
//     (command.h): its place in the registration order, name, where Help
//     lists it, its form on each side, whether it needs an Access, argument
//     counts and syntax. Commands that behave alike on both sides derive
//     from SharedCommand and write one Run(const CommandActor&); the actor
//     sends every reply, the usage reply (from the spec's argument counts
//     and syntax) and the not-found / ambiguous replies of FindTarget.
//     Others derive from ChatCommand and override HandleGame and/or
//     HandleIrc.
//  2. Its line `Registered<Class>()` in the family's table at the end of the
//     file. (A new family: one line in commands/families.h and one in
//     kFamilies, registry.cpp.)
//  3. Its section in config/Brox.ini and its entry in docs/COMMANDS.md, both
//     checked against the spec by the tests.
// The places in the order must be 1, 2, ... without gaps or repeats, and
// names unique; start-up ends with a fatal error otherwise.
//
// Game thread only: built at start-up, read by dispatch, freed at unload.
#pragma once

#include <new>

#include "commands/command.h"
#include "runtime/heap.h"
#include "runtime/heap_list.h"

namespace brox {

// One command a family offers: its spec, and `Create`, which makes a new
// object of its class.
struct CommandEntry {
  const CommandSpec* Spec;
  ChatCommand* (*Create)();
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

// The family table's line of command class T (which declares T::kSpec).
template <typename T>
constexpr CommandEntry Registered() {
  return {&T::kSpec, CreateCommand<T>};
}

// The specs of every family in registration order; `count` receives their
// number. Checks the order (see above) the first time.
const CommandSpec* const* CommandTable(int* count);

// The commands, in registration order (the order dispatch tries them). Empty
// before RegisterCommands and after FreeCommands.
extern HeapList<HeapPtr<ChatCommand>> CommandRegistry;

// Start-up stage (after the IRC connection, before the database): creates the
// registry, creates and loads every command of the table, and installs the IRC
// command dispatcher. A row without a command, or a command section without
// Trigger, ends the process through FatalError. Prints one console line for
// every command that needs an Access and has none (see
// WarnCommandsWithoutAccess).
void RegisterCommands();
// Prints "[Brox] Command \"<name>\" (<triggers>) has no Access: anybody
// <where> can run it" (where: "in game or on IRC", "in game" or "on IRC", the
// sides with a handler of their own) for every registered command whose spec
// says kNeedsAccess and which has no Access. Needs the registry built.
void WarnCommandsWithoutAccess();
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
