// Player records: creation at join, rebuild at level load, ranks.
#include "players/player_table.h"

#include <cstdio>
#include <cstring>

#include "db/database.h"
#include "host/game_host.h"
#include "runtime/heap.h"
#include "settings/main_settings.h"
#include "settings/text_field.h"

namespace brox {

PlayerRecord** PlayerTable = nullptr;
HeapList<HeapText> PendingNames;

namespace {

bool IsValidId(int id) { return id >= 0 && id < kPlayerSlots; }

// Index of `name` on the pending-names list, or -1 (also for null).
int PendingNameIndex(const char* name) {
  if (!name) return -1;
  return PendingNames.FindIndex(
      [name](const HeapText& entry) { return std::strcmp(entry.Get(), name) == 0; });
}

void SetDefaultPageColour(PlayerRecord* record) {
  record->PageRed = g_MainSettings.MessageColour.Red;
  record->PageGreen = g_MainSettings.MessageColour.Green;
  record->PageBlue = g_MainSettings.MessageColour.Blue;
}

// Page colour and sound from the player's Players row.
void LoadProfile(PlayerRecord* record, const char* name) {
  DbResult result{};
  BroxFree(DbQuery(&result, "SELECT PPageC, PPageS FROM Players WHERE Nick = '%q';", name));
  PtrArray* row = DbRow(&result, 0);
  if (row) {
    unsigned long v = 0;
    if (std::sscanf(DbColumn(row, "PPageC"), "%lx", &v) == 1) {
      // Red, green and blue sit from the high byte down: "FF8000" gives 255, 128, 0. Bits above
      // the low 24 are dropped.
      record->PageRed = static_cast<int32_t>((v >> 16) & 255);
      record->PageGreen = static_cast<int32_t>((v >> 8) & 255);
      record->PageBlue = static_cast<int32_t>(v & 255);
    } else {
      SetDefaultPageColour(record);
    }
    CopyTextField(record->PageSound, DbColumn(row, "PPageS"));
  } else {
    SetDefaultPageColour(record);
    CopyTextField(record->PageSound, "none");
  }
  DbFreeResult(&result);
}

// Stores `record` in its slot; a record still in that slot is freed, never
// leaked.
void StoreRecord(PlayerRecord* record) {
  PlayerRecord*& slot = PlayerTable[record->Id];
  // The comparison keeps a record stored a second time from being freed while its slot still
  // points at it. The id is not checked here, so it must already be valid.
  if (slot && slot != record) BroxFree(slot);
  slot = record;
}

// Passed through the untyped context of ForEachPlayer: Id and Name go in, Record comes out and
// stays null when no entry fits. Name is borrowed from CreatePlayerRecord and must last until the
// walk ends.
struct JoinSearch {
  int Id;
  PlayerRecord* Record;
  const char* Name;
};

void CreateFromEntry(void* context, const HostPlayerEntry* entry) {
  auto* search = static_cast<JoinSearch*>(context);
  // The callback returns nothing that could end the walk, so a set Record makes it skip later
  // entries; a second match would otherwise leak the first record.
  if (search->Record || !entry || entry->Id != search->Id || !entry->Player) return;
  // The table owns the record from StoreRecord on.
  PlayerRecord* record = MakeHeap<PlayerRecord>().release();
  record->Id = entry->Id;
  record->Points = 0;
  record->HostPlayer = entry->Player;
  record->Muted = false;
  record->Access = 'p';
  record->LastHeadshots = GameHost::GetPlayerHeadshots(entry->Player);
  CopyPlayerName(record->Name, search->Name);
  search->Record = record;
}

// Holds the records while they are between owners. Fresh has to start all null, because a filled
// slot there means the id is already done.
struct Rebuild {
  PlayerRecord* Old[kPlayerSlots];    // records before the rebuild, taken out as matched
  PlayerRecord* Fresh[kPlayerSlots];  // records built by the rebuild
};

void RebuildEntry(void* context, const HostPlayerEntry* entry) {
  auto* rebuild = static_cast<Rebuild*>(context);
  if (!entry || !entry->Player || !IsValidId(entry->Id) || rebuild->Fresh[entry->Id]) return;
  char* narrow = GameHost::WideToNarrow(entry->Name);
  char name[kPlayerNameBytes];
  // The old names were cut by this same function, so the host's name must be cut too before the
  // two can compare equal. Matching goes by name and not by id, so a player whose id changed keeps
  // the old settings.
  CopyPlayerName(name, narrow);
  GameHost::Free(narrow);

  PlayerRecord* old = nullptr;
  for (PlayerRecord*& candidate : rebuild->Old) {
    if (candidate && std::strcmp(candidate->Name, name) == 0) {
      old = candidate;
      // Emptying the entry leaves this function as the only one to free the record, and keeps a
      // second player of equal name from matching it again.
      candidate = nullptr;
      break;
    }
  }
  PlayerRecord* record = MakeHeap<PlayerRecord>().release();  // goes to the table
  record->Id = entry->Id;
  record->Points = 0;
  record->HostPlayer = entry->Player;
  record->LastHeadshots = GameHost::GetPlayerHeadshots(entry->Player);
  std::memcpy(record->Name, name, sizeof name);
  if (old) {
    record->ScriptsVersion = old->ScriptsVersion;
    record->Muted = old->Muted;
    record->Access = old->Access;
    record->BlockBeacons = old->BlockBeacons;
    record->BlockCharacters = old->BlockCharacters;
    record->BlockVehicles = old->BlockVehicles;
    record->Shunned = old->Shunned;
    record->PageRed = old->PageRed;
    record->PageGreen = old->PageGreen;
    record->PageBlue = old->PageBlue;
    std::memcpy(record->PageSound, old->PageSound, sizeof record->PageSound);
    BroxFree(old);
  } else {
    record->Muted = false;
    record->Access = 'p';
    SetDefaultPageColour(record);
    CopyTextField(record->PageSound, g_MainSettings.PPage_Sound);
  }
  rebuild->Fresh[entry->Id] = record;
}

}  // namespace

void CopyPlayerName(char (&field)[kPlayerNameBytes], const char* name) {
  size_t length = 0;
  // `chars` counts characters and `length` bytes: "é" is C3 A9, so one round moves length by 2. At
  // most 39 rounds of 4 bytes make 156, leaving the last of the 157 bytes for the terminator.
  for (int chars = 0; name && name[length] && chars < kPlayerNameChars; ++chars) {
    // One character: its lead byte and its continuation bytes.
    size_t next = length + 1;
    while (next < length + 4 && (static_cast<unsigned char>(name[next]) & 0xC0) == 0x80) ++next;
    length = next;
  }
  // A null name leaves length at 0 and must not reach memcpy.
  if (length) std::memcpy(field, name, length);
  field[length] = '\0';
}

void CreatePlayerTable() {
  PlayerTable = static_cast<PlayerRecord**>(BroxAlloc(kPlayerSlots * sizeof(PlayerRecord*)));
}

PlayerRecord* CreatePlayerRecord(int id) {
  if (!PlayerTable || !IsValidId(id) || !GameHost::FindPlayer(id)) return nullptr;
  char* narrow = GameHost::WideToNarrow(GameHost::GetPlayerName(id));
  if (!narrow) return nullptr;
  // Done before the search, so the name leaves the list even when the walk then finds no entry for
  // the id.
  RemovePendingName(narrow);

  JoinSearch search{id, nullptr, narrow};
  GameHost::ForEachPlayer(CreateFromEntry, &search);
  if (search.Record) {
    StoreRecord(search.Record);
    LoadProfile(search.Record, narrow);
  }
  // The name goes last, since both the walk and LoadProfile read it.
  GameHost::Free(narrow);
  return search.Record;
}

void RebuildPlayerRecords() {
  EmptyPendingNames();
  if (!PlayerTable) return;
  HeapPtr<Rebuild> rebuild = MakeHeap<Rebuild>();
  // Copies pointers, not records. RebuildEntry frees matched records while PlayerTable still holds
  // their old addresses, so nothing called during the walk may look into the table; the loop below
  // makes it valid again.
  std::memcpy(rebuild->Old, PlayerTable, sizeof rebuild->Old);
  GameHost::ForEachPlayer(RebuildEntry, rebuild.get());
  // Records of names no longer in the host's list stay in their slot unless
  // a rebuilt record now owns it.
  for (int i = 0; i < kPlayerSlots; ++i) {
    PlayerRecord* old = rebuild->Old[i];
    // If a player moved from id 3 to 5, Old[3] was taken out, so slot 3 becomes null unless
    // someone else now has id 3. Slot 5 gets the fresh record, and an unmatched record left in
    // Old[5] is freed.
    if (rebuild->Fresh[i]) {
      BroxFree(old);
      PlayerTable[i] = rebuild->Fresh[i];
    } else {
      PlayerTable[i] = old;
    }
  }
}

void UpdatePlayerRanks(PlayerRecord* record) {
  if (!record) return;
  int kills = GameHost::GetPlayerKills(record->HostPlayer);
  int deaths = GameHost::GetPlayerDeaths(record->HostPlayer);
  int vehicleKills = GameHost::GetPlayerVehicleKills(record->HostPlayer);
  int buildingKills = GameHost::GetPlayerBuildingKills(record->HostPlayer);

  // The row is made (with nothing counted) when there is none, then the map
  // is added to it: both stand on their own, so a write kept through a
  // database outage and made later (when a read would have seen no row)
  // never makes a second row for the same name; and on a shared database,
  // where another server may make the row between the two, its addition is
  // never lost (the insert finds the row there, the update adds to it).
  BroxFree(DbQuery(nullptr,
                   "INSERT INTO Ranks(Nick, Points, Kills, Deaths, VehicleKills, BuildingKills) "
                   "SELECT '%q', 0, 0, 0, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM Ranks WHERE Nick = "
                   "'%q');",
                   record->Name, record->Name));
  BroxFree(DbQuery(nullptr,
                   "UPDATE Ranks SET Points = Points+%d, Kills = Kills+%d, Deaths = Deaths+%d, "
                   "VehicleKills = VehicleKills+%d, BuildingKills = BuildingKills+%d "
                   "WHERE Nick = '%q';",
                   record->Points, kills, deaths, vehicleKills, buildingKills, record->Name));
}

void UpdateAllPlayerRanks() {
  if (!PlayerTable) return;
  DbBegin();
  for (int i = 0; i < kPlayerSlots; ++i) UpdatePlayerRanks(PlayerTable[i]);
  DbCommit();
}

PlayerRecord* AddPlayerPoints(int id, int points) {
  PlayerRecord* record = GetPlayerRecord(id);
  if (record) record->Points += points;
  return record;
}

PlayerRecord* FindPlayerRecordByName(const char* name) {
  if (!PlayerTable || !name) return nullptr;
  for (int i = 0; i < kPlayerSlots; ++i) {
    // Stored names are cut to kPlayerNameChars, so a longer `name` matches nothing.
    if (PlayerTable[i] && std::strcmp(PlayerTable[i]->Name, name) == 0) return PlayerTable[i];
  }
  return nullptr;
}

PlayerRecord* GetPlayerRecord(int id) {
  return PlayerTable && IsValidId(id) ? PlayerTable[id] : nullptr;
}

void FreePlayerRecord(int id) {
  if (!PlayerTable || !IsValidId(id)) return;
  BroxFree(PlayerTable[id]);
  // Without this, lookups and FreePlayerTable would still reach the freed record.
  PlayerTable[id] = nullptr;
}

void FreePlayerTable() {
  if (PlayerTable) {
    for (int i = 0; i < kPlayerSlots; ++i) BroxFree(PlayerTable[i]);
    BroxFree(PlayerTable);
    PlayerTable = nullptr;
  }
  PendingNames.Clear();
}

bool IsPendingName(const char* name) { return PendingNameIndex(name) >= 0; }

bool AddPendingName(const char* name) {
  if (!name || IsPendingName(name)) return false;
  PendingNames.Push(HeapText::Copy(name));
  return true;
}

// An unlisted or null name passes -1 on, so this relies on RemoveAt ignoring that index.
void RemovePendingName(const char* name) { PendingNames.RemoveAt(PendingNameIndex(name)); }

void EmptyPendingNames() { PendingNames.Clear(); }

}  // namespace brox
