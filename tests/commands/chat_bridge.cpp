// A test build of the plug-in: Brox itself plus a few exports for tests.
// BroxTestDispatchChat hands a chat line to the chat dispatcher, for a host
// whose chat routine the plug-in has not patched (hostsim's chat filter calls
// it in place of the routine). BroxTestSetRecord and BroxTestForgetRecord give
// a player the state that commands of other families would give him;
// BroxTestRecordPoints adds the game scripts' points and reads them back;
// BroxTestSetStartTime moves the start time back, for uptime reports;
// BroxTestAdvanceBanClock moves the clock of ends (bans, mutes) ahead. Game
// thread only, like the plug-in's own entry points.
#include "commands/dispatch.h"
#include "db/ban_expiry.h"
#include "players/player_table.h"
#include "runtime/server_clock.h"
#include "runtime/start_time.h"

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

BRIDGE_EXPORT bool BroxTestDispatchChat(int sender, int type, const wchar_t* text, int receiver) {
  return brox::DispatchGameChat(sender, type, text, receiver);
}

// False when the player has no record.
BRIDGE_EXPORT bool BroxTestSetRecord(int id, char access, bool muted, bool shunned) {
  brox::PlayerRecord* record = brox::GetPlayerRecord(id);
  if (!record) return false;
  record->Access = access;
  record->Muted = muted;
  record->Shunned = shunned;
  return true;
}

BRIDGE_EXPORT void BroxTestForgetRecord(int id) { brox::FreePlayerRecord(id); }

// Adds `points` to the record's Points (as the game scripts do) and returns
// the new value; -1 when the player has no record.
BRIDGE_EXPORT int BroxTestRecordPoints(int id, int points) {
  brox::PlayerRecord* record = brox::AddPlayerPoints(id, points);
  return record ? record->Points : -1;
}
BRIDGE_EXPORT void BroxTestSetStartTime(int64_t seconds) { brox::StartTime = seconds; }
BRIDGE_EXPORT void BroxTestAdvanceBanClock(int64_t seconds) { brox::AdvanceBanClock(seconds); }
