// Bans that end, and what stands: a ban for a given time, the list of the
// bans that stand, and one player's bans.
//
// Every text from a user reaches SQL through %q only. The listings read a
// table that only grows, so they run off the game thread
// (db/background_query.h) and their answers are sent from the level clock.
#include <cstdlib>
#include <cstring>

#include "commands/actor.h"
#include "commands/ban_length.h"
#include "commands/ban_replies.h"
#include "commands/families.h"
#include "commands/helpers.h"
#include "db/ban_expiry.h"
#include "db/database.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "runtime/duration.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace brox {
namespace {

constexpr size_t kNameBytes = 256;
constexpr size_t kTextBytes = 512;

// A host-allocated text, released with GameHost::Free.
class HostText {
 public:
  explicit HostText(char* text) : text_(text) {}
  ~HostText() {
    if (text_) GameHost::Free(text_);
  }
  HostText(const HostText&) = delete;
  HostText& operator=(const HostText&) = delete;
  const char* Get() const { return text_ ? text_ : ""; }

 private:
  char* text_;
};

// The speaker's nick on IRC; empty in game.
const char* SpeakerNick(const CommandActor& actor) {
  return actor.Speaker() && actor.Speaker()->Nick ? actor.Speaker()->Nick : "";
}

class Tempban final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{70,
                                     "tempban",
                                     kWhereBoth,
                                     CommandSide::Own,
                                     CommandSide::Own,
                                     kNeedsAccess,
                                     3,
                                     3,
                                     "<player> <duration: 30m, 2h, 3d or 1w> <reason>"};

 private:
  void Run(const CommandActor& actor) override {
    int64_t seconds = ParseDuration(actor.Word(2));
    if (seconds < 0) return actor.ReplyUsage();
    const int target = actor.FindTarget(1);
    if (target < 0) return;
    // Longer than his level may ban: cut to the limit, and he is told.
    const int64_t longest = ActorLongestBan(actor);
    const bool cut = longest > 0 && seconds > longest;
    if (cut) seconds = longest;
    char duration[32];
    FormatDuration(seconds, duration, sizeof duration);
    HostText name(GameHost::WideToNarrow(GameHost::GetPlayerName(target)));
    HostText address(GameHost::GetPlayerAddress(target));
    char whoBy[kNameBytes];  // the caller's name, or "<nick>@IRC"
    actor.DisplayName(whoBy, sizeof whoBy);
    const char* banner = actor.InGame() ? whoBy : SpeakerNick(actor);
    HeapText reason(actor.JoinFrom(3));
    const int64_t now = BanClockNow();

    DbBan ban{};
    BroxFormat(ban.Nick, sizeof ban.Nick, "%s", name.Get());
    BroxFormat(ban.Ip, sizeof ban.Ip, "%s", address.Get());
    BroxFormat(ban.WhoBy, sizeof ban.WhoBy, "%s", whoBy);
    BroxFormat(ban.Reason, sizeof ban.Reason, "%s", reason.Get());
    ban.Time = now;
    ban.Expires = now + seconds;
    const DbWrite write = DbAddBan(ban, /*unlessThere=*/false);
    BootPlayer(target, "You were banned by %s for %s: %s", banner, duration, reason.Get());
    BroxFree(DbQuery(nullptr,
                     "INSERT INTO Log(Type, Action, time) VALUES('BAN', '%q was banned by %q for "
                     "%q: %q', '%lld');",
                     name.Get(), whoBy, duration, reason.Get(), static_cast<long long>(now)));
    char text[kTextBytes];
    BroxFormat(text, sizeof text, "%s was banned by %s for %s: %s", name.Get(), whoBy, duration,
               reason.Get());
    if (actor.InGame())
      Announce(text);
    else
      actor.Reply("%s", text);
    if (cut) actor.Reply("Bans by your level last at most %s: the ban was cut to that.", duration);
    if (write == DbWrite::kFailed)
      actor.ReplyError("Brox could not store the ban of %s: he was kicked but can come back.",
                       name.Get());
    if (write == DbWrite::kKept)
      actor.ReplyError(
          "The ban of %s is not stored yet (the database is busy); it holds meanwhile.",
          name.Get());
  }
};

const CommandEntry kEntries[] = {
    Registered<Tempban>(),
};

}  // namespace

const CommandFamily kBanListCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
