/*
 * Stores the seated players in an array indexed by id, their logs in a map keyed by name, and the
 * refused names in a list. FreeId() finds an id and Seat() then moves the player into the slot of
 * that id. Clearing a slot destroys the player but touches neither log nor refusal, so both
 * outlast him.
 */
#include "roster.h"

#include <algorithm>

#include "text.h"

namespace hostsim {

HostPlayer* Roster::Player(int id) const {
  if (id < 1 || id > kMaxPlayerId) return nullptr;
  return players_[id].get();
}

HostPlayer* Roster::ByName(const std::wstring& name) const {
  std::wstring wanted = LowerWide(name);
  for (const auto& player : players_) {
    if (player && LowerWide(player->Name) == wanted) return player.get();
  }
  return nullptr;
}

std::vector<HostPlayer*> Roster::All() const {
  std::vector<HostPlayer*> list;
  for (const auto& player : players_) {
    if (player) list.push_back(player.get());
  }
  return list;
}

// Compares addresses and never reads through `player`, so a pointer to someone who has left can be
// tested.
bool Roster::Holds(const HostPlayer* player) const {
  if (player == nullptr) return false;
  for (const auto& slot : players_) {
    if (slot.get() == player) return true;
  }
  return false;
}

// An id is free again as soon as its slot is cleared: with 1 and 3 taken, the next one is 2.
int Roster::FreeId() const {
  for (int candidate = 1; candidate <= kMaxPlayerId; ++candidate) {
    if (!players_[candidate]) return candidate;
  }
  return 0;
}

// The caller must have set a free Id within range; a player already in that slot would be
// destroyed.
HostPlayer* Roster::Seat(std::unique_ptr<HostPlayer> player) {
  HostPlayer* p = player.get();
  logs_[p->Name];  // the log exists from the first connection on
  players_[p->Id] = std::move(player);
  return p;
}

void Roster::Clear() {
  for (auto& player : players_) player.reset();
}

void Roster::AddLog(const HostPlayer& player, const std::string& kind, const std::string& text) {
  logs_[player.Name].push_back({kind, text});
}

void Roster::Broadcast(const std::string& kind, const std::string& text, int team) {
  for (auto& player : players_) {
    if (player && player->Active && (team == -99 || player->Team == team)) {
      logs_[player->Name].push_back({kind, text});
    }
  }
}

const std::vector<LogEntry>* Roster::Log(const std::wstring& name) const {
  for (const auto& [owner, log] : logs_) {
    if (LowerWide(owner) == LowerWide(name)) return &log;
  }
  return nullptr;
}

bool Roster::IsRefused(const std::wstring& name) const {
  std::wstring wanted = LowerWide(name);
  for (const auto& refused : refused_) {
    if (LowerWide(refused) == wanted) return true;
  }
  return false;
}

void Roster::Refuse(const std::wstring& name) {
  // Each name is held once whatever its case, so Allow() needs to erase just one entry.
  if (!IsRefused(name)) refused_.push_back(name);
}

bool Roster::Allow(const std::wstring& name) {
  std::wstring wanted = LowerWide(name);
  auto it = std::find_if(refused_.begin(), refused_.end(),
                         [&](const std::wstring& k) { return LowerWide(k) == wanted; });
  if (it == refused_.end()) return false;
  refused_.erase(it);
  return true;
}

}  // namespace hostsim
