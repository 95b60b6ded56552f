/*
 * Gives game objects their scripts as they are created, and lets those scripts award points and
 * report kills to IRC. The create hook passes each new object to ObjectCreated, which runs the
 * crate watcher first and then attaches a script by the kind of object. From then on the host
 * calls the scripts' handlers: damage feeds AddPoints, deaths feed IrcReport. The player script
 * also shows each player his recent gains on a timer. Scripts are attached by registered name, so
 * the names in the registrants and in the attach calls must agree.
 */
#include "scripts/object_scripts.h"

#include <strings.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "commands/helpers.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "scripts/level_scripts.h"
#include "scripts/script_factory.h"

namespace brox {
namespace {

constexpr const char* kHeadshotMark = "-(*_*)->";
constexpr const char* kKillWarhead = "BlamoKiller";
constexpr float kKillDamage = 9999.9f;
constexpr int kDisarmPoints = 50;

// A human player's soldier: the only kind of object that earns points and is
// named in reports as "who did it".
bool IsHumanSoldier(GameObject* object) {
  return GameHost::IsPlayerObject(object) && GameHost::IsSoldier(object);
}

// mIRC colour of a team for whoever did something (GDI yellow, else red).
int ActorColour(GameObject* object) { return GameHost::GetObjectTeam(object) == 1 ? 8 : 4; }
// The reverse, for a victim where nobody did it.
int VictimColour(GameObject* object) { return GameHost::GetObjectTeam(object) == 1 ? 4 : 8; }

// Adds to a player's Points without passing the range of the field: absurd
// damage amounts from the host must not overflow the counter.
void AddPoints(int playerId, long long points) {
  // The sum is made in long long and then held to the int32_t range, so a player at the limit
  // stays there instead of wrapping to the other sign. A player without a record earns nothing.
  PlayerRecord* record = GetPlayerRecord(playerId);
  if (!record || points == 0) return;
  long long total = static_cast<long long>(record->Points) + points;
  if (total > INT32_MAX) total = INT32_MAX;
  if (total < INT32_MIN) total = INT32_MIN;
  record->Points = static_cast<int32_t>(total);
}

// A float amount as a whole number, truncated or rounded up, kept far from
// the ends of long long (NaN counts as nothing).
long long WholePoints(double amount, bool roundUp) {
  // Positive infinity becomes INT32_MAX, while negative infinity and NaN both become 0.
  if (!std::isfinite(amount)) return amount > 0 ? INT32_MAX : 0;
  // The limits come before the cast because converting a double outside the range of long long is
  // undefined.
  if (amount > 1e15) return static_cast<long long>(1e15);
  if (amount < -1e15) return static_cast<long long>(-1e15);
  return static_cast<long long>(roundUp ? std::ceil(amount) : std::trunc(amount));
}

// The display name of an object as a heap text, "" when it has none. Freed
// by the holder.
class DisplayName {
 public:
  // The text belongs to this object and is freed with it. Copying is deleted because two holders
  // would free the same block.
  explicit DisplayName(GameObject* object) : text_(GetObjectDisplayName(object)) {}
  ~DisplayName() { BroxFree(text_); }
  DisplayName(const DisplayName&) = delete;
  DisplayName& operator=(const DisplayName&) = delete;
  const char* c_str() const { return text_ ? text_ : ""; }

 private:
  char* text_;
};

class Description {
 public:
  // DescribeSoldier leaves an empty string for anything that is not a soldier, so c_str() can be
  // printed in either case. The buffer has the 256 bytes that function uses at most.
  explicit Description(GameObject* soldier) { DescribeSoldier(soldier, text_, sizeof text_); }
  const char* c_str() const { return text_; }

 private:
  char text_[256];
};

// Follows one player's soldier: shows his point gains, pays him for damage to other players and
// reports his death.
class BroxPlayer final : public ScriptImpClass {
 public:
  void Created(GameObject* object) override {
    // Starting from 0 makes the first display, 60 seconds after creation, show the player's whole
    // positive total. Later ones show only what was added since the previous tick.
    lastShown_ = 0;
    GameHost::StartTimer(object, this, 60.0f, 1);
  }

