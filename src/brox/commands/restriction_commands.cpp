// Restriction commands: mute, shun and block one player who stays in the
// game, or kill his soldier. The flags live in his PlayerRecord, where the
// chat dispatch and the purchase hooks read them; they last as long as the
// record (a map change keeps them); mutes and blocks are also kept with his
// nick and address (commands/kept_restrictions.h), so a rejoin keeps them,
// and may be given for a time after which they end by themselves.
#include <strings.h>

#include <cstring>

#include "commands/actor.h"
#include "commands/families.h"
#include "commands/kept_restrictions.h"
#include "commands/registry.h"
#include "db/ban_expiry.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/duration.h"

namespace brox {
namespace {

// Kill and Killme attach the same script, so each also notices one the other has attached.
constexpr const char* kKillScript = "BroxKill";

// A mute or a block given with a duration word after the player (30m, 2h,
// 3d or 1w, as !tempban reads it) ends by itself. Tells the moderator when,
// and returns its end (seconds since 1970); 0, and nothing said, when
// `seconds` is no duration.
int64_t EndAfter(const CommandActor& actor, const char* what, int64_t seconds) {
  if (seconds <= 0) return 0;
  char duration[32];
  actor.Reply("The %s ends in %s.", what, FormatDuration(seconds, duration, sizeof duration));
  return BanClockNow() + seconds;
}

// The caller as the target reads it: his host name in game, "<nick>@IRC".
struct Caller {
  explicit Caller(const CommandActor& actor) { actor.DisplayName(text, sizeof text); }
  char text[kPlayerNameBytes + 64];
};

class Mute final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      16, "mute", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1, 1, "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target;
    PlayerRecord* record = actor.FindTargetRecord(&target);
    if (!record) return;
    Caller caller(actor);
    const wchar_t* name = GameHost::GetPlayerName(target);
    if (record->Muted) {
      PagePlayer(target, "%s has unmuted you.", caller.text);
      actor.Reply("%S has been unmuted.", name);
    } else {
      PagePlayer(target, "%s has muted you, you are unable to use F2 or F3", caller.text);
      actor.Reply("%S has been muted.", name);
    }
    record->Muted = !record->Muted;
    // Other words after the name than a duration are ignored, as before.
    const int64_t ends = record->Muted ? EndAfter(actor, "mute", ParseDuration(actor.Word(2))) : 0;
    KeepRestrictions(target, ends, -1);
  }
};

class Shun final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      46, "shun", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1, 1, "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target;
    PlayerRecord* record = actor.FindTargetRecord(&target);
    if (!record) return;
    if (record->Shunned) return actor.ReplyError("Player is already shunned");
    record->Shunned = true;
    actor.Reply("Player %S has been shunned", GameHost::GetPlayerName(target));
    Caller caller(actor);
    PagePlayer(target, "You have been shunned by %s. You cannot use any commands.", caller.text);
  }
};

class Unshun final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      47, "unshun", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1, 1, "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target;
    PlayerRecord* record = actor.FindTargetRecord(&target);
    if (!record) return;
    if (!record->Shunned) return actor.ReplyError("Player isn't shunned");
    record->Shunned = false;
    actor.Reply("Player %S has been unshunned", GameHost::GetPlayerName(target));
    Caller caller(actor);
    PagePlayer(target, "You have been unshunned by %s. You can use commands again.", caller.text);
  }
};

// The purchase categories, in the order of the list texts. Each is named by
// its word, its plural or its short word.
struct Category {
  const char* longWord;
  const char* plural;
  const char* shortWord;
  // A pointer to member, so one loop can read or write the right flag of whichever record it is
  // given.
  bool PlayerRecord::*flag;
  // Ends with a space, so that names can be joined without separators.
  const char* listName;
};
// Block uses the position here as the index into its on array, so both must have the same length.
constexpr Category kCategories[] = {
    {"beacon", "beacons", "bec", &PlayerRecord::BlockBeacons, "beacons "},
    {"character", "characters", "char", &PlayerRecord::BlockCharacters, "characters "},
    {"vehicle", "vehicles", "veh", &PlayerRecord::BlockVehicles, "vehicles "},
};
// 8 + 11 + 9 characters and the terminating zero make 29 bytes, enough for all three names once; a
// longer or further listName needs this text extended.
constexpr size_t kListBytes = sizeof("beacons characters vehicles ");

