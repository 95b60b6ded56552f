// Player intervention commands: a moderator acts on one player in the game,
// alike in game and on IRC. The target is told with a page (his colour and
// sound); the caller gets the result, refusals as errors.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands/actor.h"
#include "commands/amounts.h"
#include "commands/families.h"
#include "commands/helpers.h"
#include "commands/registry.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/text.h"

namespace brox {
namespace {

constexpr float kDestroyDamage = 9999.9f;
constexpr int kIrcErrorColour = 4;

// Room for "<nick>@IRC" or a host name.
constexpr size_t kNameBytes = 160;

// The bandwidths (bits per second) the host takes for a player; 0 would
// cut him off.
constexpr long long kMinBandwidth = 1;
constexpr long long kMaxBandwidth = 1000000;

// The vehicle the player's soldier sits in, or null (also without a soldier).
GameObject* VehicleOf(int id) {
  GameObject* soldier = GameHost::GetPlayerObject(id);
  return soldier ? GameHost::GetVehicleOf(soldier) : nullptr;
}

class ForceTeamChange final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      28, "forceteamchange", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1,
      1,  "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target = actor.FindTarget();
    if (target < 0) return;
    // Nod, or a player the host does not know, goes to GDI; everybody else to Nod.
    bool toGdi = !GameHost::FindPlayer(target) || GameHost::GetPlayerTeam(target) == 0;
    int team = toGdi ? 1 : 0;
    const char* teamName = GameHost::GetTeamName(team);
    if (!teamName) teamName = "";
    char who[kNameBytes];
    actor.DisplayName(who, sizeof who);
    actor.Reply("You have changed %S to team %s", HostName(target), teamName);
    PagePlayer(target, "%s has changed you to team %s", who, teamName);
    SendConsoleCommand("team2 %d %d", target, team);
  }
};

// Shows the target's bandwidth, ping and kbps, or sets his bandwidth; the
// host decides what a bandwidth means, so no range is checked.
class Bandwidth final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      29,           "bandwidth", kWhereBoth, CommandSide::Own, CommandSide::Own,
      kNeedsAccess, 1,           1,          "<player> [bps]"};

 private:
  void Run(const CommandActor& actor) override {
    int target = actor.FindTarget();
    if (target < 0) return;
    const char* value = actor.Word(2);
    if (!value) {
      actor.Reply("%S's bandwidth is currently set to: %d. Ping is: %d. KBPS is: %d",
                  HostName(target), GameHost::GetPlayerBandwidth(target),
                  GameHost::GetPlayerPing(target), GameHost::GetPlayerKbps(target));
      return;
    }
    // An empty word (two spaces) is no number: it would send "setbw <id> ".
    if (!*value || !IsNumber(value)) return actor.ReplyError("Invalid number entered.");
    // Only a bandwidth the host takes is sent, so that a setting it would
    // refuse is never reported as set.
    const char* digits = value + std::strspn(value, "0");
    const long long bandwidth = std::strlen(digits) > 7 ? 0 : std::atoll(digits);
    if (bandwidth < kMinBandwidth || bandwidth > kMaxBandwidth) return actor.ReplyUsage();
    SendConsoleCommand("setbw %d %lld", target, bandwidth);
    actor.Reply("Set %S's bandwidth to %lld", HostName(target), bandwidth);
  }
};

class Eject final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      35, "eject", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1, 1, "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target = actor.FindTarget();
    if (target < 0) return;
    if (!VehicleOf(target)) return actor.ReplyError("%S is not in a vehicle.", HostName(target));
    GameHost::ForceExitVehicle(GameHost::GetPlayerObject(target));
    actor.Reply("%S was kicked from the vehicle he was in.", HostName(target));
  }
};

class Refund final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      39,           "refund", kWhereBoth, CommandSide::Own,   CommandSide::Own,
      kNeedsAccess, 2,        2,          "<player> <amount>"};

 private:
  void Run(const CommandActor& actor) override {
    int target = actor.FindTarget();
    if (target < 0) return;
    const char* typed = actor.Word(2);
    int64_t amount = 0;
    if (!ParseCreditDigits(typed, &amount)) return actor.ReplyError("Invalid number");
    char who[kNameBytes];
    actor.DisplayName(who, sizeof who);
    actor.Reply("You have refunded %S with %s credits", HostName(target), typed);
    PagePlayer(target, "%s has refunded you with %s credits", who, typed);
    GameHost::SetPlayerMoney(target, GameHost::GetPlayerMoney(target) + static_cast<float>(amount));
  }
};

class DestroyVehicle final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      40, "destroyvehicle", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1,
      1,  "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target = actor.FindTarget();
    if (target < 0) return;
    GameObject* vehicle = VehicleOf(target);
    if (!vehicle) return actor.ReplyError("%S isn't in a vehicle.", HostName(target));
    char who[kNameBytes];
    actor.DisplayName(who, sizeof who);
    // The target hears of it while he still sits in the vehicle.
    PagePlayer(target, "Your vehicle was destroyed by %s.", who);
    actor.Reply("You destroyed %S's vehicle", HostName(target));
    GameHost::ApplyDamage(vehicle, kDestroyDamage, "blamokiller", nullptr);
  }
};

class Zero final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      55, "zero", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1, 1, "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target = actor.FindTarget();
    if (target < 0) return;
    PlayerRecord* record = GetPlayerRecord(target);
    if (!record) {
      if (actor.InGame()) return actor.ReplyError("Internal error. Please report.");
      return actor.ReplyError("\x03%dInternal error. Please report.", kIrcErrorColour);
    }
    record->Points = 0;
    GameHost::SetPlayerScore(target, 0.0f);
    GameHost::SetPlayerDeaths(target, 0);  // clears the head shots with them
    GameHost::SetPlayerKills(target, 0);
    if (actor.InGame()) {
      PagePlayer(target, "%S has set your score to zero.", HostName(actor.PlayerId()));
    } else {
      PagePlayer(target, "%s@irc has set your score to zero.", actor.Speaker()->Nick);
    }
    actor.Reply("You have set %S's score to zero.", HostName(target));
  }
};

// Both messages go first; nothing checks that anything was placed.
class Disarm final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      65, "disarm", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1, 1, "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target = actor.FindTarget();
    if (target < 0) return;
    char who[kNameBytes];
    actor.DisplayName(who, sizeof who);
    PagePlayer(target, "All your C4 and beacons have been disarmed by %s", who);
    actor.Reply("All of %S's C4 and beacons have been disarmed.", HostName(target));
    GameHost::DisarmExplosives(GameHost::GetPlayerObject(target));
  }
};

// Registered for its trigger only: in game the line is swallowed without a
// word (the table row's Ignored side), on IRC the "not available" reply.
class Spectate final : public ChatCommand {
 public:
  static constexpr CommandSpec kSpec{
      33, "spectate", kWhereBoth, CommandSide::Ignored, CommandSide::NotAvailable, kOpen, 0, 0, ""};
};

const CommandEntry kEntries[] = {
    Registered<ForceTeamChange>(),
    Registered<Bandwidth>(),
    Registered<Spectate>(),
    Registered<Eject>(),
    Registered<Refund>(),
    Registered<DestroyVehicle>(),
    Registered<Zero>(),
    Registered<Disarm>(),
};

}  // namespace

const CommandFamily kInterventionCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
