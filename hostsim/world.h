// The simulated world: presets, objects and players. The host kit declares
// GameObject and HostPlayer opaque; hostsim defines them here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostkit/host_types.h"
#include "hostkit/scripts.h"

namespace hostsim {

enum class ObjectKind { Simple, Soldier, Vehicle, Building, Beacon, C4, Powerup };

// What a purchase terminal sells a preset as (the purchase hook kinds).
enum class PurchaseKind { None = -1, Powerup = 0, Character = 1, Vehicle = 2 };

// The role a building plays for the server's rules.
enum class BuildingRole { Other, Barracks, Factory, Refinery, Power, Defence };

// The selling team of a preset every team's terminal sells.
constexpr int kAnyTeam = 2;

struct Preset {
  PresetDefinition definition{};  // Name points into `name`
  std::string name;
  ObjectKind kind = ObjectKind::Simple;
  float health = 100;
  float shield = 0;
  int team = -1;                     // the team of objects made from it; -1 takes the creator's
  int vehicleKind = 0;               // 0 car, 1 tank, 2 bike, 3 flying, 4 turret
  int seats = 0;                     // vehicles: driver first
  std::vector<std::string> weapons;  // soldiers: weapon presets, the first in hand
  PurchaseKind purchase = PurchaseKind::None;
  int sellingTeam = -1;  // terminal team that sells it
  BuildingRole role = BuildingRole::Other;
  std::string grants;      // powerups: weapon preset given to the buyer
  float refill = 0;        // powerups: health and shield restored
  std::string translated;  // display name; empty: none ("No String")
  std::wstring translatedWide;
};

struct AttachedScript {
  ScriptImpClass* script = nullptr;
  GameObject* object = nullptr;
  std::string name;
  std::unique_ptr<char[]> parameters;  // HostAttach keeps a pointer to it
  bool removed = false;
  std::unordered_map<std::string, std::string> parameterCache;  // GetScriptParameter results
};

// One line of what a player saw or heard.
struct LogEntry {
  std::string kind;  // "public", "team", "private", "host", "admin", "page", "sound", ...
  std::string text;
  std::string Render() const;
};

}  // namespace hostsim

struct GameObject {
  uint64_t Serial = 0;  // unique for the life of the server; "#N" in sim commands
  hostsim::ObjectKind Kind = hostsim::ObjectKind::Simple;
  const hostsim::Preset* Type = nullptr;
  int Team = -1;
  Vector3 Position{0, 0, 0};
  float Health = 0, MaxHealth = 0, Shield = 0, MaxShield = 0;
  int PlayerId = -1;                   // soldiers of players
  GameObject* Vehicle = nullptr;       // soldiers: the vehicle they sit in
  std::vector<GameObject*> Occupants;  // vehicles: seat 0 is the driver (null when empty)
  std::vector<std::string> Weapons;    // soldiers
  size_t WeaponInHand = 0;
  int OwnerId = -1;              // beacons and C4: the player who placed them
  GameObject* Marker = nullptr;  // beacons: the invisible marker object
  GameObject* Target = nullptr;  // beacons, C4: what the explosion hits
  bool OnPedestal = false;
  std::string C4Mode;     // "remote", "timed", "proximity"
  double DetonateAt = 0;  // level time of the explosion; 0: never by itself
  bool Dead = false;      // health reached 0 (buildings stay as ruins)
  bool Dying = false;     // destroyed; gone at the next settle point
  std::vector<std::unique_ptr<hostsim::AttachedScript>> Scripts;
};

struct HostPlayer {
  int Id = 0;
  std::wstring Name;
  std::string NarrowName;
  int Team = 0;
  float Credits = 0;
  float Score = 0;
  int Kills = 0, Deaths = 0, VehicleKills = 0, BuildingKills = 0, Headshots = 0;
  std::string Address;
  int Ping = 0, Kbps = 0, Bandwidth = 0;
  double JoinTime = 0;  // game time of the connection
  bool InGame = false;  // loaded the current map and has a soldier
  bool Active = false;  // connected and not leaving
  float ScriptsVersion = 0;
  GameObject* Soldier = nullptr;
  std::string Character;  // preset of his soldier
};