  void Timer_Expired(GameObject* object, int number) override {
    if (number != 1) return;
    // The timer is started again before the record is looked up, so a tick without a record does
    // not end the cycle.
    GameHost::StartTimer(object, this, 5.0f, 1);
    int id = GameHost::GetPlayerId(object);
    PlayerRecord* record = GetPlayerRecord(id);
    if (!record) return;
    if (record->Points > lastShown_) {
      char text[32];
      // The difference of two int32_t values can exceed that type, so it is taken and printed as
      // long long.
      BroxFormat(text, sizeof text, "+%lld",
                 static_cast<long long>(record->Points) - static_cast<long long>(lastShown_));
      GameHost::DisplayInt(id, text);
    }
    // Stored even when nothing was shown, so a loss lowers the baseline. Going from 100 to 90
    // shows nothing, and 95 on the next tick then shows "+5".
    lastShown_ = record->Points;
  }

  void Damaged(GameObject* object, GameObject* damager, float amount) override {
    if (!IsHumanSoldier(object) || !IsHumanSoldier(damager) || object == damager) return;
    // Written as a negation so that NaN is turned away along with zero and negative amounts.
    if (!(amount > 0)) return;
    int attackerCost = GameHost::GetPurchaseCost(GameHost::GetPresetName(damager));
    int victimCost = GameHost::GetPurchaseCost(GameHost::GetPresetName(object));
    if (attackerCost < 0 || victimCost < 0) return;
    // A cost of 0 counts as 1, which keeps the division below defined and still lets a free
    // soldier earn points.
    if (attackerCost == 0) attackerCost = 1;
    if (victimCost == 0) victimCost = 1;
    // Whole-number division: a victim costing 1000 and an attacker costing 300 give a factor of 3,
    // so 12.7 damage earns 3 * 12 = 36. A victim cheaper than the attacker gives 0 and earns
    // nothing.
    long long factor = victimCost / attackerCost;
    AddPoints(GameHost::GetPlayerId(damager), factor * WholePoints(amount, false));
  }

  // The cases are tried in order: another human player, the soldier himself, a vehicle, and last
  // everything else, including no killer. Moving the vehicle or final case up would take deaths
  // from the more specific ones.
  void Killed(GameObject* object, GameObject* killer) override {
    const wchar_t* victimName = GameHost::GetObjectPlayerName(object);
    Description victim(object);
    if (IsHumanSoldier(killer) && killer != object) {
      const char* mark = "";
      PlayerRecord* record = GetPlayerRecord(GameHost::GetPlayerId(killer));
      int headshots =
          GameHost::GetPlayerHeadshots(GameHost::FindPlayer(GameHost::GetPlayerId(killer)));
      const char* weapon = GameHost::GetCurrentWeaponPreset(killer);
      bool sniper = weapon && (std::strcmp(weapon, "Weapon_RamjetRifle_Player") == 0 ||
                               std::strcmp(weapon, "Weapon_SniperRifle_Player") == 0);
      if (record) {
        // A headshot is recognised by the killer's count having risen since his last recorded
        // kill, and is marked only for the two sniper weapons.
        if (sniper && headshots > record->LastHeadshots) mark = kHeadshotMark;
        // Updated whatever the weapon, so a headshot made with another gun is not credited to the
        // next sniper kill.
        record->LastHeadshots = headshots;
      }
      Description by(killer);
      IrcReport('b', "\x03%d%S(%s) killed %S(%s) %s\x03\n", ActorColour(killer),
                GameHost::GetObjectPlayerName(killer), by.c_str(), victimName, victim.c_str(),
                mark);
    } else if (killer == object) {
      IrcReport('b', "\x03%d%S(%s) committed suicide.", VictimColour(object), victimName,
                victim.c_str());
    } else if (GameHost::IsVehicle(killer)) {
      DisplayName vehicle(killer);
      IrcReport('b', "\x03%d%S(%s) was killed by the %s\n", VictimColour(object), victimName,
                victim.c_str(), vehicle.c_str());
    } else {
      IrcReport('b', "\x03%d%S(%s) has died.", VictimColour(object), victimName, victim.c_str());
    }
  }

