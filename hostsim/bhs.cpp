// bhs.so: the host-extension library. The plug-in looks these functions up by
// name; each one forwards to the implementation table the host installed with
// BhsInstall. Before installation every function returns its value-initialised
// result and does nothing.
#include "hostkit/host_ops.h"
#include "nothing.h"

namespace {

using hostsim::Nothing;

const BhsTable* g_table = nullptr;

}  // namespace

#define BHS_EXPORT extern "C" __attribute__((visibility("default")))

// The host keeps `table` alive until it closes this library.
BHS_EXPORT void BhsInstall(const BhsTable* table) { g_table = table; }

#define BHS_FORWARD(result, name, params, args)           \
  BHS_EXPORT result name params {                         \
    if (g_table == nullptr || g_table->name == nullptr) { \
      return Nothing<result>();                           \
    }                                                     \
    return g_table->name args;                            \
  }
HOSTKIT_BHS_FUNCTIONS(BHS_FORWARD)
#undef BHS_FORWARD
