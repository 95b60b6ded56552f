// Bans that end, and what stands: a ban for a given time, the list of the
// bans that stand, and one player's bans.
//
// Every text from a user reaches SQL through %q only. The listings read a
// table that only grows, so they run off the game thread
// (db/background_query.h) and their answers are sent from the level clock.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/actor.h"
#include "commands/ban_length.h"
#include "commands/ban_lists.h"
#include "commands/ban_replies.h"
#include "commands/families.h"
#include "commands/helpers.h"
#include "db/background_query.h"
#include "db/ban_expiry.h"
#include "db/database.h"
#include "db/searches.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "runtime/duration.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace brox {
namespace {

constexpr size_t kTextBytes = 512;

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
    const BanNames names = NamesOf(actor, target);
    HeapText reason(actor.JoinFrom(3));
    const int64_t now = BanClockNow();
    const DbWrite write = StoreBan(names, reason.Get(), now, now + seconds, duration);
    BootPlayer(target, "You were banned by %s for %s: %s", names.Banner, duration, reason.Get());
    char text[kTextBytes];
    BroxFormat(text, sizeof text, "%s was banned by %s for %s: %s", names.Name, names.WhoBy,
               duration, reason.Get());
    if (actor.InGame())
      Announce(text);
    else
      actor.Reply("%s", text);
    if (cut) actor.Reply("Bans by your level last at most %s: the ban was cut to that.", duration);
    ReplyBanWrite(actor, write, names.Name);
  }
};

// Bans listed at most, one reply line each.
constexpr int kPageRows = 10;

// A time of a row ("Time", "Expires") as local "%d/%m/%Y %H:%M"; "for ever"
// for a ban without an end.
const char* RowDate(const char* value, char* out, size_t size) {
  const long long seconds = std::strtoll(value, nullptr, 10);
  out[0] = '\0';
  if (seconds <= 0) {
    BroxFormat(out, size, "for ever");
    return out;
  }
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&at, &local)) std::strftime(out, size, "%d/%m/%Y %H:%M", &local);
  return out;
}

// One ban as listed: nick, address, who, when, until when, reason.
void ReplyBan(const CommandActor& actor, PtrArray* row, const char* mark) {
  char when[32];
  char until[32];
  RowDate(DbColumn(row, "Time"), when, sizeof when);
  RowDate(DbColumn(row, "Expires"), until, sizeof until);
  actor.Reply("%s %s by %s on %s, until %s%s: %s", DbColumn(row, "Nick"), DbColumn(row, "IP"),
              DbColumn(row, "WhoBy"), when, until, mark, DbColumn(row, "Reason"));
}

void BansDone(const void* context, DbResult* rows, const char* error) {
  std::optional<CommandActor> actor = ReplyNow(*static_cast<const LaterReply*>(context));
  if (!actor) return;
  if (error) return actor->ReplyError("Brox could not read the bans.");
  if (rows->count == 0) return actor->Reply("No standing bans found.");
  const int shown = rows->count < kPageRows ? rows->count : kPageRows;
  for (int i = 0; i < shown; ++i) ReplyBan(*actor, DbRow(rows, i), "");
  if (rows->count > kPageRows)
    actor->Reply("More bans stand; narrow the list with a part of a nick or address.");
}

class Bans final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{71,
                                     "bans",
                                     kWhereBoth,
                                     CommandSide::Own,
                                     CommandSide::Own,
                                     kNeedsAccess,
                                     0,
                                     0,
                                     "[part of a nick or address]"};

 private:
  void Run(const CommandActor& actor) override {
    const LaterReply later = ReplyLater(actor);
    const char* text = actor.Word(1) ? actor.Word(1) : "";
    // instr, not LIKE: the text's "%" and "_" are plain characters here.
    // One row past the page tells that more stand.
    if (!DbQueryInBackground(BansDone, &later, sizeof later,
                             "SELECT Nick, IP, WhoBy, Time, Expires, Reason FROM Bans WHERE "
                             "" BROX_BAN_STANDS
                             " AND (instr(lower(Nick), lower('%q')) > 0 OR instr(IP, '%q') > 0) "
                             "ORDER BY Time DESC, rowid DESC LIMIT %d;",
                             static_cast<long long>(BanClockNow()), text, text, kPageRows + 1))
      actor.ReplyError("%s", kSearchesBusy);
  }
};