 private:
  int32_t lastShown_ = 0;
};

// Reports a vehicle's destruction, naming the driver when there was one. A killer that is neither
// a human player's soldier nor a vehicle produces no line.
class BroxVehicle final : public ScriptImpClass {
 public:
  void Killed(GameObject* object, GameObject* killer) override {
    DisplayName vehicle(object);
    if (!killer) {
      IrcReport('b', "\x03%dA %s was destroyed\n", GameHost::GetObjectTeam(object) == 0 ? 8 : 4,
                vehicle.c_str());
    } else if (IsHumanSoldier(killer)) {
      Description by(killer);
      GameObject* driver = GameHost::GetVehicleDriver(object);
      if (driver) {
        // The narrow copy serves only to look at the last letter, for the possessive: "James"
        // gives "James'" and "Bob" gives "Bob's". The report prints the wide name, and the copy
        // goes back through the host's Free.
        char* name = GameHost::WideToNarrow(GameHost::GetObjectPlayerName(driver));
        const char* shown = name ? name : "";
        size_t length = std::strlen(shown);
        bool endsInS = length > 0 && (shown[length - 1] == 's' || shown[length - 1] == 'S');
        IrcReport('b', "\x03%d%S(%s) destroyed %S%s %s\x03\n", ActorColour(killer),
                  GameHost::GetObjectPlayerName(killer), by.c_str(),
                  GameHost::GetObjectPlayerName(driver), endsInS ? "'" : "'s", vehicle.c_str());
        if (name) GameHost::Free(name);
      } else {
        IrcReport('b', "\x03%d%S(%s) destroyed a %s\x03\n", ActorColour(killer),
                  GameHost::GetObjectPlayerName(killer), by.c_str(), vehicle.c_str());
      }
    } else if (GameHost::IsVehicle(killer)) {
      DisplayName by(killer);
      IrcReport('b', "\x03%dA %s destroyed a %s\n", GameHost::GetObjectTeam(killer) == 1 ? 8 : 4,
                by.c_str(), vehicle.c_str());
    }
  }
};

// Pays human players for changing a building's health in either direction and reports who
// destroyed it.
class BroxBuilding final : public ScriptImpClass {
 public:
  void Damaged(GameObject* /*object*/, GameObject* damager, float amount) override {
    if (amount == 0 || !IsHumanSoldier(damager)) return;
    // Negative amounts pay one and a half times their size, and fractions round up: 7.2 earns 8,
    // while -3 becomes 4.5 and earns 5.
    double earned = amount > 0 ? amount : -static_cast<double>(amount) * 1.5;
    AddPoints(GameHost::GetPlayerId(damager), WholePoints(earned, true));
  }

  void Killed(GameObject* object, GameObject* killer) override {
    if (!IsHumanSoldier(killer)) return;
    const char* building = GameHost::GetTranslatedPresetName(object);
    IrcReport('b', "\x03%d%S Destroyed the %s\n", ActorColour(killer),
              GameHost::GetObjectPlayerName(killer), building ? building : "");
  }
};

// Pays only for negative amounts, one point per whole unit (-2.7 earns 2), plus kDisarmPoints to
// the human player who finishes the beacon off.
class BroxBeacon final : public ScriptImpClass {
 public:
  void Damaged(GameObject* /*object*/, GameObject* damager, float amount) override {
    if (!(amount < 0) || !IsHumanSoldier(damager)) return;
    AddPoints(GameHost::GetPlayerId(damager), WholePoints(-static_cast<double>(amount), false));
  }

  void Killed(GameObject* /*object*/, GameObject* killer) override {
    if (IsHumanSoldier(killer)) AddPoints(GameHost::GetPlayerId(killer), kDisarmPoints);
  }
};

// Marks a placed C4 charge; it reacts to nothing.
class BroxC4 final : public ScriptImpClass {};

// Kills the soldier it is attached to: his vehicle first (0.1 s), then him
// (0.2 s). Everything it touches is its own object, so a player who leaves
// meanwhile takes the script and its timers with his soldier.
class Brox_Kill final : public ScriptImpClass {
 public:
  void Created(GameObject* object) override {
    GameHost::StartTimer(object, this, 0.1f, 1);
    GameHost::StartTimer(object, this, 0.2f, 2);
  }

