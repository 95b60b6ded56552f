// Entry points that turn what people type into commands.
#pragma once

#include <cwchar>

#include "irc/connection.h"

namespace brox {

// Every chat line of the game, from the chat interception: `type` is 0 public,
// 1 team, 2 private (then `receiverId` is the receiving player). `text` is the
// host's wide chat text. Relays the line to IRC, runs the command its first
// word triggers (when the player's access suffices), delivers private messages
// and plays chat sounds. Returns true when the host shall show the line as
// usual, false when it is to be suppressed. Game thread. Nothing a handler
// throws leaves this function.
bool DispatchGameChat(int senderId, int type, const wchar_t* text, int receiverId);

// A channel message of a known channel member, from the IRC drain (game
// thread, IrcLock held). A text starting with "!" runs the first command whose
// trigger equals its first word without regard to case, when both the
// speaker's channel status and his Moderators entry reach the command's
// access; every refusal on the way is a NOTICE to the speaker.
void DispatchIrcCommand(IrcConnection* connection, ChannelMember* speaker, const char* channel,
                        const char* text);

// A plain channel line (not a command) of a known member: said in game as
// "[IRC] nick: text" when the channel is one of IrcChat_Channels, the nick is
// not muted and the speaker's budget has room (irc_chat.cpp).
void RelayIrcChat(const ChannelMember* speaker, const char* channel, const char* text);

// Removes IRC formatting from `text` in place: a colour byte takes its colour
// numbers ("4", "04,12") with it, every other control byte goes.
void RemoveIrcFormatting(char* text);

}  // namespace brox
