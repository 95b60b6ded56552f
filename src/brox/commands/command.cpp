/*
 * Answers for a command on a side where it has no handler of its own, by expanding a message with
 * the caller's name and the trigger he typed.
 */
#include "commands/command.h"

#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/message_strings.h"

namespace brox {

void GameNotAvailableReply(int playerId, const Words& words) {
  PlayerRecord* record = GetPlayerRecord(playerId);
  // Without a player record the page is still sent, with an empty name.
  char* text = ExpandMessage(GameNotAvailable, record ? record->Name : "", WordAt(words, 0));
  PagePlayerQuiet(playerId, "%s", text);
  BroxFree(text);
}

void IrcNotAvailableReply(ChannelMember* speaker, const char* channel, const Words& words) {
  char* text = ExpandMessage(IrcNotAvailable, speaker->Nick, WordAt(words, 0));
  IrcSendRaw("PRIVMSG %s :%s\n", channel, text);
  BroxFree(text);
}

void ChatCommand::HandleGame(int playerId, int /*chatType*/, const Words& words) {
  // Only Ignored is silent; Own also replies unless the class overrides this.
  if (GameSide != CommandSide::Ignored) GameNotAvailableReply(playerId, words);
}

void ChatCommand::HandleIrc(IrcConnection* /*connection*/, ChannelMember* speaker,
                            const char* channel, IrcCommandContext* context) {
  // IrcSide is not consulted, so even Ignored replies here.
  IrcNotAvailableReply(speaker, channel, *context->Words);
}

}  // namespace brox
