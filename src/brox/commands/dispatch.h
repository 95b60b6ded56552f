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

}  // namespace brox
