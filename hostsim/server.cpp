/*
 * Hosts a plug-in library and drives it frame by frame on the game thread. The constructor
 * prepares the function tables and settings, LoadPlugin hands them to the plug-in's entry points,
 * and RunFrame then advances the level clock, pays income, fires due events and applies the time
 * limit. Unloading runs the other way: scripts and hooks go while the library is still open, and
 * the library closes last. Other threads may queue console text, which waits until the game thread
 * delivers it.
 */
#include "server.h"

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "allocator.h"
#include "text.h"

namespace hostsim {

void FillScriptCommands(ScriptCommands& table);
void FillBhsTable(BhsTable& table);
void Op_RequestDestroy(ScriptImpClass* script);

namespace {

// Gives callbacks that carry no server argument a way to reach the running one.
std::atomic<Server*> g_current{nullptr};

// "/opt/a/x.so" gives "/opt/a", "/x.so" gives "/" and a bare "x.so" gives ".", so the result can
// always be joined with a file name.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      gameThread_(std::this_thread::get_id()),
      random_(options_.randomSeed) {
  console_.SetEcho(options_.echoConsole);
  FillTables();
  BuildCatalogue();
  LoadSettings();
  if (options_.codeImage) {
    CodeImageHost host{[](const wchar_t* name) {
                         if (Server* server = Current()) server->CheckSlot(name);
                       },
                       [](const char* name) {
                         if (Server* server = Current()) server->AnnounceConnecting(name);
                       }};
    // Set before Map, so that the two callbacks above already find this server if they are called
    // during mapping. A failed mapping is only reported, and construction continues.
    g_current.store(this);
    if (!code_.Map(host)) Print("[hostsim] The code image could not be mapped at 0x400000\n");
  }
  g_current.store(this);
}

// The plug-in goes first, while the objects its scripts are attached to still exist.
Server::~Server() {
  UnloadPlugin();
  ClearWorld();
  roster_.Clear();
  Server* self = this;
  // Clears the pointer only if it still names this server; one constructed later stays current.
  g_current.compare_exchange_strong(self, nullptr);
}

Server* Server::Current() { return g_current.load(); }

void Server::FillTables() {
  // Entries that FillScriptCommands does not set stay null. Size and Version are written after it
  // so that the configured values win.
  std::memset(&table_, 0, sizeof(table_));
  FillScriptCommands(table_);
  table_.Size = options_.tableSize;
  table_.Version = options_.tableVersion;
  FillBhsTable(bhsTable_);
}

// ---- the plug-in -----------------------------------------------------------

bool Server::LoadPlugin(const std::string& pluginPath, const std::string& bhsPath) {
  if (library_.IsOpen()) UnloadPlugin();
  loadError_.clear();
  // Without an explicit path, bhs.so is expected beside the plug-in: "/opt/a/x.so" leads to
  // "/opt/a/bhs.so".
  std::string bhs = bhsPath.empty() ? DirectoryOf(pluginPath) + "/bhs.so" : bhsPath;
  if (!library_.Open(pluginPath, bhs)) {
    loadError_ = library_.Error();
    Print("[hostsim] " + loadError_ + "\n");
    return false;
  }
  // The table is installed before the version check and load calls, so that the plug-in can
  // already use it there.
  library_.BhsInstall()(&bhsTable_);
  const PluginEntryPoints& entry = library_.Entry();
  versionRecord_ = SsgmVersionRecord{};
  pluginInfo_ = PluginInfoRecord{};
  // A plug-in without this entry point counts as accepted. A refusal closes the library without
  // calling SSGM_Plugin_Unload, because SSGM_Plugin_Load has not run yet.
  if (entry.SSGM_Check_Version != nullptr && !entry.SSGM_Check_Version(nullptr, &versionRecord_)) {
    loadError_ = "the plug-in refused the SSGM version check";
    Print("[hostsim] " + loadError_ + "\n");
    library_.Close();
    return false;
  }
  entry.SSGM_Plugin_Load(library_.BhsHandle(), &settings_, &registry_, nullptr, &pluginInfo_);
  // The plug-in fills these fixed arrays and may leave no terminator; building the strings below
  // would then read past their end.
  pluginInfo_.Name[sizeof(pluginInfo_.Name) - 1] = '\0';
  pluginInfo_.Version[sizeof(pluginInfo_.Version) - 1] = '\0';
  Print("[hostsim] Loaded plug-in " + std::string(pluginInfo_.Name) + " " +
        std::string(pluginInfo_.Version) + "\n");
  scriptCommandsAccepted_ = false;
  if (entry.Set_Script_Commands != nullptr) {
    // The plug-in receives the address of this pointer, so it is a member and not a local that
    // would vanish on return. A refusal is recorded but does not fail the load.
    tablePointer_ = &table_;
    scriptCommandsAccepted_ = entry.Set_Script_Commands(&tablePointer_);
  }
  if (entry.Set_Request_Destroy_Func != nullptr) entry.Set_Request_Destroy_Func(&Op_RequestDestroy);
  DeliverConsole();
  return true;
}

void Server::DropPluginState() {
  // Scripts live in the plug-in's code: they go before the plug-in does.
  scripts_.FreeAll();
  hooks_.Clear();
}

// Does nothing when no library is open, so the destructor and LoadPlugin can share it. Console
// lines are delivered before SSGM_Plugin_Unload, while the hook may still be called, and Close
// comes after the last use of the entry points.
void Server::UnloadPlugin() {
  if (!library_.IsOpen()) return;
  DropPluginState();
  DeliverConsole();
  lastUnloadResult_ = library_.Entry().SSGM_Plugin_Unload();
  console_.DropPending();  // no hook calls into a plug-in that has shut down
  openInis_.clear();  // INIs the plug-in did not release (it may read them while shutting down)
  library_.Close();
  scriptCommandsAccepted_ = false;
  pluginRequestDestroy_ = nullptr;
}

// ---- console ---------------------------------------------------------------

void Server::DeliverConsole() {
  // On another thread the lines stay queued for the game thread's next delivery, which keeps the
  // plug-in's hook on one thread.
  if (std::this_thread::get_id() != gameThread_) return;
  auto hook = library_.IsOpen() ? library_.Entry().SSGM_Console_Output_Hook : nullptr;
  console_.Deliver([this, hook](const char* line) {
    if (hook == nullptr) return;
    PluginCall call(*this, "console");
    hook(line);
  });
}

void Server::Print(const std::string& text) {
  console_.Write(text);
  DeliverConsole();
}

void Server::ConsoleOutput(const char* text) {
  if (text == nullptr) return;
  console_.Write(text);
  DeliverConsole();  // off the game thread: at the next frame
}

// ---- records ---------------------------------------------------------------

bool Server::CheckThread(const char* operation) {
  // Callers get false on a foreign thread and can refuse the operation. The record needs the lock
  // because this path runs on that other thread.
  if (std::this_thread::get_id() == gameThread_) return true;
  {
    std::lock_guard<std::mutex> guard(recordLock_);
    violations_.push_back(operation);
  }
  std::fprintf(stderr, "[hostsim] THREAD VIOLATION: %s\n", operation);
  return false;
}

// Returns a copy made under the lock, so the caller can walk it while other threads add boxes.
std::vector<MessageBoxRecord> Server::MessageBoxes() const {
  std::lock_guard<std::mutex> guard(recordLock_);
  return boxes_;
}

std::vector<std::string> Server::ThreadViolations() const {
  std::lock_guard<std::mutex> guard(recordLock_);
  return violations_;
}

void Server::ShowMessageBox(const char* text, const char* caption) {
  // Null text or caption becomes an empty string, since neither std::string nor the %s below may
  // be given null.
  MessageBoxRecord box{text != nullptr ? text : "", caption != nullptr ? caption : ""};
  {
    std::lock_guard<std::mutex> guard(recordLock_);
    boxes_.push_back(box);
  }
  std::fprintf(stderr, "[MessageBox] %s: %s\n", box.caption.c_str(), box.text.c_str());
  std::fflush(stderr);
}

// ---- time ------------------------------------------------------------------

void Server::RunFrame() {
  if (!options_.fast) clock_.Pace();
  clock_.Tick();
  info_.FrameCount = static_cast<unsigned>(clock_.Frame());
  DeliverConsole();
  bool clock = mapLoaded_ && GameRunningNow() && PlayAllowed();
  if (clock) levelTime_ += clock_.FrameSeconds();  // a stopped or pending game's clock stands still
  // The epsilon goes in before the truncation, so a clock that rounding left a hair under 3
  // seconds reads 3 and not 2.
  info_.TimeValue = static_cast<unsigned>(levelTime_ + kTimeEpsilon);
  // Pays when the clock enters a new whole second: going from 4.99 to 5.01 moves incomeSeconds_
  // from 4 to 5 and pays creditsPerSecond_ once to each player in the game whose team's refinery
  // stands.
  if (clock && static_cast<long long>(levelTime_ + kTimeEpsilon) > incomeSeconds_) {
    incomeSeconds_ = static_cast<long long>(levelTime_ + kTimeEpsilon);
    for (auto& player : roster_.Each()) {
      if (creditsPerSecond_ != 0 && player && player->InGame &&
          BuildingAlive(player->Team, BuildingRole::Refinery)) {
        player->Credits += creditsPerSecond_;
      }
    }
  }
  FireDue();
  Settle();
  // Tested after the due events, so a game that a handler has already ended is not ended again. A
  // limit of 20 minutes triggers at 1200 seconds of level time; zero or less means no limit.
  if (timeLimitMinutes_ > 0 && mapLoaded_ && !gameOverPending_ &&
      levelTime_ + kTimeEpsilon >= timeLimitMinutes_ * 60.0) {
    EndGame(2);
  }
  Settle();
  DeliverConsole();
}

void Server::RunFrames(uint64_t frames) {
  // quit_ is read between frames, so a frame that has begun runs to its end.
  for (uint64_t i = 0; i < frames && !quit_; ++i) RunFrame();
}

void Server::AdvanceTime(double seconds) {
  // Written as a negation so that NaN is turned away along with zero and negative values.
  if (!(seconds > 0)) return;
  clock_.Request(seconds);
  while (!quit_ && clock_.FrameFits()) RunFrame();
}

bool Server::SetFrameRate(int fps) { return clock_.SetRate(fps); }

// ---- settings and memory -----------------------------------------------------

HostIni* Server::LoadIni(const char* path) {
  if (path == nullptr) return nullptr;
  std::optional<HostIni> ini = ReadIniFile(path);
  if (!ini) return nullptr;
  // Each INI is held by its own unique_ptr, so the returned pointer survives growth of the list.
  // It ends with ReleaseIni or when the plug-in is unloaded.
  openInis_.push_back(std::make_unique<HostIni>(std::move(*ini)));
  return openInis_.back().get();
}

void Server::ReleaseIni(HostIni* ini) {
  for (auto it = openInis_.begin(); it != openInis_.end(); ++it) {
    if (it->get() == ini) {
      openInis_.erase(it);
      return;
    }
  }
  // The settings INI and unknown pointers are not the caller's to release.
}

int Server::IniGetInt(HostIni* ini, const char* section, const char* key, int fallback) {
  return IniInt(ini, section, key, fallback);
}
float Server::IniGetFloat(HostIni* ini, const char* section, const char* key, float fallback) {
  return IniFloat(ini, section, key, fallback);
}
bool Server::IniGetBool(HostIni* ini, const char* section, const char* key, bool fallback) {
  return IniBool(ini, section, key, fallback);
}
int Server::IniGetString(HostIni* ini, const char* section, const char* key, const char* fallback,
                         char* buffer, int size) {
  return IniString(ini, section, key, fallback, buffer, size);
}
// This INI is a member and is not in openInis_, so passing it to ReleaseIni has no effect.
HostIni* Server::GetSettingsIni() { return &settings_; }

void* Server::Allocate(size_t bytes) { return HostAllocator::Allocate(bytes); }
void Server::Free(void* block) { HostAllocator::Free(block); }

char* Server::WideToNarrow(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  // The copy is needed because the string from Narrow dies at the end of this statement. The
  // caller owns the block and gives it back through Free.
  return HostAllocator::Duplicate(Narrow(text).c_str());
}

}  // namespace hostsim
