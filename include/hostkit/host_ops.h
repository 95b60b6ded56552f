// Host kit: every operation the game server offers a plug-in, in two tables.
//
// HOSTKIT_SCRIPT_COMMANDS lists the slots of the ScriptCommands table that the
// host hands to Set_Script_Commands. HOSTKIT_BHS_FUNCTIONS lists the functions
// that the host-extension library bhs.so exports by these exact names.
//
// Each row is X(result, name, (parameters), (argument names)). Every operation
// must be called on the game thread only, except ConsoleOutput, which any
// thread may call (the host serialises it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostkit/host_types.h"

// Describes the calls between a game host and a plug-in as two lists of rows, from which the
// function-pointer types, the slot count and both tables are generated, so these can't drift
// apart. A macro passed in as X takes from each row the parts it needs and is undefined again
// after use. The plug-in calls the host through the pointers in the tables, while callbacks and
// hooks handed over as arguments let the host call back. Row order is table layout, so both sides
// must be built from the same order. ScriptCommands has a fixed size; BhsTable grows with its
// list.
class ScriptImpClass;

// A row's position fixes its offset in ScriptCommands. With 8-byte pointers CreateObject sits at
// byte 8, DestroyObject at 16 and the last row, DisplayInt, at 128. Moving or inserting a row
// shifts the slots behind it, and a plug-in built with the old order would then call the wrong
// function; a row added at the end only uses up a reserved slot. Parameters and argument names
// stand in parentheses so that their commas do not split a row into more than four macro
// arguments. The bare argument names let a macro write a forwarding call.
#define HOSTKIT_SCRIPT_COMMANDS(X)                                                                \
  X(GameObject*, CreateObject, (const char* preset, Vector3 position), (preset, position))        \
  X(void, DestroyObject, (GameObject * object), (object))                                         \
  X(Vector3, GetPosition, (GameObject * object), (object))                                        \
  X(void, ApplyDamage,                                                                            \
    (GameObject * object, float amount, const char* warhead, GameObject* damager),                \
    (object, amount, warhead, damager))                                                           \
  X(float, GetHealth, (GameObject * object), (object))                                            \
  X(float, GetMaxHealth, (GameObject * object), (object))                                         \
  X(float, GetShield, (GameObject * object), (object))                                            \
  X(float, GetMaxShield, (GameObject * object), (object))                                         \
  X(int, GetObjectTeam, (GameObject * object), (object))                                          \
  X(const char*, GetPresetName, (GameObject * object), (object))                                  \
  X(void, AttachScript, (GameObject * object, const char* name, const char* parameters),          \
    (object, name, parameters))                                                                   \
  X(void, StartTimer, (GameObject * object, ScriptImpClass * script, float seconds, int number),  \
    (object, script, seconds, number))                                                            \
  X(void, SendCustomEvent,                                                                        \
    (GameObject * sender, GameObject * target, int type, int parameter, float delay),             \
    (sender, target, type, parameter, delay))                                                     \
  X(const char*, GetScriptParameter, (ScriptImpClass * script, const char* name), (script, name)) \
  X(int, RandomInt, (int low, int high), (low, high))                                             \
  X(void, DisplayInt, (int playerId, const char* text), (playerId, text))

