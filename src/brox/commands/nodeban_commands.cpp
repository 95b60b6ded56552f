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
#include <optional>

#include "commands/actor.h"
#include "commands/ban_replies.h"
#include "commands/families.h"
#include "db/background_query.h"
#include "db/database.h"
#include "db/searches.h"
#include "irc/outbound.h"
#include "runtime/format.h"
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

// Node-ban commands take effect in the order they were typed. A deletion
// looks its ban up off the game thread, so a ban or another deletion typed
// after it must wait until it is done: every node-ban command is a step in
// one queue, and a step starts only when the one before it has finished. At
// most kMaxSteps wait or run (the bound of the searches under way); one more
// is refused with kSearchesBusy.
struct Step {
  enum Kind { kAdd, kDelete, kFind } What;
  LaterReply Reply;
  // kAdd: who is banned, as he was when the command was typed.
  int Target;
  char Name[kPlayerNameBytes];
  char Node[sizeof(PlayerRecord::Node)];
  // kAdd: the reason; kDelete and kFind: the search text.
  char Text[kReasonBytes];
  // kAdd: the banner as stored ("Name" in game, "nick@IRC" on IRC) and as
  // the kick names him.
  char Banner[kPlayerNameBytes + 8];
};

constexpr int kMaxSteps = kMaxBackgroundQueries;

// Game thread only. `running` is set while the front step waits for its
// background query.
struct StepQueue {
  Step steps[kMaxSteps];
  int first = 0;
  int count = 0;
  bool running = false;
};
StepQueue g_Steps;

void AddNow(const Step& step) {
  std::optional<CommandActor> actor = ReplyNow(step.Reply);
  DbResult rows{nullptr, 0, 0};
  char* failed = DbQuery(&rows, "SELECT * FROM NodeBans WHERE Node = '%q';", step.Node);
  if (PtrArray* row = DbRow(&rows, 0)) {
    if (actor) {
      actor->ReplyError("This node is already banned.");
      actor->Reply("Ban ID: %.3d Nick: %s Node: %s By: %s on %s for: \"%s\"",
                   BanNumber(DbColumn(row, "uID")), DbColumn(row, "Nick"), DbColumn(row, "Node"),
                   DbColumn(row, "Banner"), DbColumn(row, "Date"), DbColumn(row, "Reason"));
    }
    DbFreeResult(&rows);
    BroxFree(failed);
    return;
  }
  DbFreeResult(&rows);
  BroxFree(failed);

  char date[256] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The C locale's date: month/day/two-digit year, as stored ban dates are.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
  if (localtime_r(&now, &local)) std::strftime(date, sizeof date, "%x", &local);
#pragma GCC diagnostic pop
  const bool stored = !Failed(DbQuery(nullptr,
                                      "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) "
                                      "VALUES('%q', '%q', '%q', '%q', '%q');",
                                      step.Name, step.Node, step.Text, step.Banner, date));
  BroxFree(DbQuery(nullptr,
                   "INSERT INTO Log(Type, Action, time) VALUES('NODEBAN', '%q was banned by "
                   "%q for: %q', '%d');",
                   step.Name, step.Banner, step.Text, static_cast<int>(now)));

  if (actor && stored) {
    // The ban number is the row count, which takes a scan of the table.
    AddedReply added{};
    added.Reply = step.Reply;
    CopyCut(added.Name, sizeof added.Name, step.Name);
    CopyCut(added.Node, sizeof added.Node, step.Node);
    CopyCut(added.Reason, sizeof added.Reason, step.Text);
    if (!DbQueryInBackground(AddedDone, &added, sizeof added, "SELECT COUNT(*) FROM NodeBans;"))
      actor->Reply("Node ban added for %s. Node: %s. Reason: \"%s\"", step.Name, step.Node,
                   step.Text);
  } else if (actor) {
    actor->ReplyError("Brox could not store the node ban of %s: he was kicked but can come back.",
                      step.Name);
  }
  // He is kicked while he is still the player the ban was typed for.
  const PlayerRecord* record = GetPlayerRecord(step.Target);
  if (record && std::strcmp(record->Name, step.Name) == 0) {
    BootPlayer(step.Target, "You were banned by %s for: %s", step.Banner, step.Text);
    SendConsoleCommand("msg %s was kicked from the game (banned)", step.Name);
  }
}

void FindDone(const void* context, DbResult* rows, const char* error);
void DeleteDone(const void* context, DbResult* rows, const char* error);

// Starts the front step's search; false when it was refused (and answered).
bool StartSearch(const Step& step) {
  bool started;
  if (step.What == Step::kFind) {
    started = DbSearchNodeBans(FindDone, &step.Reply, sizeof step.Reply, step.Text);
  } else {
    // Two rows are enough to tell "several" from "one".
    started = DbSearchNodeBansToLift(DeleteDone, &step.Reply, sizeof step.Reply,
                                     SearchNumber(step.Text), step.Text);
  }
  if (!started)
    if (std::optional<CommandActor> actor = ReplyNow(step.Reply))
      actor->ReplyError("%s", kSearchesBusy);
  return started;
}

// Runs the steps from the front until one waits for its search.
void RunSteps() {
  while (g_Steps.count > 0 && !g_Steps.running) {
    const Step& step = g_Steps.steps[g_Steps.first];
    if (step.What != Step::kAdd && StartSearch(step)) {
      g_Steps.running = true;
      return;
    }
    if (step.What == Step::kAdd) AddNow(step);
    g_Steps.first = (g_Steps.first + 1) % kMaxSteps;
    --g_Steps.count;
  }
}

