/*
 * Loads the host extension library and the plug-in, looks up the plug-in's entry points by name,
 * and keeps the hooks it registers. Open() either fills the handles and the entry table or closes
 * both libraries and leaves a message in error_. The hooks are held apart from the libraries but
 * point to code inside the plug-in, so they must not be called after it is closed.
 */
#include "plugin.h"

#include <dlfcn.h>

#include "allocator.h"

namespace hostsim {
namespace {

template <class Fn>
void Resolve(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
}

// dlerror() clears its message as it returns it, so this must run right after the failed call and
// before any other dl function.
std::string DlError(const std::string& what) {
  const char* reason = dlerror();
  return what + ": " + (reason != nullptr ? reason : "unknown error");
}

// The kind a purchase hook serves comes from its data text: "0" powerups,
// "1" characters, "2" vehicles. Any other text serves every kind.
int HookKind(const char* data) {
  if (data != nullptr && data[0] >= '0' && data[0] <= '2' && data[1] == '\0') return data[0] - '0';
  return -1;
}

}  // namespace

bool PluginLibrary::Open(const std::string& pluginPath, const std::string& bhsPath) {
  Close();
  error_.clear();
  bhs_ = dlopen(bhsPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (bhs_ == nullptr) {
    error_ = DlError("cannot load host extension library " + bhsPath);
    return false;
  }
  Resolve(bhs_, "BhsInstall", bhsInstall_);
  if (bhsInstall_ == nullptr) {
    error_ = bhsPath + " has no BhsInstall";
    Close();
    return false;
  }
  plugin_ = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin_ == nullptr) {
    error_ = DlError("cannot load plug-in " + pluginPath);
    Close();
    return false;
  }
// Expands to one Resolve() per entry point, the same name serving as symbol and as slot. A symbol
// the plug-in lacks leaves null, so an optional entry must be tested before it is called.
#define HOSTSIM_RESOLVE_ENTRY(result, name, params, args) Resolve(plugin_, #name, entry_.name);
  HOSTKIT_PLUGIN_ENTRY_POINTS(HOSTSIM_RESOLVE_ENTRY)
#undef HOSTSIM_RESOLVE_ENTRY
  if (entry_.SSGM_Plugin_Load == nullptr || entry_.SSGM_Plugin_Unload == nullptr) {
    error_ = pluginPath + " is no plug-in (SSGM_Plugin_Load or SSGM_Plugin_Unload missing)";
    Close();
    return false;
  }
  return true;
}

void PluginLibrary::ClosePluginOnly() {
  if (plugin_ != nullptr) dlclose(plugin_);
  plugin_ = nullptr;
  entry_ = PluginEntryPoints{};
}

void PluginLibrary::Close() {
  ClosePluginOnly();
  if (bhs_ != nullptr) dlclose(bhs_);
  bhs_ = nullptr;
  bhsInstall_ = nullptr;
}

void PluginHooks::AddCreate(ObjectCreateHookRecord* record) {
  if (record != nullptr) create_.push_back(record);
}

void PluginHooks::AddVersion(VersionHook hook) {
  if (hook != nullptr) version_.push_back(hook);
}

void PluginHooks::AddPurchase(PurchaseHook hook, const char* data) {
  if (hook == nullptr) return;
  // Data "1" files the hook under kind 1 alone; "12", "x" or null gives -1 and files it in all
  // three lists.
  int kind = HookKind(data);
  for (int k = 0; k < 3; ++k) {
    if (kind == -1 || kind == k) purchase_[k].push_back({hook, data != nullptr ? data : ""});
  }
}

void PluginHooks::AddMonitor(PurchaseMonitorHook hook, const char* data) {
  if (hook == nullptr) return;
  int kind = HookKind(data);
  for (int k = 0; k < 3; ++k) {
    if (kind == -1 || kind == k) monitor_[k].push_back({hook, data != nullptr ? data : ""});
  }
}

void PluginHooks::Clear() {
  for (ObjectCreateHookRecord* record : create_) HostAllocator::Free(record);
  create_.clear();
  version_.clear();
  for (auto& list : purchase_) list.clear();
  for (auto& list : monitor_) list.clear();
}

}  // namespace hostsim
