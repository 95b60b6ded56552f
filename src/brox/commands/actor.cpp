#include "commands/actor.h"

#include <cstdarg>

#include "commands/helpers.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/message_strings.h"

namespace brox {
namespace {

// Room for the longest IRC text; a page keeps its first 255 characters.
constexpr size_t kReplyBytes = 2048;

}  // namespace

// The actor keeps the words pointer, so the words must outlive it. A null syntax becomes empty
// text, which ReplyUsage relies on when it tests the first character.
CommandActor CommandActor::ForPlayer(int playerId, const Words* words, const char* syntax) {
  CommandActor actor;
  actor.syntax_ = syntax ? syntax : "";
  actor.playerId_ = playerId < 0 ? 0 : playerId;
  actor.words_ = words;
  return actor;
}

CommandActor CommandActor::ForSpeaker(ChannelMember* speaker, const char* channel,
                                      IrcCommandContext* context, const char* syntax) {
  CommandActor actor;
  actor.syntax_ = syntax ? syntax : "";
  actor.speaker_ = speaker;
  actor.channel_ = channel;
  actor.context_ = context;
  actor.words_ = context ? context->Words : nullptr;
  return actor;
}

PlayerRecord* CommandActor::Record() const {
  return InGame() ? GetPlayerRecord(playerId_) : nullptr;
}

const char* CommandActor::Word(int i) const { return words_ ? WordAt(*words_, i) : nullptr; }

// Word 0 is the command itself and does not count: three words give 2 arguments. Missing or empty
// words give 0, not -1.
int CommandActor::Arguments() const {
  return words_ && words_->Count() > 1 ? words_->Count() - 1 : 0;
}

// The caller owns the released text; without words the result is null.
char* CommandActor::JoinFrom(int n) const {
  return words_ ? JoinTokensFrom(*words_, n).Release() : nullptr;
}

// In the game a missing name shows as "None"; on IRC the nick bob gives "bob@IRC".
void CommandActor::DisplayName(char* out, size_t size) const {
  if (InGame()) {
    const wchar_t* name = GameHost::GetPlayerName(playerId_);
    BroxFormat(out, size, "%S", name ? name : L"None");
  } else {
    BroxFormat(out, size, "%s@IRC", speaker_ && speaker_->Nick ? speaker_->Nick : "");
  }
}

void CommandActor::Send(bool error, const char* format, va_list args) const {
  char text[kReplyBytes];
  // On IRC, player names (the wide texts) lose their formatting bytes, as in
  // every other line the bot sends.
  BroxFormatV(text, sizeof text, format, args, InGame() ? nullptr : StripIrcFormatting);
  // The finished text goes out through "%s", so a percent sign in it is not read as a format
  // again. The error flag matters only in the game, where it selects the quiet page.
  if (!InGame())
    IrcPrivmsg(channel_, "%s", text);
  else if (error)
    PagePlayerQuiet(playerId_, "%s", text);
  else
    PagePlayer(playerId_, "%s", text);
}

void CommandActor::Reply(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  Send(false, format, args);
  va_end(args);
}

void CommandActor::ReplyError(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  Send(true, format, args);
  va_end(args);
}

// On false the actor has already been told that the text was too long.
bool CommandActor::Console(const char* format, ...) const {
  char text[kReplyBytes];
  va_list args;
  va_start(args, format);
  BroxFormatV(text, sizeof text, format, args);
  va_end(args);
  // A text the buffer cuts is far past the console's limit all the same.
  if (SendConsoleCommand("%s", text)) return true;
  ReplyError("%s", kConsoleTooLong);
  return false;
}

// The caller must release the result with BroxFree. A player without a record expands with an
// empty nick.
char* CommandActor::Expand(int gameId, int ircId) const {
  const char* nick = "";
  if (InGame()) {
    if (PlayerRecord* record = Record()) nick = record->Name;
  } else if (speaker_ && speaker_->Nick) {
    nick = speaker_->Nick;
  }
  return ExpandMessage(InGame() ? gameId : ircId, nick, Word(0));
}

void CommandActor::SendMessage(int gameId, int ircId) const {
  char* text = Expand(gameId, ircId);
  ReplyError("%s", text);
  BroxFree(text);
}

void CommandActor::ReplyUsage() const {
  char* text = Expand(GameUsage, IrcUsage);
  if (*syntax_)
    ReplyError("%s Usage: %s %s", text, Word(0) ? Word(0) : "", syntax_);
  else
    ReplyError("%s", text);
  BroxFree(text);
}

bool CommandActor::NeedArguments(int count) const {
  if (Arguments() >= count) return true;
  ReplyUsage();
  return false;
}

// May return kNoPlayer or kSeveralPlayers, so callers must rule out both before using the id. The
// actor has then already had the matching message; a missing word counts as no player.
int CommandActor::FindTarget(int word) const {
  const char* name = Word(word);
  int id = name ? FindPlayerByName(name) : kNoPlayer;
  if (id == kNoPlayer) SendMessage(GamePlayerNotFound, IrcPlayerNotFound);
  if (id == kSeveralPlayers) SendMessage(GamePlayerAmbiguous, IrcPlayerAmbiguous);
  return id;
}

PlayerRecord* CommandActor::FindTargetRecord(int* target) const {
  *target = FindTarget(1);
  if (*target < 0) return nullptr;
  PlayerRecord* record = GetPlayerRecord(*target);
  if (!record) ReplyError("Internal error, please report.");
  return record;
}

void SharedCommand::HandleGame(int playerId, int chatType, const Words& words) {
  if (GameSide != CommandSide::Own) return ChatCommand::HandleGame(playerId, chatType, words);
  CommandActor actor = CommandActor::ForPlayer(playerId, &words, Syntax);
  // When too few arguments came, NeedArguments has sent the usage text and Run is skipped.
  if (actor.NeedArguments(GameArguments)) Run(actor);
}

void SharedCommand::HandleIrc(IrcConnection* connection, ChannelMember* speaker,
                              const char* channel, IrcCommandContext* context) {
  if (IrcSide != CommandSide::Own)
    return ChatCommand::HandleIrc(connection, speaker, channel, context);
  CommandActor actor = CommandActor::ForSpeaker(speaker, channel, context, Syntax);
  if (actor.NeedArguments(IrcArguments)) Run(actor);
}

}  // namespace brox
