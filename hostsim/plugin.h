// A plug-in library loaded through its exported entry points, and the
// host-extension library (bhs.so) handed to it.
#pragma once

#include <string>
#include <vector>

#include "hostkit/host_ops.h"
#include "hostkit/plugin_entry.h"
#include "hostkit/scripts.h"

namespace hostsim {

// The plug-in's entry points, looked up by their exported names; null where
// the plug-in exports none.
struct PluginEntryPoints {
#define HOSTSIM_ENTRY_SLOT(result, name, params, args) name##_entry name = nullptr;
  HOSTKIT_PLUGIN_ENTRY_POINTS(HOSTSIM_ENTRY_SLOT)
#undef HOSTSIM_ENTRY_SLOT
};

// The two libraries. Open() only resolves symbols; the server drives the
// load order (BhsInstall, SSGM_Check_Version, SSGM_Plugin_Load, ...).
class PluginLibrary {
 public:
  PluginLibrary() = default;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
  ~PluginLibrary() { Close(); }

  // Opens bhs.so at `bhsPath` and the plug-in at `pluginPath` (RTLD_NOW |
  // RTLD_LOCAL). False with Error() set when either cannot be opened, bhs.so
  // has no BhsInstall, or the plug-in lacks SSGM_Plugin_Load or
  // SSGM_Plugin_Unload; nothing stays open then.
  bool Open(const std::string& pluginPath, const std::string& bhsPath);
  // Closes the plug-in, then bhs.so. Harmless when nothing is open.
  void Close();
  void ClosePluginOnly();

  bool IsOpen() const { return plugin_ != nullptr; }
  void* BhsHandle() const { return bhs_; }
  BhsInstall_fn BhsInstall() const { return bhsInstall_; }
  const PluginEntryPoints& Entry() const { return entry_; }
  const std::string& Error() const { return error_; }

 private:
  void* plugin_ = nullptr;
  void* bhs_ = nullptr;
  BhsInstall_fn bhsInstall_ = nullptr;
  PluginEntryPoints entry_;
  std::string error_;
};

// The hooks the plug-in registered with the host: object creation, scripts
// versions, purchases and purchase monitors. A purchase hook or monitor
// serves the kind its data text names ("0" powerups, "1" characters, "2"
// vehicles), any other text every kind. The lists are handed out as copies,
// so a hook may register more while it is called.
class PluginHooks {
 public:
  struct Purchase {
    PurchaseHook hook;
    std::string data;
  };
  struct Monitor {
    PurchaseMonitorHook hook;
    std::string data;
  };

  // Null hooks (and records) are not kept.
  void AddCreate(ObjectCreateHookRecord* record);
  void AddVersion(VersionHook hook);
  void AddPurchase(PurchaseHook hook, const char* data);
  void AddMonitor(PurchaseMonitorHook hook, const char* data);

  std::vector<ObjectCreateHookRecord*> Create() const { return create_; }
  std::vector<VersionHook> Version() const { return version_; }
  // In registration order; `kind` 0 to 2.
  std::vector<Purchase> Purchases(int kind) const { return purchase_[kind]; }
  std::vector<Monitor> Monitors(int kind) const { return monitor_[kind]; }

  // Drops every hook; the create-hook records (the plug-in allocated them
  // with the host allocator) are freed.
  void Clear();

 private:
  std::vector<ObjectCreateHookRecord*> create_;
  std::vector<VersionHook> version_;
  std::vector<Purchase> purchase_[3];
  std::vector<Monitor> monitor_[3];
};

}  // namespace hostsim
