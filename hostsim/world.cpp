// The world: the preset catalogue, maps, players, objects and the rules of
// damage, death, purchases, explosives and the end of a game.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "allocator.h"
#include "server.h"
#include "text.h"

namespace hostsim {
namespace {

constexpr int kStringNod = 6198;
constexpr int kStringGdi = 6199;
constexpr int kFirstPresetString = 7000;
constexpr int kAnyTeam = 2;
constexpr float kDamagePoints = 0.1f;  // score and credits per point of damage to an enemy
constexpr float kSoldierKillPoints = 10, kVehicleKillPoints = 25, kBuildingKillPoints = 100;
constexpr double kExplosiveSeconds = 30;
constexpr float kC4Damage = 400;

struct MapLayout {
  const char* name;
  bool baseDefences;
};
const MapLayout kMaps[] = {{"C&C_Field.mix", true},       {"C&C_Under.mix", true},
                           {"C&C_Islands.mix", true},     {"C&C_Complex.mix", false},
                           {"C&C_City_Flying.mix", true}, {"C&C_Walls_Flying.mix", true},
                           {"C&C_Hourglass.mix", true},   {"C&C_Volcano.mix", false},
                           {"C&C_Mesa.mix", true},        {"C&C_Canyon.mix", true}};

std::string LogKindText(const std::string& kind) { return "[" + kind + "] "; }

}  // namespace

std::string LogEntry::Render() const { return LogKindText(kind) + text; }

// ---- catalogue ---------------------------------------------------------------

void Server::AddPreset(Preset preset) {
  auto stored = std::make_unique<Preset>(std::move(preset));
  Preset& p = *stored;
  p.definition.Id = static_cast<int>(presets_.size()) + 100;
  p.definition.Name = p.name.c_str();
  if (!p.translated.empty()) {
    int stringId = kFirstPresetString + static_cast<int>(presets_.size());
    strings_[stringId] = p.translated;
    // Definition records carry the string id offset by 1000.
    p.definition.TranslatedStringId = stringId + 1000;
    p.translatedWide = Widen(p.translated);
  }
  presetsByName_[Lower(p.name)] = &p;
  presetsById_[p.definition.Id] = &p;
  presets_.push_back(std::move(stored));
}

void Server::BuildCatalogue() {
  strings_[kStringNod] = "Nod";
  strings_[kStringGdi] = "GDI";
  auto weapon = [&](const char* name, const char* shown) {
    Preset p;
    p.name = name;
    p.translated = shown;
    AddPreset(std::move(p));
  };
  weapon("Weapon_Pistol_Player", "Pistol");
  weapon("Weapon_AutoRifle_Player", "Automatic Rifle");
  weapon("Weapon_Chaingun_Player", "Chaingun");
  weapon("Weapon_GrenadeLauncher_Player", "Grenade Launcher");
  weapon("Weapon_FlameThrower_Player", "Flamethrower");
  weapon("Weapon_RocketLauncher_Player", "Rocket Launcher");
  weapon("Weapon_RepairGun_Player", "Repair Gun");
  weapon("Weapon_SniperRifle_Player", "Sniper Rifle");
  weapon("Weapon_RamjetRifle_Player", "Ramjet Rifle");
  weapon("Weapon_VoltAutoRifle_Player", "Volt Auto Rifle");
  weapon("Weapon_Railgun_Player", "Railgun");
  weapon("Weapon_LaserChaingun_Player", "Laser Chaingun");
  weapon("Weapon_MineRemote_Player", "Remote C4");
  weapon("Weapon_MineTimed_Player", "Timed C4");
  weapon("Weapon_MineProximity_Player", "Proximity C4");
  weapon("Weapon_IonCannonBeacon_Player", "Ion Cannon Beacon");
  weapon("Weapon_NukeBeacon_Player", "Nuclear Strike Beacon");

  auto soldier = [&](const char* name, const char* shown, int team, int cost, float health,
                     float shield, std::vector<std::string> weapons) {
    Preset p;
    p.name = name;
    p.translated = shown;
    p.kind = ObjectKind::Soldier;
    p.team = team;
    p.definition.Cost = cost;
    p.health = health;
    p.shield = shield;
    p.weapons = std::move(weapons);
    p.purchase = PurchaseKind::Character;
    p.sellingTeam = team;
    AddPreset(std::move(p));
  };
  const std::string pistol = "Weapon_Pistol_Player", timed = "Weapon_MineTimed_Player";
  soldier("CnC_GDI_MiniGunner_0", "GDI Soldier", 1, 0, 100, 100,
          {"Weapon_AutoRifle_Player", pistol, timed});
  soldier("CnC_GDI_Grenadier_0", "Grenadier", 1, 0, 100, 100,
          {"Weapon_GrenadeLauncher_Player", pistol, timed});
  soldier("CnC_GDI_Engineer_0", "Engineer", 1, 0, 100, 100,
          {"Weapon_RepairGun_Player", pistol, "Weapon_MineRemote_Player", timed});
  soldier("CnC_GDI_RocketSoldier_2SF", "Gunner", 1, 400, 200, 100,
          {"Weapon_RocketLauncher_Player", pistol, timed});
  soldier("CnC_GDI_MiniGunner_2SF", "Deadeye", 1, 500, 200, 100,
          {"Weapon_SniperRifle_Player", pistol, timed});
  soldier("CnC_GDI_Engineer_2SF", "Hotwire", 1, 350, 150, 150,
          {"Weapon_RepairGun_Player", pistol, "Weapon_MineRemote_Player", timed,
           "Weapon_MineProximity_Player"});
  soldier("CnC_GDI_MiniGunner_3Boss", "Havoc", 1, 1000, 250, 200,
          {"Weapon_RamjetRifle_Player", pistol, timed});
  soldier("CnC_Ignatio_Mobius", "Mobius", 1, 1000, 250, 200,
          {"Weapon_VoltAutoRifle_Player", pistol, timed});
  soldier("CnC_Nod_Minigunner_0", "Nod Soldier", 0, 0, 100, 100,
          {"Weapon_AutoRifle_Player", pistol, timed});
  soldier("CnC_Nod_FlameThrower_0", "Flamethrower", 0, 0, 100, 100,
          {"Weapon_FlameThrower_Player", pistol, timed});
  soldier("CnC_Nod_Engineer_0", "Engineer", 0, 0, 100, 100,
          {"Weapon_RepairGun_Player", pistol, "Weapon_MineRemote_Player", timed});
  soldier("CnC_Nod_RocketSoldier_2SF", "Black Hand Laser Chaingunner", 0, 450, 200, 100,
          {"Weapon_LaserChaingun_Player", pistol, timed});
  soldier("CnC_Nod_Minigunner_2SF", "Black Hand Sniper", 0, 500, 200, 100,
          {"Weapon_SniperRifle_Player", pistol, timed});
  soldier("CnC_Nod_Technician_0", "Technician", 0, 350, 150, 150,
          {"Weapon_RepairGun_Player", pistol, "Weapon_MineRemote_Player", timed,
           "Weapon_MineProximity_Player"});
  soldier("CnC_Nod_Minigunner_3Boss", "Sakura", 0, 1000, 250, 200,
          {"Weapon_RamjetRifle_Player", pistol, timed});
  soldier("CnC_Nod_RocketSoldier_3Boss", "Raveshaw", 0, 1000, 250, 200,
          {"Weapon_Railgun_Player", pistol, timed});

  auto vehicle = [&](const char* name, const char* shown, int team, int cost, float health,
                     float shield, int kind, int seats, bool sold) {
    Preset p;
    p.name = name;
    if (shown != nullptr) p.translated = shown;
    p.kind = ObjectKind::Vehicle;
    p.team = team;
    p.definition.Cost = cost;
    p.health = health;
    p.shield = shield;
    p.vehicleKind = kind;
    p.seats = seats;
    if (sold) {
      p.purchase = PurchaseKind::Vehicle;
      p.sellingTeam = team;
    }
    AddPreset(std::move(p));
  };
  vehicle("CnC_GDI_Humm-vee", "Humm-vee", 1, 350, 250, 150, 0, 2, true);
  vehicle("CnC_GDI_APC", "GDI APC", 1, 500, 300, 300, 1, 5, true);
  vehicle("CnC_GDI_MRLS", "Mobile Rocket Launcher", 1, 450, 200, 200, 1, 1, true);
  vehicle("CnC_GDI_Medium_Tank", "Medium Tank", 1, 800, 400, 400, 1, 2, true);
  vehicle("CnC_GDI_Mammoth_Tank", "Mammoth Tank", 1, 1500, 600, 600, 1, 2, true);
  vehicle("CnC_Nod_Buggy", "Buggy", 0, 300, 250, 100, 0, 2, true);
  vehicle("CnC_Nod_APC", "Nod APC", 0, 500, 300, 300, 1, 5, true);
  vehicle("CnC_Nod_Mobile_Artillery", "Mobile Artillery", 0, 450, 200, 200, 1, 1, true);
  vehicle("CnC_Nod_Light_Tank", "Light Tank", 0, 600, 350, 350, 1, 2, true);
  vehicle("CnC_Nod_Flame_Tank", "Flame Tank", 0, 800, 400, 400, 1, 2, true);
  vehicle("CnC_Nod_Stealth_Tank", "Stealth Tank", 0, 900, 300, 300, 1, 1, true);
  // Harvesters have no translated name; the settings INI names them.
  vehicle("CnC_GDI_Harvester", nullptr, 1, 0, 1000, 1000, 1, 0, false);
  vehicle("CnC_Nod_Harvester", nullptr, 0, 0, 1000, 1000, 1, 0, false);
  vehicle("gdi_guard_tower", "Guard Tower", 1, 0, 300, 300, 4, 0, false);
  vehicle("nod_turret_mp_improved", "Turret", 0, 0, 300, 300, 4, 0, false);

  auto building = [&](const char* name, const char* shown, int team, BuildingRole role) {
    Preset p;
    p.name = name;
    p.translated = shown;
    p.kind = ObjectKind::Building;
    p.team = team;
    p.health = 800;
    p.shield = 800;
    p.role = role;
    AddPreset(std::move(p));
  };
  building("mp_GDI_Barracks", "Barracks", 1, BuildingRole::Barracks);
  building("mp_GDI_War_Factory", "Weapons Factory", 1, BuildingRole::Factory);
  building("mp_GDI_Refinery", "Tiberium Refinery", 1, BuildingRole::Refinery);
  building("mp_GDI_Power_Plant", "Power Plant", 1, BuildingRole::Power);
  building("mp_GDI_Advanced_Guard_Tower", "Advanced Guard Tower", 1, BuildingRole::Defence);
  building("mp_Hand_of_Nod", "Hand of Nod", 0, BuildingRole::Barracks);
  building("mp_Nod_Airstrip", "Airstrip", 0, BuildingRole::Factory);
  building("mp_Nod_Refinery", "Tiberium Refinery", 0, BuildingRole::Refinery);
  building("mp_Nod_Power_Plant", "Power Plant", 0, BuildingRole::Power);
  building("mp_Nod_Obelisk", "Obelisk of Light", 0, BuildingRole::Defence);

  auto simple = [&](const char* name, const char* shown, ObjectKind kind, int team, float health,
                    float shield) {
    Preset p;
    p.name = name;
    if (shown != nullptr) p.translated = shown;
    p.kind = kind;
    p.team = team;
    p.health = health;
    p.shield = shield;
    AddPreset(std::move(p));
  };
  simple("Beacon_Ion_Cannon", "Ion Cannon Beacon", ObjectKind::Beacon, -1, 200, 0);
  simple("Beacon_Nuclear_Strike", "Nuclear Strike Beacon", ObjectKind::Beacon, -1, 200, 0);
  simple("C4_Remote", "Remote C4", ObjectKind::C4, -1, 25, 0);
  simple("C4_Timed", "Timed C4", ObjectKind::C4, -1, 25, 0);
  simple("C4_Proximity", "Proximity C4", ObjectKind::C4, -1, 25, 0);
  simple("POW_Health_100", "Health", ObjectKind::Powerup, -1, 1, 0);
  simple("POW_Armor_100", "Armor", ObjectKind::Powerup, -1, 1, 0);
  simple("POW_Crate", nullptr, ObjectKind::Powerup, -1, 1, 0);
  simple("Invisible_Object", nullptr, ObjectKind::Simple, -1, 1, 0);
  simple("GDI_Purchase_Terminal", "Purchase Terminal", ObjectKind::Simple, 1, 1, 0);
  simple("Nod_Purchase_Terminal", "Purchase Terminal", ObjectKind::Simple, 0, 1, 0);
  simple("GDI_Beacon_Pedestal", "Beacon Pedestal", ObjectKind::Simple, 1, 1, 0);
  simple("Nod_Beacon_Pedestal", "Beacon Pedestal", ObjectKind::Simple, 0, 1, 0);

  auto powerup = [&](const char* name, const char* shown, int team, int cost, const char* grants,
                     float refill) {
    Preset p;
    p.name = name;
    p.translated = shown;
    p.kind = ObjectKind::Powerup;
    p.health = 1;
    p.definition.Cost = cost;
    p.purchase = PurchaseKind::Powerup;
    p.sellingTeam = team;
    if (grants != nullptr) p.grants = grants;
    p.refill = refill;
    AddPreset(std::move(p));
  };
  powerup("CnC_POW_IonCannonBeacon_Player", "Ion Cannon Beacon", 1, 1000,
          "Weapon_IonCannonBeacon_Player", 0);
  powerup("CnC_POW_Nuclear_Missle_Beacon", "Nuclear Strike Beacon", 0, 1000,
          "Weapon_NukeBeacon_Player", 0);
  powerup("CnC_POW_Refill", "Refill", kAnyTeam, 0, nullptr, 10000);
}

void Server::LoadSettings() {
  settings_ = ParseIni(
      "[Translated_Preset]\n"
      "CnC_GDI_Harvester=GDI Harvester\n"
      "CnC_Nod_Harvester=Nod Harvester\n"
      "POW_Crate=Crate\n"
      "Invisible_Object=Invisible Object\n");
  if (std::optional<HostIni> file = ReadIniFile(options_.settingsFile))
    settings_ = std::move(*file);
  const HostIni* ini = &settings_;
  info_.MaxPlayers = IniInt(ini, "Server", "MaxPlayers", 32);
  startingCredits_ = IniFloat(ini, "Server", "StartingCredits", 0);
  creditsPerSecond_ = IniFloat(ini, "Server", "CreditsPerSecond", 0);
  timeLimitMinutes_ = IniInt(ini, "Server", "TimeLimitMinutes", 0);
  minPlayers_ = IniInt(ini, "Server", "MinPlayers", 1);
  vehicleLimit_ = IniInt(ini, "Server", "VehicleLimit", 8);
  mineLimit_ = static_cast<uint8_t>(IniInt(ini, "Server", "MineLimit", 30));
  std::string owner = "hostsim", title = "hostsim game server";
  if (const std::string* v = IniFind(*ini, "Server", "Owner")) owner = *v;
  if (const std::string* v = IniFind(*ini, "Server", "Title")) title = *v;
  std::wcsncpy(info_.Owner, Widen(owner).c_str(), kMapNameChars - 1);
  std::wcsncpy(info_.Title, Widen(title).c_str(), kMapNameChars - 1);
  std::vector<std::string> rotation;
  for (int n = 1; n <= kRotationSlots; ++n) {
    char key[8];
    std::snprintf(key, sizeof key, "%02d", n);
    const std::string* map = IniFind(*ini, "Rotation", key);
    if (map == nullptr) break;
    rotation.push_back(*map);
  }
  if (rotation.empty()) {
    for (const char* name : {"C&C_Field.mix", "C&C_Under.mix", "C&C_Islands.mix", "C&C_Complex.mix",
                             "C&C_City_Flying.mix"}) {
      rotation.push_back(name);
    }
  }
  SetRotation(rotation);
  info_.WinnerId = -1;
  info_.WinType = 1;
}

void Server::SetRotation(const std::vector<std::string>& maps) {
  std::memset(info_.Rotation, 0, sizeof(info_.Rotation));
  for (size_t i = 0; i < maps.size() && i < static_cast<size_t>(kRotationSlots); ++i) {
    std::strncpy(info_.Rotation[i], maps[i].c_str(), kMapNameChars - 1);
  }
}

const Preset* Server::FindPreset(const std::string& name) const {
  auto it = presetsByName_.find(Lower(name));
  return it == presetsByName_.end() ? nullptr : it->second;
}

const Preset* Server::FindPresetById(int id) const {
  auto it = presetsById_.find(id);
  return it == presetsById_.end() ? nullptr : it->second;
}

// ---- objects -------------------------------------------------------------------

GameObject* Server::NewObject(const Preset* preset, Vector3 position, int team, bool notify) {
  auto object = std::make_unique<GameObject>();
  GameObject* o = object.get();
  o->Serial = nextSerial_++;
  o->Kind = preset->kind;
  o->Type = preset;
  o->Team = preset->team >= 0 ? preset->team : team;
  o->Position = position;
  o->Health = o->MaxHealth = preset->health;
  o->Shield = o->MaxShield = preset->shield;
  o->Weapons = preset->weapons;
  if (o->Kind == ObjectKind::Vehicle)
    o->Occupants.assign(static_cast<size_t>(preset->seats), nullptr);
  objects_.push_back(std::move(object));
  live_[o] = o;
  if (notify) NotifyCreated(o);
  return o;
}

void Server::NotifyCreated(GameObject* object) {
  ++depth_;
  std::vector<ObjectCreateHookRecord*> hooks = createHooks_;
  for (ObjectCreateHookRecord* record : hooks) {
    if (!IsValidObject(object)) break;
    if (record != nullptr && record->Callback != nullptr) {
      PluginCall call(*this, "object created");
      record->Callback(record->Data, object);
    }
  }
  --depth_;
}

GameObject* Server::ObjectBySerial(uint64_t serial) const {
  for (const auto& object : objects_) {
    if (object->Serial == serial && !object->Dying) return object.get();
  }
  return nullptr;
}

std::vector<GameObject*> Server::Objects() const {
  std::vector<GameObject*> list;
  for (const auto& object : objects_) {
    if (!object->Dying) list.push_back(object.get());
  }
  return list;
}

std::vector<std::string> Server::ScriptNames(GameObject* object) const {
  std::vector<std::string> names;
  if (object == nullptr || live_.count(object) == 0) return names;
  for (const auto& attached : object->Scripts) {
    if (!attached->removed) names.push_back(attached->name);
  }
  return names;
}

void Server::SpawnSoldier(HostPlayer* player) {
  const Preset* preset = FindPreset(player->Character);
  if (preset == nullptr || preset->kind != ObjectKind::Soldier || preset->team != player->Team) {
    // Team 2 (on no side) plays the Nod soldier under its own team number.
    preset = FindPreset(player->Team == 1 ? "CnC_GDI_MiniGunner_0" : "CnC_Nod_Minigunner_0");
  }
  player->Character = preset->name;
  float x = player->Team == 1 ? 100.0f : -100.0f;
  GameObject* soldier =
      NewObject(preset, {x, static_cast<float>(player->Id), 0}, player->Team, false);
  soldier->Team = player->Team;
  soldier->PlayerId = player->Id;
  player->Soldier = soldier;
  player->InGame = true;
  NotifyCreated(soldier);
}

void Server::RemoveObjectNow(GameObject* object) {
  // Its scripts go with it (no event is running: this is a settle point).
  for (auto& attached : object->Scripts) {
    removedScripts_.erase(
        std::remove(removedScripts_.begin(), removedScripts_.end(), attached.get()),
        removedScripts_.end());
    RemoveScriptNow(attached.get());
  }
  object->Scripts.clear();
  // Detach from everything that points at it.
  if (object->Vehicle != nullptr) {
    for (auto& seat : object->Vehicle->Occupants) {
      if (seat == object) seat = nullptr;
    }
  }
  for (auto& seat : object->Occupants) {
    if (seat != nullptr) seat->Vehicle = nullptr;
  }
  for (auto& other : objects_) {
    if (other->Target == object) other->Target = nullptr;
    if (other->Marker == object) other->Marker = nullptr;
  }
  if (object->PlayerId > 0) {
    HostPlayer* player = Player(object->PlayerId);
    if (player != nullptr && player->Soldier == object) player->Soldier = nullptr;
  }
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [object](const Timer& t) { return t.object == object; }),
                timers_.end());
  customs_.erase(std::remove_if(customs_.begin(), customs_.end(),
                                [object](const DelayedCustom& c) { return c.target == object; }),
                 customs_.end());
  for (auto& c : customs_) {
    if (c.sender == object) c.sender = nullptr;
  }
  live_.erase(object);
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if (it->get() == object) {
      // Kept a while before its memory is reused, so that a stale pointer a
      // plug-in still holds is seen as invalid rather than as a new object.
      graveyard_.push_back(std::move(*it));
      if (graveyard_.size() > kGraveyardSize) graveyard_.pop_front();
      objects_.erase(it);
      break;
    }
  }
}

