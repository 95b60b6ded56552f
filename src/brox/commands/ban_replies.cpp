/*
 * Keeps a reply's destination as copied text while a search runs, because the actor's borrowed
 * pointers last for one handler call only.
 */
#include "commands/ban_replies.h"

#include <cstring>

#include "irc/outbound.h"
#include "runtime/format.h"

namespace brox {
namespace {

constexpr size_t kConsoleCommandChars = 255;
constexpr size_t kMsgPrefixChars = 4;  // "msg "

}  // namespace

void CopyCut(char* out, size_t size, const char* text) {
  if (size == 0) return;
  const size_t length = text ? Utf8CutLength(text, size - 1) : 0;
  if (length) std::memcpy(out, text, length);
  out[length] = '\0';
}

LaterReply ReplyLater(const CommandActor& actor) {
  LaterReply later{};
  later.PlayerId = actor.PlayerId();
  // Without a record the name stays empty, so a named player will not match it later.
  if (PlayerRecord* record = actor.Record())
    CopyCut(later.PlayerName, sizeof later.PlayerName, record->Name);
  if (actor.OnIrc()) CopyCut(later.Channel, sizeof later.Channel, actor.Channel());
  return later;
}

std::optional<CommandActor> ReplyNow(const LaterReply& later) {
  // The speaker is not kept, so this actor can only answer the channel.
  if (later.PlayerId < 0) return CommandActor::ForSpeaker(nullptr, later.Channel, nullptr);
  PlayerRecord* record = GetPlayerRecord(later.PlayerId);
  if (!record || std::strcmp(record->Name, later.PlayerName) != 0) return std::nullopt;
  return CommandActor::ForPlayer(later.PlayerId, nullptr);
}

void Announce(const char* text) {
  // 255 - 4 + 1 = 252 bytes: 251 of text and the terminator.
  char cut[kConsoleCommandChars - kMsgPrefixChars + 1];
  CopyCut(cut, sizeof cut, text);
  SendConsoleCommand("msg %s", cut);
}

}  // namespace brox
