// hostsim::Server: a small game server (two teams, Nod 0 and GDI 1) that hosts
// one plug-in through the plug-in's exported entry points.
//
// Threads: the thread that constructs the Server is its game thread (see
// SetGameThread). Every host operation and every method below must run on it,
// except ConsoleOutput and the read-only accessors marked "any thread".
//
// Only one Server exists at a time: the host operations handed to the plug-in
// are plain C functions and reach the server through Server::Current().
//
// The Server is the face the plug-in and the tests see: every host operation
// and the test API are its members. What it simulates is kept in parts: the
// Clock (frames and game time), the Roster (players, what they saw, refused
// names), the ScriptSystem (scripts, timers, delayed events), the PluginHooks
// (what the plug-in registered), the Console and the CodeImage (the server
// build's routines). The world itself (objects, the catalogue, the rules and
// maps) is the Server's own, in catalogue.cpp, world.cpp, players.cpp and
// rules.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "code_image.h"
#include "console.h"
#include "hostkit/host_ops.h"
#include "ini.h"
#include "plugin.h"
#include "roster.h"
#include "scripts.h"
#include "world.h"

namespace hostsim {

struct ServerOptions {
  // Fast mode: game time advances only when told to (Advance*), as fast as the
  // CPU allows. Real-time mode: Advance* paces frames at 30 per second.
  bool fast = true;
  uint32_t tableSize = kScriptCommandsSize;
  uint32_t tableVersion = kScriptCommandsVersion;
  // The host's own settings file, read from the working directory when present.
  std::string settingsFile = "hostsim.ini";
  bool echoConsole = true;  // print the console on stdout
  bool codeImage = true;    // map the server build's code at its addresses
  uint32_t randomSeed = 1;
};

struct MessageBoxRecord {
  std::string text;
  std::string caption;
};

struct ChatLine {
  int sender;
  int type;  // 0 public, 1 team, 2 private
  std::wstring text;
  int receiver;
};

// Receives the duration of each call into the plug-in (benchmarks). Only
// outermost calls are timed: when the plug-in calls the host and the host
// calls back into the plug-in, the inner call is part of the outer one.
class PluginCallTimer {
 public:
  virtual ~PluginCallTimer() = default;
  // Called on the game thread as the outermost call begins.
  virtual void Begin() {}
  // `kind` names the entry ("chat", "timer", "join", ...); static text.
  virtual void Record(const char* kind, std::chrono::nanoseconds duration) = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static Server* Current();
  const ServerOptions& Options() const { return options_; }

  // ---- the plug-in -------------------------------------------------------
  // Loads the plug-in in the host's order: bhs.so (default: beside the
  // plug-in), BhsInstall, SSGM_Check_Version, SSGM_Plugin_Load,
  // Set_Script_Commands, Set_Request_Destroy_Func. False with LoadError() set
  // when a library cannot be opened or the version check refuses.
  bool LoadPlugin(const std::string& pluginPath, const std::string& bhsPath = "");
  // Removes every script the plug-in made, calls SSGM_Plugin_Unload, closes
  // the libraries and drops every hook the plug-in registered.
  void UnloadPlugin();
  bool PluginLoaded() const { return library_.IsOpen(); }
  bool ScriptCommandsAccepted() const { return scriptCommandsAccepted_; }
  bool LastUnloadResult() const { return lastUnloadResult_; }
  const std::string& LoadError() const { return loadError_; }
  const PluginInfoRecord& PluginInfo() const { return pluginInfo_; }
  const SsgmVersionRecord& VersionRecord() const { return versionRecord_; }
  ScriptCommands& Table() { return table_; }
  const BhsTable& Bhs() const { return bhsTable_; }

  // Loads the first map of the rotation when no map is loaded yet.
  void Start();

