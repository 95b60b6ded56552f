#include "commands/ban_replies.h"

#include <cstring>

#include "host/game_host.h"
#include "irc/outbound.h"
#include "runtime/format.h"
#include "runtime/heap.h"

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

BanNames NamesOf(const CommandActor& actor, int target) {
  BanNames names{};
  char* name = GameHost::WideToNarrow(GameHost::GetPlayerName(target));
  char* address = GameHost::GetPlayerAddress(target);
  CopyCut(names.Name, sizeof names.Name, name);
  CopyCut(names.Address, sizeof names.Address, address);
  if (name) GameHost::Free(name);
  if (address) GameHost::Free(address);
  actor.DisplayName(names.WhoBy, sizeof names.WhoBy);
  const char* nick = actor.Speaker() && actor.Speaker()->Nick ? actor.Speaker()->Nick : "";
  CopyCut(names.Banner, sizeof names.Banner, actor.InGame() ? names.WhoBy : nick);
  return names;
}

DbWrite StoreBan(const BanNames& names, const char* reason, int64_t now, int64_t expires,
                 const char* duration) {
  DbBan ban{};
  BroxFormat(ban.Nick, sizeof ban.Nick, "%s", names.Name);
  BroxFormat(ban.Ip, sizeof ban.Ip, "%s", names.Address);
  BroxFormat(ban.WhoBy, sizeof ban.WhoBy, "%s", names.WhoBy);
  BroxFormat(ban.Reason, sizeof ban.Reason, "%s", reason);
  ban.Time = now;
  ban.Expires = expires;
  const DbWrite write = DbAddBan(ban, /*unlessThere=*/false);
  // The log row's time is the ban's: !banlog finds the ban by nick and time.
  BroxFree(
      DbQuery(nullptr,
              "INSERT INTO Log(Type, Action, time) VALUES('BAN', '%q was banned by %q for%s%q: "
              "%q', '%lld');",
              names.Name, names.WhoBy, duration ? " " : "", duration ? duration : "", reason,
              static_cast<long long>(now)));
  return write;
}

void ReplyBanWrite(const CommandActor& actor, DbWrite write, const char* name) {
  // He is kicked all the same; the moderator must know the ban did not
  // hold, or he would take him for banned.
  if (write == DbWrite::kFailed)
    actor.ReplyError("Brox could not store the ban of %s: he was kicked but can come back.", name);
  if (write == DbWrite::kKept)
    actor.ReplyError("The ban of %s is not stored yet (the database is busy); it holds meanwhile.",
                     name);
}

}  // namespace brox
