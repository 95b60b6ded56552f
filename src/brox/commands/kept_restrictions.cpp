#include "commands/kept_restrictions.h"

#include <cstring>

#include "db/ban_expiry.h"
#include "db/restriction_rows.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/format.h"
#include "settings/main_settings.h"

namespace brox {
namespace {

struct Kept {
  bool Used;
  DbRestriction Row;
};

// Bounded: when full, the oldest restriction is forgotten first.
constexpr int kMaxKept = 512;
Kept g_Kept[kMaxKept];
int g_Next = 0;
// Whether Brox.db keeps them too (read at start-up).
bool g_Stored = false;

// Leaves an empty string when the host has no address. The host's string is copied before it is
// freed.
void AddressOf(int id, char* out, size_t size) {
  char* address = GameHost::GetPlayerAddress(id);
  BroxFormat(out, size, "%s", address ? address : "");
  if (address) GameHost::Free(address);
}

bool Matches(const Kept& kept, const char* nick, const char* address) {
  return kept.Used && (std::strcmp(kept.Row.Nick, nick) == 0 ||
                       (address[0] && std::strcmp(kept.Row.Address, address) == 0));
}

bool Blocks(const DbRestriction& row) {
  return row.BlockBeacons || row.BlockCharacters || row.BlockVehicles;
}

bool Stands(bool on, int64_t ends, int64_t now) { return on && (ends == 0 || ends > now); }

// Keeps `row` in the next slot (and in Brox.db), forgetting the oldest when
// all are taken.
void Add(const DbRestriction& row) {
  Kept& slot = g_Kept[g_Next];
  g_Next = (g_Next + 1) % kMaxKept;
  if (g_Stored && slot.Used) DbForgetRestriction(slot.Row.Nick, slot.Row.Address);
  slot = Kept{true, row};
  if (g_Stored) DbStoreRestriction(row);
}

void AddLoaded(const DbRestriction& row, void*) {
  Kept& slot = g_Kept[g_Next];
  g_Next = (g_Next + 1) % kMaxKept;
  slot = Kept{true, row};
}

}  // namespace

void KeepRestrictions(int id, int64_t muteEnds, int64_t blockEnds) {
  const PlayerRecord* record = GetPlayerRecord(id);
  if (!record) return;
  char address[64];
  AddressOf(id, address, sizeof address);
  for (Kept& kept : g_Kept) {
    if (!Matches(kept, record->Name, address)) continue;
    if (muteEnds < 0 && kept.Row.Muted) muteEnds = kept.Row.MuteEnds;
    if (blockEnds < 0 && Blocks(kept.Row)) blockEnds = kept.Row.BlockEnds;
    kept.Used = false;
  }
  if (g_Stored) DbForgetRestrictions(record->Name, address);
  DbRestriction row{};
  BroxFormat(row.Nick, sizeof row.Nick, "%s", record->Name);
  BroxFormat(row.Address, sizeof row.Address, "%s", address);
  row.Muted = record->Muted;
  row.MuteEnds = row.Muted && muteEnds > 0 ? muteEnds : 0;
  row.BlockBeacons = record->BlockBeacons;
  row.BlockCharacters = record->BlockCharacters;
  row.BlockVehicles = record->BlockVehicles;
  row.BlockEnds = Blocks(row) && blockEnds > 0 ? blockEnds : 0;
  if (row.Muted || Blocks(row)) Add(row);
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
    exact = exact || (std::strcmp(kept.Row.Nick, record->Name) == 0 &&
                      std::strcmp(kept.Row.Address, address) == 0);
    const DbRestriction& row = kept.Row;
    if (Stands(row.Muted, row.MuteEnds, now)) record->Muted = true;
    const bool blocks = Stands(Blocks(row), row.BlockEnds, now);
    record->BlockBeacons = record->BlockBeacons || (blocks && row.BlockBeacons);
    record->BlockCharacters = record->BlockCharacters || (blocks && row.BlockCharacters);
    record->BlockVehicles = record->BlockVehicles || (blocks && row.BlockVehicles);
  }
  // Back under a new nick or from a new address: that one is kept too, so
  // that changing the other next time does not free him.
  if (!found || exact) return;
  DbRestriction copy = found->Row;
  BroxFormat(copy.Nick, sizeof copy.Nick, "%s", record->Name);
  BroxFormat(copy.Address, sizeof copy.Address, "%s", address);
  Add(copy);
}

void KeptRestrictionsTick(int64_t now) {
  bool ended = false;
  for (Kept& kept : g_Kept) {
    if (!kept.Used) continue;
    DbRestriction& row = kept.Row;
    const bool muteEnds = row.Muted && !Stands(row.Muted, row.MuteEnds, now);
    const bool blocksEnd = Blocks(row) && !Stands(true, row.BlockEnds, now);
    if (!muteEnds && !blocksEnd) continue;
    ended = true;
    for (int id = 0; id < kPlayerSlots; ++id) {
      PlayerRecord* record = GetPlayerRecord(id);
      if (!record) continue;
      char address[64];
      AddressOf(id, address, sizeof address);
      if (!Matches(kept, record->Name, address)) continue;
      if (muteEnds && record->Muted) {
        record->Muted = false;
        PagePlayer(id, "Your mute has ended.");
      }
      if (blocksEnd && (record->BlockBeacons || record->BlockCharacters || record->BlockVehicles)) {
        record->BlockBeacons = record->BlockCharacters = record->BlockVehicles = false;
        PagePlayer(id, "Your purchase block has ended.");
      }
    }
    if (muteEnds) {
      row.Muted = false;
      row.MuteEnds = 0;
    }
    if (blocksEnd) {
      row.BlockBeacons = row.BlockCharacters = row.BlockVehicles = false;
      row.BlockEnds = 0;
    }
    if (!row.Muted && !Blocks(row)) kept.Used = false;
  }
  if (ended && g_Stored) DbEndRestrictions(now);
}

void LoadKeptRestrictions() {
  ForgetKeptRestrictions();
  g_Stored = g_MainSettings.Restrictions_Survive_Restart;
  if (g_Stored)
    DbLoadRestrictions(BanClockNow(), kMaxKept, AddLoaded, nullptr);
  else
    DbDropRestrictions();
}

void RereadKeptRestrictions() {
  if (!g_Stored) {
    DbDropRestrictions();
    return;
  }
  // The copy holds every row kept in memory (each write went to it), so
  // what is read replaces what is kept.
  ForgetKeptRestrictions();
  DbReadRestrictions(BanClockNow(), kMaxKept, AddLoaded, nullptr);
  for (int id = 0; id < kPlayerSlots; ++id)
    if (GetPlayerRecord(id)) ApplyKeptRestrictions(id);
}

void ForgetKeptRestrictions() {
  for (Kept& kept : g_Kept) kept.Used = false;
  g_Next = 0;
}

}  // namespace brox
