// Player self-service commands: a player's own join message, page colour and
// page sound (kept in his Players row and his record), credits given to a
// teammate or the whole team, a request to change team, and pages through the
// host. All but Page exist in game only.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/actor.h"
#include "commands/amounts.h"
#include "commands/families.h"
#include "commands/helpers.h"
#include "commands/registry.h"
#include "db/database.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "players/team_change_queue.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/main_settings.h"
#include "settings/text_field.h"

namespace brox {
namespace {

// One console command holds at most this many characters.
constexpr size_t kConsoleChars = 255;

void RunUpdate(const char* format, const char* value, const char* nick) {
  // Errors are printed by the database layer; the record changes all the same.
  BroxFree(DbQuery(nullptr, format, value, nick));
}

// A colour written as one to six hexadecimal digits, "0x" before them
// allowed, and nothing else. False for anything else (a sign, a bare "0x",
// a quote or other text after the digits).
bool ParseColour(const char* text, int* red, int* green, int* blue) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  const size_t digits = std::strspn(text, "0123456789abcdefABCDEF");
  if (digits == 0 || digits > 6 || text[digits] != '\0') return false;
  const unsigned long v = std::strtoul(text, nullptr, 16);
  *red = static_cast<int>((v >> 16) & 255);
  *green = static_cast<int>((v >> 8) & 255);
  *blue = static_cast<int>(v & 255);
  return true;
}

// Active players whose team is `team` or 2 (on no side), the caller among them.
int CountTeamPlayers(int team) {
  struct Count {
    int Team;
    int Players;
  } count{team, 0};
  GameHost::ForEachPlayer(
      [](void* context, const HostPlayerEntry* entry) {
        auto* counted = static_cast<Count*>(context);
        if (!entry || !entry->Player || !GameHost::IsPlayerActive(entry->Player)) return;
        int playerTeam = GameHost::GetPlayerTeam(entry->Id);
        if (playerTeam == 2 || playerTeam == counted->Team) ++counted->Players;
      },
      &count);
  return count.Players;
}

class Setjoin final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      8, "setjoin", kWhereGame, CommandSide::Own, CommandSide::NotAvailable, kOpen, 1, 0, "<text>"};

 private:
  void Run(const CommandActor& actor) override {
    PlayerRecord* record = actor.Record();
    if (!record) return actor.ReplyError("Internal error, please report.");
    char* message = actor.JoinFrom(1);
    if (!message) return;
    // The join announcement is one console command, "msg [<name>]: <text>":
    // a message that cannot fit in it would be stored but never shown.
    size_t room = kConsoleChars - std::strlen("msg []: ") - std::strlen(record->Name);
    if (std::strlen(message) > room) {
      actor.ReplyError("Your join message is too long.");
    } else {
      RunUpdate("UPDATE Players SET JOINMSG = '%q' WHERE Nick = '%q';", message, record->Name);
      actor.Reply("Your join message was set to: %s", message);
    }
    BroxFree(message);
  }
};

// The host resolves the name and shows the text; no reply.
class Page final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      58,           "page", kWhereBoth, CommandSide::Own,    CommandSide::Own,
      kNeedsAccess, 2,      2,          "<full name> <text>"};

 private:
  void Run(const CommandActor& actor) override {
    char* text = actor.JoinFrom(2);
    if (!text) return;
    if (actor.Console("page %s %s", actor.Word(1), text))
      actor.Reply("Page sent to %s.", actor.Word(1));
    BroxFree(text);
  }
};

class SetColour final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      63,    "setcolour", kWhereGame, CommandSide::Own,  CommandSide::NotAvailable,
      kOpen, 1,           0,          "<RRGGBB|default>"};

 private:
  void Run(const CommandActor& actor) override {
    PlayerRecord* record = actor.Record();
    if (!record) return actor.Reply("Internal error, please report.");
    const char* word = actor.Word(1);
    int red = 0, green = 0, blue = 0;
    if (strcasecmp(word, "default") == 0) {
      const RgbColour& colour = g_MainSettings.MessageColour;
      red = colour.Red & 255;
      green = colour.Green & 255;
      blue = colour.Blue & 255;
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x%02x%02x", red, green, blue);
      RunUpdate("UPDATE Players SET PPageC = '%q' WHERE Nick = '%q';", hex, record->Name);
    } else if (ParseColour(word, &red, &green, &blue)) {
      RunUpdate("UPDATE Players SET PPageC = '%q' WHERE Nick = '%q';", word, record->Name);
    } else {
      return actor.Reply("Invalid colour, please use HTML style colour codes.");
    }
    record->PageRed = red;
    record->PageGreen = green;
    record->PageBlue = blue;
  }
};

