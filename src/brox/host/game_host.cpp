/*
 * Forwards each host operation through a table of function pointers, giving a default result where
 * a slot is null. The hostkit lists are expanded once each for the slots, the forwarding methods,
 * the binding and the name check, so these stay in step. Script commands are copied from the
 * host's table, while the bhs functions are looked up by symbol name.
 */
#include "host/game_host.h"

#include <dlfcn.h>

#include <cstring>
#include <type_traits>

#include "runtime/fatal.h"

namespace brox {
namespace {

// Bound operations; null when the host did not provide one. Written on the
// game thread during start-up, before any other plug-in thread exists.
struct BoundOps {
#define BROX_OP_SLOT(result, name, params, args) name##_fn name = nullptr;
  HOSTKIT_SCRIPT_COMMANDS(BROX_OP_SLOT)
  HOSTKIT_BHS_FUNCTIONS(BROX_OP_SLOT)
#undef BROX_OP_SLOT
};
BoundOps g_ops;
RequestDestroyFn g_requestDestroy = nullptr;

template <typename Result, typename Fn, typename... Args>
Result CallOrDefault(Fn fn, Args... args) {
  // A void operation has no value to return, so it needs a branch of its own.
  if constexpr (std::is_void_v<Result>) {
    if (fn) fn(args...);
  } else {
    return fn ? fn(args...) : Result{};
  }
}

// The fatal-error box goes through the host's message box while it is bound.
void ShowFatalBox(const char* text, const char* caption) { g_ops.ShowMessageBox(text, caption); }

}  // namespace

#define BROX_DEFINE_HOST_OP(result, name, params, args) \
  result GameHost::name params { return CallOrDefault<result>(g_ops.name BROX_COMMA_ARGS args); }
// Adds the leading comma only when there are arguments: (a, b) becomes ", a, b" and () becomes
// nothing.
#define BROX_COMMA_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
HOSTKIT_SCRIPT_COMMANDS(BROX_DEFINE_HOST_OP)
HOSTKIT_BHS_FUNCTIONS(BROX_DEFINE_HOST_OP)
#undef BROX_DEFINE_HOST_OP
#undef BROX_COMMA_ARGS

void GameHost::RequestDestroyScript(ScriptImpClass* script) {
  if (g_requestDestroy && script) g_requestDestroy(script);
}

// A null table clears the script command slots and leaves the bhs slots alone.
void GameHost::BindScriptCommands(const ScriptCommands* table) {
#define BROX_BIND_SLOT(result, name, params, args) g_ops.name = table ? table->name : nullptr;
  HOSTKIT_SCRIPT_COMMANDS(BROX_BIND_SLOT)
#undef BROX_BIND_SLOT
}

// With a null module every slot is cleared and every name reported. The fatal box is hooked up
// last, and only if its slot was found, because ShowFatalBox calls that slot without a null test.
void GameHost::BindBhs(void* module, void (*onMissing)(void* context, const char* name),
                       void* context) {
#define BROX_BIND_BHS(result, name, params, args)                                    \
  g_ops.name = module ? reinterpret_cast<name##_fn>(dlsym(module, #name)) : nullptr; \
  if (!g_ops.name && onMissing) onMissing(context, #name);
  HOSTKIT_BHS_FUNCTIONS(BROX_BIND_BHS)
#undef BROX_BIND_BHS
  SetFatalMessageBox(g_ops.ShowMessageBox ? ShowFatalBox : nullptr);
}

void GameHost::SetRequestDestroy(RequestDestroyFn fn) { g_requestDestroy = fn; }

void GameHost::Unbind() {
  // Unhooked before the table is cleared, or a fatal error could call through a null slot.
  SetFatalMessageBox(nullptr);
  g_ops = BoundOps{};
  g_requestDestroy = nullptr;
}

// Compares the name with each listed operation in turn; an unknown name gives false.
bool GameHost::IsBound(const char* name) {
#define BROX_CHECK_BOUND(result, op, params, args) \
  if (std::strcmp(name, #op) == 0) return g_ops.op != nullptr;
  HOSTKIT_SCRIPT_COMMANDS(BROX_CHECK_BOUND)
  HOSTKIT_BHS_FUNCTIONS(BROX_CHECK_BOUND)
#undef BROX_CHECK_BOUND
  return false;
}

}  // namespace brox
