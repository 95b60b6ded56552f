// Node-ban commands: ban a player's network node (the last router on the
// route to him, from his trace), search the node bans, lift one.
//
// NodeBans only grows, so every statement that scans it (the LIKE searches,
// the row count) runs off the game thread (db/background_query.h) and its
// answer is sent from the level clock; the statements that find rows by an
// index (the node's duplicate check, the deletion by number) run at once.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/actor.h"
#include "commands/ban_replies.h"
#include "commands/families.h"
#include "db/background_query.h"
#include "db/database.h"
#include "db/searches.h"
#include "irc/outbound.h"
#include "runtime/heap.h"

namespace brox {
namespace {

constexpr size_t kReasonBytes = 1024;

// What the "added" reply needs once the row count has come back.
struct AddedReply {
  LaterReply Reply;
  char Name[kPlayerNameBytes];
  char Node[sizeof(PlayerRecord::Node)];
  char Reason[kReasonBytes];
};

// A ban number as the database gives it ("NULL" or other text reads as 0).
int BanNumber(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// The search text read as a decimal number, as atoi would read it (0 for a
// text that does not start with one), kept within the range of a 64-bit
// integer.
long long SearchNumber(const char* text) { return std::strtoll(text, nullptr, 10); }

// Frees a statement's error text; true when there was one.
bool Failed(char* error) {
  const bool failed = error != nullptr;
  BroxFree(error);
  return failed;
}

void AddedDone(const void* context, DbResult* rows, const char* error) {
  const auto* added = static_cast<const AddedReply*>(context);
  std::optional<CommandActor> actor = ReplyNow(added->Reply);
  if (!actor) return;
  PtrArray* row = DbRow(rows, 0);
  if (error || !row) {
    return actor->Reply("Node ban added for %s. Node: %s. Reason: \"%s\"", added->Name, added->Node,
                        added->Reason);
  }
  actor->Reply("Ban ID: %.3d added for %s. Node: %s. Reason: \"%s\"",
               BanNumber(DbColumn(row, "COUNT(*)")), added->Name, added->Node, added->Reason);
}

class NodeBan final : public SharedCommand {
  void Run(const CommandActor& actor) override {
    const int target = actor.FindTarget(1);
    if (target < 0) return;
    PlayerRecord* record = GetPlayerRecord(target);
    if (!record) return actor.ReplyError("Internal error, please report.");
    if (!record->Node[0])
      return actor.ReplyError("Brox was unable to retreive %s's node, sorry.", record->Name);
    char* joined = actor.JoinFrom(2);
    const char* reason = joined ? joined : "None";

    DbResult rows{nullptr, 0, 0};
    BroxFree(DbQuery(&rows, "SELECT * FROM NodeBans WHERE Node = '%q';", record->Node));
    if (PtrArray* row = DbRow(&rows, 0)) {
      actor.ReplyError("This node is already banned.");
      actor.Reply("Ban ID: %.3d Nick: %s Node: %s By: %s on %s for: \"%s\"",
                  BanNumber(DbColumn(row, "uID")), DbColumn(row, "Nick"), DbColumn(row, "Node"),
                  DbColumn(row, "Banner"), DbColumn(row, "Date"), DbColumn(row, "Reason"));
      DbFreeResult(&rows);
      BroxFree(joined);
      return;
    }
    DbFreeResult(&rows);

    char date[256] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The C locale's date: month/day/two-digit year, as stored ban dates are.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    if (localtime_r(&now, &local)) std::strftime(date, sizeof date, "%x", &local);
#pragma GCC diagnostic pop
    const PlayerRecord* caller = actor.Record();
    const char* callerName = caller ? caller->Name : "None";
    const char* nick = actor.Speaker() && actor.Speaker()->Nick ? actor.Speaker()->Nick : "";
    char* error;
    if (actor.InGame()) {
      error = DbQuery(nullptr,
                      "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES('%q', '%q', "
                      "'%q', '%q', '%q');",
                      record->Name, record->Node, reason, callerName, date);
    } else {
      error = DbQuery(nullptr,
                      "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES('%q', '%q', "
                      "'%q', '%q@IRC', '%q');",
                      record->Name, record->Node, reason, nick, date);
    }
    const bool stored = error == nullptr;
    BroxFree(error);
    BroxFree(DbQuery(nullptr,
                     "INSERT INTO Log(Type, Action, time) VALUES('NODEBAN', '%q was banned by "
                     "%q%s for: %q', '%d');",
                     record->Name, actor.InGame() ? callerName : nick, actor.InGame() ? "" : "@IRC",
                     reason, static_cast<int>(now)));

    if (stored) {
      // The ban number is the row count, which takes a scan of the table.
      AddedReply added{};
      added.Reply = ReplyLater(actor);
      CopyCut(added.Name, sizeof added.Name, record->Name);
      CopyCut(added.Node, sizeof added.Node, record->Node);
      CopyCut(added.Reason, sizeof added.Reason, reason);
      if (!DbQueryInBackground(AddedDone, &added, sizeof added, "SELECT COUNT(*) FROM NodeBans;"))
        actor.Reply("Node ban added for %s. Node: %s. Reason: \"%s\"", record->Name, record->Node,
                    reason);
    } else {
      actor.ReplyError("Brox could not store the node ban of %s: he was kicked but can come back.",
                       record->Name);
    }
    if (actor.InGame())
      BootPlayer(target, "You were banned by %s for: %s", callerName, reason);
    else
      BootPlayer(target, "You were banned by %s@IRC for: %s", nick, reason);
    SendConsoleCommand("msg %s was kicked from the game (banned)", record->Name);
    BroxFree(joined);
  }
};

void FindDone(const void* context, DbResult* rows, const char* error) {
  std::optional<CommandActor> actor = ReplyNow(*static_cast<const LaterReply*>(context));
  if (!actor) return;
  if (error) return actor->ReplyError("Brox could not search the node bans.");
  if (rows->count == 0) return actor->Reply("No results found.");
  actor->Reply("Found %d result%s.", rows->count, rows->count == 1 ? "" : "s");
  for (int i = 0; i < rows->count; ++i) {
    PtrArray* row = DbRow(rows, i);
    actor->Reply("ID: %.3d Nick: %s Node: %s By: %s Date: %s Reason: %s",
                 BanNumber(DbColumn(row, "uID")), DbColumn(row, "Nick"), DbColumn(row, "Node"),
                 DbColumn(row, "Banner"), DbColumn(row, "Date"), DbColumn(row, "Reason"));
  }
}

class FindNodeBan final : public SharedCommand {
  void Run(const CommandActor& actor) override {
    const LaterReply later = ReplyLater(actor);
    const char* text = actor.Word(1);
    if (!DbSearchNodeBans(FindDone, &later, sizeof later, text))
      actor.ReplyError("%s", kSearchesBusy);
  }
};

// The lookup found `rows` (at most two: one is all a deletion may touch).
void DeleteDone(const void* context, DbResult* rows, const char* error) {
  std::optional<CommandActor> actor = ReplyNow(*static_cast<const LaterReply*>(context));
  if (error) {
    if (actor) actor->ReplyError("Brox could not read the node bans: nothing was lifted.");
    return;
  }
  if (rows->count == 0) {
    if (actor) actor->ReplyError("No bans matching your search found");
    return;
  }
  if (rows->count > 1) {
    if (actor) actor->ReplyError("More than 1 ban found. Please refine your search.");
    return;
  }
  // The moderator asked for it: the ban is lifted even when he has left.
  PtrArray* row = DbRow(rows, 0);
  const char* id = DbColumn(row, "uID");
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(id, &end, 10);
  const bool numeric = end != id && *end == '\0' && errno == 0;
  const bool lifted =
      numeric && !Failed(DbQuery(nullptr, "DELETE FROM NodeBans WHERE uID = %lld;", number));
  if (!actor) return;
  if (!lifted) return actor->ReplyError("Brox could not lift ban %s: it stays.", id);
  // The node too, so that a search text that matched another ban than the
  // one meant shows at once which ban went.
  actor->Reply("Ban ID: %s Nick: %s Node: %s was lifted.", id, DbColumn(row, "Nick"),
               DbColumn(row, "Node"));
}

class DeleteNodeBan final : public SharedCommand {
  void Run(const CommandActor& actor) override {
    const LaterReply later = ReplyLater(actor);
    const char* text = actor.Word(1);
    // Two rows are enough to tell "several" from "one".
    if (!DbQueryInBackground(DeleteDone, &later, sizeof later,
                             "SELECT * FROM NodeBans WHERE uID = %lld OR Nick LIKE '%%%q%%' OR "
                             "Node = '%q' LIMIT 2;",
                             SearchNumber(text), text, text))
      actor.ReplyError("%s", kSearchesBusy);
  }
};

const CommandEntry kEntries[] = {
    // name, class factory, arguments in game, arguments on IRC
    {"nodeban", CreateCommand<NodeBan>, 1, 1},
    {"findnodeban", CreateCommand<FindNodeBan>, 1, 1},
    {"deletenodeban", CreateCommand<DeleteNodeBan>, 1, 1},
};

}  // namespace

const CommandFamily kNodeBanCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