  // ---- time --------------------------------------------------------------
  void RunFrame();
  void RunFrames(uint64_t frames);
  // Advances game time by `seconds`: runs the whole frames that fit and
  // carries the rest into the next call.
  void AdvanceTime(double seconds);
  uint64_t Frame() const { return clock_.Frame(); }
  // Seconds of game time since the server started.
  double GameTime() const { return clock_.GameTime(); }
  // Server frames per second of game time (1 to 1000; default 30): a slow
  // server runs fewer frames for the same game time.
  bool SetFrameRate(int fps);
  int FrameRate() const { return clock_.Rate(); }
  // A loaded machine that manages `fps` frames per second (kept within 1 to
  // 1000); the same as SetFrameRate.
  void SetServerFps(int fps) { SetFrameRate(fps < 1 ? 1 : fps > 1000 ? 1000 : fps); }

  // ---- console -----------------------------------------------------------
  // Prints server text on the console (stdout, log, plug-in hook).
  void Print(const std::string& text);
  // Runs one line as the hostsim program does: "sim ..." commands, console
  // commands otherwise; blank lines and lines starting with '#' do nothing.
  // False when the line was refused (an error line was printed).
  bool ExecuteLine(const std::string& line);
  bool QuitRequested() const { return quit_; }
  std::vector<std::string> ConsoleLines() const { return console_.Lines(); }  // any thread
  std::string ConsoleText() const { return console_.Text(); }                 // any thread
  Console& ConsoleDevice() { return console_; }

  // ---- records tests read (any thread) -----------------------------------
  std::vector<MessageBoxRecord> MessageBoxes() const;
  std::vector<std::string> ThreadViolations() const;
  std::thread::id GameThread() const { return gameThread_; }
  void SetGameThread(std::thread::id id) { gameThread_ = id; }
  // Records and reports a call of `operation` off the game thread; true when
  // the caller is on the game thread.
  bool CheckThread(const char* operation);

  // ---- the world, for tests and sim commands -----------------------------
  // Connects a player: slot request, start button, version report, join.
  // Returns the new id, or -1 when the server refused him (the reason is
  // printed). team -1 puts him on the smaller team.
  int Connect(const std::wstring& name, const std::string& address = "127.0.0.1", int team = -1,
              float scriptsVersion = 0);
  void Disconnect(int id);
  // Chat through the server's chat handling (the patchable site). Returns
  // true when the line was shown.
  bool Chat(int sender, int type, const std::wstring& text, int receiver = -1);
  // Damage as the game deals it; a negative amount repairs.
  void Damage(GameObject* object, float amount, const std::string& warhead, GameObject* damager,
              bool headshot = false);
  void Kill(GameObject* victim, GameObject* killer, bool headshot = false);
  // Purchase at the player's team terminal; true when bought.
  bool Buy(int id, const std::string& preset);
  GameObject* EnterVehicle(int id, GameObject* vehicle);
  void ExitVehicle(int id);
  GameObject* PlaceBeacon(int id, GameObject* target, bool pedestal);
  // The player's soldier picks up a powerup: its scripts get the custom event
  // 1000000025 (powerup granted) from him, its refill applies, and it goes.
  bool PickUp(int id, GameObject* powerup);
  GameObject* PlaceC4(int id, const std::string& mode, GameObject* target);
  int DetonateC4(int id);
  void LoadMap(const std::string& name);
  void EndGame(int winType, int winningTeam = -2);
  void SetRotation(const std::vector<std::string>& maps);
  void SelectWeapon(int id, const std::string& weapon);
  void MovePlayer(int id, Vector3 position);

