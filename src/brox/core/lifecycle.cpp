#include "core/lifecycle.h"

#include <cstring>
#include <ctime>

#include "commands/kept_restrictions.h"
#include "commands/registry.h"
#include "core/hooks.h"
#include "core/patches.h"
#include "core/route_trace.h"
#include "core/shared_bans.h"
#include "core/state_snapshot.h"
#include "db/background_query.h"
#include "db/ban_expiry.h"
#include "db/database.h"
#include "db/pg_store.h"
#include "irc/connection.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "players/team_change_queue.h"
#include "runtime/heap.h"
#include "runtime/worker.h"
#include "scripts/level_scripts.h"
#include "scripts/object_scripts.h"
#include "scripts/purchase.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"

namespace brox {

// Indexed by player id. The version hook fills a slot, and the join hook reads it and sets it back
// to 0. A slot still at 0 fails the join gate whenever a version above 0 is required.
float ScriptsVersionById[128];

namespace {

bool g_running = false;

void CreatePrivateHeap() { CreateHeapIfMissing(); }
void StoreStartTime() { StartTime = static_cast<int64_t>(std::time(nullptr)); }
// The level clock's work: finished traces applied, the state for the web
// panel copied.
void LevelTick() {
  ApplyFinishedTraces();
  StateSnapshotTick();
  // Uses the same clock as the join gate's ban check.
  KeptRestrictionsTick(BanClockNow());
}
// The node lookup: the library, and its results applied by the level clock.
void StartNodeLookup() {
  LoadTraceLibrary();
  StartStateSnapshot();
  // Set last, so the first tick finds the library loaded and the snapshot started.
  SetLevelTick(LevelTick);
}
void StopNodeLookup() {
  // Detaches the tick first, so that it cannot run on state the next calls drop.
  SetLevelTick(nullptr);
  ForgetKeptRestrictions();
  StopStateSnapshot();
  FreeFinishedTraces();
}

void ClearScriptsVersions() { std::memset(ScriptsVersionById, 0, sizeof(ScriptsVersionById)); }

// Database trouble goes to the administrators' channels besides the console.
void ReportDatabaseTrouble(const char* text) { IrcAlert('b', "%c4[Database]%c %s", 3, 3, text); }
void StartDatabaseWithReports() {
  SetDbReport(ReportDatabaseTrouble);
  SetPgBanArrived(KickOnArrivedBan);
  SetPgCopyReady(RereadKeptRestrictions);
  StartDatabase();
  LoadKeptRestrictions();
}
void CloseDatabase() {
  DbClose();
  SetDbReport(nullptr);
  SetPgBanArrived(nullptr);
  SetPgCopyReady(nullptr);
}

// The designed order. Every subsystem adds its stage here, at its place.
const LifecycleStage kStartup[] = {
    {"private heap", CreatePrivateHeap},
    {"start time", StoreStartTime},
    {"team-change queues", CreateTeamChangeQueues},
    {"message strings", LoadMessageStrings},
    {"main and IRC settings", InitConfiguration},
    {"IRC lock", CreateIrcLock},
    {"IRC connection", ConnectIrcAtStartup},
    {"command registry", RegisterCommands},
    {"database", StartDatabaseWithReports},
    {"player table", CreatePlayerTable},
    {"job queue", CreateJobQueue},
    {"worker thread", StartWorker},
    {"route-tracing library", StartNodeLookup},
    {"crate tables", CreateCrateTables},
    {"object-create hook", RegisterObjectCreateHook},
    {"scripts-version hook", RegisterVersionHook},
    {"scripts versions", ClearScriptsVersions},
    {"chat interception", InstallChatPatches},
    {"optional host patches", ApplyOptionalPatches},
    {"purchase hooks", RegisterPurchaseHooks},
    {"purchase monitors", RegisterPurchaseMonitors},
};

// Order matters here: the job queue stops before finished traces and finished background queries
// are freed, and the database closes before the IRC connection its reports go through.
const LifecycleStage kShutdown[] = {
    {"crate tables", FreeCrateTables},
    {"background queries", StopBackgroundQueries},
    {"job queue", ShutdownJobQueue},
    {"finished traces", StopNodeLookup},
    {"finished background queries", FreeBackgroundQueries},
    {"chat interception", RemoveHostPatches},
    {"player table", FreePlayerTable},
    {"database", CloseDatabase},
    {"command registry", FreeCommands},
    {"IRC connection", IrcShutdown},
    {"pending boots", ForgetPendingBoots},
    {"settings", ShutdownConfiguration},
    {"team-change queues", FreeTeamChangeQueues},
    {"map name", ForgetMapName},
    {"console log", CloseConsoleLog},
    // The private heap goes last, in PluginShutdown, which returns its result.
};

}  // namespace

// The table is static, so the returned pointer stays valid; the count is derived from the array
// and follows added rows.
const LifecycleStage* StartupStages(int* count) {
  *count = static_cast<int>(sizeof(kStartup) / sizeof(kStartup[0]));
  return kStartup;
}

const LifecycleStage* ShutdownStages(int* count) {
  *count = static_cast<int>(sizeof(kShutdown) / sizeof(kShutdown[0]));
  return kShutdown;
}

void PluginStartup() {
  // Start-up begins silent: while this is set, the hooks hold back host messages and the level and
  // game-over announcements.
  IrcOutputPaused = true;
  for (const LifecycleStage& stage : kStartup) stage.Run();
  // Reached only after every stage has returned; if one throws, the flag stays false and the hooks
  // keep doing nothing.
  g_running = true;
}

bool PluginShutdown() {
  // Makes a second call, or one without a completed start-up, harmless: no stage runs and the
  // result is true.
  if (!g_running) return true;
  for (const LifecycleStage& stage : kShutdown) stage.Run();
  g_running = false;
  // Stages such as the map name's still give memory back to the heap, so it can only go after
  // them.
  return DestroyHeap();
}

bool PluginRunning() { return g_running; }

}  // namespace brox
