// The plug-in's record of every player in the game, indexed by host player id.
//
// Records are created, replaced and freed on the game thread only; nothing
// here takes a lock.
#pragma once

#include <cstdint>

#include "hostkit/host_types.h"
#include "runtime/heap.h"
#include "runtime/heap_list.h"

namespace brox {

constexpr int kPlayerSlots = 128;
// A record keeps up to 39 characters of a name (the host's names are shorter,
// so in practice the whole name); a UTF-8 character takes up to 4 bytes.
constexpr int kPlayerNameChars = 39;
constexpr int kPlayerNameBytes = kPlayerNameChars * 4 + 1;

struct PlayerRecord {
  int32_t Id;
  int32_t Points;               // this map's points from the game scripts
  char Name[kPlayerNameBytes];  // see CopyPlayerName
  ::HostPlayer* HostPlayer;
  int32_t LastHeadshots;
  float ScriptsVersion;
  bool Muted;
  char Access;  // 'p' ordinary player, else one of + % @ & ~
  bool BlockBeacons;
  bool BlockCharacters;
  bool BlockVehicles;
  bool Shunned;
  int32_t PageRed, PageGreen, PageBlue;
  char PageSound[64];  // "none" for no sound
  char Node[128];      // route-trace node, empty until known
};

// 128 slots, null where no record exists. Null before CreatePlayerTable and
// after FreePlayerTable.
extern PlayerRecord** PlayerTable;

// Copies `name` (null: empty) into a record's name field: its first
// kPlayerNameChars characters, never half a character.
void CopyPlayerName(char (&field)[kPlayerNameBytes], const char* name);

// Start-up: allocates the zeroed table.
void CreatePlayerTable();
// Join: builds the record of host player `id` (profile from table Players),
// removes the name from the pending-names list. Null when the host has no
// such player.
PlayerRecord* CreatePlayerRecord(int id);
// Level load: empties the pending-names list and replaces every record of a
// player in the host's list by a fresh one that keeps the persistent fields.
void RebuildPlayerRecords();
// Adds the record's map statistics to its Ranks row (inserting it when new).
void UpdatePlayerRanks(PlayerRecord* record);
// Game over: UpdatePlayerRanks for every record, in slot order, in one
// database transaction.
void UpdateAllPlayerRanks();
// Adds to Points of the record of `id`; returns it, or null without a record.
PlayerRecord* AddPlayerPoints(int id, int points);
// First record in slot order whose Name equals `name` exactly; null for none.
PlayerRecord* FindPlayerRecordByName(const char* name);
// Record of `id` (0-127), or null.
PlayerRecord* GetPlayerRecord(int id);
// Frees the record of `id` and empties its slot (leave).
void FreePlayerRecord(int id);
// Shut-down: frees every record, the table (PlayerTable becomes null) and
// empties the pending-names list.
void FreePlayerTable();

// Pending names: nicks announced by the start button that have not joined
// yet. Each nick is on the list at most once; comparisons are exact.
extern HeapList<HeapText> PendingNames;
bool IsPendingName(const char* name);
// Appends a copy unless the name is already listed; true when it was added.
bool AddPendingName(const char* name);
// Removes and frees the entry equal to `name`, if any.
void RemovePendingName(const char* name);
// Frees every entry; the list stays (empty).
void EmptyPendingNames();

}  // namespace brox
