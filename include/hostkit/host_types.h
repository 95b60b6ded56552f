// Host kit: plain types shared by the game server (hostsim) and its plug-ins.
// This header is the binary interface between the two; change it only together.
#pragma once

#include <cstdint>

struct GameObject;  // opaque: a host game object (soldier, vehicle, building, ...)
struct HostPlayer;  // opaque: the host's player entry
struct HostIni;     // opaque: an INI file loaded by the host

struct Vector3 {
  float X;
  float Y;
  float Z;
};

// A preset (object definition) as the host keeps it. Owned by the host; valid
// for the life of the server.
struct PresetDefinition {
  int Id;
  const char* Name;
  int TranslatedStringId;  // 0 when the preset has no translated name
  int Cost;                // purchase cost in credits
};

// One entry of the host's player list, as ForEachPlayer hands it out. The
// pointers are owned by the host and valid only during the callback.
struct HostPlayerEntry {
  int Id;
  HostPlayer* Player;  // null for an entry without a player handle
  const wchar_t* Name;
};

constexpr int kRotationSlots = 100;
constexpr int kMapNameChars = 64;

// The game record (GetGameInfo). Owned by the host; read-only for plug-ins.
struct GameInfo {
  char MapName[kMapNameChars];
  char Rotation[kRotationSlots][kMapNameChars];  // empty text after the last map
  int CurrentMapIndex;
  int MaxPlayers;
  int PlayerCount;
  unsigned TimeValue;   // game time in seconds since the level loaded
  unsigned FrameCount;  // frames since the server started
  int WinnerId;         // player named as the winner, -1 for none
  int WinType;          // 0 shutdown, 1 none, 2 time limit, 3 base destruction, 4 beacon
  wchar_t MvpName[kMapNameChars];
  int MvpCount;
  wchar_t Owner[kMapNameChars];
  wchar_t Title[kMapNameChars];
};

// Record kept by the host for an object-create hook; the host keeps the
// pointer, so the plug-in allocates it with the host allocator.
struct ObjectCreateHookRecord {
  void (*Callback)(void* data, GameObject* object);
  void* Data;
};

using PlayerCallback = void (*)(void* context, const HostPlayerEntry* entry);
using ObjectCallback = void (*)(void* context, GameObject* object);
using VersionHook = int (*)(int playerId, float version);
// Returns 1 to refuse the purchase, -1 to allow it.
using PurchaseHook = int (*)(GameObject* terminal, GameObject* buyer, int cost, int item,
                             const char* data);
using PurchaseMonitorHook = void (*)(GameObject* terminal, GameObject* buyer, int cost, int item,
                                     bool failed, const char* data);

// Records filled by the SSGM entry points.
struct SsgmVersionRecord {
  char Version[16];
  uint8_t Flag;
};

struct PluginInfoRecord {
  char Name[64];
  char Version[16];
};
