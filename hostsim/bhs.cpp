// bhs.so: the host-extension library. The plug-in looks these functions up by
// name; each one forwards to the implementation table the host installed with
// BhsInstall. Before installation every function returns its value-initialised
// result and does nothing.
#include <type_traits>

#include "hostkit/host_ops.h"

namespace {

const BhsTable* g_table = nullptr;

template <class R>
R Nothing() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else {
    return R{};
  }
}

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
