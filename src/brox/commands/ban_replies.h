// Pieces the ban and node-ban commands share: replies sent later, after a
// search that runs off the game thread, announcements cut to the console's
// limit, and what !ban and !tempban both do with a ban by nick and address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "commands/actor.h"
#include "db/database.h"
#include "players/player_table.h"

namespace brox {

// Where a reply goes when it is sent later: the player who typed the command
// (while the same player is still in the game) or the IRC channel it came
// from. A plain block, copied into a background query's context.
struct LaterReply {
  int32_t PlayerId;                   // in game, else -1
  char PlayerName[kPlayerNameBytes];  // his record's Name when he typed the command
  char Channel[256];                  // on IRC, else empty
};

LaterReply ReplyLater(const CommandActor& actor);
// The actor to reply through now (it borrows `later`). None when the player
// has left or his id now belongs to someone else: nothing is to be sent then.
// Game thread.
std::optional<CommandActor> ReplyNow(const LaterReply& later);

// Said when kMaxBackgroundQueries searches are under way.
constexpr const char* kSearchesBusy = "Brox is busy with other searches, try again in a moment.";

// Sends "msg <text>" to the console, the text cut (at a character boundary)
// so that the command stays within the console's 255 characters.
void Announce(const char* text);

// Copies `text` into `out` (size bytes), cut at a character boundary.
void CopyCut(char* out, size_t size, const char* text);

// Who a ban by nick and address names, copied when it is given (the kick
// takes the player's record away).
struct BanNames {
  char Name[256];    // the target's name
  char Address[64];  // his address
  char WhoBy[256];   // the caller's name, or "<nick>@IRC"
  char Banner[256];  // the caller as the kicked player reads him: his name in game, his IRC nick
};
BanNames NamesOf(const CommandActor& actor, int target);

// Stores the ban of `names` for `reason`, given at `now` and ending at
// `expires` (0: never), and logs it: "<name> was banned by <who> for
// <duration>: <reason>", or "... for: <reason>" without a duration.
DbWrite StoreBan(const BanNames& names, const char* reason, int64_t now, int64_t expires,
                 const char* duration);

// Tells the moderator of a ban that did not hold (the player was kicked but
// can come back) or is not stored yet (it holds meanwhile); nothing when it
// was stored.
void ReplyBanWrite(const CommandActor& actor, DbWrite write, const char* name);

}  // namespace brox