class SetSound final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      64,    "setsound", kWhereGame, CommandSide::Own,     CommandSide::NotAvailable,
      kOpen, 1,          0,          "<file|none|default>"};

 private:
  void Run(const CommandActor& actor) override {
    PlayerRecord* record = actor.Record();
    if (!record) return actor.Reply("Internal error, please report.");
    const char* word = actor.Word(1);
    const char* sound = strcasecmp(word, "default") == 0 ? g_MainSettings.PPage_Sound : word;
    // The name goes to the host with every page ("sndp <id> <name>"): it
    // must fit the record's field whole, and be a file name, not a path.
    if (std::strlen(sound) >= sizeof record->PageSound)
      return actor.ReplyError("The sound file name is too long.");
    if (!*sound || std::strpbrk(sound, "/\\")) return actor.ReplyError("Invalid sound file name.");
    RunUpdate("UPDATE Players SET PPageS = '%q' WHERE Nick = '%q';", sound, record->Name);
    CopyTextField(record->PageSound, sound);
  }
};

class Donate final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      50,    "donate", kWhereGame, CommandSide::Own,   CommandSide::NotAvailable,
      kOpen, 2,        0,          "<player> <amount>"};

 private:
  void Run(const CommandActor& actor) override {
    int target = actor.FindTarget(1);
    if (target < 0) return;
    int64_t amount = 0;
    // Nothing is no gift: 0 is refused as any amount that is not one.
    if (!ParseCreditDigits(actor.Word(2), &amount) || amount == 0)
      return actor.ReplyError("Not a valid amount.");
    PlayerRecord* receiver = GetPlayerRecord(target);
    if (!receiver) return actor.ReplyError("Internal Brox error, please report");
    int caller = actor.PlayerId();
    if (GameHost::GetPlayerTeam(target) != GameHost::GetPlayerTeam(caller))
      return actor.ReplyError("%s is not on your team.", receiver->Name);
    if (target == caller) return actor.ReplyError("You cannot donate to yourself!");
    // The credits are taken only when they can be given: the record's host
    // handle must still be the host's live player of that id.
    HostPlayer* handle = receiver->HostPlayer;
    if (!handle || handle != GameHost::FindPlayer(target) || !GameHost::IsPlayerActive(handle))
      return actor.ReplyError("Internal Brox error, please report");
    float credits = static_cast<float>(amount);
    if (!GameHost::SpendMoney(GameHost::GetPlayerObject(caller), credits))
      return actor.ReplyError("You don't have enough credits.");
    GameHost::GiveMoney(handle, credits);
    actor.Reply("You have donated %d to %s", static_cast<int>(amount), receiver->Name);
    PagePlayer(target, "%S has donated %d to you", HostName(caller), static_cast<int>(amount));
  }
};

