// Host kit: the entry points a plug-in exports to the game server, by these
// exact names and with C linkage. The server looks each one up by name; the
// SSGM hooks a plug-in does not export are simply not called, and a library
// without SSGM_Plugin_Load or SSGM_Plugin_Unload is no plug-in.
//
// Each row is X(result, name, (parameters), (argument names)). Every entry
// point is called on the game thread.
#pragma once

#include "hostkit/host_ops.h"
#include "hostkit/scripts.h"

#define HOSTKIT_PLUGIN_ENTRY_POINTS(X)                                                           \
  /* the SSGM interface */                                                                       \
  X(bool, SSGM_Check_Version, (void* ignored, SsgmVersionRecord* record), (ignored, record))     \
  X(void*, SSGM_Plugin_Load,                                                                     \
    (void* bhsModule, HostIni* settings, void* registry, void* ignored, PluginInfoRecord* info), \
    (bhsModule, settings, registry, ignored, info))                                              \
  X(bool, SSGM_Plugin_Unload, (), ())                                                            \
  /* the scripts system */                                                                       \
  X(bool, Set_Script_Commands, (ScriptCommands * *table), (table))                               \
  X(ScriptImpClass*, Create_Script, (const char* name), (name))                                  \
  X(void, Set_Request_Destroy_Func, (RequestDestroyFn callback), (callback))                     \
  /* the SSGM event hooks */                                                                     \
  X(void, SSGM_Host_Hook, (int ignored, int kind, const char* text), (ignored, kind, text))      \
  X(void, SSGM_Player_Join_Hook, (int id, const wchar_t* name), (id, name))                      \
  X(void, SSGM_Player_Leave_Hook, (int id), (id))                                                \
  X(void, SSGM_Level_Loaded_Hook, (), ())                                                        \
  X(void, SSGM_GameOver_Hook, (), ())                                                            \
  X(void, SSGM_Console_Output_Hook, (const char* line), (line))                                  \
  X(bool, SSGM_DDE_Hook, (const char* text), (text))                                             \
  X(void, SSGM_Chat_Hook, (int id, int type, const wchar_t* text, int receiver),                 \
    (id, type, text, receiver))

// How a plug-in exports an entry point.
#define HOSTKIT_EXPORT extern "C" __attribute__((visibility("default")))

// Pointer types for the server's table of looked-up entry points:
// SSGM_Plugin_Load_entry and so on.
#define HOSTKIT_DECLARE_ENTRY_TYPE(result, name, params, args) \
  using name##_entry = result(*) params;
HOSTKIT_PLUGIN_ENTRY_POINTS(HOSTKIT_DECLARE_ENTRY_TYPE)
#undef HOSTKIT_DECLARE_ENTRY_TYPE

// The declarations a plug-in's definitions must match.
#define HOSTKIT_DECLARE_ENTRY(result, name, params, args) HOSTKIT_EXPORT result name params;
HOSTKIT_PLUGIN_ENTRY_POINTS(HOSTKIT_DECLARE_ENTRY)
#undef HOSTKIT_DECLARE_ENTRY

#define HOSTKIT_COUNT_ENTRY(result, name, params, args) +1
constexpr int kPluginEntryPoints = 0 HOSTKIT_PLUGIN_ENTRY_POINTS(HOSTKIT_COUNT_ENTRY);
#undef HOSTKIT_COUNT_ENTRY