// Runs the work that waits for no event to be in progress: destroyed objects
// get their Destroyed events and go, removed scripts are freed, players whose
// soldier is gone respawn.
void Server::Settle() {
  if (depth_ > 0 || settling_) return;
  settling_ = true;
  for (int pass = 0; pass < 100; ++pass) {
    bool work = false;
    std::vector<GameObject*> dying;
    for (auto& object : objects_) {
      if (object->Dying) dying.push_back(object.get());
    }
    for (GameObject* object : dying) {
      work = true;
      if (object->Marker != nullptr) DestroyObject(object->Marker);
      DestroyScripts(object, true);
      RemoveObjectNow(object);
    }
    if (!removedScripts_.empty()) {
      work = true;
      SweepScripts();
    }
    if (mapLoaded_) {
      for (auto& player : players_) {
        if (player && player->Active && player->Soldier == nullptr) {
          work = true;
          SpawnSoldier(player.get());
        }
      }
    }
    if (!work) break;
  }
  settling_ = false;
  // A game over or restart asked for during an event happens now that no
  // event is running any more.
  if (!pendingMap_.empty()) {
    std::string map = pendingMap_;
    LoadMap(map);
  } else if (mapLoaded_ && restartPending_) {
    restartPending_ = false;
    gameOverPending_ = false;
    LoadMap(info_.MapName);
  } else if (mapLoaded_ && gameOverPending_) {
    gameOverPending_ = false;
    EndGame(pendingWinType_, pendingWinner_);
  }
}

