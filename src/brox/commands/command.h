// The command class every command derives from, and the IRC context its IRC
// handler is given.
//
// Game thread only: commands are created at start-up, run from the chat
// dispatch and from the IRC drain (IrcLock held), and freed at unload.
#pragma once

#include "irc/connection.h"
#include "runtime/heap.h"
#include "runtime/heap_list.h"
#include "runtime/ptr_array.h"
#include "runtime/text.h"
#include "settings/main_settings.h"

namespace brox {

// What the dispatcher hands an IRC handler besides the speaker: the words of
// the line (word 0 = the trigger as typed) and a copy of the speaker's
// Moderators entry (empty names and Access 'p' when he is not listed). The
// dispatcher owns both; they live for the handler call only.
struct IrcCommandContext {
  const HeapList<HeapText>* Words;
  ModeratorEntry Moderator;
};

// Where a command's table row says it has its own form: its own handler, the
// side's "not available" reply, or (in game only) nothing at all.
enum class CommandSide { Own, NotAvailable, Ignored };

// Bits of ChatCommand::Where: where the help command lists a command.
constexpr int kWhereGame = 1;
constexpr int kWhereIrc = 2;
constexpr int kWhereBoth = kWhereGame | kWhereIrc;

// Whether a command may be left open to everybody by its Brox.ini section.
// kNeedsAccess: it changes the game, another player or the server, speaks to
// players in the server's name, or reads the database; start-up warns when
// its section gives it no Access. kOpen: it only shows public facts or
// changes the caller's own things.
constexpr bool kNeedsAccess = true;
constexpr bool kOpen = false;

// Everything the plug-in knows of a command besides its triggers and access
// (which are the operator's, from Brox.ini): declared once, beside the
// command's class, as `static constexpr CommandSpec kSpec`. The registry,
// the start-up warning, Help, the usage reply and the tests of the command
// reference all read it.
struct CommandSpec {
  int Order;           // place in the registration order (1 is tried first)
  const char* Name;    // registered name and Brox.ini section
  int Where;           // kWhereGame / kWhereIrc bits: where Help lists it
  CommandSide Game;    // its form in game
  CommandSide Irc;     // its form on IRC
  bool NeedsAccess;    // kNeedsAccess or kOpen
  int GameArguments;   // words it needs after the trigger in game
  int IrcArguments;    // and on IRC; fewer give the usage reply
  const char* Syntax;  // what follows the trigger ("<player> <reason>"), shown by the usage reply
};

class ChatCommand {
 public:
  ChatCommand() = default;
  virtual ~ChatCommand() = default;
  ChatCommand(const ChatCommand&) = delete;
  ChatCommand& operator=(const ChatCommand&) = delete;

  // Runs the command for player `playerId` who typed it in game chat of
  // `chatType` (0 public, 1 team, 2 private). `words` belong to the
  // dispatcher. The base form answers as the row's GameSide says: the
  // "not available" page, or nothing.
  virtual void HandleGame(int playerId, int chatType, const Words& words);
  // Runs the command for `speaker` in `channel` (where replies go). The
  // base form sends the "not available on IRC" reply.
  virtual void HandleIrc(IrcConnection* connection, ChannelMember* speaker, const char* channel,
                         IrcCommandContext* context);

  int Where = 0;    // kWhereGame / kWhereIrc bits; read by the help listing only
  Words Triggers;   // from the section's Trigger
  char Access = 0;  // one of "+%@&~", or 0 for everybody
  HeapText Name;    // the registered name and its Brox.ini section
  CommandSide GameSide = CommandSide::NotAvailable;
  CommandSide IrcSide = CommandSide::NotAvailable;
  // Words a handler needs after the trigger, per side; fewer give the usage
  // reply before the handler runs (commands built on SharedCommand).
  int GameArguments = 0;
  int IrcArguments = 0;
  const char* Syntax = "";  // the spec's, a static text
};

// The default handlers of the sides a command has no form of its own on.
void GameNotAvailableReply(int playerId, const Words& words);
void IrcNotAvailableReply(ChannelMember* speaker, const char* channel, const Words& words);

}  // namespace brox
