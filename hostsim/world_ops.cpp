// The world's host operations, as the plug-in calls them. Every object or
// player handle is checked first: a stale or foreign pointer gives the
// operation's empty result, never a crash.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "allocator.h"
#include "server.h"
#include "text.h"

namespace hostsim {
namespace {

// Carries out the operations a plug-in calls on the simulated world, reading and changing objects,
// players, money, presets and hooks. A call first turns its id or pointer into a live record and
// answers with a neutral value such as null, 0, -1 or a fixed text when that fails. Destroying
// only marks an object as dying; the Settle that follows is the point where marked objects go, so
// a pointer has to be checked again after it. Walks over objects or players copy the list first,
// raise depth_ while callbacks run, and settle once the count has dropped back. Most returned text
// points into the server's own records.
const wchar_t* const kNone = L"None";
// Static text, so a caller may keep the pointer but must not free it. It stands for missing
// display text, while "None" stands for a missing player or weapon.
const char* const kNoString = "No String";

}  // namespace

// Compares the pointer with what the roster holds, so operations that take a HostPlayer* can ask
// this before they read a field through it.
bool Server::ValidPlayer(const HostPlayer* player) const { return roster_.Holds(player); }

// ---- objects -----------------------------------------------------------------------

GameObject* Server::CreateObject(const char* preset, Vector3 position) {
  if (preset == nullptr) return nullptr;
  const Preset* type = FindPreset(preset);
  if (type == nullptr) return nullptr;
  GameObject* object = NewObject(type, position, -1, true);
  Settle();
  // Settling can remove objects, the new one included, so the pointer is tested again and a caller
  // gets null instead of an object that is already going away.
  return IsValidObject(object) ? object : nullptr;
}

// Marks the object and leaves its removal to Settle. A second call on the same object does
// nothing, because IsValidObject already refuses one that is dying.
void Server::DestroyObject(GameObject* object) {
  if (!IsValidObject(object)) return;
  object->Dying = true;
  if (object->Kind == ObjectKind::Soldier) {
    if (object->Vehicle != nullptr) {
      // Empties the seat as well as the soldier's own link; otherwise the vehicle would keep a
      // pointer to a soldier that is about to go, and GetVehicleDriver could return it.
      for (auto& seat : object->Vehicle->Occupants) {
        if (seat == object) seat = nullptr;
      }
      object->Vehicle = nullptr;
    }
  }
  Settle();
}

// A failed handle gives the origin, which a caller can't tell from an object that really stands
// there.
Vector3 Server::GetPosition(GameObject* object) {
  if (!Exists(object)) return {0, 0, 0};
  return object->Position;
}

void Server::ApplyDamage(GameObject* object, float amount, const char* warhead,
                         GameObject* damager) {
  // A null warhead becomes an empty string, so Damage is handed readable text in either case.
  Damage(object, amount, warhead != nullptr ? warhead : "", damager, false);
}

// A result of 0 has two meanings: the handle failed, or the object is at zero health, as a ruined
// building is.
float Server::GetHealth(GameObject* object) { return Exists(object) ? object->Health : 0; }
float Server::GetMaxHealth(GameObject* object) { return Exists(object) ? object->MaxHealth : 0; }
float Server::GetShield(GameObject* object) { return Exists(object) ? object->Shield : 0; }
float Server::GetMaxShield(GameObject* object) { return Exists(object) ? object->MaxShield : 0; }
int Server::GetObjectTeam(GameObject* object) { return Exists(object) ? object->Team : -1; }

// The text belongs to the preset and must not be freed by the caller.
const char* Server::GetPresetName(GameObject* object) {
  return Exists(object) ? object->Type->name.c_str() : "";
}

void Server::DisplayInt(int playerId, const char* text) {
  if (text == nullptr) return;
  AddLog(playerId, "display", text);
}

bool Server::IsValidObject(GameObject* object) {
  if (object == nullptr) return false;
  // The address is looked up before anything is read through it, since a stale pointer may refer
  // to freed memory. Dying is read only once the lookup has succeeded.
  auto it = live_.find(object);
  return it != live_.end() && !object->Dying;
}

// True only for a soldier whose PlayerId still resolves to a player. GetObjectPlayerName and
// SpendMoney rely on this and use the result of Player without a null test of their own.
bool Server::IsPlayerObject(GameObject* object) {
  return IsValidObject(object) && object->Kind == ObjectKind::Soldier &&
         Player(object->PlayerId) != nullptr;
}
// This and the kind tests below include the validity check, so after a true result the caller may
// read the object's fields.
bool Server::IsSoldier(GameObject* object) {
  return IsValidObject(object) && object->Kind == ObjectKind::Soldier;
}
bool Server::IsVehicle(GameObject* object) {
  return IsValidObject(object) && object->Kind == ObjectKind::Vehicle;
}
bool Server::IsBeacon(GameObject* object) {
  return IsValidObject(object) && object->Kind == ObjectKind::Beacon;
}
bool Server::IsC4(GameObject* object) {
  return IsValidObject(object) && object->Kind == ObjectKind::C4;
}
bool Server::IsBuilding(GameObject* object) {
  return IsValidObject(object) && object->Kind == ObjectKind::Building;
}
bool Server::IsPowerup(GameObject* object) {
  return IsValidObject(object) && object->Kind == ObjectKind::Powerup;
}

int Server::GetPlayerId(GameObject* object) {
  if (!IsPlayerObject(object)) return -1;
  return object->PlayerId;
}

const wchar_t* Server::GetObjectPlayerName(GameObject* object) {
  if (!IsPlayerObject(object)) return kNone;
  return Player(object->PlayerId)->Name.c_str();
}

const char* Server::GetTranslatedPresetName(GameObject* object) {
  if (!Exists(object) || object->Type->translated.empty()) return kNoString;
  return object->Type->translated.c_str();
}

GameObject* Server::GetVehicleOf(GameObject* soldier) {
  // The vehicle is tested separately, because it can be dying while the soldier still points to
  // it.
  if (!IsSoldier(soldier) || !IsValidObject(soldier->Vehicle)) return nullptr;
  return soldier->Vehicle;
}

GameObject* Server::GetVehicleDriver(GameObject* vehicle) {
  // A vehicle without seats has no element 0 to read. An empty driver's seat holds null, so both
  // cases give the same answer.
  if (!IsVehicle(vehicle) || vehicle->Occupants.empty()) return nullptr;
  return vehicle->Occupants[0];
}

void Server::ForceExitVehicle(GameObject* soldier) {
  if (!IsSoldier(soldier) || soldier->Vehicle == nullptr) return;
  // Kept in a local because the soldier's link is cleared below, before the vehicle's position is
  // read.
  GameObject* vehicle = soldier->Vehicle;
  for (auto& seat : vehicle->Occupants) {
    if (seat == soldier) seat = nullptr;
  }
  soldier->Vehicle = nullptr;
  soldier->Position = vehicle->Position;
  // Puts the soldier beside the vehicle rather than inside it: from a vehicle at (10, 5, 0) he
  // lands at (13, 5, 0).
  soldier->Position.X += 3;
}

int Server::GetVehicleKind(GameObject* vehicle) {
  return IsVehicle(vehicle) ? vehicle->Type->vehicleKind : -1;
}

const char* Server::GetCurrentWeaponName(GameObject* soldier) {
  // The index test also covers a soldier with no weapons, where index 0 is already out of range.
  if (!IsSoldier(soldier) || soldier->WeaponInHand >= soldier->Weapons.size()) return "None";
  const Preset* weapon = FindPreset(soldier->Weapons[soldier->WeaponInHand]);
  if (weapon == nullptr || weapon->translated.empty()) return kNoString;
  return weapon->translated.c_str();
}

// Gives the preset name itself, not the display name. The pointer leads into the soldier's weapon
// list and is good only while that list stays unchanged.
const char* Server::GetCurrentWeaponPreset(GameObject* soldier) {
  if (!IsSoldier(soldier) || soldier->WeaponInHand >= soldier->Weapons.size()) return "None";
  return soldier->Weapons[soldier->WeaponInHand].c_str();
}

// The lists are walked over a snapshot: a callback may create or destroy objects.
void Server::ForEachSoldier(ObjectCallback callback, void* context) {
  if (callback == nullptr) return;
  std::vector<GameObject*> list;
  for (auto& object : objects_) {
    // Beacons are passed along with soldiers, so a callback that wants only one of them must test
    // with IsSoldier or IsBeacon.
    if (!object->Dying &&
        (object->Kind == ObjectKind::Soldier || object->Kind == ObjectKind::Beacon)) {
      list.push_back(object.get());
    }
  }
  ++depth_;
  for (GameObject* object : list) {
    // An earlier callback may have destroyed this object. With A, B and C in the list, if the call
    // for A destroys B, only C follows. Objects created during the walk are not visited.
    if (IsValidObject(object)) callback(context, object);
  }
  --depth_;
  Settle();
}

void Server::ForEachVehicle(ObjectCallback callback, void* context) {
  if (callback == nullptr) return;
  std::vector<GameObject*> list;
  for (auto& object : objects_) {
    if (!object->Dying && object->Kind == ObjectKind::Vehicle) list.push_back(object.get());
  }
  ++depth_;
  for (GameObject* object : list) {
    if (IsValidObject(object)) callback(context, object);
  }
  --depth_;
  Settle();
}

void Server::ForEachBuilding(ObjectCallback callback, void* context) {
  if (callback == nullptr) return;
  std::vector<GameObject*> list;
  for (auto& object : objects_) {
    // Only Dying is tested, not Dead, so a building that lies in ruins is still passed to the
    // callback.
    if (!object->Dying && object->Kind == ObjectKind::Building) list.push_back(object.get());
  }
  ++depth_;
  for (GameObject* object : list) {
    if (IsValidObject(object)) callback(context, object);
  }
  --depth_;
  Settle();
}

// Returns how many were removed: two C4 and one beacon of this player give 3. A result of 0 also
// covers an owner who is not a player's soldier.
int Server::DisarmExplosives(GameObject* owner) {
  if (!IsPlayerObject(owner)) return 0;
  int id = owner->PlayerId;
  int count = 0;
  for (auto& object : objects_) {
    if ((object->Kind == ObjectKind::C4 || object->Kind == ObjectKind::Beacon) && !object->Dying &&
        object->OwnerId == id) {
      // Only marked here; Settle waits until the loop is over, so that objects_ does not change
      // while it is being walked.
      object->Dying = true;
      ++count;
    }
  }
  Settle();
  return count;
}

// ---- players -----------------------------------------------------------------------

HostPlayer* Server::FindPlayer(int id) { return Player(id); }

const wchar_t* Server::GetPlayerName(int id) {
  HostPlayer* player = Player(id);
  return player != nullptr ? player->Name.c_str() : kNone;
}

// 0 for an id without a player: callers colour such a player as Nod.
int Server::GetPlayerTeam(int id) {
  HostPlayer* player = Player(id);
  return player != nullptr ? player->Team : 0;
}

GameObject* Server::GetPlayerObject(int id) {
  HostPlayer* player = Player(id);
  // The stored soldier can be null or already dying, and both give null.
  return player != nullptr && IsValidObject(player->Soldier) ? player->Soldier : nullptr;
}

float Server::GetPlayerMoney(int id) {
  HostPlayer* player = Player(id);
  return player != nullptr ? player->Credits : 0;
}

void Server::SetPlayerMoney(int id, float amount) {
  HostPlayer* player = Player(id);
  // NaN and infinity are ignored and the old credits stay, since either would spoil all later
  // sums. Negative amounts are stored as given.
  if (player != nullptr && std::isfinite(amount)) player->Credits = amount;
}

void Server::GiveMoney(HostPlayer* player, float amount) {
  // A negative amount takes money away, with no floor at zero: 50 credits and an amount of -80
  // leave -30. SpendMoney is the call that refuses an overdraft.
  if (ValidPlayer(player) && std::isfinite(amount)) {
    player->Credits += amount;
  }
}

bool Server::SpendMoney(GameObject* soldier, float amount) {
  if (!IsPlayerObject(soldier) || !std::isfinite(amount) || amount < 0) return false;
  HostPlayer* player = Player(soldier->PlayerId);
  // Paying everything is allowed: 100 credits cover a price of 100 and leave 0. When the price is
  // higher, nothing is taken.
  if (player->Credits < amount) return false;
  player->Credits -= amount;
  return true;
}

// Writes one getter per row, each checking the pointer before it reads its field, with 0 for a
// player the roster does not hold.
#define HOSTSIM_PLAYER_COUNTER(op, field) \
  int Server::op(HostPlayer* player) { return ValidPlayer(player) ? player->field : 0; }
HOSTSIM_PLAYER_COUNTER(GetPlayerKills, Kills)
HOSTSIM_PLAYER_COUNTER(GetPlayerDeaths, Deaths)
HOSTSIM_PLAYER_COUNTER(GetPlayerVehicleKills, VehicleKills)
HOSTSIM_PLAYER_COUNTER(GetPlayerBuildingKills, BuildingKills)
HOSTSIM_PLAYER_COUNTER(GetPlayerHeadshots, Headshots)
#undef HOSTSIM_PLAYER_COUNTER

bool Server::IsPlayerActive(HostPlayer* player) { return ValidPlayer(player) && player->Active; }

void Server::SetPlayerScore(int id, float score) {
  HostPlayer* player = Player(id);
  if (player != nullptr && std::isfinite(score)) player->Score = score;
}

void Server::SetPlayerKills(int id, int kills) {
  HostPlayer* player = Player(id);
  if (player != nullptr) player->Kills = kills;
}

// Setting the deaths also clears the head-shot counter, which the server
// keeps as part of the same death record.
void Server::SetPlayerDeaths(int id, int deaths) {
  HostPlayer* player = Player(id);
  if (player == nullptr) return;
  player->Deaths = deaths;
  player->Headshots = 0;
}

char* Server::GetPlayerAddress(int id) {
  HostPlayer* player = Player(id);
  // The caller gets a copy of its own, which stays good after the player leaves and must be
  // released.
  return player != nullptr ? HostAllocator::Duplicate(player->Address.c_str()) : nullptr;
}

int Server::GetPlayerPing(int id) {
  HostPlayer* player = Player(id);
  return player != nullptr ? player->Ping : 0;
}

int Server::GetPlayerKbps(int id) {
  HostPlayer* player = Player(id);
  return player != nullptr ? player->Kbps : 0;
}

int Server::GetPlayerBandwidth(int id) {
  HostPlayer* player = Player(id);
  return player != nullptr ? player->Bandwidth : 0;
}

float Server::GetPlayerTimeInGame(int id) {
  HostPlayer* player = Player(id);
  if (player == nullptr) return 0;
  // Subtracted as doubles and narrowed afterwards, which keeps fractions on a long-running server.
  // Joining at 100 and asking at 130.5 gives 30.5, map loading included.
  return static_cast<float>(GameTime() - player->JoinTime);
}

bool Server::IsPlayerInGame(int id) {
  HostPlayer* player = Player(id);
  return player != nullptr && player->InGame;
}

void Server::ForEachPlayer(PlayerCallback callback, void* context) {
  if (callback == nullptr) return;
  // Ids are kept instead of pointers, because a callback may cause a player to leave; each id is
  // looked up again before its turn.
  std::vector<int> ids;
  for (auto& player : roster_.Each()) {
    if (player) ids.push_back(player->Id);
  }
  ++depth_;
  for (int id : ids) {
    HostPlayer* player = Player(id);
    if (player == nullptr) continue;
    // The entry lives on this stack frame, so a callback must copy what it wants to keep.
    HostPlayerEntry entry{id, player, player->Name.c_str()};
    callback(context, &entry);
  }
  --depth_;
  Settle();
}

int Server::GetPlayerCount() {
  UpdateGameInfoCounts();
  return info_.PlayerCount;
}

int Server::GetTeamPlayerCount(int team) {
  int count = 0;
  for (auto& player : roster_.Each()) {
    // Active is enough to be counted, so a player who is still loading the map is included.
    if (player && player->Active && player->Team == team) ++count;
  }
  return count;
}

// ---- game -----------------------------------------------------------------------------

const PresetDefinition* Server::FindDefinitionByName(const char* name) {
  if (name == nullptr) return nullptr;
  const Preset* preset = FindPreset(name);
  return preset != nullptr ? &preset->definition : nullptr;
}

const PresetDefinition* Server::FindDefinitionById(int id) {
  const Preset* preset = FindPresetById(id);
  return preset != nullptr ? &preset->definition : nullptr;
}

const wchar_t* Server::GetPurchaseItemName(int team, int item) {
  const Preset* preset = FindPresetById(item);
  // A selling team of 2 matches every terminal. A preset sold by team 0 gives "No String" when
  // asked for with team 1.
  if (preset == nullptr || preset->purchase == PurchaseKind::None ||
      (preset->sellingTeam != 2 && preset->sellingTeam != team) || preset->translatedWide.empty()) {
    return L"No String";
  }
  return preset->translatedWide.c_str();
}

// Unknown presets give -1, which keeps them apart from a cost of 0. Whether a terminal sells the
// preset is not looked at.
int Server::GetPurchaseCost(const char* preset) {
  if (preset == nullptr) return -1;
  const Preset* type = FindPreset(preset);
  return type != nullptr ? type->definition.Cost : -1;
}

const char* Server::GetTranslatedString(int id) {
  auto it = strings_.find(id);
  return it != strings_.end() ? it->second.c_str() : kNoString;
}

const char* Server::GetTeamName(int team) {
  if (team == 0) return GetTranslatedString(6198);
  if (team == 1) return GetTranslatedString(6199);
  return "Neutral";
}

float Server::GetTeamScore(int team) { return TeamScore(team); }

const GameInfo* Server::GetGameInfo() {
  // The counts are brought up to date on request. The caller gets a pointer to the server's single
  // record, whose contents change with later calls.
  UpdateGameInfoCounts();
  return &info_;
}

int Server::GetMineLimit() { return mineLimit_; }
int Server::GetVehicleLimit() { return vehicleLimit_; }
void Server::SetVehicleLimit(int limit) { vehicleLimit_ = limit; }

// ---- hooks ----------------------------------------------------------------------------

void Server::AddObjectCreateHook(ObjectCreateHookRecord* record) { hooks_.AddCreate(record); }
void Server::AddVersionHook(VersionHook hook) { hooks_.AddVersion(hook); }
void Server::AddPurchaseHook(PurchaseHook hook, const char* data) {
  hooks_.AddPurchase(hook, data);
}
void Server::AddPurchaseMonitorHook(PurchaseMonitorHook hook, const char* data) {
  hooks_.AddMonitor(hook, data);
}

// Draws from low up to but not including high, so (0, 3) gives 0, 1 or 2. An empty or reversed
// range gives low.
int Server::RandomInt(int low, int high) {
  if (!forcedRandom_.empty()) {
    // A value queued by "sim random", kept within the range asked for.
    int value = forcedRandom_.front();
    forcedRandom_.pop_front();
    // Must come before the clamp, whose result is undefined when its upper bound is below its
    // lower one. The queued value is used up even so.
    if (high <= low) return low;
    // For the range 1 to 6, a queued 9 becomes 5 and a queued 0 becomes 1.
    return std::clamp(value, low, high - 1);
  }
  if (high <= low) return low;
  // The distribution includes both ends, hence the minus one.
  std::uniform_int_distribution<long long> draw(low, static_cast<long long>(high) - 1);
  return static_cast<int>(draw(random_));
}

}  // namespace hostsim