void Server::ClearWorld() {
  ++depth_;
  for (auto& object : objects_) DestroyScripts(object.get(), mapLoaded_ && library_.IsOpen());
  --depth_;
  for (auto& object : objects_) {
    for (auto& attached : object->Scripts) RemoveScriptNow(attached.get());
  }
  removedScripts_.clear();
  for (auto& object : objects_) {
    graveyard_.push_back(std::move(object));
    if (graveyard_.size() > kGraveyardSize) graveyard_.pop_front();
  }
  objects_.clear();
  live_.clear();
  timers_.clear();
  customs_.clear();
  for (auto& player : players_) {
    if (player) {
      player->Soldier = nullptr;
      player->InGame = false;
    }
  }
}

// ---- players ---------------------------------------------------------------------

HostPlayer* Server::Player(int id) const {
  if (id < 1 || id > kMaxPlayerId) return nullptr;
  return players_[id].get();
}

HostPlayer* Server::PlayerByName(const std::wstring& name) const {
  std::wstring wanted = LowerWide(name);
  for (const auto& player : players_) {
    if (player && LowerWide(player->Name) == wanted) return player.get();
  }
  return nullptr;
}

std::vector<HostPlayer*> Server::Players() const {
  std::vector<HostPlayer*> list;
  for (const auto& player : players_) {
    if (player) list.push_back(player.get());
  }
  return list;
}

