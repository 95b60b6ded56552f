// Entry points that turn what people type into commands.
#pragma once

#include <cwchar>

namespace brox {

// Every chat line of the game, from the chat interception: `type` is 0 public,
// 1 team, 2 private (then `receiverId` is the receiving player). `text` is the
// host's wide chat text. Returns true when the host shall show the line as
// usual, false when it is to be suppressed. Game thread.
bool DispatchGameChat(int senderId, int type, const wchar_t* text, int receiverId);

}  // namespace brox
