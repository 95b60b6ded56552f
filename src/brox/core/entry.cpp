// The plug-in's exported entry points: the SSGM interface and the host's
// scripts-system door. No exception ever leaves these functions.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/entry_points.h"
#include "core/lifecycle.h"
#include "host/game_host.h"
#include "hostkit/host_types.h"

namespace brox {
namespace {

// Handles remembered from SSGM_Plugin_Load.
void* g_bhsModule = nullptr;
HostIni* g_hostSettings = nullptr;
void* g_hostRegistry = nullptr;
ScriptCommands* g_scriptCommands = nullptr;

// Copies at most size - 1 bytes and ends the field itself, since strncpy leaves no terminator when
// the text is too long. With a size of 4, "2.0.2" is stored as "2.0". The size must be at least 1.
void CopyText(char* field, size_t size, const char* text) {
  std::strncpy(field, text, size - 1);
  field[size - 1] = '\0';
}

void WarnMissingBhs(const char* name) {
  GameHost::ShowMessageBox("Error getting function address from bhs.so", name);
  // The box function is itself bound at run time, so when it is absent the warning goes to
  // standard error instead.
  if (!GameHost::IsBound("ShowMessageBox"))
    std::fprintf(stderr, "[MessageBox] %s: Error getting function address from bhs.so\n", name);
}

// Runs an entry point's body; whatever it throws stays here.
template <typename Result, typename Body>
Result Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    if constexpr (!std::is_void_v<Result>) return Result{};
  }
}

}  // namespace
}  // namespace brox

// The expansion stands outside namespace brox, hence the full qualification. Capturing by
// reference is sound because Guarded runs the body before the exported function returns.
#define BROX_EXPORT_ENTRY(result, name, params, args)                     \
  HOSTKIT_EXPORT result name params {                                     \
    return brox::Guarded<result>([&] { return brox::entry::name args; }); \
  }
HOSTKIT_PLUGIN_ENTRY_POINTS(BROX_EXPORT_ENTRY)
#undef BROX_EXPORT_ENTRY

namespace brox::entry {

bool SSGM_Check_Version(void* /*ignored*/, SsgmVersionRecord* record) {
  if (record) {
    CopyText(record->Version, sizeof(record->Version), "2.0.2");
    record->Flag = 0;
  }
  return true;
}

// Only stores the handles. Set_Script_Commands reads g_bhsModule later, so this has to be called
// first.
void* SSGM_Plugin_Load(void* bhsModule, HostIni* settings, void* registry, void* /*ignored*/,
                       PluginInfoRecord* info) {
  if (info) {
    CopyText(info->Name, sizeof(info->Name), "Brox");
    CopyText(info->Version, sizeof(info->Version), BROX_VERSION);
  }
  g_bhsModule = bhsModule;
  g_hostSettings = settings;
  g_hostRegistry = registry;
  return nullptr;
}

// Binds and starts the plug-in, but only for a table whose size and version both match; a null
// table gives false before anything is bound.
bool Set_Script_Commands(ScriptCommands** table) {
  g_scriptCommands = table ? *table : nullptr;
  if (!g_scriptCommands || g_scriptCommands->Size != kScriptCommandsSize ||
      g_scriptCommands->Version != kScriptCommandsVersion)
    return false;
  // A repeated call while running must not go through the start-up stages again.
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
        // Keeps the pointer, not the text, so the names must outlive BindBhs. Names after the
        // 128th are dropped.
        if (list->count < 128) list->names[list->count++] = name;
      },
      &missing);
  for (int i = 0; i < missing.count; ++i) WarnMissingBhs(missing.names[i]);
  PluginStartup();
  return true;
}

ScriptImpClass* Create_Script(const char* name) {
  if (!name) return nullptr;
  // The first registrant whose name matches, ignoring case, wins.
  for (const ScriptRegistrant* r = ScriptRegistrant::First(); r; r = r->Next())
    if (strcasecmp(r->Name(), name) == 0) return r->Create();
  return nullptr;
}

void Set_Request_Destroy_Func(RequestDestroyFn callback) { GameHost::SetRequestDestroy(callback); }

bool SSGM_Plugin_Unload() {
  // Shut-down stages run while the host functions are still bound; unbinding comes after them.
  bool result = PluginShutdown();
  GameHost::Unbind();
  return result;
}

}  // namespace brox::entry
