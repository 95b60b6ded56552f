// The preset catalogue (soldiers, vehicles, buildings, weapons, powerups and
// what the terminals sell), the translated strings and the host's settings
// file.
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
// Base of the string ids given to preset names. The preset's index is added to it, so a preset
// without a shown name leaves a gap in the ids.
constexpr int kFirstPresetString = 7000;

}  // namespace

// ---- catalogue ---------------------------------------------------------------

void Server::AddPreset(Preset preset) {
  // The preset gets its own heap object because definition.Name and both lookup maps point into
  // it. When presets_ grows, only the owning pointers move and the Preset stays where it is.
  auto stored = std::make_unique<Preset>(std::move(preset));
  Preset& p = *stored;
  // The id comes from the number of presets stored so far: the first gets 100, the second 101. An
  // entry inserted in the middle of BuildCatalogue therefore shifts the id of each one after it.
  p.definition.Id = static_cast<int>(presets_.size()) + 100;
  // Taken from the stored copy, after the move. A short name may lie inside the string object
  // itself, so a pointer taken from the argument would not follow it.
  p.definition.Name = p.name.c_str();
  if (!p.translated.empty()) {
    // The very first preset gets string id 7000, and its definition record then holds 8000. A
    // preset with an empty shown name skips this block and keeps the default TranslatedStringId.
    int stringId = kFirstPresetString + static_cast<int>(presets_.size());
    strings_[stringId] = p.translated;
    // Definition records carry the string id offset by 1000.
    p.definition.TranslatedStringId = stringId + 1000;
    p.translatedWide = Widen(p.translated);
  }
  // The lower-case key is what lets FindPreset ignore case. A second preset whose name differs
  // only in case would take over this entry, while both would still be found by id.
  presetsByName_[Lower(p.name)] = &p;
  presetsById_[p.definition.Id] = &p;
  presets_.push_back(std::move(stored));
}

// Fills the catalogue through one local helper for each group; a helper sets just the fields its
// group needs and leaves the others at their defaults. The order of the calls decides the ids:
// from an empty list the 17 weapons take 100 to 116, so the first soldier is 117. Add new entries
// at the end if existing ids must not change.
void Server::BuildCatalogue() {
  strings_[kStringNod] = "Nod";
  strings_[kStringGdi] = "GDI";
  // The soldiers' weapon lists and the powerups' grants refer to these presets by their name text,
  // so a name changed here has to be changed there as well.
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

  // Team 1 is GDI and team 0 is Nod. Each soldier is marked as a Character purchase of his own
  // team, including those that cost 0.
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
  // Both names go into the list of every soldier below.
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

  // The kind parameter is the vehicleKind number, not the ObjectKind, which is Vehicle for
  // everything added here. A null shown name leaves translated empty, so AddPreset gives the
  // preset no string id.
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
    // An unsold vehicle keeps the default purchase kind and selling team; its cost of 0 alone
    // would not mark it, since free soldiers are sold at 0 too.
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
  // The guard tower and the turret are stored as vehicles too, but without seats and not for sale.
  vehicle("gdi_guard_tower", "Guard Tower", 1, 0, 300, 300, 4, 0, false);
  vehicle("nod_turret_mp_improved", "Turret", 0, 0, 300, 300, 4, 0, false);

  // Buildings share one health and shield value and are told apart by role. Shown names repeat
  // between the teams, as with Power Plant, so only the preset name identifies one.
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

  // For presets that no terminal sells: cost, purchase kind and selling team stay at their
  // defaults. A team of -1 belongs to neither side and is printed as "-" by the console.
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

  // The items a terminal sells, as opposed to the POW_ objects above, which have no purchase kind.
  // Here the team argument sets only sellingTeam, and the preset's own team keeps its default.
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
  // Grants no weapon, so grants stays empty and the refill value does the work; kAnyTeam takes the
  // place of a single selling team.
  powerup("CnC_POW_Refill", "Refill", kAnyTeam, 0, nullptr, 10000);
}

void Server::LoadSettings() {
  // Built-in settings that supply names for the presets added without a shown one. They are a
  // fallback as a whole: when a settings file is read it replaces them and nothing is merged, so a
  // file without a [Translated_Preset] section loses these four names.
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
  // Stored in one byte, so a larger number wraps: 300 becomes 44.
  mineLimit_ = static_cast<uint8_t>(IniInt(ini, "Server", "MineLimit", 30));
  std::string owner = "hostsim", title = "hostsim game server";
  if (const std::string* v = IniFind(*ini, "Server", "Owner")) owner = *v;
  if (const std::string* v = IniFind(*ini, "Server", "Title")) title = *v;
  // At most kMapNameChars - 1 characters are copied, and wcsncpy adds no terminator when the text
  // is longer than that. A cut text therefore ends at the zero already in the field's last place.
  std::wcsncpy(info_.Owner, Widen(owner).c_str(), kMapNameChars - 1);
  std::wcsncpy(info_.Title, Widen(title).c_str(), kMapNameChars - 1);
  std::vector<std::string> rotation;
  // The keys are 01, 02 and so on. The first missing one ends the list, so a file with 01, 02 and
  // 04 gives a rotation of two maps.
  for (int n = 1; n <= kRotationSlots; ++n) {
    char key[8];
    std::snprintf(key, sizeof key, "%02d", n);
    const std::string* map = IniFind(*ini, "Rotation", key);
    if (map == nullptr) break;
    rotation.push_back(*map);
  }
  // Reached when key 01 is missing, whether or not later keys exist.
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

// Replaces the whole rotation. Maps beyond kRotationSlots are dropped and long names are cut
// without a message; "sim rotation" refuses both before it calls this, while names from the
// settings file are not checked for length.
void Server::SetRotation(const std::vector<std::string>& maps) {
  // Clearing first does two jobs: slots beyond the new list become empty, and a name cut by
  // strncpy still finds a zero after its last character.
  std::memset(info_.Rotation, 0, sizeof(info_.Rotation));
  for (size_t i = 0; i < maps.size() && i < static_cast<size_t>(kRotationSlots); ++i) {
    std::strncpy(info_.Rotation[i], maps[i].c_str(), kMapNameChars - 1);
  }
}

// Ignores case and gives null for an unknown name. The result points at the server's own stored
// preset, so the caller must not free it.
const Preset* Server::FindPreset(const std::string& name) const {
  auto it = presetsByName_.find(Lower(name));
  return it == presetsByName_.end() ? nullptr : it->second;
}

const Preset* Server::FindPresetById(int id) const {
  auto it = presetsById_.find(id);
  return it == presetsById_.end() ? nullptr : it->second;
}

}  // namespace hostsim