  HostPlayer* Player(int id) const;
  // The object still exists (it may be destroyed and waiting to go: its
  // Destroyed events can still read it). IsValidObject is false for those.
  bool Exists(const GameObject* object) const {
    return object != nullptr && live_.count(object) != 0;
  }
  bool ValidPlayer(const HostPlayer* player) const;
  HostPlayer* PlayerByName(const std::wstring& name) const;
  std::vector<HostPlayer*> Players() const;  // in id order
  const std::vector<LogEntry>* PlayerLog(const std::wstring& name) const;
  std::vector<std::string> PlayerLogLines(const std::wstring& name) const;
  void AddLog(int id, const std::string& kind, const std::string& text);
  GameObject* ObjectBySerial(uint64_t serial) const;
  std::vector<GameObject*> Objects() const;  // live objects in creation order
  std::vector<std::string> ScriptNames(GameObject* object) const;
  bool IsKicked(const std::wstring& name) const;
  const Preset* FindPreset(const std::string& name) const;
  const Preset* FindPresetById(int id) const;
  std::vector<ChatLine> ShownChat() const { return shownChat_; }
  GameInfo& Info() { return info_; }
  // The next RandomInt results (each kept within the range then asked for).
  void QueueRandom(int value) { forcedRandom_.push_back(value); }
  float TeamScore(int team) const;
  int MineLimitByte() const { return mineLimit_; }
  CodeImage& Code() { return code_; }
  // A stand-in for the chat routine: while set, every chat line goes to
  // `filter` (true: shown, false: suppressed) instead of the server build's
  // chat handling, patched or not. For plug-in builds whose chat entry is not
  // in the code image. Null (the default) runs the routine.
  using ChatFilter = bool (*)(int sender, int type, const wchar_t* text, int receiver);
  void SetChatFilter(ChatFilter filter) { chatFilter_ = filter; }
  // Times every call into the plug-in while set (null: off, the default,
  // which costs one test per call). Game thread.
  void SetPluginCallTimer(PluginCallTimer* timer) { callTimer_ = timer; }
  // Forgets the records kept for reading back (player logs, shown chat, the
  // console text) so that long runs do not grow without bound.
  void ForgetHistory() {
    roster_.ForgetLogs();
    shownChat_.clear();
    console_.ForgetRecorded();
  }
  // The server build's routines (see code_image.h).
  bool GameRunningNow();
  bool GameplayAllowedNow();
  bool GameplayPendingNow();
  bool PlayAllowed();  // gameplay allowed and not pending: damage and purchases work
  void CheckSlot(const wchar_t* name);
  void AnnounceConnecting(const char* name);

  // ---- host operations (the plug-in's view; game thread) -----------------
#define HOSTSIM_DECLARE_OP(result, name, params, args) result name params;
  HOSTKIT_SCRIPT_COMMANDS(HOSTSIM_DECLARE_OP)
  HOSTKIT_BHS_FUNCTIONS(HOSTSIM_DECLARE_OP)
#undef HOSTSIM_DECLARE_OP
  void RequestDestroyScript(ScriptImpClass* script);

 private:
  friend class ScriptSystem;

  // the plug-in and the console (server.cpp)
  void FillTables();
  void DropPluginState();
  void DeliverConsole();

  // the catalogue (catalogue.cpp)
  void BuildCatalogue();
  void AddPreset(Preset preset);
  void LoadSettings();

  // objects, maps and the end of a game (world.cpp)
  GameObject* NewObject(const Preset* preset, Vector3 position, int team, bool notify);
  void NotifyCreated(GameObject* object);
  void SpawnSoldier(HostPlayer* player);
  void RemoveObjectNow(GameObject* object);
  void Settle();
  void ClearWorld();
  int NextMapIndex() const;
  // Timers, delayed events and explosives due at this frame.
  void FireDue();

  // players (players.cpp; their slots and logs are the roster's)
  void RemovePlayer(int id, const char* reason);
  void UpdateGameInfoCounts();
  void Broadcast(const std::string& kind, const std::string& text, int team = -99);

  // the rules: buildings, purchases, damage, death, explosives (rules.cpp)
  GameObject* ResolveDamager(GameObject* damager) const;
  void HandleDeath(GameObject* victim, GameObject* killer, bool headshot);
  void AwardPoints(GameObject* damager, GameObject* victim, float amount);
  void CheckBaseDestruction();
  void Detonate(GameObject* explosive);
  GameObject* Terminal(int team) const;
  bool BuildingAlive(int team, BuildingRole role) const;
  int TeamVehicles(int team) const;

