// The players the server knows: their id slots, what each one saw and heard
// (kept by name after he leaves), and the names the server refuses after a
// kick. Game thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "world.h"

namespace hostsim {

constexpr int kMaxPlayerId = 127;

class Roster {
 public:
  using Slots = std::unique_ptr<HostPlayer>[kMaxPlayerId + 1];

  // The player of `id` (1 to kMaxPlayerId); null for none.
  HostPlayer* Player(int id) const;
  // Name compared without regard to case; null for none.
  HostPlayer* ByName(const std::wstring& name) const;
  std::vector<HostPlayer*> All() const;  // in id order
  bool Holds(const HostPlayer* player) const;
  // Every slot in id order (index 0 is never used), for walks.
  Slots& Each() { return players_; }
  const Slots& Each() const { return players_; }
  // The lowest free id; 0 when the server is full.
  int FreeId() const;
  // Seats `player` at his id; his log exists from then on.
  HostPlayer* Seat(std::unique_ptr<HostPlayer> player);
  void Remove(int id) { players_[id].reset(); }
  void Clear();

  // What players saw and heard.
  void AddLog(const HostPlayer& player, const std::string& kind, const std::string& text);
  // To every active player (of `team`, unless -99).
  void Broadcast(const std::string& kind, const std::string& text, int team);
  const std::vector<LogEntry>* Log(const std::wstring& name) const;
  void ForgetLogs() { logs_.clear(); }

  // Names refused since a kick (until "allow").
  bool IsRefused(const std::wstring& name) const;
  void Refuse(const std::wstring& name);
  // False when the name was not refused.
  bool Allow(const std::wstring& name);

 private:
  Slots players_;
  std::map<std::wstring, std::vector<LogEntry>> logs_;  // by name, kept after leaving
  std::vector<std::wstring> refused_;
};

}  // namespace hostsim