// The front step's search is done: it leaves the queue and the next starts.
void FinishStep() {
  g_Steps.running = false;
  g_Steps.first = (g_Steps.first + 1) % kMaxSteps;
  --g_Steps.count;
  RunSteps();
}

// A new step at the back, filled by `fill`; refused when the queue is full.
template <typename Fill>
void Enqueue(const CommandActor& actor, Step::Kind what, Fill fill) {
  if (g_Steps.count == kMaxSteps) return actor.ReplyError("%s", kSearchesBusy);
  Step& step = g_Steps.steps[(g_Steps.first + g_Steps.count) % kMaxSteps];
  step = Step{};
  step.What = what;
  step.Reply = ReplyLater(actor);
  fill(&step);
  ++g_Steps.count;
  RunSteps();
}

class NodeBan final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      67,           "nodeban", kWhereBoth, CommandSide::Own,   CommandSide::Own,
      kNeedsAccess, 1,         1,          "<player> [reason]"};

  // A new registry starts with no steps: searches of an earlier one were
  // dropped with the worker.
  NodeBan() { g_Steps = StepQueue{}; }

 private:
  void Run(const CommandActor& actor) override {
    int target;
    PlayerRecord* record = actor.FindTargetRecord(&target);
    if (!record) return;
    if (!record->Node[0])
      return actor.ReplyError("Brox was unable to retrieve %s's node, sorry.", record->Name);
    char* joined = actor.JoinFrom(2);
    Enqueue(actor, Step::kAdd, [&](Step* step) {
      step->Target = target;
      CopyCut(step->Name, sizeof step->Name, record->Name);
      CopyCut(step->Node, sizeof step->Node, record->Node);
      CopyCut(step->Text, sizeof step->Text, joined ? joined : "None");
      if (actor.InGame()) {
        const PlayerRecord* caller = actor.Record();
        CopyCut(step->Banner, sizeof step->Banner, caller ? caller->Name : "None");
      } else {
        const char* nick = actor.Speaker() && actor.Speaker()->Nick ? actor.Speaker()->Nick : "";
        BroxFormat(step->Banner, sizeof step->Banner, "%s@IRC", nick);
      }
    });
    BroxFree(joined);
  }
};

void FindDone(const void* context, DbResult* rows, const char* error) {
  std::optional<CommandActor> actor = ReplyNow(*static_cast<const LaterReply*>(context));
  if (!actor) {
  } else if (error) {
    actor->ReplyError("Brox could not search the node bans.");
  } else if (rows->count == 0) {
    actor->Reply("No results found.");
  } else {
    actor->Reply("Found %d result%s.", rows->count, rows->count == 1 ? "" : "s");
    for (int i = 0; i < rows->count; ++i) {
      PtrArray* row = DbRow(rows, i);
      actor->Reply("ID: %.3d Nick: %s Node: %s By: %s Date: %s Reason: %s",
                   BanNumber(DbColumn(row, "uID")), DbColumn(row, "Nick"), DbColumn(row, "Node"),
                   DbColumn(row, "Banner"), DbColumn(row, "Date"), DbColumn(row, "Reason"));
    }
  }
  FinishStep();
}

class FindNodeBan final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      68, "findnodeban", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kNeedsAccess, 1,
      1,  "<text>"};

 private:
  void Run(const CommandActor& actor) override {
    Enqueue(actor, Step::kFind,
            [&](Step* step) { CopyCut(step->Text, sizeof step->Text, actor.Word(1)); });
  }
};

// Lifts the one ban the lookup found; the reply says what the deletion did.
void LiftFound(const std::optional<CommandActor>& actor, DbResult* rows, const char* error) {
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
  const int keptBefore = DbKeptWrites();
  DbResult removed{nullptr, 0, 0};
  const bool failed =
      !numeric ||
      Failed(DbQuery(&removed, "DELETE FROM NodeBans WHERE uID = %lld RETURNING uID;", number));
  const bool gone = removed.count > 0;
  const bool kept = !failed && !gone && DbKeptWrites() > keptBefore;
  DbFreeResult(&removed);
  if (!actor) return;
  if (failed) return actor->ReplyError("Brox could not lift ban %s: it stays.", id);
  if (kept)
    return actor->ReplyError("Ban ID: %s Nick: %s will be lifted once the database is free.", id,
                             DbColumn(row, "Nick"));
  if (!gone) return actor->ReplyError("Ban ID: %s was already lifted.", id);
  // The node too, so that a search text that matched another ban than the
  // one meant shows at once which ban went.
  actor->Reply("Ban ID: %s Nick: %s Node: %s was lifted.", id, DbColumn(row, "Nick"),
               DbColumn(row, "Node"));
}

void DeleteDone(const void* context, DbResult* rows, const char* error) {
  LiftFound(ReplyNow(*static_cast<const LaterReply*>(context)), rows, error);
  FinishStep();
}

class DeleteNodeBan final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{69,
                                     "deletenodeban",
                                     kWhereBoth,
                                     CommandSide::Own,
                                     CommandSide::Own,
                                     kNeedsAccess,
                                     1,
                                     1,
                                     "<number, part of a nick or whole node>"};

 private:
  void Run(const CommandActor& actor) override {
    Enqueue(actor, Step::kDelete,
            [&](Step* step) { CopyCut(step->Text, sizeof step->Text, actor.Word(1)); });
  }
};

const CommandEntry kEntries[] = {
    Registered<NodeBan>(),
    Registered<FindNodeBan>(),
    Registered<DeleteNodeBan>(),
};

}  // namespace

const CommandFamily kNodeBanCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
