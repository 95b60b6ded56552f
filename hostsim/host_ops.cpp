// The host operations as the plug-in sees them: plain C functions in the
// ScriptCommands table and behind bhs.so. Each one checks the calling thread,
// forwards to the current server, and never lets an exception out.
#include <string_view>

#include "allocator.h"
#include "nothing.h"
#include "server.h"

namespace hostsim {
namespace {

// Operations that still do their work when called off the game thread (the
// violation is recorded all the same): they touch no world state, and
// refusing them would turn a reported fault into a crash.
constexpr bool WorksOffGameThread(std::string_view name) {
  return name == "Allocate" || name == "Free" || name == "WideToNarrow" || name == "ShowMessageBox";
}

}  // namespace

#define HOSTSIM_OP(result, name, params, args)                                              \
  result Op_##name params {                                                                 \
    try {                                                                                   \
      Server* server = Server::Current();                                                   \
      constexpr std::string_view kName = #name;                                             \
      if (kName != "ConsoleOutput" && (server == nullptr || !server->CheckThread(#name)) && \
          !WorksOffGameThread(kName)) {                                                     \
        return Nothing<result>();                                                           \
      }                                                                                     \
      if (server == nullptr) return Nothing<result>();                                      \
      return server->name args;                                                             \
    } catch (...) {                                                                         \
      return Nothing<result>();                                                             \
    }                                                                                       \
  }
HOSTKIT_SCRIPT_COMMANDS(HOSTSIM_OP)
HOSTKIT_BHS_FUNCTIONS(HOSTSIM_OP)
#undef HOSTSIM_OP

void Op_RequestDestroy(ScriptImpClass* script) {
  try {
    Server* server = Server::Current();
    if (server == nullptr || !server->CheckThread("RequestDestroyScript")) return;
    server->RequestDestroyScript(script);
  } catch (...) {
  }
}

void FillScriptCommands(ScriptCommands& table) {
#define HOSTSIM_FILL(result, name, params, args) table.name = &Op_##name;
  HOSTKIT_SCRIPT_COMMANDS(HOSTSIM_FILL)
#undef HOSTSIM_FILL
}

void FillBhsTable(BhsTable& table) {
#define HOSTSIM_FILL(result, name, params, args) table.name = &Op_##name;
  HOSTKIT_BHS_FUNCTIONS(HOSTSIM_FILL)
#undef HOSTSIM_FILL
}

}  // namespace hostsim
