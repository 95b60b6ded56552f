#include "plugin.h"

#include <dlfcn.h>

namespace hostsim {
namespace {

template <class Fn>
void Resolve(void* handle, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
}

std::string DlError(const std::string& what) {
  const char* reason = dlerror();
  return what + ": " + (reason != nullptr ? reason : "unknown error");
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
  Resolve(plugin_, "SSGM_Check_Version", entry_.CheckVersion);
  Resolve(plugin_, "SSGM_Plugin_Load", entry_.PluginLoad);
  Resolve(plugin_, "Set_Script_Commands", entry_.SetScriptCommands);
  Resolve(plugin_, "Create_Script", entry_.CreateScript);
  Resolve(plugin_, "Set_Request_Destroy_Func", entry_.SetRequestDestroyFunc);
  Resolve(plugin_, "SSGM_Plugin_Unload", entry_.PluginUnload);
  Resolve(plugin_, "SSGM_Host_Hook", entry_.HostHook);
  Resolve(plugin_, "SSGM_Player_Join_Hook", entry_.PlayerJoinHook);
  Resolve(plugin_, "SSGM_Player_Leave_Hook", entry_.PlayerLeaveHook);
  Resolve(plugin_, "SSGM_Level_Loaded_Hook", entry_.LevelLoadedHook);
  Resolve(plugin_, "SSGM_GameOver_Hook", entry_.GameOverHook);
  Resolve(plugin_, "SSGM_Console_Output_Hook", entry_.ConsoleOutputHook);
  Resolve(plugin_, "SSGM_DDE_Hook", entry_.DdeHook);
  Resolve(plugin_, "SSGM_Chat_Hook", entry_.ChatHook);
  if (entry_.PluginLoad == nullptr || entry_.PluginUnload == nullptr) {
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

}  // namespace hostsim