// strncat writes its terminating zero beyond the count it is given, hence the 1: with "beacons "
// in the list, 29 - 8 - 1 leaves 20.
void AppendList(char (&list)[kListBytes], const Category& category) {
  std::strncat(list, category.listName, kListBytes - std::strlen(list) - 1);
}

class Block final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{19,
                                     "block",
                                     kWhereBoth,
                                     CommandSide::Own,
                                     CommandSide::Own,
                                     kNeedsAccess,
                                     2,
                                     2,
                                     "<player> beacon|character|vehicle ... [30m|2h|3d|1w]"};

 private:
  void Run(const CommandActor& actor) override {
    int target;
    PlayerRecord* record = actor.FindTargetRecord(&target);
    if (!record) return;
    bool on[3] = {false, false, false};
    int64_t seconds = 0;
    for (int i = 2; actor.Word(i); ++i) {
      const char* word = actor.Word(i);
      // One duration among the kinds ends the block by itself.
      if (const int64_t duration = ParseDuration(word); duration > 0 && seconds == 0) {
        seconds = duration;
        continue;
      }
      bool named = false;
      for (int c = 0; c < 3; ++c) {
        const Category& category = kCategories[c];
        if (strcasecmp(word, category.longWord) == 0 || strcasecmp(word, category.plural) == 0 ||
            strcasecmp(word, category.shortWord) == 0)
          on[c] = named = true;
      }
      // A typo must not lift the blocks he has while saying he was blocked.
      if (!named) return actor.ReplyUsage();
    }
    // A duration alone blocks every kind.
    if (!on[0] && !on[1] && !on[2]) on[0] = on[1] = on[2] = true;
    // A category this command does not name is unblocked.
    char list[kListBytes] = "";
    for (int c = 0; c < 3; ++c) {
      record->*kCategories[c].flag = on[c];
      if (on[c]) AppendList(list, kCategories[c]);
    }
    const wchar_t* name = GameHost::GetPlayerName(target);
    if (on[0] && on[1] && on[2]) {
      PagePlayer(target, "You have been blocked from purchasing any items.");
      if (actor.OnIrc()) actor.Reply("%S was blocked from purchasing any items", name);
    } else {
      PagePlayer(target, "You were blocked from purchasing: %s", list);
      actor.Reply("%S was blocked from purchasing: %s", name, list);
    }
    KeepRestrictions(target, -1, EndAfter(actor, "block", seconds));
  }
};

class Unblock final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      20,           "unblock", kWhereBoth, CommandSide::Own, CommandSide::Own,
      kNeedsAccess, 1,         1,          "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target;
    PlayerRecord* record = actor.FindTargetRecord(&target);
    if (!record) return;
    char list[kListBytes] = "";
    for (const Category& category : kCategories) {
      if (!(record->*category.flag)) continue;
      record->*category.flag = false;
      AppendList(list, category);
    }
    if (!list[0]) return actor.ReplyError("%s", "Player has nothing to unblock.");
    KeepRestrictions(target, -1, 0);
    actor.Reply("%S can now purchase: %s", GameHost::GetPlayerName(target), list);
    PagePlayer(target, "You can now purchase: %s", list);
  }
};

// Needs no PlayerRecord, unlike the commands above: the host's player and his soldier are enough.
class Kill final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      18, "kill", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1, 1, "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target = actor.FindTarget(1);
    if (target < 0) return;
    Caller caller(actor);
    PagePlayer(target, "%s has killed you.", caller.text);
    // Once only: a second kill before the first took effect attaches nothing.
    GameObject* soldier =
        GameHost::FindPlayer(target) ? GameHost::GetPlayerObject(target) : nullptr;
    if (GameHost::IsValidObject(soldier)) GameHost::AttachScriptOnce(soldier, kKillScript, "");
  }
};

// Exists in game only, so PlayerId stands for a player in the game; it sends no reply.
class Killme final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      17, "killme", kWhereGame, CommandSide::Own, CommandSide::NotAvailable, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    GameObject* soldier = GameHost::GetPlayerObject(actor.PlayerId());
    // Does in two calls what Kill leaves to AttachScriptOnce: a script still attached bars
    // another.
    if (GameHost::IsValidObject(soldier) && !GameHost::HasScript(soldier, kKillScript))
      GameHost::AttachScript(soldier, kKillScript, "");
  }
};

const CommandEntry kEntries[] = {
    Registered<Mute>(),    Registered<Killme>(), Registered<Kill>(),   Registered<Block>(),
    Registered<Unblock>(), Registered<Shun>(),   Registered<Unshun>(),
};

}  // namespace

const CommandFamily kRestrictionCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