  // console and sim commands (commands.cpp)
  bool ConsoleCommand(const std::string& command);
  bool SimCommand(const std::string& command);
  GameObject* ObjectArg(const std::string& word);

  // the server build's routines (routines.cpp, code_image.h)
  bool ShowChat(int sender, int type, const std::wstring& text, int receiver);
  int SlotDecision(const std::wstring& name);
  int SlotByLimit();
  int StartButton(const std::string& name);

  ServerOptions options_;
  std::thread::id gameThread_;
  Console console_;
  PluginLibrary library_;
  ScriptCommands table_{};
  ScriptCommands* tablePointer_ = &table_;
  BhsTable bhsTable_{};
  SsgmVersionRecord versionRecord_{};
  PluginInfoRecord pluginInfo_{};
  int registry_ = 0;  // the host's plug-in registry object (opaque to plug-ins)
  bool scriptCommandsAccepted_ = false;
  bool lastUnloadResult_ = false;
  std::string loadError_;
  RequestDestroyFn pluginRequestDestroy_ = nullptr;

  mutable std::mutex recordLock_;
  std::vector<MessageBoxRecord> boxes_;
  std::vector<std::string> violations_;

  HostIni settings_;
  std::vector<std::unique_ptr<HostIni>> openInis_;

  // hooks registered by the plug-in
  PluginHooks hooks_;

  // world
  std::vector<std::unique_ptr<Preset>> presets_;
  std::map<std::string, const Preset*> presetsByName_;  // lower-case names
  std::map<int, const Preset*> presetsById_;
  std::map<int, std::string> strings_;
  std::vector<std::unique_ptr<GameObject>> objects_;
  static constexpr size_t kGraveyardSize = 4096;
  std::deque<std::unique_ptr<GameObject>> graveyard_;
  std::unordered_map<const GameObject*, GameObject*> live_;
  uint64_t nextSerial_ = 1;
  Roster roster_;
  std::vector<ChatLine> shownChat_;
  GameInfo info_{};
  bool mapLoaded_ = false;
  float teamScore_[2] = {0, 0};
  int vehicleLimit_ = 8;
  uint8_t mineLimit_ = 30;
  float startingCredits_ = 0;
  float creditsPerSecond_ = 0;
  int timeLimitMinutes_ = 0;
  std::wstring lastMvp_;
  int mvpCount_ = 0;
  bool gameOverPending_ = false;
  bool restartPending_ = false;
  std::string pendingMap_;
  int pendingWinType_ = 0;
  int pendingWinner_ = -2;
  std::mt19937 random_;
  std::deque<int> forcedRandom_;

  ScriptSystem scripts_{*this};
  int depth_ = 0;  // event dispatch nesting; removal waits for 0
  bool settling_ = false;

  Clock clock_;
  double levelTime_ = 0;  // seconds the level clock ran on this map
  long long incomeSeconds_ = 0;
  int minPlayers_ = 1;
  bool quit_ = false;
  CodeImage code_;
  ChatFilter chatFilter_ = nullptr;
  PluginCallTimer* callTimer_ = nullptr;
  int callDepth_ = 0;
  std::chrono::steady_clock::time_point callStart_{};
  friend class PluginCall;
};

// Scope of one call into the plug-in, for the call timer.
class PluginCall {
 public:
  PluginCall(Server& server, const char* kind)
      : server_(server.callTimer_ != nullptr ? &server : nullptr), kind_(kind) {
    if (server_ != nullptr && server_->callDepth_++ == 0) {
      server_->callTimer_->Begin();
      server_->callStart_ = std::chrono::steady_clock::now();
    }
  }
  ~PluginCall() {
    if (server_ != nullptr && --server_->callDepth_ == 0 && server_->callTimer_ != nullptr)
      server_->callTimer_->Record(kind_, std::chrono::steady_clock::now() - server_->callStart_);
  }
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;

 private:
  Server* server_;
  const char* kind_;
};

}  // namespace hostsim