// A name here is both a table slot and an exported symbol, so renaming a row breaks lookups by the
// old name and moving one changes the layout of BhsTable. Notes between rows have to be block
// comments: the backslashes join everything into one line, where a double slash would swallow all
// the rows after it. Some player operations take an id and others a HostPlayer pointer; FindPlayer
// leads from the first to the second. Text returned as plain char* is the caller's to release,
// while const text stays with the host. An ini from LoadIni is handed back through ReleaseIni.
#define HOSTKIT_BHS_FUNCTIONS(X)                                                               \
  /* players */                                                                                \
  X(HostPlayer*, FindPlayer, (int id), (id))                                                   \
  X(const wchar_t*, GetPlayerName, (int id), (id))                                             \
  X(int, GetPlayerTeam, (int id), (id))                                                        \
  X(GameObject*, GetPlayerObject, (int id), (id))                                              \
  X(float, GetPlayerMoney, (int id), (id))                                                     \
  X(void, SetPlayerMoney, (int id, float amount), (id, amount))                                \
  X(void, GiveMoney, (HostPlayer * player, float amount), (player, amount))                    \
  X(bool, SpendMoney, (GameObject * soldier, float amount), (soldier, amount))                 \
  X(int, GetPlayerKills, (HostPlayer * player), (player))                                      \
  X(int, GetPlayerDeaths, (HostPlayer * player), (player))                                     \
  X(int, GetPlayerVehicleKills, (HostPlayer * player), (player))                               \
  X(int, GetPlayerBuildingKills, (HostPlayer * player), (player))                              \
  X(int, GetPlayerHeadshots, (HostPlayer * player), (player))                                  \
  X(void, SetPlayerScore, (int id, float score), (id, score))                                  \
  X(void, SetPlayerKills, (int id, int kills), (id, kills))                                    \
  X(void, SetPlayerDeaths, (int id, int deaths), (id, deaths))                                 \
  /* host-allocated text, release with Free; null when there is no such player */              \
  X(char*, GetPlayerAddress, (int id), (id))                                                   \
  X(int, GetPlayerPing, (int id), (id))                                                        \
  X(int, GetPlayerKbps, (int id), (id))                                                        \
  X(int, GetPlayerBandwidth, (int id), (id))                                                   \
  X(float, GetPlayerTimeInGame, (int id), (id))                                                \
  X(bool, IsPlayerInGame, (int id), (id))                                                      \
  X(bool, IsPlayerActive, (HostPlayer * player), (player))                                     \
  X(void, ForEachPlayer, (PlayerCallback callback, void* context), (callback, context))        \
  X(int, GetPlayerCount, (), ())                                                               \
  X(int, GetTeamPlayerCount, (int team), (team))                                               \
  /* objects */                                                                                \
  X(bool, IsValidObject, (GameObject * object), (object))                                      \
  X(bool, IsPlayerObject, (GameObject * object), (object))                                     \
  X(bool, IsSoldier, (GameObject * object), (object))                                          \
  X(bool, IsVehicle, (GameObject * object), (object))                                          \
  X(bool, IsBeacon, (GameObject * object), (object))                                           \
  X(bool, IsC4, (GameObject * object), (object))                                               \
  X(bool, IsBuilding, (GameObject * object), (object))                                         \
  X(bool, IsPowerup, (GameObject * object), (object))                                          \
  X(int, GetPlayerId, (GameObject * object), (object))                                         \
  X(const wchar_t*, GetObjectPlayerName, (GameObject * object), (object))                      \
  X(const char*, GetTranslatedPresetName, (GameObject * object), (object))                     \
  X(GameObject*, GetVehicleOf, (GameObject * soldier), (soldier))                              \
  X(GameObject*, GetVehicleDriver, (GameObject * vehicle), (vehicle))                          \
  X(void, ForceExitVehicle, (GameObject * soldier), (soldier))                                 \
  X(int, GetVehicleKind, (GameObject * vehicle), (vehicle))                                    \
  X(const char*, GetCurrentWeaponName, (GameObject * soldier), (soldier))                      \
  X(const char*, GetCurrentWeaponPreset, (GameObject * soldier), (soldier))                    \
  X(void, ForEachSoldier, (ObjectCallback callback, void* context), (callback, context))       \
  X(void, ForEachVehicle, (ObjectCallback callback, void* context), (callback, context))       \
  X(void, ForEachBuilding, (ObjectCallback callback, void* context), (callback, context))      \
  X(int, DisarmExplosives, (GameObject * owner), (owner))                                      \
  /* game */                                                                                   \
  X(const PresetDefinition*, FindDefinitionByName, (const char* name), (name))                 \
  X(const PresetDefinition*, FindDefinitionById, (int id), (id))                               \
  X(const wchar_t*, GetPurchaseItemName, (int team, int item), (team, item))                   \
  X(int, GetPurchaseCost, (const char* preset), (preset))                                      \
  X(const char*, GetTranslatedString, (int id), (id))                                          \
  X(const char*, GetTeamName, (int team), (team))                                              \
  X(float, GetTeamScore, (int team), (team))                                                   \
  X(const GameInfo*, GetGameInfo, (), ())                                                      \
  X(int, GetMineLimit, (), ())                                                                 \
  X(int, GetVehicleLimit, (), ())                                                              \
  X(void, SetVehicleLimit, (int limit), (limit))                                               \
  /* scripts */                                                                                \
  X(bool, HasScript, (GameObject * object, const char* name), (object, name))                  \
  X(void, AttachScriptOnce, (GameObject * object, const char* name, const char* parameters),   \
    (object, name, parameters))                                                                \
  /* console: one command of at most 255 characters */                                         \
  X(void, ConsoleInput, (const char* command), (command))                                      \
  X(void, ConsoleOutput, (const char* text), (text))                                           \
  /* hooks */                                                                                  \
  X(void, AddObjectCreateHook, (ObjectCreateHookRecord * record), (record))                    \
  X(void, AddVersionHook, (VersionHook hook), (hook))                                          \
  X(void, AddPurchaseHook, (PurchaseHook hook, const char* data), (hook, data))                \
  X(void, AddPurchaseMonitorHook, (PurchaseMonitorHook hook, const char* data), (hook, data))  \
  /* settings and memory */                                                                    \
  X(HostIni*, LoadIni, (const char* path), (path))                                             \
  X(void, ReleaseIni, (HostIni * ini), (ini))                                                  \
  X(int, IniGetInt, (HostIni * ini, const char* section, const char* key, int fallback),       \
    (ini, section, key, fallback))                                                             \
  X(float, IniGetFloat, (HostIni * ini, const char* section, const char* key, float fallback), \
    (ini, section, key, fallback))                                                             \
  X(bool, IniGetBool, (HostIni * ini, const char* section, const char* key, bool fallback),    \
    (ini, section, key, fallback))                                                             \
  /* copies at most size-1 bytes and a terminator; returns the length copied */                \
  X(int, IniGetString,                                                                         \
    (HostIni * ini, const char* section, const char* key, const char* fallback, char* buffer,  \
     int size),                                                                                \
    (ini, section, key, fallback, buffer, size))                                               \
  X(HostIni*, GetSettingsIni, (), ())                                                          \
  X(void*, Allocate, (size_t bytes), (bytes))                                                  \
  X(void, Free, (void* block), (block))                                                        \
  /* host-allocated narrow (UTF-8) copy, release with Free; null for null */                   \
  X(char*, WideToNarrow, (const wchar_t* text), (text))                                        \
  X(void, ShowMessageBox, (const char* text, const char* caption), (text, caption))