// Credits shared among the caller's teammates. The share is the amount
// divided by the team's count less the caller, in whole credits; only what
// is handed out (the share times the teammates who get it) is taken, so a
// remainder, and the part of counted players who cannot get a share, stays
// with the caller.
class Tdonate final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      62,    "tdonate", kWhereGame, CommandSide::Own, CommandSide::NotAvailable,
      kOpen, 1,         0,          "<amount>"};

 private:
  void Run(const CommandActor& actor) override {
    int caller = actor.PlayerId();
    const char* word = actor.Word(1);
    if (strcasecmp(word, "all") == 0 || strcasecmp(word, "half") == 0) {
      if (static_cast<int64_t>(GameHost::GetPlayerMoney(caller)) == 0)
        return actor.ReplyError("You don't have enough money.");
      return actor.ReplyError("Invalid amount");
    }
    int64_t amount = LeadingCreditAmount(word);
    if (amount <= 0 || amount > kMaxCreditAmount) return actor.ReplyError("Invalid amount");
    PlayerRecord* record = actor.Record();
    if (!record) return actor.ReplyError("Internal error, please report.");
    if (GameHost::GetPlayerMoney(caller) < static_cast<float>(amount))
      return actor.ReplyError("You don't have enough money.");

    int team = GameHost::GetPlayerTeam(caller);
    struct Walk {
      int Team;
      int Caller;
      int Count;
      HostPlayer* Players[kPlayerSlots];
      int Ids[kPlayerSlots];
    } walk{team, caller, 0, {}, {}};
    GameHost::ForEachPlayer(
        [](void* context, const HostPlayerEntry* entry) {
          auto* found = static_cast<Walk*>(context);
          if (!entry || !entry->Player || entry->Id == found->Caller) return;
          if (!GameHost::IsPlayerInGame(entry->Id)) return;
          GameObject* soldier = GameHost::GetPlayerObject(entry->Id);
          if (!soldier || GameHost::GetObjectTeam(soldier) != found->Team) return;
          if (found->Count == kPlayerSlots) return;
          found->Players[found->Count] = entry->Player;
          found->Ids[found->Count++] = entry->Id;
        },
        &walk);
    int divisor = CountTeamPlayers(team) - 1;
    if (divisor <= 0 || walk.Count == 0)
      return actor.ReplyError("There is nobody on your team to donate to.");
    int64_t share = amount / divisor;
    if (share == 0) return actor.ReplyError("Invalid amount");
    int64_t total = share * walk.Count;
    if (!GameHost::SpendMoney(GameHost::GetPlayerObject(caller), static_cast<float>(total)))
      return actor.ReplyError("You don't have enough money.");
    for (int i = 0; i < walk.Count; ++i) {
      GameHost::GiveMoney(walk.Players[i], static_cast<float>(share));
      PagePlayer(walk.Ids[i], "%s has donated %.0f to you.", record->Name,
                 static_cast<double>(share));
    }
    actor.Reply("You have donated %d to your team.", static_cast<int>(total));
  }
};

// Who asked for each queued id: a queued id counts only while it still
// belongs to the player who asked (same record name), so an id handed to a
// newcomer after a leave never moves the newcomer.
char g_queuedBy[kPlayerSlots][kPlayerNameBytes];

bool StillQueued(int id) {
  PlayerRecord* record = GetPlayerRecord(id);
  return record && std::strcmp(record->Name, g_queuedBy[id]) == 0;
}

// Drops the entries of players who have left (their ids are free or someone
// else's now); the others keep their order.
void DropDeparted(HeapList<int>* queue) {
  queue->RemoveIf([](int id) { return !StillQueued(id); });
}

bool IsQueued(const HeapList<int>& queue, int id) {
  return queue.FindIndex([id](int queued) { return queued == id; }) >= 0;
}

// The first request waits in the queue; each later request swaps the caller
// (to Nod) with the first waiting player (to GDI), who stays first.
class RequestTeamChange final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      66, "requestteamchange", kWhereGame, CommandSide::Own, CommandSide::NotAvailable, kOpen, 0, 0,
      ""};

 private:
  void Run(const CommandActor& actor) override {
    int caller = actor.PlayerId();
    int team = GameHost::FindPlayer(caller) ? GameHost::GetPlayerTeam(caller) : -1;
    if (team != 0 && team != 1) return actor.Reply("You are not on any changeable teams.");
    HeapList<int>& queue = TeamChangeQueue[0];
    PlayerRecord* record = actor.Record();
    if (!record) return;
    DropDeparted(&queue);
    if (IsQueued(queue, caller))
      return actor.Reply("You are already in the queue to change teams.");
    if (queue.Empty()) {
      actor.Reply("You will change over as soon as a place is avaliable.");
      CopyTextField(g_queuedBy[caller], record->Name);
      queue.Push(caller);
      return;
    }
    int first = queue[0];
    SendConsoleCommand("team2 %d %d", caller, 0);
    SendConsoleCommand("team2 %d %d", first, 1);
    PagePlayer(caller, "You have swapped places with %S", HostName(first));
    PagePlayer(first, "You have swapped places with %S", HostName(caller));
  }
};

const CommandEntry kEntries[] = {
    Registered<Setjoin>(),           Registered<Donate>(),    Registered<Page>(),
    Registered<Tdonate>(),           Registered<SetColour>(), Registered<SetSound>(),
    Registered<RequestTeamChange>(),
};

}  // namespace

const CommandFamily kSelfServiceCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
