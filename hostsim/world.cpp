// The world: objects (creation, removal and the settle point that removal
// waits for), maps and the end of a game.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "allocator.h"
#include "server.h"
#include "text.h"

namespace hostsim {
namespace {

// Whether a map gets the Advanced Guard Tower and the Obelisk. LoadMap gives both to a map that is
// not listed.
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

// ---- objects -------------------------------------------------------------------

GameObject* Server::NewObject(const Preset* preset, Vector3 position, int team, bool notify) {
  auto object = std::make_unique<GameObject>();
  // The raw pointer stays good after the move below, because only ownership moves and the object
  // keeps its address.
  GameObject* o = object.get();
  o->Serial = nextSerial_++;
  o->Kind = preset->kind;
  o->Type = preset;
  // The preset's own team wins; the argument counts only for presets with a negative team.
  o->Team = preset->team >= 0 ? preset->team : team;
  o->Position = position;
  o->Health = o->MaxHealth = preset->health;
  o->Shield = o->MaxShield = preset->shield;
  o->Weapons = preset->weapons;
  if (o->Kind == ObjectKind::Vehicle)
    o->Occupants.assign(static_cast<size_t>(preset->seats), nullptr);
  objects_.push_back(std::move(object));
  // objects_ owns the object and live_ answers whether a pointer is still known. Both must hold it
  // before the hooks run, since they may look it up.
  live_[o] = o;
  if (notify) NotifyCreated(o);
  return o;
}

void Server::NotifyCreated(GameObject* object) {
  // While depth_ is raised Settle does nothing, so an object destroyed by a hook stays in memory
  // until the hooks are done.
  ++depth_;
  // Works on a copy of the list, so a hook that registers another one cannot disturb the loop.
  std::vector<ObjectCreateHookRecord*> hooks = hooks_.Create();
  for (ObjectCreateHookRecord* record : hooks) {
    // An earlier hook may have destroyed the object; the remaining hooks are then not told about
    // it.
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
  // The pointer is looked up before it is read, so a stale one gives an empty list.
  if (object == nullptr || live_.count(object) == 0) return names;
  for (const auto& attached : object->Scripts) {
    if (!attached->removed) names.push_back(attached->name);
  }
  return names;
}

void Server::SpawnSoldier(HostPlayer* player) {
  const Preset* preset = FindPreset(player->Character);
  // The stored character is used only if it is a soldier of the player's present team; otherwise
  // he falls back to the basic one.
  if (preset == nullptr || preset->kind != ObjectKind::Soldier || preset->team != player->Team) {
    // Team 2 (on no side) plays the Nod soldier under its own team number.
    preset = FindPreset(player->Team == 1 ? "CnC_GDI_MiniGunner_0" : "CnC_Nod_Minigunner_0");
  }
  player->Character = preset->name;
  // The id serves as the y position, so team mates do not share a spot: player 3 of GDI stands at
  // (100, 3, 0).
  float x = player->Team == 1 ? 100.0f : -100.0f;
  // Created without notice, because the hooks must find the soldier and the player already linked.
  // NotifyCreated follows once both directions are set.
  GameObject* soldier =
      NewObject(preset, {x, static_cast<float>(player->Id), 0}, player->Team, false);
  soldier->Team = player->Team;
  soldier->PlayerId = player->Id;
  player->Soldier = soldier;
  player->InGame = true;
  NotifyCreated(soldier);
}

void Server::RemoveObjectNow(GameObject* object) {
  // Its scripts, timers and events go with it (no event is running: this is
  // a settle point).
  scripts_.ForgetObject(object);
  // Detach from everything that points at it.
  if (object->Vehicle != nullptr) {
    for (auto& seat : object->Vehicle->Occupants) {
      if (seat == object) seat = nullptr;
    }
  }
  // Passengers outlive the vehicle and must not keep pointing at it.
  for (auto& seat : object->Occupants) {
    if (seat != nullptr) seat->Vehicle = nullptr;
  }
  for (auto& other : objects_) {
    if (other->Target == object) other->Target = nullptr;
    if (other->Marker == object) other->Marker = nullptr;
  }
  if (object->PlayerId > 0) {
    HostPlayer* player = Player(object->PlayerId);
    // A player who already has another soldier keeps it. Otherwise the cleared pointer is what
    // makes Settle spawn a new one.
    if (player != nullptr && player->Soldier == object) player->Soldier = nullptr;
  }
  live_.erase(object);
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if (it->get() == object) {
      // Kept a while before its memory is reused, so that a stale pointer a
      // plug-in still holds is seen as invalid rather than as a new object.
      graveyard_.push_back(std::move(*it));
      // Past 4096 entries the oldest object is freed for good, so a stale pointer's memory is kept
      // only that long.
      if (graveyard_.size() > kGraveyardSize) graveyard_.pop_front();
      objects_.erase(it);
      // The erase made the iterator invalid, so the loop must end here.
      break;
    }
  }
}

// Runs the work that waits for no event to be in progress: destroyed objects
// get their Destroyed events and go, removed scripts are freed, players whose
// soldier is gone respawn.
void Server::Settle() {
  // The second test stops nested runs: the events and hooks started below may lead back here while
  // the lists are being changed.
  if (depth_ > 0 || settling_) return;
  settling_ = true;
  // Each pass can make work for the next, as when a Destroyed event destroys another object. The
  // limit keeps a plug-in that does so endlessly from hanging the server; what is left waits for
  // the next call.
  for (int pass = 0; pass < 100; ++pass) {
    bool work = false;
    // Collected first, because RemoveObjectNow erases from objects_ and would break a loop over
    // it.
    std::vector<GameObject*> dying;
    for (auto& object : objects_) {
      if (object->Dying) dying.push_back(object.get());
    }
    for (GameObject* object : dying) {
      work = true;
      if (object->Marker != nullptr) DestroyObject(object->Marker);
      scripts_.RemoveAll(object, true);
      RemoveObjectNow(object);
    }
    if (scripts_.RemovalsPending()) {
      work = true;
      scripts_.Sweep();
    }
    // Between maps nobody spawns; LoadMap sets the flag once the buildings stand.
    if (mapLoaded_) {
      for (auto& player : roster_.Each()) {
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
    // The copy is needed: LoadMap takes a reference and clears pendingMap_ before it reads the
    // name. A named map goes before a restart, and a restart before a game over.
    std::string map = pendingMap_;
    LoadMap(map);
  } else if (mapLoaded_ && restartPending_) {
    restartPending_ = false;
    gameOverPending_ = false;
    // MapName is a character array, so a temporary string is passed and LoadMap can overwrite the
    // array while using the name.
    LoadMap(info_.MapName);
  } else if (mapLoaded_ && gameOverPending_) {
    gameOverPending_ = false;
    EndGame(pendingWinType_, pendingWinner_);
  }
}

void Server::ClearWorld() {
  // Keeps Settle from removing objects while this loop walks objects_.
  ++depth_;
  for (auto& object : objects_) scripts_.RemoveAll(object.get(), mapLoaded_ && library_.IsOpen());
  --depth_;
  scripts_.FreeAll();
  for (auto& object : objects_) {
    // Moving leaves null entries behind in objects_, so it must be cleared before anything else
    // walks it.
    graveyard_.push_back(std::move(object));
    if (graveyard_.size() > kGraveyardSize) graveyard_.pop_front();
  }
  objects_.clear();
  live_.clear();
  scripts_.DropPending();
  // Players stay connected across maps and lose only their soldiers, which Settle replaces later.
  for (auto& player : roster_.Each()) {
    if (player) {
      player->Soldier = nullptr;
      player->InGame = false;
    }
  }
}

// ---- maps and the end of a game --------------------------------------------------------

int Server::NextMapIndex() const {
  int next = info_.CurrentMapIndex + 1;
  // An empty slot ends the rotation. With maps in slots 0 to 2, index 2 leads to the empty slot 3
  // and so back to 0.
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
  // Cleared only after ClearWorld, which reads the flag. From here until it is set again, Settle
  // spawns no players.
  mapLoaded_ = false;
  std::strncpy(info_.MapName, name.c_str(), kMapNameChars - 1);
  // strncpy writes no terminator when the name fills the space.
  info_.MapName[kMapNameChars - 1] = '\0';
  for (int i = 0; i < kRotationSlots; ++i) {
    // A map outside the rotation leaves the index alone, so the next game goes on from where the
    // rotation stood.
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
  for (auto& player : roster_.Each()) {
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
    // NewObject reads the preset without a null test, so every name placed below must be in the
    // catalogue. Team -1 leaves the side to the preset.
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
  // A LoadMap call from the hook is only noted in pendingMap_, and the Settle below carries it
  // out. EndGame returns at once here, as mapLoaded_ is still false.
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
  // Calling this again is harmless to a running map.
  if (mapLoaded_) return;
  info_.CurrentMapIndex = 0;
  LoadMap(info_.Rotation[0][0] != '\0' ? info_.Rotation[0] : "C&C_Field.mix");
}

float Server::TeamScore(int team) const { return team == 0 || team == 1 ? teamScore_[team] : 0.0f; }

void Server::EndGame(int winType, int winningTeam) {
  if (!mapLoaded_) return;
  if (depth_ > 0) {
    // Settle ends the game later with these values. A second request before then replaces the
    // first.
    gameOverPending_ = true;
    pendingWinType_ = winType;
    pendingWinner_ = winningTeam;
    return;
  }
  // -2 means decide by score. GDI needs strictly more points, so 500 to 500 goes to Nod.
  if (winningTeam == -2) winningTeam = teamScore_[1] > teamScore_[0] ? 1 : 0;
  // The winner is the best player of the winning team; the MVP the best overall.
  HostPlayer* winner = nullptr;
  HostPlayer* mvp = nullptr;
  for (auto& player : roster_.Each()) {
    if (!player || !player->Active) continue;
    // Only a higher score replaces the candidate, so on a tie the player who comes first in the
    // roster stays. The MVP below is chosen the same way.
    if (player->Team == winningTeam && (winner == nullptr || player->Score > winner->Score)) {
      winner = player.get();
    }
    if (mvp == nullptr || player->Score > mvp->Score) mvp = player.get();
  }
  info_.WinnerId = winner != nullptr ? winner->Id : -1;
  info_.WinType = winType;
  if (mvp != nullptr) {
    // Counts games in a row by name: the same MVP in three successive games gives 3, and a
    // different one starts again at 1.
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
  // With an empty rotation the same map is played again.
  if (nextMap.empty()) nextMap = info_.MapName;
  // The record names the next map while the game-over hook runs.
  std::string ended = info_.MapName;
  // LoadMap left a zero in the last character and this copy stops before it, so the name stays
  // terminated.
  std::strncpy(info_.MapName, nextMap.c_str(), kMapNameChars - 1);
  for (auto& player : roster_.Each()) {
    // SpawnSoldier sets this again when the player appears on the next map.
    if (player) player->InGame = false;
  }
  Print("Game over: " + std::string(winningTeam == 1 ? "GDI" : "Nod") + " wins (win type " +
        std::to_string(winType) + ") on " + ended + "\n");
  Broadcast("host", std::string(winningTeam == 1 ? "GDI" : "Nod") + " wins");
  // Whatever the hook destroys stays in memory until it has returned.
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
