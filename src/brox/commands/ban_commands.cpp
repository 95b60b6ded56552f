// Ban, kick and log commands: a ban by nick and address with its kick, a
// kick alone, lifting bans, the host's "allow", and reading the action log.
//
// Every text from a user reaches SQL through %q only. The two log readers
// search a table that only grows, so their statements run off the game
// thread (db/background_query.h) and the answer is sent from the level clock.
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

constexpr size_t kNameBytes = 256;
constexpr size_t kKickTextBytes = 512;  // the kick announcement, at most 511 characters

int Now() { return static_cast<int>(std::time(nullptr)); }

// The speaker's nick on IRC; empty in game.
const char* SpeakerNick(const CommandActor& actor) {
  return actor.Speaker() && actor.Speaker()->Nick ? actor.Speaker()->Nick : "";
}

// Frees a statement's error text; true when there was one.
bool Failed(char* error) {
  const bool failed = error != nullptr;
  BroxFree(error);
  return failed;
}

class Ban final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      4, "ban", kWhereBoth,         CommandSide::Own, CommandSide::Own, kNeedsAccess,
      2, 2,     "<player> <reason>"};

 private:
  void Run(const CommandActor& actor) override {
    const int target = actor.FindTarget(1);
    if (target < 0) return;
    const BanNames names = NamesOf(actor, target);
    HeapText reason(actor.JoinFrom(2));
    const int64_t now = BanClockNow();
    // A level with a limit bans for that long only (BanLimits in Brox.ini).
    const int64_t longest = ActorLongestBan(actor);
    char limit[32] = "";
    if (longest > 0) FormatDuration(longest, limit, sizeof limit);
    const DbWrite write = StoreBan(names, reason.Get(), now, longest > 0 ? now + longest : 0,
                                   longest > 0 ? limit : nullptr);
    BootPlayer(target, "You were banned by %s for '%s'", names.Banner, reason.Get());
    if (longest > 0)
      actor.Reply("Bans by your level last at most %s: the ban of %s ends then.", limit,
                  names.Name);
    if (actor.InGame()) {
      char text[kKickTextBytes];
      BroxFormat(text, sizeof text, "%S was banned by %s for: %s", HostName(target), names.WhoBy,
                 reason.Get());
      Announce(text);
    }
    ReplyBanWrite(actor, write, names.Name);
  }
};

class Boot final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      10,           "boot", kWhereBoth, CommandSide::Own,   CommandSide::Own,
      kNeedsAccess, 2,      2,          "<player> <reason>"};

 private:
  void Run(const CommandActor& actor) override {
    const int target = actor.FindTarget(1);
    if (target < 0) return;
    HeapText reason(actor.JoinFrom(2));
    BootPlayer(target, "%s", reason.Get());
    char text[kKickTextBytes];
    if (actor.InGame()) {
      BroxFormat(text, sizeof text, "%S was kicked (auto-allow) by %S for: %s", HostName(target),
                 HostName(actor.PlayerId()), reason.Get());
    } else {
      BroxFormat(text, sizeof text, "%S was kicked (auto-allow) by (%s@IRC) for: %s",
                 HostName(target), SpeakerNick(actor), reason.Get());
    }
    Announce(text);
    Failed(DbQuery(nullptr, "INSERT INTO Log(Type, Action, time) VALUES('KICK', '%q', '%d');", text,
                   Now()));
  }
};

class Unban final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      11,           "unban", kWhereBoth, CommandSide::Own, CommandSide::Own,
      kNeedsAccess, 1,       1,          "<nick or IP>"};

 private:
  void Run(const CommandActor& actor) override {
    const char* word = actor.Word(1);
    DbResult rows{nullptr, 0, 0};
    const bool readFailed =
        Failed(DbQuery(&rows, "SELECT * FROM Bans WHERE Nick = '%q' or IP = '%q';", word, word));
    const bool found = rows.count > 0;
    DbFreeResult(&rows);
    // A lookup that failed says nothing about the ban: it is not "not banned".
    if (readFailed) return actor.ReplyError("Brox could not read the bans: nothing was unbanned.");
    if (!found) return actor.ReplyError("A player with this name or IP was not banned.");
    if (Failed(DbQuery(nullptr, "DELETE FROM Bans WHERE Nick = '%q' or IP = '%q';", word, word)))
      return actor.ReplyError("Brox could not delete the bans: nothing was unbanned.");
    actor.Reply("Deleted from database.");
    char by[kNameBytes];
    actor.DisplayName(by, sizeof by);
    // The words after the nick or address, when there are any, are why.
    HeapText reason(actor.JoinFrom(2));
    if (reason.Get() && reason.Get()[0])
      Failed(DbQuery(nullptr,
                     "INSERT INTO Log(Type, Action, time) VALUES('UNBAN', '%q was unbanned by %q "
                     "for: %q', '%d');",
                     word, by, reason.Get(), Now()));
    else
      Failed(DbQuery(nullptr,
                     "INSERT INTO Log(Type, Action, time) VALUES('UNBAN', '%q was unbanned by %q', "
                     "'%d');",
                     word, by, Now()));
  }
};

class Allow final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      25, "allow", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1, 1, "<nick>"};

 private:
  void Run(const CommandActor& actor) override {
    const char* nick = actor.Word(1);
    // A command over the console's limit is not sent: then nothing was allowed.
    if (!SendConsoleCommand("allow %s", nick))
      return actor.ReplyError("This nick is too long to be allowed.");
    actor.Reply("Allowed \"%s\"", nick);
  }
};

class Banlog final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      49, "banlog", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kNeedsAccess, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override { ShowMarkedBanLog(actor); }
};

// The row's time as local "%d/%m/%Y %H:%M:%S"; the column is "time" in the
// plug-in's schema, "Time" in some older files.
void LogDate(PtrArray* row, char* out, size_t size) {
  const char* value = DbColumn(row, "time");
  if (std::strcmp(value, "null") == 0) value = DbColumn(row, "Time");
  const std::time_t seconds = static_cast<std::time_t>(std::strtoll(value, nullptr, 10));
  std::tm local{};
  out[0] = '\0';
  if (localtime_r(&seconds, &local)) std::strftime(out, size, "%d/%m/%Y %H:%M:%S", &local);
}

void LogsearchDone(const void* context, DbResult* rows, const char* error) {
  std::optional<CommandActor> actor = ReplyNow(*static_cast<const LaterReply*>(context));
  if (!actor) return;
  if (error) return actor->ReplyError("Brox could not search the log.");
  if (rows->count == 0) return actor->Reply("No results found.");
  for (int i = 0; i < rows->count; ++i) {
    PtrArray* row = DbRow(rows, i);
    char date[64];
    LogDate(row, date, sizeof date);
    actor->Reply("[%s][%s] %s", date, DbColumn(row, "Type"), DbColumn(row, "Action"));
  }
}

class Logsearch final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      12, "logsearch", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kNeedsAccess,
      1,  1,           "<text>"};

 private:
  void Run(const CommandActor& actor) override {
    const LaterReply later = ReplyLater(actor);
    if (!DbSearchLog(LogsearchDone, &later, sizeof later, actor.Word(1)))
      actor.ReplyError("%s", kSearchesBusy);
  }
};

const CommandEntry kEntries[] = {
    Registered<Ban>(),       Registered<Boot>(),  Registered<Unban>(),
    Registered<Logsearch>(), Registered<Allow>(), Registered<Banlog>(),
};

}  // namespace

const CommandFamily kBanCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
