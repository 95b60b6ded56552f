// CommandActor: who ran a command and where its replies go, so that a command
// that behaves alike in game and on IRC is written once.
//
// In game the actor is a player: replies are pages to him (PagePlayer, his
// colour and sound; errors with PagePlayerQuiet). On IRC the actor is a
// channel member: every reply is a PRIVMSG to the channel the command came
// from. The usage, not-found and ambiguous replies of every command are sent
// here, with ":command:" replaced by word 0.
//
// An actor borrows the dispatcher's words, speaker and channel; it lives for
// one handler call on the game thread.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "commands/command.h"
#include "players/player_table.h"
#include "runtime/format.h"

namespace brox {

// The refusal of a text too long for one console command.
constexpr const char* kConsoleTooLong =
    "That is too long for the server's console (255 characters): nothing was sent.";

class CommandActor {
 public:
  // The actor of a command typed in game chat by `playerId`. `syntax` is
  // the command's (for the usage reply), a static text.
  static CommandActor ForPlayer(int playerId, const Words* words, const char* syntax = "");
  // The actor of a command said by `speaker` in `channel`.
  static CommandActor ForSpeaker(ChannelMember* speaker, const char* channel,
                                 IrcCommandContext* context, const char* syntax = "");

  bool InGame() const { return playerId_ >= 0; }
  bool OnIrc() const { return !InGame(); }
  // The player who typed the command (in game), else -1.
  int PlayerId() const { return playerId_; }
  // His record (in game, may be null), else null.
  PlayerRecord* Record() const;
  // The IRC speaker and channel (on IRC), else null.
  ChannelMember* Speaker() const { return speaker_; }
  const char* Channel() const { return channel_; }
  // The speaker's Moderators entry copy (on IRC), else null.
  const ModeratorEntry* Moderator() const { return context_ ? &context_->Moderator : nullptr; }

  // Words of the line: word 0 is the trigger as typed. Word(i) is null past
  // the end; Arguments() counts the words after word 0.
  const char* Word(int i) const;
  int Arguments() const;
  // Words n, n+1, ... joined with single spaces: a new heap text the caller
  // frees, or null when there are not more than n words.
  char* JoinFrom(int n) const;

  // The actor as named to others: his host name in game, "<nick>@IRC" on IRC.
  // Written into `out` (cut at a character boundary).
  void DisplayName(char* out, size_t size) const;

  // An answer: a page to the player (his colour and sound), or a PRIVMSG to
  // the channel. Formats take "%S" for wide texts.
  void Reply(const char* format, ...) const BROX_PRINTF(2, 3);
  // A refusal or error: a quiet page in the error colour, or a PRIVMSG to
  // the channel.
  void ReplyError(const char* format, ...) const BROX_PRINTF(2, 3);

  // Hands one console command to the game. One longer than the console
  // takes is not sent, and the caller is told so (kConsoleTooLong): the
  // result says whether it was sent.
  bool Console(const char* format, ...) const BROX_PRINTF(2, 3);

  // The usage reply (GameUsage / IrcUsage), for arguments the command cannot
  // take, followed by " Usage: <word 0> <syntax>" when the command has a
  // syntax.
  void ReplyUsage() const;
  // False, after the usage reply, when the line has fewer than `count` words
  // after the trigger.
  bool NeedArguments(int count) const;
  // The player named by word `word` (FindPlayerByName). -1 and -2 have been
  // answered with the not-found or ambiguous reply; a missing word counts as
  // not found.
  int FindTarget(int word = 1) const;
  // FindTarget of word 1 and that player's record (his id in `*target`);
  // null when the lookup was answered, or the record is missing (answered
  // as an internal error).
  PlayerRecord* FindTargetRecord(int* target) const;

 private:
  // Formats a reply and sends it to the caller's side (an error pages
  // quietly in game).
  void Send(bool error, const char* format, va_list args) const BROX_PRINTF(3, 0);
  CommandActor() = default;
  // Sends message string `gameId` or `ircId` with ":nick:" the actor's nick
  // and ":command:" word 0, as an error reply.
  void SendMessage(int gameId, int ircId) const;
  // Message string `gameId` or `ircId`, ":nick:" and ":command:" replaced:
  // a new heap text.
  char* Expand(int gameId, int ircId) const;

  int playerId_ = -1;
  const Words* words_ = nullptr;
  ChannelMember* speaker_ = nullptr;
  const char* channel_ = nullptr;
  IrcCommandContext* context_ = nullptr;
  const char* syntax_ = "";
};

// A command whose two sides share one body, Run. The row's sides still
// decide which of them exist: a side that is not its own gets the default
// handler. The declared argument counts are checked (with the usage reply)
// before Run is called.
class SharedCommand : public ChatCommand {
 public:
  void HandleGame(int playerId, int chatType, const Words& words) final;
  void HandleIrc(IrcConnection* connection, ChannelMember* speaker, const char* channel,
                 IrcCommandContext* context) final;

 protected:
  virtual void Run(const CommandActor& actor) = 0;
};

}  // namespace brox