bool Server::IsKicked(const std::wstring& name) const {
  std::wstring wanted = LowerWide(name);
  for (const auto& kicked : kicked_) {
    if (LowerWide(kicked) == wanted) return true;
  }
  return false;
}

void Server::AddLog(int id, const std::string& kind, const std::string& text) {
  HostPlayer* player = Player(id);
  if (player == nullptr) return;
  logs_[player->Name].push_back({kind, text});
}

const std::vector<LogEntry>* Server::PlayerLog(const std::wstring& name) const {
  for (const auto& [owner, log] : logs_) {
    if (LowerWide(owner) == LowerWide(name)) return &log;
  }
  return nullptr;
}

std::vector<std::string> Server::PlayerLogLines(const std::wstring& name) const {
  std::vector<std::string> lines;
  if (const std::vector<LogEntry>* log = PlayerLog(name)) {
    for (const LogEntry& entry : *log) lines.push_back(entry.Render());
  }
  return lines;
}

void Server::Broadcast(const std::string& kind, const std::string& text, int team) {
  for (auto& player : players_) {
    if (player && player->Active && (team == -99 || player->Team == team)) {
      logs_[player->Name].push_back({kind, text});
    }
  }
}

void Server::UpdateGameInfoCounts() {
  int count = 0;
  for (auto& player : players_) {
    if (player && player->Active) ++count;
  }
  info_.PlayerCount = count;
}