// Function-pointer types, one per operation: FindPlayer_fn and so on.
#define HOSTKIT_DECLARE_FN_TYPE(result, name, params, args) using name##_fn = result(*) params;
// Each row becomes one alias. The GetHealth row, for example, turns into "using GetHealth_fn =
// float (*)(GameObject* object);". Both lists share one set of alias names, so an operation name
// may not stand in both with different signatures. The aliases have to come before the two
// structs, whose members are declared with them. The argument names in the fourth column are not
// used here.
HOSTKIT_SCRIPT_COMMANDS(HOSTKIT_DECLARE_FN_TYPE)
HOSTKIT_BHS_FUNCTIONS(HOSTKIT_DECLARE_FN_TYPE)
#undef HOSTKIT_DECLARE_FN_TYPE

// The ScriptCommands table: size and version first, then the slots, padded to
// the size this build states (816 bytes, version 174).
constexpr uint32_t kScriptCommandsSize = 816;
// Kept apart from the size because the two can change separately: giving a reserved slot a
// function leaves the table at 816 bytes.
constexpr uint32_t kScriptCommandsVersion = 174;

// Ignores all four columns and leaves just "+1", so that a list of rows expands into a sum.
#define HOSTKIT_COUNT_SLOT(result, name, params, args) +1
// The leading 0 starts the sum: 0 +1 +1 and so on, once per row, which gives 16 for the present
// list. Being a constant expression, it can size the Reserved array below and follows the list
// without an edit by hand.
constexpr int kScriptCommandSlots = 0 HOSTKIT_SCRIPT_COMMANDS(HOSTKIT_COUNT_SLOT);
#undef HOSTKIT_COUNT_SLOT

// The table is passed between separately built binaries, so its layout is a contract: two 4-byte
// fields, then the function pointers in list order, then unused pointers up to the stated size.
// With 8-byte pointers there is room for (816 - 8) / 8 = 101 slots; 16 are named and 85 stay
// reserved, and 8 + 128 + 680 bytes make 816 again. Each row added to the list shortens Reserved
// by one, so the total does not move. The list must stay below the room available, since the array
// needs at least one element.
struct ScriptCommands {
  uint32_t Size;
  uint32_t Version;
// Type and member differ only by the suffix: the GetHealth row becomes "GetHealth_fn GetHealth;",
// so a call through the table reads like a call to the operation itself.
#define HOSTKIT_TABLE_SLOT(result, name, params, args) name##_fn name;
  HOSTKIT_SCRIPT_COMMANDS(HOSTKIT_TABLE_SLOT)
#undef HOSTKIT_TABLE_SLOT
  void* Reserved[(kScriptCommandsSize - 8) / sizeof(void*) - kScriptCommandSlots];
};
// Stops the build if padding or a different pointer size makes the table miss its stated size. It
// checks the total only: two rows that change places still pass, so the order of the list has to
// be watched by hand.
static_assert(sizeof(ScriptCommands) == kScriptCommandsSize);

// bhs.so: the host installs its implementation table once, before it hands
// the library's handle to a plug-in.
struct BhsTable {
// Defined a second time, with the same text, because the first definition was removed after
// ScriptCommands. This table carries no size, version or reserved slots, so a receiver can't find
// out from the data whether it was built from a different list. The host and bhs.so therefore have
// to be compiled with the same HOSTKIT_BHS_FUNCTIONS, and any change to its rows means building
// both again.
#define HOSTKIT_TABLE_SLOT(result, name, params, args) name##_fn name;
  // Members follow the list from its first row, so FindPlayer is at offset 0 and, with 8-byte
  // pointers, GetPlayerName at 8. The notes between the rows vanish before the macro expands and
  // take up no slot.
  HOSTKIT_BHS_FUNCTIONS(HOSTKIT_TABLE_SLOT)
#undef HOSTKIT_TABLE_SLOT
};
// Exported by bhs.so as "BhsInstall".
using BhsInstall_fn = void (*)(const BhsTable* table);
