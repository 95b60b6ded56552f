// Players: connecting (the slot request, the start button, the version
// report and the join), leaving, what they saw, and moving about the world.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "allocator.h"
#include "server.h"
#include "text.h"

namespace hostsim {

// ---- players ---------------------------------------------------------------------

HostPlayer* Server::Player(int id) const { return roster_.Player(id); }

HostPlayer* Server::PlayerByName(const std::wstring& name) const { return roster_.ByName(name); }

std::vector<HostPlayer*> Server::Players() const { return roster_.All(); }

bool Server::IsKicked(const std::wstring& name) const { return roster_.IsRefused(name); }

// An id with no player is ignored, so a caller may still log for someone whom a script or hook has
// just removed.
void Server::AddLog(int id, const std::string& kind, const std::string& text) {
  if (HostPlayer* player = Player(id)) roster_.AddLog(*player, kind, text);
}

const std::vector<LogEntry>* Server::PlayerLog(const std::wstring& name) const {
  return roster_.Log(name);
}

std::vector<std::string> Server::PlayerLogLines(const std::wstring& name) const {
  std::vector<std::string> lines;
  if (const std::vector<LogEntry>* log = PlayerLog(name)) {
    for (const LogEntry& entry : *log) lines.push_back(entry.Render());
  }
  return lines;
}

void Server::Broadcast(const std::string& kind, const std::string& text, int team) {
  roster_.Broadcast(kind, text, team);
}

void Server::UpdateGameInfoCounts() {
  int count = 0;
  for (auto& player : roster_.Each()) {
    if (player && player->Active) ++count;
  }
  info_.PlayerCount = count;
}

// Returns the new id, or -1 when the name is refused or the player is gone again by the end. The
// refusals come before StartButton() and Seat(), so a refused name gets neither a slot nor a log.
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
  // A second limit besides the slot request: ids end at kMaxPlayerId, so with all 127 taken a
  // player is turned away even if the slot request let him in.
  int id = roster_.FreeId();
  if (id == 0) {
    Print("[hostsim] Connection refused: no free player id (" + narrow + ")\n");
    return -1;
  }
  StartButton(narrow);
  if (team < 0 || team > 2) {
    // Any team outside 0 to 2 lets the server pick, and it picks team 1 only when that is strictly
    // smaller. With 3 players on team 0 and 2 on team 1 he joins team 1; at 2 each he joins team
    // 0.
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
  HostPlayer* p = roster_.Seat(std::move(player));
  UpdateGameInfoCounts();
  ++depth_;
  // A copy, so a hook that registers another cannot upset this loop; the new hook is not called
  // for this player.
  std::vector<VersionHook> hooks = hooks_.Version();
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
  // A hook may have removed the player, so his slot is compared with p before p is read. If he is
  // still there, he gets a soldier when a map is loaded and he has none yet.
  if (Player(id) == p && p->Active && mapLoaded_ && p->Soldier == nullptr) SpawnSoldier(p);
  Settle();
  return Player(id) == p ? id : -1;
}

// Clearing Active first makes a nested call for the same id, say from the leave hook, return at
// once. The slot stays filled until the end, because the hook may ask for the player and
// ExitVehicle() looks him up by id.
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
  roster_.Remove(id);
  UpdateGameInfoCounts();
}

void Server::Disconnect(int id) { RemovePlayer(id, nullptr); }

// Also hands out the weapon when the soldier lacks it, even if no preset has that name. With two
// weapons held, a new one becomes index 2 and is taken in hand.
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

// A soldier in a vehicle takes the vehicle and its whole crew along, since each occupant stores a
// position of his own.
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

// Seats are filled in order, and seat 0 is the one ResolveDamager() credits as the driver. Returns
// null for a dead or full vehicle, an enemy one with a crew, or a soldier already riding.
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
        // Taking the vehicle changes its side, so TeamVehicles() counts a purchasable one toward
        // the new team's limit from now on.
        vehicle->Team = soldier->Team;
      }
      (void)driving;
      // Seat and soldier point at each other; both links must be set and cleared together, as
      // HandleDeath() does.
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

}  // namespace hostsim
