// The plug-in's exported entry points: the SSGM interface and the host's
// scripts-system door. No exception ever leaves these functions.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "host/game_host.h"
#include "core/lifecycle.h"
#include "hostkit/host_types.h"

#define BROX_EXPORT extern "C" __attribute__((visibility("default")))

namespace brox {
namespace {

// Handles remembered from SSGM_Plugin_Load.
void* g_bhsModule = nullptr;
HostIni* g_hostSettings = nullptr;
void* g_hostRegistry = nullptr;
ScriptCommands* g_scriptCommands = nullptr;

void CopyText(char* field, size_t size, const char* text) {
  std::strncpy(field, text, size - 1);
  field[size - 1] = '\0';
}

void WarnMissingBhs(const char* name) {
  GameHost::ShowMessageBox("Error getting function address from bhs.so", name);
  if (!GameHost::IsBound("ShowMessageBox"))
    std::fprintf(stderr, "[MessageBox] %s: Error getting function address from bhs.so\n", name);
}

}  // namespace
}  // namespace brox

using namespace brox;

BROX_EXPORT bool SSGM_Check_Version(void* /*ignored*/, SsgmVersionRecord* record) {
  if (record) {
    CopyText(record->Version, sizeof(record->Version), "2.0.2");
    record->Flag = 0;
  }
  return true;
}

BROX_EXPORT void* SSGM_Plugin_Load(void* bhsModule, HostIni* settings, void* registry,
                                   void* /*ignored*/, PluginInfoRecord* info) {
  if (info) {
    CopyText(info->Name, sizeof(info->Name), "Brox");
    CopyText(info->Version, sizeof(info->Version), "0.6.1");
  }
  g_bhsModule = bhsModule;
  g_hostSettings = settings;
  g_hostRegistry = registry;
  return nullptr;
}

BROX_EXPORT bool Set_Script_Commands(ScriptCommands** table) {
  try {
    g_scriptCommands = table ? *table : nullptr;
    if (!g_scriptCommands || g_scriptCommands->Size != kScriptCommandsSize ||
        g_scriptCommands->Version != kScriptCommandsVersion)
      return false;
    if (PluginRunning()) return true;
    GameHost::BindScriptCommands(g_scriptCommands);
    // Bind everything first so the warning boxes themselves can be shown.
    struct Missing {
      const char* names[128];
      int count = 0;
    } missing;
    GameHost::BindBhs(
        g_bhsModule,
        [](void* context, const char* name) {
          auto* list = static_cast<Missing*>(context);
          if (list->count < 128) list->names[list->count++] = name;
        },
        &missing);
    for (int i = 0; i < missing.count; ++i) WarnMissingBhs(missing.names[i]);
    PluginStartup();
    return true;
  } catch (...) {
    return false;
  }
}

BROX_EXPORT ScriptImpClass* Create_Script(const char* name) {
  if (!name) return nullptr;
  try {
    for (const ScriptRegistrant* r = ScriptRegistrant::First(); r; r = r->Next())
      if (strcasecmp(r->Name(), name) == 0) return r->Create();
  } catch (...) {
  }
  return nullptr;
}

BROX_EXPORT void Set_Request_Destroy_Func(RequestDestroyFn callback) {
  GameHost::SetRequestDestroy(callback);
}

BROX_EXPORT bool SSGM_Plugin_Unload() {
  try {
    bool result = PluginShutdown();
    GameHost::Unbind();
    return result;
  } catch (...) {
    return false;
  }
}
