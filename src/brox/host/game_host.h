// GameHost: the plug-in's only door to the game server. Every operation is
// bound at start-up (Set_Script_Commands) from the host's ScriptCommands table
// or from bhs.so by name. An operation the host did not provide returns its
// value-initialised result (null, 0, false) and does nothing else.
//
// Host operations must be called on the game thread, except ConsoleOutput.
#pragma once

#include "hostkit/host_ops.h"
#include "hostkit/scripts.h"

namespace brox {

class GameHost {
 public:
#define BROX_DECLARE_HOST_OP(result, name, params, args) static result name params;
  HOSTKIT_SCRIPT_COMMANDS(BROX_DECLARE_HOST_OP)
  HOSTKIT_BHS_FUNCTIONS(BROX_DECLARE_HOST_OP)
#undef BROX_DECLARE_HOST_OP

  // Asks the host to remove `script`, through the callback the host gave to
  // Set_Request_Destroy_Func.
  static void RequestDestroyScript(ScriptImpClass* script);

  // Binding, done by the entry points.
  static void BindScriptCommands(const ScriptCommands* table);
  // Looks every bhs function up in `module` (a dlopen handle); reports each
  // missing name, in table order, through `onMissing`.
  static void BindBhs(void* module, void (*onMissing)(void* context, const char* name),
                      void* context);
  static void SetRequestDestroy(RequestDestroyFn fn);
  static void Unbind();
  static bool IsBound(const char* name);
};

}  // namespace brox