// The reply of !baninfo: carries the time the question was asked, so that
// a ban is called ended as of then.
struct BanInfoContext {
  LaterReply Later;
  int64_t Now;
  char Key[256];
};

void BanInfoDone(const void* context, DbResult* rows, const char* error) {
  const auto* info = static_cast<const BanInfoContext*>(context);
  std::optional<CommandActor> actor = ReplyNow(info->Later);
  if (!actor) return;
  if (error) return actor->ReplyError("Brox could not read the bans.");
  int standing = 0;
  int ended = 0;
  for (int i = 0; i < rows->count; ++i) {
    PtrArray* row = DbRow(rows, i);
    if (std::strcmp(DbColumn(row, "Nick"), "NULL") == 0) continue;  // no ban at all
    const long long expires = std::strtoll(DbColumn(row, "Expires"), nullptr, 10);
    const bool stands = expires <= 0 || expires > info->Now;
    ++(stands ? standing : ended);
    ReplyBan(*actor, row, stands ? "" : " (ended)");
  }
  const char* logRows = rows->count > 0 ? DbColumn(DbRow(rows, 0), "LogRows") : "0";
  actor->Reply("%s: %d standing ban%s, %d ended; %s log row%s name%s him.", info->Key, standing,
               standing == 1 ? "" : "s", ended, logRows, std::strcmp(logRows, "1") == 0 ? "" : "s",
               std::strcmp(logRows, "1") == 0 ? "s" : "");
}

class BanInfo final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      72,           "baninfo", kWhereBoth, CommandSide::Own, CommandSide::Own,
      kNeedsAccess, 1,         1,          "<nick or IP>"};

 private:
  void Run(const CommandActor& actor) override {
    BanInfoContext info{};
    info.Later = ReplyLater(actor);
    info.Now = BanClockNow();
    CopyCut(info.Key, sizeof info.Key, actor.Word(1));
    // One statement: the log count on every row, and one row with a NULL
    // nick when there is no ban. Ended bans are listed too, marked.
    if (!DbQueryInBackground(
            BanInfoDone, &info, sizeof info,
            "SELECT (SELECT COUNT(*) FROM Log WHERE instr(Action, '%q') > 0) AS LogRows, "
            "b.Nick AS Nick, b.IP AS IP, b.WhoBy AS WhoBy, b.Time AS Time, b.Expires AS Expires, "
            "b.Reason AS Reason FROM (SELECT 1) LEFT JOIN (SELECT * FROM Bans WHERE Nick = '%q' "
            "OR IP = '%q' ORDER BY Time DESC, rowid DESC LIMIT %d) b;",
            info.Key, info.Key, info.Key, kPageRows))
      actor.ReplyError("%s", kSearchesBusy);
  }
};

void MarkedBanLogDone(const void* context, DbResult* rows, const char* error) {
  std::optional<CommandActor> actor = ReplyNow(*static_cast<const LaterReply*>(context));
  if (!actor) return;
  if (error) return actor->ReplyError("Brox could not read the ban log.");
  for (int i = 0; i < rows->count; ++i) {
    PtrArray* row = DbRow(rows, i);
    const char* state = DbColumn(row, "State");
    const char* mark = std::strcmp(state, "ended") == 0    ? " [ended]"
                       : std::strcmp(state, "lifted") == 0 ? " [lifted]"
                                                           : "";
    actor->Reply("%s%s", DbColumn(row, "Action"), mark);
  }
}

const CommandEntry kEntries[] = {
    Registered<Tempban>(),
    Registered<Bans>(),
    Registered<BanInfo>(),
};

}  // namespace

bool ShowMarkedBanLog(const CommandActor& actor) {
  const LaterReply later = ReplyLater(actor);
  if (DbSearchBanLog(MarkedBanLogDone, &later, sizeof later, static_cast<long long>(BanClockNow())))
    return true;
  actor.ReplyError("%s", kSearchesBusy);
  return false;
}

const CommandFamily kBanListCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