int Server::Connect(const std::wstring& name, const std::string& address, int team,
                    float scriptsVersion) {
  std::string narrow = Narrow(name);
  if (name.empty() || name.size() > 31 || name.find_first_of(L" \t\r\n") != std::wstring::npos) {
    Print("[hostsim] Connection refused: invalid name \"" + narrow + "\"\n");
    return -1;
  }
  if (PlayerByName(name) != nullptr) {
    Print("[hostsim] Connection refused: " + narrow + " is already in the game\n");
    return -1;
  }
  if (IsKicked(name)) {
    Print("[hostsim] Connection refused: " + narrow + " was kicked\n");
    return -1;
  }
  // The slot request (see code_image.h): 0 lets the player in.
  if (SlotDecision(name) != 0) {
    Print("[hostsim] Connection refused: the server is full (" + narrow + ")\n");
    return -1;
  }
  int id = 0;
  for (int candidate = 1; candidate <= kMaxPlayerId; ++candidate) {
    if (!players_[candidate]) {
      id = candidate;
      break;
    }
  }
  if (id == 0) {
    Print("[hostsim] Connection refused: no free player id (" + narrow + ")\n");
    return -1;
  }
  StartButton(narrow);
  if (team < 0 || team > 2) {
    team = GetTeamPlayerCount(1) < GetTeamPlayerCount(0) ? 1 : 0;
  }
  auto player = std::make_unique<HostPlayer>();
  player->Id = id;
  player->Name = name;
  player->NarrowName = narrow;
  player->Team = team;
  player->Credits = startingCredits_;
  player->Address = address;
  player->Ping = 50;
  player->Bandwidth = 250000;
  player->Kbps = 250;
  player->JoinTime = GameTime();
  player->Active = true;
  player->ScriptsVersion = scriptsVersion;
  HostPlayer* p = player.get();
  players_[id] = std::move(player);
  UpdateGameInfoCounts();
  logs_[name];  // the log exists from the first connection on
  ++depth_;
  std::vector<VersionHook> hooks = versionHooks_;
  for (VersionHook hook : hooks) {
    PluginCall call(*this, "version");
    hook(id, scriptsVersion);
  }
  Print("Player " + narrow + " joined the game\n");
  if (library_.IsOpen() && library_.Entry().SSGM_Player_Join_Hook != nullptr) {
    PluginCall call(*this, "join");
    library_.Entry().SSGM_Player_Join_Hook(id, p->Name.c_str());
  }
  --depth_;
  if (players_[id].get() == p && p->Active && mapLoaded_ && p->Soldier == nullptr) SpawnSoldier(p);
  Settle();
  return players_[id].get() == p ? id : -1;
}