  void Timer_Expired(GameObject* object, int number) override {
    if (number == 1) {
      GameObject* vehicle = GameHost::GetVehicleOf(object);
      if (vehicle) {
        GameHost::ApplyDamage(vehicle, kKillDamage, kKillWarhead, nullptr);
        // Leaves the script in place so that timer 2 can still kill the soldier.
        return;
      }
    } else if (number != 2) {
      return;
    }
    // Reached by timer 2, or already by timer 1 when the soldier has no vehicle. In both cases the
    // script's work is then done and it asks to be removed.
    GameHost::ApplyDamage(object, kKillDamage, kKillWarhead, nullptr);
    GameHost::RequestDestroyScript(this);
  }
};

// The string is the name AttachScript looks for, not the class name: Brox_Kill is registered as
// "BroxKill". "BroxBuilding" is attached by AttachBuildingScripts at level load, not by
// ObjectCreated.
const ScriptRegistrant kPlayerScript("BroxPlayer", "", MakeHostScript<BroxPlayer>);
const ScriptRegistrant kVehicleScript("BroxVehicle", "", MakeHostScript<BroxVehicle>);
const ScriptRegistrant kBuildingScript("BroxBuilding", "", MakeHostScript<BroxBuilding>);
const ScriptRegistrant kBeaconScript("BroxBeacon", "", MakeHostScript<BroxBeacon>);
const ScriptRegistrant kC4Script("BroxC4", "", MakeHostScript<BroxC4>);
const ScriptRegistrant kKillScript("BroxKill", "", MakeHostScript<Brox_Kill>);

// The same object can come by more than once, for instance a beacon found again through its
// invisible object. A second copy of its script would pay the points twice.
void AttachUnlessPresent(GameObject* object, const char* script) {
  if (!GameHost::HasScript(object, script)) GameHost::AttachScript(object, script, "");
}

struct BeaconSearch {
  Vector3 at;
  GameObject* found;
};

// Visitor for ForEachSoldier. The walk goes on after a match, so the check on found keeps the
// first one. X and Y must be exactly equal; the height is not compared.
void FindBeaconAt(void* context, GameObject* object) {
  auto* search = static_cast<BeaconSearch*>(context);
  if (search->found || !GameHost::IsBeacon(object)) return;
  Vector3 position = GameHost::GetPosition(object);
  if (position.X == search->at.X && position.Y == search->at.Y) search->found = object;
}

void ObjectCreatedHook(void* /*data*/, GameObject* object) { ObjectCreated(object); }

}  // namespace

// Writes the vehicle's name for a soldier in a vehicle, otherwise "character/weapon", with an
// empty part for a name the host does not give. The output is emptied first, so a caller with a
// usable buffer gets a terminated string even for a non-soldier.
void DescribeSoldier(GameObject* soldier, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!GameHost::IsSoldier(soldier)) return;
  if (size > 256) size = 256;  // at most 255 characters
  GameObject* vehicle = GameHost::GetVehicleOf(soldier);
  if (vehicle) {
    const char* name = GameHost::GetTranslatedPresetName(vehicle);
    BroxFormat(out, size, "%s", name ? name : "");
    return;
  }
  const char* character = GameHost::GetTranslatedPresetName(soldier);
  const char* weapon = GameHost::GetCurrentWeaponName(soldier);
  BroxFormat(out, size, "%s/%s", character ? character : "", weapon ? weapon : "");
}

void ObjectCreated(GameObject* object) {
  CrateWatch(object);
  if (!GameHost::IsValidObject(object)) return;  // the crate watcher may have removed it
  const char* preset = GameHost::GetPresetName(object);
  if (preset && strcasecmp(preset, "Invisible_Object") == 0) {
    // A placed beacon shows up here as an invisible object at its spot.
    BeaconSearch search{GameHost::GetPosition(object), nullptr};
    GameHost::ForEachSoldier(FindBeaconAt, &search);
    // From here on the beacon is handled in place of the invisible object, and so gets the script
    // itself. Without a match the invisible object goes on through the checks below.
    if (search.found) object = search.found;
  }
  if (!GameHost::IsValidObject(object)) return;
  // The first matching kind decides, so an object gets at most one script here. A soldier no
  // player controls gets no "BroxPlayer".
  if (GameHost::IsPlayerObject(object) && GameHost::IsSoldier(object)) {
    AttachUnlessPresent(object, "BroxPlayer");
  } else if (GameHost::IsVehicle(object)) {
    AttachUnlessPresent(object, "BroxVehicle");
  } else if (GameHost::IsBeacon(object)) {
    AttachUnlessPresent(object, "BroxBeacon");
  } else if (GameHost::IsC4(object)) {
    AttachUnlessPresent(object, "BroxC4");
  }
}

void RegisterObjectCreateHook() {
  // The host keeps the record, so it comes from the host allocator.
  auto* record =
      static_cast<ObjectCreateHookRecord*>(GameHost::Allocate(sizeof(ObjectCreateHookRecord)));
  // Without the record no hook is installed, and new objects then do not reach ObjectCreated
  // through the host.
  if (!record) return;
  record->Callback = ObjectCreatedHook;
  record->Data = nullptr;
  // Handed over last, once both fields are set, because the host's block is not filled in by the
  // allocation here.
  GameHost::AddObjectCreateHook(record);
}

}  // namespace brox
