// Game event hooks, called by the plug-in host on the game thread: the join
// gate, the leave report, the new-map set-up, the end-of-map report and the
// console log.
#include "core/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/kept_restrictions.h"
#include "core/entry_points.h"
#include "core/lifecycle.h"
#include "core/route_trace.h"
#include "core/state_snapshot.h"
#include "db/ban_expiry.h"
#include "db/database.h"
#include "db/pg_store.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "players/team_change_queue.h"
#include "runtime/heap.h"
#include "runtime/worker.h"
#include "scripts/level_scripts.h"
#include "settings/main_settings.h"
#include "settings/text_field.h"

namespace brox {
namespace {

constexpr int kHostMessageColour = 14;
constexpr int kStatusColour = 3;

constexpr const char* kConsoleLogName = "FDSlog.txt";

char* g_mapName = nullptr;  // copy of the map name taken at the last level load

// 8 (GDI, or any team but Nod) or 4 (Nod, or no such player).
int PlayerColour(int id) {
  return GameHost::FindPlayer(id) && GameHost::GetPlayerTeam(id) != 0 ? 8 : 4;
}

// A ban row as the join gate reads it; longer values are cut.
struct BanRow {
  char Nick[32];
  char WhoBy[32];
  char Reason[256];
  int Time;
};

// The join gate: refuses a nick or address with a ban that stands (and
// records a second key of the same ban, ending when it ends). Bans whose
// writes wait for the database count too. True when the player was refused.
bool RefuseBanned(int id, const char* name, const char* address) {
  DbBanMatch match;
  if (!DbFindStandingBan(name, address, BanClockNow(), &match)) return false;

  BanRow ban{};
  CopyTextField(ban.Nick, match.Ban.Nick);
  CopyTextField(ban.WhoBy, match.Ban.WhoBy);
  CopyTextField(ban.Reason, match.Ban.Reason);
  ban.Time = static_cast<int>(match.Ban.Time);

  SendConsoleCommand("msg %s was banned for %s\n", name, ban.Reason);
  BootPlayer(id, "You were banned by %s for: %s", ban.WhoBy, ban.Reason);
  // Banned under one key only: record the ban under the other key too, so a
  // new nick or a new address alone does not get him back in; once only for
  // each nick and address pair.
  if (match.ByNick != match.ByAddress) {
    DbBan second{};
    CopyTextField(second.Nick, name);
    CopyTextField(second.Ip, address);
    CopyTextField(second.WhoBy, ban.WhoBy);
    CopyTextField(second.Reason, ban.Reason);
    second.Time = ban.Time;
    second.Expires = match.Ban.Expires;
    DbAddBan(second, /*unlessThere=*/true);
  }
  return true;
}

void EnsureProfile(const char* name) {
  DbResult rows{};
  BroxFree(DbQuery(&rows, "SELECT * FROM Players WHERE Nick = '%q';", name));
  if (PtrArray* row = DbRow(&rows, 0)) {
    const char* message = DbColumn(row, "JOINMSG");
    if (message[0] && std::strcmp(message, "NULL") != 0)
      SendConsoleCommand("msg [%s]: %s", name, message);
  } else {
    const RgbColour& colour = g_MainSettings.MessageColour;
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%02X%02X%02X", colour.Red & 255, colour.Green & 255,
                  colour.Blue & 255);
    // Every text is quoted: the page sound is the operator's, the name a
    // stranger's. The insert checks for the row itself: a write kept through a
    // database outage may be made after another join of the same name.
    BroxFree(DbQuery(nullptr,
                     "INSERT INTO Players(Nick, JOINMSG, PPageC, PPageS) SELECT '%q', '', '%q', "
                     "'%q' WHERE NOT EXISTS (SELECT 1 FROM Players WHERE Nick = '%q');",
                     name, hex, g_MainSettings.PPage_Sound, name));
  }
  DbNoteLastServer(name);  // the shared database's profiles say where he played last
  DbFreeResult(&rows);
}

void PlayerJoin(int id, const wchar_t* wideName) {
  bool validId = id >= 0 && id < kPlayerSlots;
  float version = validId ? ScriptsVersionById[id] : 0.0f;
  auto clearVersion = [&] {
    if (validId) ScriptsVersionById[id] = 0.0f;
  };

  // 1. Version gate.
  float required = g_MainSettings.Require_scripts;
  if (required > version) {
    BootPlayer(id, "The minimum required custom scripts.dll is %.2f. Please get it at %s (%.2f)",
               static_cast<double>(required), g_MainSettings.ScriptsDownload,
               static_cast<double>(required));
    clearVersion();
    return;
  }

  // 2. to 5. Address and bans.
  char* address = GameHost::GetPlayerAddress(id);
  char* name = GameHost::WideToNarrow(wideName ? wideName : GameHost::GetPlayerName(id));
  const char* addressText = address ? address : "";
  const char* nameText = name ? name : "";
  // The join's reads and writes go in one transaction: one commit, and the
  // database file looked at once.
  DbBegin();
  if (RefuseBanned(id, nameText, addressText)) {
    DbCommit();
    clearVersion();
    GameHost::Free(address);
    GameHost::Free(name);
    return;
  }

  // 6. and 7. Announcement and profile.
  IrcBroadcast('b', "\x03%d%S\x03%d has joined the game.", PlayerColour(id),
               wideName ? wideName : GameHost::GetPlayerName(id), kStatusColour);
  EnsureProfile(nameText);

  // 8. and 9. Record and trace; the trace job gets its own copy of the address.
  char* traceAddress = HeapStrDup(addressText);
  GameHost::Free(address);
  GameHost::Free(name);
  PlayerRecord* record = CreatePlayerRecord(id);
  DbCommit();
  if (record) {
    ApplyKeptRestrictions(id);
    record->ScriptsVersion = version;
    clearVersion();
    QueueTraceForPlayer(id, traceAddress);
  } else {
    clearVersion();
  }
  BroxFree(traceAddress);
}

void PlayerLeave(int id) {
  ForgetPendingBoot(id);
  ForgetTraceForPlayer(id);
  // Sent even while IRC output is paused.
  IrcBroadcast('b', "%c%d%S %c3has left the game.", 3, PlayerColour(id),
               GameHost::GetPlayerName(id), 3);
  if (PlayerRecord* record = GetPlayerRecord(id)) {
    DbBegin();  // the rank update's two writes, one commit
    UpdatePlayerRanks(record);
    DbCommit();
    FreePlayerRecord(id);
  }
}

void AttachOnce(GameObject* object, const char* script) {
  if (GameHost::IsValidObject(object) && !GameHost::HasScript(object, script))
    GameHost::AttachScript(object, script, "");
}

// The defences get no script: nothing of the plug-in's acts on them.
void PlaceDefences(const HeapList<Vector3>& positions, const char* preset) {
  for (const Vector3& at : positions) {
    GameHost::CreateObject(preset, at);
  }
}

void LevelLoaded() {
  EmptyTeamChangeQueues();
  RebuildPlayerRecords();
  StateSnapshotLevelLoaded();
  const GameInfo* info = GameHost::GetGameInfo();
  const char* map = info ? info->MapName : "";
  LoadMapSettings(map);
  AttachBuildingScripts();
  if (!IrcOutputPaused) IrcBroadcast('b', "%c3%s has loaded.", 3, map);
  BroxFree(g_mapName);
  g_mapName = HeapStrDup(map);

  GameObject* think = GameHost::CreateObject("Invisible_Object", Vector3{0, 0, 0});
  AttachOnce(think, "IRCThinkScript");

  int drawn = GameHost::RandomInt(0, 100);
  if (g_MainSettings.DefenceChance < drawn) {
    GameHost::SendCustomEvent(nullptr, think, kDefencesOffEvent, 0, 0.0f);
    return;
  }
  GameHost::SendCustomEvent(nullptr, think, kDefencesOnEvent, 0, 0.0f);
  PlaceDefences(g_MainSettings.GdiDefences, "gdi_guard_tower");
  PlaceDefences(g_MainSettings.NodDefences, "nod_turret_mp_improved");
}

const char* WinTypeText(int winType) {
  switch (winType) {
    case 0:
      return "server shutdown.";
    case 2:
      return "high score when time limit expired.";
    case 3:
      return "base destruction.";
    case 4:
      return "a pedestal beacon.";
    default:
      return "";
  }
}

void GameOver() {
  const GameInfo* info = GameHost::GetGameInfo();
  if (!IrcOutputPaused && info) {
    int winner = info->WinnerId;
    const char* side;
    if (!GameHost::FindPlayer(winner) || GameHost::GetPlayerTeam(winner) == 0)
      side = GameHost::GetTranslatedString(6198);
    else if (GameHost::GetPlayerTeam(winner) == 1)
      side = GameHost::GetTranslatedString(6199);
    else
      side = "Neutral";
    IrcAlert('b', "\x03%d%s has won the game by %s", 3, side ? side : "",
             WinTypeText(info->WinType));
    IrcAlert('b', "\x03%dNod %.0f points\x03%d : \x03%dGDI %.0f points\x03%d : MVP: \x03%d%S*%d", 4,
             static_cast<double>(GameHost::GetTeamScore(0)), 3, 8,
             static_cast<double>(GameHost::GetTeamScore(1)), 3, PlayerColour(winner), info->MvpName,
             info->MvpCount);
    IrcAlert('b', "%c3%s has ended. Next map will be %s.", 3, g_mapName ? g_mapName : "",
             info->MapName);
  }
  StateSnapshotGameOver();
  UpdateAllPlayerRanks();
}

// The console log file holds the last console line only, as one line. It is
// kept open and rewritten in place (cut only when the new line is shorter):
// an open, a truncation to nothing and a close for every console line cost
// the game thread hundreds of microseconds on a busy disk. Game thread only.
int g_consoleLog = -1;
off_t g_consoleLogLength = 0;
std::chrono::steady_clock::time_point g_consoleLogChecked{};

void CloseConsoleLogFile() {
  if (g_consoleLog >= 0) close(g_consoleLog);
  g_consoleLog = -1;
  g_consoleLogLength = 0;
}

// Opens the file when it is not open, and again when it was deleted or
// replaced since it was opened (looked at once a second: a stat each).
bool OpenConsoleLog() {
  auto now = std::chrono::steady_clock::now();
  if (g_consoleLog >= 0 && now - g_consoleLogChecked >= std::chrono::seconds(1)) {
    g_consoleLogChecked = now;
    struct stat open {
    }, named{};
    if (fstat(g_consoleLog, &open) != 0 || stat(kConsoleLogName, &named) != 0 ||
        open.st_ino != named.st_ino || open.st_dev != named.st_dev)
      CloseConsoleLogFile();
  }
  if (g_consoleLog >= 0) return true;
  g_consoleLog = open(kConsoleLogName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (g_consoleLog < 0) return false;
  g_consoleLogChecked = now;
  struct stat info {};
  g_consoleLogLength = fstat(g_consoleLog, &info) == 0 ? info.st_size : 0;
  return true;
}

void WriteConsoleLog(const char* text) {
  if (!OpenConsoleLog()) return;
  size_t length = text ? std::strlen(text) : 0;
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  // Inner line breaks become spaces; the line is written in pieces so a long
  // line needs no heap copy.
  char piece[1024];
  off_t written = 0;
  size_t done = 0;
  bool failed = false;
  while (!failed && done <= length) {
    size_t n = 0;
    while (done < length && n < sizeof piece) {
      char c = text[done++];
      piece[n++] = c == '\n' || c == '\r' ? ' ' : c;
    }
    if (done == length && n < sizeof piece) {
      piece[n++] = '\n';
      ++done;  // past the end: the line feed is in this piece
    }
    if (pwrite(g_consoleLog, piece, n, written) != static_cast<ssize_t>(n)) failed = true;
    written += static_cast<off_t>(n);
  }
  if (failed) {
    CloseConsoleLogFile();  // opened afresh for the next line
    return;
  }
  if (written < g_consoleLogLength && ftruncate(g_consoleLog, written) != 0) {
    CloseConsoleLogFile();
    return;
  }
  g_consoleLogLength = written;
}

}  // namespace

void CloseConsoleLog() { CloseConsoleLogFile(); }

namespace {

int OnScriptsVersion(int id, float version) {
  if (id >= 0 && id < kPlayerSlots) ScriptsVersionById[id] = version;
  return id;
}

}  // namespace

void RegisterVersionHook() { GameHost::AddVersionHook(OnScriptsVersion); }

void ForgetMapName() {
  BroxFree(g_mapName);
  g_mapName = nullptr;
}

}  // namespace brox

namespace brox::entry {

// Hooks find no state before a successful start-up; they then do nothing.
void SSGM_Host_Hook(int /*ignored*/, int kind, const char* text) {
  if (!PluginRunning() || kind != 0 || IrcOutputPaused) return;
  IrcBroadcast('b', "\x03%dHost:\x03 %s", kHostMessageColour, text ? text : "");
}

void SSGM_Player_Join_Hook(int id, const wchar_t* name) {
  if (PluginRunning()) PlayerJoin(id, name);
}

void SSGM_Player_Leave_Hook(int id) {
  if (PluginRunning()) PlayerLeave(id);
}

void SSGM_Level_Loaded_Hook() {
  if (PluginRunning()) LevelLoaded();
}

void SSGM_GameOver_Hook() {
  if (PluginRunning()) GameOver();
}

void SSGM_Console_Output_Hook(const char* text) {
  if (PluginRunning()) WriteConsoleLog(text);
}

bool SSGM_DDE_Hook(const char* /*text*/) { return true; }

// In-game chat reaches the plug-in through the chat interception instead.
void SSGM_Chat_Hook(int /*id*/, int /*type*/, const wchar_t* /*text*/, int /*receiver*/) {}

}  // namespace brox::entry