void Server::RemovePlayer(int id, const char* reason) {
  HostPlayer* player = Player(id);
  if (player == nullptr || !player->Active) return;
  player->Active = false;
  player->InGame = false;
  Print("Player " + player->NarrowName + " left the game" +
        (reason != nullptr ? std::string(" (") + reason + ")" : std::string()) + "\n");
  ++depth_;
  if (library_.IsOpen() && library_.Entry().SSGM_Player_Leave_Hook != nullptr) {
    PluginCall call(*this, "leave");
    library_.Entry().SSGM_Player_Leave_Hook(id);
  }
  --depth_;
  if (player->Soldier != nullptr) {
    ExitVehicle(id);
    DestroyObject(player->Soldier);
  }
  Settle();
  players_[id].reset();
  UpdateGameInfoCounts();
}

void Server::Disconnect(int id) { RemovePlayer(id, nullptr); }

void Server::SelectWeapon(int id, const std::string& weapon) {
  HostPlayer* player = Player(id);
  if (player == nullptr || player->Soldier == nullptr) return;
  GameObject* soldier = player->Soldier;
  for (size_t i = 0; i < soldier->Weapons.size(); ++i) {
    if (EqualsNoCase(soldier->Weapons[i], weapon)) {
      soldier->WeaponInHand = i;
      return;
    }
  }
  const Preset* preset = FindPreset(weapon);
  soldier->Weapons.push_back(preset != nullptr ? preset->name : weapon);
  soldier->WeaponInHand = soldier->Weapons.size() - 1;
}

void Server::MovePlayer(int id, Vector3 position) {
  HostPlayer* player = Player(id);
  if (player == nullptr || player->Soldier == nullptr) return;
  GameObject* carrier =
      player->Soldier->Vehicle != nullptr ? player->Soldier->Vehicle : player->Soldier;
  carrier->Position = position;
  for (GameObject* seat : carrier->Occupants) {
    if (seat != nullptr) seat->Position = position;
  }
  player->Soldier->Position = position;
}

GameObject* Server::EnterVehicle(int id, GameObject* vehicle) {
  HostPlayer* player = Player(id);
  if (player == nullptr || player->Soldier == nullptr || !IsValidObject(vehicle) ||
      vehicle->Kind != ObjectKind::Vehicle || vehicle->Dead) {
    return nullptr;
  }
  GameObject* soldier = player->Soldier;
  if (soldier->Vehicle != nullptr) return nullptr;
  for (auto& seat : vehicle->Occupants) {
    if (seat == nullptr) {
      bool driving = &seat == &vehicle->Occupants[0];
      // An enemy vehicle can be taken only when it is empty.
      if (vehicle->Team != soldier->Team) {
        bool empty = std::all_of(vehicle->Occupants.begin(), vehicle->Occupants.end(),
                                 [](GameObject* o) { return o == nullptr; });
        if (!empty) return nullptr;
        vehicle->Team = soldier->Team;
      }
      (void)driving;
      seat = soldier;
      soldier->Vehicle = vehicle;
      soldier->Position = vehicle->Position;
      return vehicle;
    }
  }
  return nullptr;
}

void Server::ExitVehicle(int id) {
  HostPlayer* player = Player(id);
  if (player == nullptr || player->Soldier == nullptr) return;
  ForceExitVehicle(player->Soldier);
}

