// The rules of the game: the base buildings' roles, purchases, damage,
// death and points, and explosives.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "allocator.h"
#include "server.h"
#include "text.h"

namespace hostsim {
namespace {

constexpr float kDamagePoints = 0.1f;  // score and credits per point of damage to an enemy
// Paid on top of the damage points: taking 200 points of health and shield from an enemy soldier
// and so killing him brings 20 + 10 = 30.
constexpr float kSoldierKillPoints = 10, kVehicleKillPoints = 25, kBuildingKillPoints = 100;
constexpr double kExplosiveSeconds = 30;
constexpr float kC4Damage = 400;

}  // namespace

// A role for which the team never had a building reads as destroyed, so on such a map Buy()
// doubles prices or refuses vehicles just as after a loss.
bool Server::BuildingAlive(int team, BuildingRole role) const {
  for (const auto& object : objects_) {
    if (object->Kind == ObjectKind::Building && object->Team == team &&
        object->Type->role == role && !object->Dead && !object->Dying) {
      return true;
    }
  }
  return false;
}

// Counts by present team, so a captured vehicle weighs on the team that took it. Vehicles that
// cannot be bought are left out, and so are those marked Dying.
int Server::TeamVehicles(int team) const {
  int count = 0;
  for (const auto& object : objects_) {
    if (object->Kind == ObjectKind::Vehicle && object->Team == team && !object->Dying &&
        object->Type->purchase == PurchaseKind::Vehicle) {
      ++count;
    }
  }
  return count;
}

GameObject* Server::Terminal(int team) const {
  const char* name = team == 1 ? "GDI_Purchase_Terminal" : "Nod_Purchase_Terminal";
  for (const auto& object : objects_) {
    if (!object->Dying && EqualsNoCase(object->Type->name, name)) return object.get();
  }
  return nullptr;
}

// ---- purchases ---------------------------------------------------------------------

bool Server::Buy(int id, const std::string& presetName) {
  // The hooks are asked first, then the server's own checks run, each only while nothing has
  // failed, so the log names the first reason. The early returns skip the monitors; later refusals
  // and successes both reach them.
  HostPlayer* player = Player(id);
  const Preset* item = FindPreset(presetName);
  if (player == nullptr || player->Soldier == nullptr) return false;
  if (item == nullptr || item->purchase == PurchaseKind::None ||
      (item->sellingTeam != kAnyTeam && item->sellingTeam != player->Team)) {
    AddLog(id, "purchase", "not for sale: " + presetName);
    return false;
  }
  GameObject* terminal = Terminal(player->Team);
  GameObject* buyer = player->Soldier;
  // Used as an index into the hook lists, so the enum's values must match the kinds 0 to 2 of a
  // hook's data text.
  int kind = static_cast<int>(item->purchase);
  float cost = static_cast<float>(item->definition.Cost);
  // No power: everything costs double.
  if (!BuildingAlive(player->Team, BuildingRole::Power)) cost *= 2;
  bool failed = false;
  std::string why;
  ++depth_;
  for (const PluginHooks::Purchase& entry : hooks_.Purchases(kind)) {
    PluginCall call(*this, "purchase");
    // Only a return of 1 refuses, and it ends the round, so hooks registered later are not asked.
    if (entry.hook(terminal, buyer, static_cast<int>(cost), item->definition.Id,
                   entry.data.c_str()) == 1) {
      failed = true;
      why = "refused";
      break;
    }
  }
  --depth_;
  if (!failed && item->purchase == PurchaseKind::Vehicle) {
    if (!BuildingAlive(player->Team, BuildingRole::Factory)) {
      failed = true;
      why = "no vehicle factory";
    } else if (TeamVehicles(player->Team) >= vehicleLimit_) {
      failed = true;
      why = "vehicle limit reached";
    }
  }
  if (!failed && item->purchase == PurchaseKind::Character && item->definition.Cost > 0 &&
      !BuildingAlive(player->Team, BuildingRole::Barracks)) {
    failed = true;
    why = "no barracks";
  }
  if (!failed && !PlayAllowed()) {
    failed = true;
    why = "the game is not in progress";
  }
  if (!failed && player->Credits < cost) {
    failed = true;
    why = "insufficient funds";
  }
  // The purchase hooks may have destroyed the soldier, and the code below writes through this
  // pointer.
  if (!failed && !IsValidObject(buyer)) {
    failed = true;
    why = "no soldier";
  }
  if (!failed) {
    player->Credits -= cost;
    switch (item->purchase) {
      case PurchaseKind::Character:
        // The soldier object is kept and turned into the new character, so pointers to it, such as
        // a vehicle's seat, stay good. His old weapons are replaced, not added to.
        buyer->Type = item;
        buyer->Health = buyer->MaxHealth = item->health;
        buyer->Shield = buyer->MaxShield = item->shield;
        buyer->Weapons = item->weapons;
        buyer->WeaponInHand = 0;
        player->Character = item->name;
        break;
      case PurchaseKind::Vehicle: {
        Vector3 at = buyer->Position;
        at.X += player->Team == 1 ? 10.0f : -10.0f;
        NewObject(item, at, player->Team, true);
        break;
      }
      case PurchaseKind::Powerup:
        if (!item->grants.empty()) buyer->Weapons.push_back(item->grants);
        if (item->refill > 0) {
          buyer->Health = buyer->MaxHealth;
          buyer->Shield = buyer->MaxShield;
        }
        break;
      case PurchaseKind::None:
        break;
    }
    AddLog(id, "purchase", item->name);
  } else {
    AddLog(id, "purchase", "failed: " + item->name + " (" + why + ")");
  }
  ++depth_;
  for (const PluginHooks::Monitor& entry : hooks_.Monitors(kind)) {
    PluginCall call(*this, "purchase");
    entry.hook(terminal, buyer, static_cast<int>(cost), item->definition.Id, failed,
               entry.data.c_str());
  }
  --depth_;
  Settle();
  return !failed;
}

// ---- damage and death -----------------------------------------------------------------

// The object credited with damage: a vehicle's driver when it has one.
GameObject* Server::ResolveDamager(GameObject* damager) const {
  // The pointer is looked up in live_ before it is read, because the damager may be gone by now. A
  // vehicle without a driver is returned as it is.
  if (damager == nullptr || live_.count(damager) == 0 || damager->Dying) return nullptr;
  if (damager->Kind == ObjectKind::Vehicle && !damager->Occupants.empty() &&
      damager->Occupants[0] != nullptr) {
    return damager->Occupants[0];
  }
  return damager;
}

void Server::AwardPoints(GameObject* damager, GameObject* victim, float amount) {
  // Nothing is paid for hits without a player behind them or on one's own team. The same amount
  // goes to score, credits and team score, the last just for teams 0 and 1, which are its indexes.
  if (damager == nullptr || damager->PlayerId < 1 || damager->Team == victim->Team) return;
  HostPlayer* player = Player(damager->PlayerId);
  if (player == nullptr) return;
  player->Score += amount;
  player->Credits += amount;
  if (player->Team == 0 || player->Team == 1) teamScore_[player->Team] += amount;
}

// A positive amount hurts, a negative one repairs, and zero, NaN or infinity is ignored. The order
// matters: change the values, tell the scripts, then look again whether the object has died.
void Server::Damage(GameObject* object, float amount, const std::string& warhead,
                    GameObject* damager, bool headshot) {
  if (!IsValidObject(object) || object->Dead || !std::isfinite(amount) || amount == 0) return;
  if (amount > 0 && !PlayAllowed()) return;  // a stopped or pending game: nobody is hurt
  damager = ResolveDamager(damager);
  bool enemyBeacon =
      object->Kind == ObjectKind::Beacon && damager != nullptr && damager->Team != object->Team;
  // The damager has already been resolved, so a vehicle's shot is judged by its driver. Harming
  // oneself stays possible, as does shooting objects of kind Simple.
  if (amount > 0 && damager != nullptr && damager != object && damager->Team == object->Team &&
      object->Kind != ObjectKind::Simple) {
    return;  // no friendly fire
  }
  float dealt = 0;
  if (amount > 0 || enemyBeacon) {
    // Damage, or the disarming of an enemy beacon (a repair gun on it).
    float left = std::fabs(amount);
    // Shield first, then health, neither below zero. With 100 points on shield 30 and health 50,
    // the shield takes 30, health takes 50 of the remaining 70, dealt is 80 and the award 8.
    float fromShield = std::min(left, object->Shield);
    object->Shield -= fromShield;
    left -= fromShield;
    float fromHealth = std::min(left, object->Health);
    object->Health -= fromHealth;
    dealt = fromShield + fromHealth;
    if (amount > 0) AwardPoints(damager, object, dealt * kDamagePoints);
  } else {
    float left = -amount;
    // Repair runs the other way, health before shield: 60 points at health 80 of 100 give 20 to
    // health and leave 40 for the shield.
    float toHealth = std::min(left, object->MaxHealth - object->Health);
    object->Health += toHealth;
    left -= toHealth;
    object->Shield += std::min(left, object->MaxShield - object->Shield);
  }
  (void)warhead;
  ++depth_;
  scripts_.ForEach(object,
                   [&](ScriptImpClass* script) { script->Damaged(object, damager, amount); });
  --depth_;
  // Read anew after the scripts: one that restored health averts the death, and one that killed or
  // destroyed the object has left nothing to do here. Testing dealt keeps a repair from counting
  // as a kill.
  if (IsValidObject(object) && !object->Dead && object->Health <= 0 && dealt > 0) {
    HandleDeath(object, damager, headshot);
  }
  Settle();
}

void Server::Kill(GameObject* victim, GameObject* killer, bool headshot) {
  if (!IsValidObject(victim) || victim->Dead || !PlayAllowed()) return;
  GameObject* resolved = ResolveDamager(killer);
  // Lethal damage, past friendly fire: the kill is what was asked for.
  if (resolved != nullptr && resolved != victim && resolved->Team == victim->Team) {
    // Damage() would drop a hit on the killer's own team, so the death is brought about directly;
    // the Damaged() scripts are not run.
    victim->Shield = 0;
    victim->Health = 0;
    HandleDeath(victim, resolved, headshot);
    Settle();
    return;
  }
  // One point above what is left, so shield and health both end at zero: 100 and 50 give 151.
  Damage(victim, victim->Health + victim->Shield + 1, "Death", killer, headshot);
}

void Server::HandleDeath(GameObject* victim, GameObject* killer, bool headshot) {
  // Set first: Damage() and Kill() return for a dead object, so a Killed() script that harms the
  // victim again cannot start a second death.
  victim->Dead = true;
  victim->Health = 0;
  victim->Shield = 0;
  HostPlayer* killerPlayer = killer != nullptr ? Player(killer->PlayerId) : nullptr;
  bool enemyKill = killerPlayer != nullptr && killer != victim && killer->Team != victim->Team;
  switch (victim->Kind) {
    case ObjectKind::Soldier: {
      HostPlayer* victimPlayer = Player(victim->PlayerId);
      if (victimPlayer != nullptr) {
        ++victimPlayer->Deaths;
      }
      if (enemyKill) {
        ++killerPlayer->Kills;
        if (headshot) ++killerPlayer->Headshots;
        AwardPoints(killer, victim, kSoldierKillPoints);
      }
      break;
    }
    case ObjectKind::Vehicle:
      if (enemyKill) {
        ++killerPlayer->VehicleKills;
        AwardPoints(killer, victim, kVehicleKillPoints);
      }
      break;
    case ObjectKind::Building:
      if (enemyKill) {
        ++killerPlayer->BuildingKills;
        AwardPoints(killer, victim, kBuildingKillPoints);
      }
      break;
    default:
      break;
  }
  ++depth_;
  scripts_.ForEach(victim, [&](ScriptImpClass* script) { script->Killed(victim, killer); });
  --depth_;
  if (victim->Kind == ObjectKind::Vehicle) {
    // The crew gets out of the wreck, which is then removed.
    for (auto& seat : victim->Occupants) {
      if (seat != nullptr) {
        seat->Vehicle = nullptr;
        seat = nullptr;
      }
    }
  }
  // A destroyed building stays Dead but is not marked Dying here, since CheckBaseDestruction()
  // needs it to tell a lost base from a team that never had one.
  if (victim->Kind == ObjectKind::Building) {
    Broadcast("host", victim->Type->translated + " destroyed");
    CheckBaseDestruction();
  } else if (live_.count(victim) != 0) {
    victim->Dying = true;
  }
}

void Server::CheckBaseDestruction() {
  if (!mapLoaded_ || gameOverPending_) return;
  for (int team = 0; team <= 1; ++team) {
    bool any = false, standing = false;
    for (const auto& object : objects_) {
      if (object->Kind == ObjectKind::Building && object->Team == team) {
        any = true;
        if (!object->Dead) standing = true;
      }
    }
    // Notes the result as pending and goes no further. A team without buildings cannot lose this
    // way; the winner is the other team, 1 - 0 = 1 or 1 - 1 = 0.
    if (any && !standing) {
      gameOverPending_ = true;
      pendingWinType_ = 3;
      pendingWinner_ = 1 - team;
      return;
    }
  }
}

// ---- explosives ---------------------------------------------------------------------

GameObject* Server::PlaceBeacon(int id, GameObject* target, bool pedestal) {
  HostPlayer* player = Player(id);
  if (player == nullptr || player->Soldier == nullptr) return nullptr;
  GameObject* soldier = player->Soldier;
  const char* weapon =
      player->Team == 1 ? "Weapon_IonCannonBeacon_Player" : "Weapon_NukeBeacon_Player";
  auto it = std::find_if(soldier->Weapons.begin(), soldier->Weapons.end(),
                         [&](const std::string& w) { return EqualsNoCase(w, weapon); });
  if (it == soldier->Weapons.end()) return nullptr;
  // The beacon is used up, which shifts the weapons behind it. The former index could now name
  // another weapon or lie past the end, so it is reset.
  soldier->Weapons.erase(it);
  soldier->WeaponInHand = 0;
  if (pedestal) {
    // The pedestal sought is the other side's, and it replaces the target passed in. If the map
    // has none, the beacon lands where the soldier stands and OnPedestal stays false.
    const char* name = player->Team == 1 ? "Nod_Beacon_Pedestal" : "GDI_Beacon_Pedestal";
    target = nullptr;
    for (auto& object : objects_) {
      if (!object->Dying && EqualsNoCase(object->Type->name, name)) target = object.get();
    }
  }
  Vector3 at = target != nullptr ? target->Position : soldier->Position;
  const Preset* preset =
      FindPreset(player->Team == 1 ? "Beacon_Ion_Cannon" : "Beacon_Nuclear_Strike");
  GameObject* beacon = NewObject(preset, at, player->Team, false);
  beacon->OwnerId = id;
  beacon->Target = target;
  beacon->OnPedestal = pedestal && target != nullptr;
  beacon->DetonateAt = levelTime_ + kExplosiveSeconds;
  // Placing a beacon also makes the invisible marker the server shows it with.
  beacon->Marker = NewObject(FindPreset("Invisible_Object"), at, player->Team, false);
  // Announced only when owner, target and timer are filled in, so whatever reacts sees a complete
  // beacon. It may be destroyed in the process, hence the check on return.
  NotifyCreated(beacon);
  if (beacon->Marker != nullptr) NotifyCreated(beacon->Marker);
  Settle();
  return IsValidObject(beacon) ? beacon : nullptr;
}

GameObject* Server::PlaceC4(int id, const std::string& mode, GameObject* target) {
  HostPlayer* player = Player(id);
  if (player == nullptr || player->Soldier == nullptr) return nullptr;
  std::string kind = Lower(mode);
  const char* weapon = kind == "remote"      ? "Weapon_MineRemote_Player"
                       : kind == "timed"     ? "Weapon_MineTimed_Player"
                       : kind == "proximity" ? "Weapon_MineProximity_Player"
                                             : nullptr;
  if (weapon == nullptr) return nullptr;
  GameObject* soldier = player->Soldier;
  bool armed = std::any_of(soldier->Weapons.begin(), soldier->Weapons.end(),
                           [&](const std::string& w) { return EqualsNoCase(w, weapon); });
  if (!armed) return nullptr;
  if (kind == "proximity") {
    // The mine limit counts a team's proximity mines; the oldest goes first.
    std::vector<GameObject*> mines;
    for (auto& object : objects_) {
      if (object->Kind == ObjectKind::C4 && object->C4Mode == "proximity" && !object->Dying &&
          object->Team == player->Team) {
        mines.push_back(object.get());
      }
    }
    // Must come before the loop: with a limit of 0 the size test holds even for an empty list, and
    // front() would have nothing to return.
    if (mineLimit_ == 0) return nullptr;
    // Makes room for the one to come: with a limit of 3 and 3 mines, one goes and 2 remain.
    while (mines.size() >= mineLimit_) {
      DestroyObject(mines.front());
      mines.erase(mines.begin());
    }
  }
  const Preset* preset = FindPreset(kind == "remote"  ? "C4_Remote"
                                    : kind == "timed" ? "C4_Timed"
                                                      : "C4_Proximity");
  Vector3 at = target != nullptr ? target->Position : soldier->Position;
  GameObject* c4 = NewObject(preset, at, player->Team, false);
  c4->OwnerId = id;
  c4->Target = target;
  c4->C4Mode = kind;
  if (kind == "timed") c4->DetonateAt = levelTime_ + kExplosiveSeconds;
  NotifyCreated(c4);
  Settle();
  return IsValidObject(c4) ? c4 : nullptr;
}

bool Server::PickUp(int id, GameObject* powerup) {
  HostPlayer* player = Player(id);
  if (player == nullptr || player->Soldier == nullptr || !IsPowerup(powerup)) return false;
  GameObject* soldier = player->Soldier;
  constexpr int kPowerupGranted = 1000000025;
  ++depth_;
  scripts_.ForEach(powerup, [&](ScriptImpClass* script) {
    script->Custom(powerup, kPowerupGranted, 0, soldier);
  });
  --depth_;
  const std::string preset = powerup->Type->name;
  const std::string name = Lower(preset);
  if (IsValidObject(soldier)) {
    if (name.find("health") != std::string::npos) soldier->Health = soldier->MaxHealth;
    if (name.find("armor") != std::string::npos) soldier->Shield = soldier->MaxShield;
  }
  if (IsValidObject(powerup)) DestroyObject(powerup);
  AddLog(id, "pickup", preset);
  Settle();
  return true;
}

int Server::DetonateC4(int id) {
  std::vector<GameObject*> charges;
  for (auto& object : objects_) {
    if (object->Kind == ObjectKind::C4 && object->C4Mode == "remote" && object->OwnerId == id &&
        !object->Dying) {
      charges.push_back(object.get());
    }
  }
  // The charges were collected first because a blast can change objects_. Detonate() checks each
  // again, as an earlier blast may have removed it.
  for (GameObject* c4 : charges) Detonate(c4);
  Settle();
  return static_cast<int>(charges.size());
}

void Server::FireDue() {
  ++depth_;
  scripts_.FireDue();
  // Explosives on their timers.
  std::vector<GameObject*> detonating;
  for (auto& object : objects_) {
    // 0 means no timer. An explosive placed at level time 100 is due at 130, and the epsilon lets
    // a time just short of that count.
    if (object->DetonateAt != 0 && object->DetonateAt <= levelTime_ + kTimeEpsilon &&
        !object->Dying) {
      detonating.push_back(object.get());
    }
  }
  for (GameObject* object : detonating) Detonate(object);
  --depth_;
}

void Server::Detonate(GameObject* explosive) {
  if (!IsValidObject(explosive)) return;
  HostPlayer* owner = Player(explosive->OwnerId);
  GameObject* by = owner != nullptr ? owner->Soldier : nullptr;
  GameObject* target = explosive->Target;
  // Marked before the blast, so a nested search for charges passes this one over.
  explosive->Dying = true;
  if (explosive->Kind == ObjectKind::Beacon) {
    if (explosive->OnPedestal && mapLoaded_) {
      gameOverPending_ = true;
      pendingWinType_ = 4;
      pendingWinner_ = explosive->Team;
    } else if (target != nullptr && IsValidObject(target)) {
      // Kill() takes all the target's shield and health, even on the owner's own team. C4 instead
      // deals a fixed 400 through Damage(), which blocks friendly fire: an enemy with shield 100
      // and health 350 keeps health 50.
      Kill(target, by, false);
    }
  } else if (target != nullptr && IsValidObject(target)) {
    Damage(target, kC4Damage, "C4", by, false);
  }
}

}  // namespace hostsim
