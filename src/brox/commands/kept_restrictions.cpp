/*
 * Holds restrictions in a fixed ring of entries, each tied to a nick and an address, where either
 * one is enough to match. A change of a player's flags replaces his entries from his record, a
 * join copies matching entries back onto the record, and the tick clears ended mutes in both
 * places. They share the ring and its write position without locking.
 */
#include "commands/kept_restrictions.h"

#include <cstring>

#include "db/ban_expiry.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/format.h"

namespace brox {
namespace {

struct Kept {
  bool Used;
  char Nick[kPlayerNameBytes];
  char Address[64];
  bool Muted;
  int64_t MuteEnds;  // 0: until lifted
  bool BlockBeacons, BlockCharacters, BlockVehicles;
};

// Bounded: when full, the oldest restriction is forgotten first.
constexpr int kMaxKept = 512;
Kept g_Kept[kMaxKept];
int g_Next = 0;

// Leaves an empty string when the host has no address. The host's string is copied before it is
// freed.
void AddressOf(int id, char* out, size_t size) {
  char* address = GameHost::GetPlayerAddress(id);
  BroxFormat(out, size, "%s", address ? address : "");
  if (address) GameHost::Free(address);
}

// An empty address matches nothing by address; otherwise players without one would share each
// other's restrictions.
bool Matches(const Kept& kept, const char* nick, const char* address) {
  return kept.Used && (std::strcmp(kept.Nick, nick) == 0 ||
                       (address[0] && std::strcmp(kept.Address, address) == 0));
}

}  // namespace

void KeepRestrictions(int id, int64_t muteEnds) {
  const PlayerRecord* record = GetPlayerRecord(id);
  if (!record) return;
  char address[64];
  AddressOf(id, address, sizeof address);
  for (Kept& kept : g_Kept) {
    if (!Matches(kept, record->Name, address)) continue;
    // Only a negative end is filled in, so the first muted match decides. A kept 0 (until lifted)
    // also stops the search.
    if (muteEnds < 0 && kept.Muted) muteEnds = kept.MuteEnds;
    kept.Used = false;
  }
  if (muteEnds < 0) muteEnds = 0;
  // Comes after the loop has released the old entries, so a record without flags leaves nothing
  // kept.
  if (!record->Muted && !record->BlockBeacons && !record->BlockCharacters && !record->BlockVehicles)
    return;
  Kept& slot = g_Kept[g_Next];
  g_Next = (g_Next + 1) % kMaxKept;
  slot = Kept{true,
              {},
              {},
              record->Muted,
              record->Muted ? muteEnds : 0,
              record->BlockBeacons,
              record->BlockCharacters,
              record->BlockVehicles};
  BroxFormat(slot.Nick, sizeof slot.Nick, "%s", record->Name);
  BroxFormat(slot.Address, sizeof slot.Address, "%s", address);
}

void ApplyKeptRestrictions(int id) {
  PlayerRecord* record = GetPlayerRecord(id);
  if (!record) return;
  char address[64];
  AddressOf(id, address, sizeof address);
  const int64_t now = BanClockNow();
  const Kept* found = nullptr;
  bool exact = false;
  for (const Kept& kept : g_Kept) {
    if (!Matches(kept, record->Name, address)) continue;
    if (!found) found = &kept;
    // One entry with both nick and address is enough; without this test each rejoin would use up
    // another slot.
    exact = exact ||
            (std::strcmp(kept.Nick, record->Name) == 0 && std::strcmp(kept.Address, address) == 0);
    if (kept.Muted && (kept.MuteEnds == 0 || kept.MuteEnds > now)) record->Muted = true;
    record->BlockBeacons = record->BlockBeacons || kept.BlockBeacons;
    record->BlockCharacters = record->BlockCharacters || kept.BlockCharacters;
    record->BlockVehicles = record->BlockVehicles || kept.BlockVehicles;
  }
  // Back under a new nick or from a new address: that one is kept too, so
  // that changing the other next time does not free him.
  if (!found || exact) return;
  Kept copy = *found;
  BroxFormat(copy.Nick, sizeof copy.Nick, "%s", record->Name);
  BroxFormat(copy.Address, sizeof copy.Address, "%s", address);
  g_Kept[g_Next] = copy;
  g_Next = (g_Next + 1) % kMaxKept;
}

void KeptRestrictionsTick(int64_t now) {
  for (Kept& kept : g_Kept) {
    // An end equal to now has passed: an end of 1000 is lifted at 1000, and a join at 1000 no
    // longer sets it.
    if (!kept.Used || !kept.Muted || kept.MuteEnds == 0 || kept.MuteEnds > now) continue;
    kept.Muted = false;
    for (int id = 0; id < kPlayerSlots; ++id) {
      PlayerRecord* record = GetPlayerRecord(id);
      // With two entries for one player, the second finds him unmuted already, so he is told once.
      if (!record || !record->Muted) continue;
      char address[64];
      AddressOf(id, address, sizeof address);
      if (!Matches(kept, record->Name, address)) continue;
      record->Muted = false;
      PagePlayer(id, "Your mute has ended.");
    }
    // Released only after the player loop, because Matches rejects unused entries. Remaining
    // blocks keep the entry.
    if (!kept.BlockBeacons && !kept.BlockCharacters && !kept.BlockVehicles) kept.Used = false;
  }
}

void ForgetKeptRestrictions() {
  for (Kept& kept : g_Kept) kept.Used = false;
  g_Next = 0;
}

}  // namespace brox