bool Server::BuildingAlive(int team, BuildingRole role) const {
  for (const auto& object : objects_) {
    if (object->Kind == ObjectKind::Building && object->Team == team &&
        object->Type->role == role && !object->Dead && !object->Dying) {
      return true;
    }
  }
  return false;
}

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
  int kind = static_cast<int>(item->purchase);
  float cost = static_cast<float>(item->definition.Cost);
  // No power: everything costs double.
  if (!BuildingAlive(player->Team, BuildingRole::Power)) cost *= 2;
  bool failed = false;
  std::string why;
  ++depth_;
  for (const PurchaseHookEntry& entry : std::vector<PurchaseHookEntry>(purchaseHooks_[kind])) {
    PluginCall call(*this, "purchase");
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
  if (!failed && !IsValidObject(buyer)) {
    failed = true;
    why = "no soldier";
  }
  if (!failed) {
    player->Credits -= cost;
    switch (item->purchase) {
      case PurchaseKind::Character:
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
  for (const MonitorHookEntry& entry : std::vector<MonitorHookEntry>(monitorHooks_[kind])) {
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
  if (damager == nullptr || live_.count(damager) == 0 || damager->Dying) return nullptr;
  if (damager->Kind == ObjectKind::Vehicle && !damager->Occupants.empty() &&
      damager->Occupants[0] != nullptr) {
    return damager->Occupants[0];
  }
  return damager;
}

void Server::AwardPoints(GameObject* damager, GameObject* victim, float amount) {
  if (damager == nullptr || damager->PlayerId < 1 || damager->Team == victim->Team) return;
  HostPlayer* player = Player(damager->PlayerId);
  if (player == nullptr) return;
  player->Score += amount;
  player->Credits += amount;
  if (player->Team == 0 || player->Team == 1) teamScore_[player->Team] += amount;
}

void Server::Damage(GameObject* object, float amount, const std::string& warhead,
                    GameObject* damager, bool headshot) {
  if (!IsValidObject(object) || object->Dead || !std::isfinite(amount) || amount == 0) return;
  if (amount > 0 && !PlayAllowed()) return;  // a stopped or pending game: nobody is hurt
  damager = ResolveDamager(damager);
  bool enemyBeacon =
      object->Kind == ObjectKind::Beacon && damager != nullptr && damager->Team != object->Team;
  if (amount > 0 && damager != nullptr && damager != object && damager->Team == object->Team &&
      object->Kind != ObjectKind::Simple) {
    return;  // no friendly fire
  }
  float dealt = 0;
  if (amount > 0 || enemyBeacon) {
    // Damage, or the disarming of an enemy beacon (a repair gun on it).
    float left = std::fabs(amount);
    float fromShield = std::min(left, object->Shield);
    object->Shield -= fromShield;
    left -= fromShield;
    float fromHealth = std::min(left, object->Health);
    object->Health -= fromHealth;
    dealt = fromShield + fromHealth;
    if (amount > 0) AwardPoints(damager, object, dealt * kDamagePoints);
  } else {
    float left = -amount;
    float toHealth = std::min(left, object->MaxHealth - object->Health);
    object->Health += toHealth;
    left -= toHealth;
    object->Shield += std::min(left, object->MaxShield - object->Shield);
  }
  (void)warhead;
  ++depth_;
  ForEachScript(object, [&](ScriptImpClass* script) { script->Damaged(object, damager, amount); });
  --depth_;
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
    victim->Shield = 0;
    victim->Health = 0;
    HandleDeath(victim, resolved, headshot);
    Settle();
    return;
  }
  Damage(victim, victim->Health + victim->Shield + 1, "Death", killer, headshot);
}

void Server::HandleDeath(GameObject* victim, GameObject* killer, bool headshot) {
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
  ForEachScript(victim, [&](ScriptImpClass* script) { script->Killed(victim, killer); });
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
  soldier->Weapons.erase(it);
  soldier->WeaponInHand = 0;
  if (pedestal) {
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
    if (mineLimit_ == 0) return nullptr;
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
  ForEachScript(powerup, [&](ScriptImpClass* script) {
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
  for (GameObject* c4 : charges) Detonate(c4);
  Settle();
  return static_cast<int>(charges.size());
}

void Server::Detonate(GameObject* explosive) {
  if (!IsValidObject(explosive)) return;
  HostPlayer* owner = Player(explosive->OwnerId);
  GameObject* by = owner != nullptr ? owner->Soldier : nullptr;
  GameObject* target = explosive->Target;
  explosive->Dying = true;
  if (explosive->Kind == ObjectKind::Beacon) {
    if (explosive->OnPedestal && mapLoaded_) {
      gameOverPending_ = true;
      pendingWinType_ = 4;
      pendingWinner_ = explosive->Team;
    } else if (target != nullptr && IsValidObject(target)) {
      Kill(target, by, false);
    }
  } else if (target != nullptr && IsValidObject(target)) {
    Damage(target, kC4Damage, "C4", by, false);
  }
}

// ---- maps and the end of a game --------------------------------------------------------

int Server::NextMapIndex() const {
  int next = info_.CurrentMapIndex + 1;
  if (next >= kRotationSlots || info_.Rotation[next][0] == '\0') next = 0;
  return next;
}

void Server::LoadMap(const std::string& name) {
  if (depth_ > 0) {
    // Never while an event runs: the world it runs in would go away.
    pendingMap_ = name;
    return;
  }
  pendingMap_.clear();
  ClearWorld();
  mapLoaded_ = false;
  std::strncpy(info_.MapName, name.c_str(), kMapNameChars - 1);
  info_.MapName[kMapNameChars - 1] = '\0';
  for (int i = 0; i < kRotationSlots; ++i) {
    if (EqualsNoCase(info_.Rotation[i], name)) {
      info_.CurrentMapIndex = i;
      break;
    }
  }
  levelTime_ = 0;
  incomeSeconds_ = 0;
  info_.TimeValue = 0;
  teamScore_[0] = teamScore_[1] = 0;
  gameOverPending_ = false;
  restartPending_ = false;
  for (auto& player : players_) {
    if (!player) continue;
    player->Score = 0;
    player->Kills = player->Deaths = player->VehicleKills = player->BuildingKills = 0;
    player->Headshots = 0;
    player->Credits = startingCredits_;
    player->Character.clear();
  }
  bool defences = true;
  for (const MapLayout& layout : kMaps) {
    if (EqualsNoCase(layout.name, name)) defences = layout.baseDefences;
  }
  auto place = [&](const char* preset, float x, float y) {
    NewObject(FindPreset(preset), {x, y, 0}, -1, true);
  };
  place("mp_GDI_Barracks", 120, 20);
  place("mp_GDI_War_Factory", 140, 0);
  place("mp_GDI_Refinery", 120, -20);
  place("mp_GDI_Power_Plant", 160, 20);
  if (defences) place("mp_GDI_Advanced_Guard_Tower", 100, 40);
  place("mp_Hand_of_Nod", -120, 20);
  place("mp_Nod_Airstrip", -140, 0);
  place("mp_Nod_Refinery", -120, -20);
  place("mp_Nod_Power_Plant", -160, 20);
  if (defences) place("mp_Nod_Obelisk", -100, 40);
  place("GDI_Purchase_Terminal", 121, 21);
  place("Nod_Purchase_Terminal", -121, 21);
  place("GDI_Beacon_Pedestal", 122, 22);
  place("Nod_Beacon_Pedestal", -122, 22);
  place("CnC_GDI_Harvester", 110, -30);
  place("CnC_Nod_Harvester", -110, -30);
  Print("Level " + name + " loaded\n");
  ++depth_;
  if (library_.IsOpen() && library_.Entry().SSGM_Level_Loaded_Hook != nullptr) {
    PluginCall call(*this, "level loaded");
    library_.Entry().SSGM_Level_Loaded_Hook();
  }
  --depth_;
  mapLoaded_ = true;
  Settle();  // players spawn on the new map
}

void Server::Start() {
  if (mapLoaded_) return;
  info_.CurrentMapIndex = 0;
  LoadMap(info_.Rotation[0][0] != '\0' ? info_.Rotation[0] : "C&C_Field.mix");
}

float Server::TeamScore(int team) const { return team == 0 || team == 1 ? teamScore_[team] : 0.0f; }

void Server::EndGame(int winType, int winningTeam) {
  if (!mapLoaded_) return;
  if (depth_ > 0) {
    gameOverPending_ = true;
    pendingWinType_ = winType;
    pendingWinner_ = winningTeam;
    return;
  }
  if (winningTeam == -2) winningTeam = teamScore_[1] > teamScore_[0] ? 1 : 0;
  // The winner is the best player of the winning team; the MVP the best overall.
  HostPlayer* winner = nullptr;
  HostPlayer* mvp = nullptr;
  for (auto& player : players_) {
    if (!player || !player->Active) continue;
    if (player->Team == winningTeam && (winner == nullptr || player->Score > winner->Score)) {
      winner = player.get();
    }
    if (mvp == nullptr || player->Score > mvp->Score) mvp = player.get();
  }
  info_.WinnerId = winner != nullptr ? winner->Id : -1;
  info_.WinType = winType;
  if (mvp != nullptr) {
    mvpCount_ = mvp->Name == lastMvp_ ? mvpCount_ + 1 : 1;
    lastMvp_ = mvp->Name;
  } else {
    mvpCount_ = 0;
    lastMvp_.clear();
  }
  std::wcsncpy(info_.MvpName, lastMvp_.c_str(), kMapNameChars - 1);
  info_.MvpName[kMapNameChars - 1] = 0;
  info_.MvpCount = mvpCount_;
  int next = NextMapIndex();
  std::string nextMap = info_.Rotation[next];
  if (nextMap.empty()) nextMap = info_.MapName;
  // The record names the next map while the game-over hook runs.
  std::string ended = info_.MapName;
  std::strncpy(info_.MapName, nextMap.c_str(), kMapNameChars - 1);
  for (auto& player : players_) {
    if (player) player->InGame = false;
  }
  Print("Game over: " + std::string(winningTeam == 1 ? "GDI" : "Nod") + " wins (win type " +
        std::to_string(winType) + ") on " + ended + "\n");
  Broadcast("host", std::string(winningTeam == 1 ? "GDI" : "Nod") + " wins");
  ++depth_;
  if (library_.IsOpen() && library_.Entry().SSGM_GameOver_Hook != nullptr) {
    PluginCall call(*this, "game over");
    library_.Entry().SSGM_GameOver_Hook();
  }
  --depth_;
  info_.CurrentMapIndex = next;
  LoadMap(nextMap);
}

}  // namespace hostsim
