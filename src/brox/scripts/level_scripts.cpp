#include "scripts/level_scripts.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "db/background_query.h"
#include "db/database.h"
#include "host/game_host.h"
#include "irc/connection.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "runtime/heap_list.h"
#include "runtime/thread_annotations.h"
#include "scripts/script_factory.h"
#include "settings/main_settings.h"

namespace brox {

bool IrcOutputPaused = true;

namespace {

// CrateLock guards both crate tables and whether they are open (from
// start-up to shut-down; crates seen outside that time are not recorded).
Mutex g_crateLock;
bool g_crateTablesOpen GUARDED_BY(g_crateLock) = false;
// Copied from CrateEffects at start-up, with their actions.
HeapList<CrateEffect> g_cratePrizes GUARDED_BY(g_crateLock);
// Distinct spots where crates appeared.
HeapList<Vector3> g_cratePositions GUARDED_BY(g_crateLock);
LevelTickFn g_levelTick = nullptr;

// Timer numbers of the level think script.
enum ThinkTimer {
  kDrainTimer = 10,
  kAnnounceTimer = 11,
  kFpsSampleTimer = 12,
  kFpsWarningTimer = 13,
  kDefencesTimer = 14,
  kOutputPauseTimer = 15,
};
constexpr int kLowFps = 10;

// An interval below one second turns the announcements off (the settings
// say so on the console when they are read).
bool AnnouncementsOn() { return g_MainSettings.AnnounceInterval >= 1; }

bool PlayersInGame() {
  const GameInfo* info = GameHost::GetGameInfo();
  return info && info->PlayerCount > 0;
}

const char* MapName() {
  const GameInfo* info = GameHost::GetGameInfo();
  return info ? info->MapName : "";
}

class IRCThinkScript : public ScriptImpClass {
 public:
  void Created(GameObject* object) override {
    defencesOn_ = false;
    lastFrameCount_ = 0;
    GameHost::StartTimer(object, this, 0.2f, kDrainTimer);
    GameHost::StartTimer(object, this, 1.0f, kFpsSampleTimer);
    GameHost::StartTimer(object, this, 5.0f, kFpsWarningTimer);
    GameHost::StartTimer(object, this, 5.0f, kDefencesTimer);
    GameHost::StartTimer(object, this, 1.0f, kOutputPauseTimer);
    if (!g_MainSettings.AnnounceMessages.Empty() && AnnouncementsOn())
      GameHost::StartTimer(object, this, static_cast<float>(g_MainSettings.AnnounceInterval),
                           kAnnounceTimer);
  }

  void Custom(GameObject*, int type, int, GameObject*) override {
    if (type == kDefencesOnEvent) defencesOn_ = true;
    if (type == kDefencesOffEvent) defencesOn_ = false;
  }

  void Timer_Expired(GameObject* object, int number) override {
    switch (number) {
      case kDrainTimer:
        // Boots first: one begun by a command this tick waits a whole tick.
        RunPendingBoots();
        DrainIrcInbound();
        if (g_levelTick) g_levelTick();
        DeliverBackgroundQueries();
        DbTick();
        GameHost::StartTimer(object, this, 0.1f, kDrainTimer);
        break;
      case kAnnounceTimer:
        Announce();
        // A rehash may have turned the announcements off meanwhile.
        if (AnnouncementsOn())
          GameHost::StartTimer(object, this, static_cast<float>(g_MainSettings.AnnounceInterval),
                               kAnnounceTimer);
        break;
      case kFpsSampleTimer: {
        const GameInfo* info = GameHost::GetGameInfo();
        unsigned frames = info ? info->FrameCount : 0;
        ServerFps = static_cast<int>(frames - lastFrameCount_);
        lastFrameCount_ = frames;
        GameHost::StartTimer(object, this, 1.0f, kFpsSampleTimer);
        break;
      }
      case kFpsWarningTimer:
        if (ServerFps < kLowFps) {
          IrcAlert('a', "%c4[Warning]%c: Severe SFPS (%d).", 3, 3, ServerFps);
          GameHost::StartTimer(object, this, 60.0f, kFpsWarningTimer);
        } else {
          GameHost::StartTimer(object, this, 5.0f, kFpsWarningTimer);
        }
        break;
      case kDefencesTimer:
        SendConsoleCommand("msg Extra base defences %s", defencesOn_ ? "enabled" : "disabled");
        break;
      case kOutputPauseTimer:
        if (PlayersInGame() && IrcOutputPaused) {
          IrcBroadcast('b', "\x03%dPlayer joined, restarting output. Map is: %s", 3, MapName());
          IrcOutputPaused = false;
        } else if (!PlayersInGame() && !IrcOutputPaused) {
          IrcBroadcast('b', "\x03%dNo players in-game, stopping IRC output.", 3);
          IrcOutputPaused = true;
        }
        GameHost::StartTimer(object, this, 1.0f, kOutputPauseTimer);
        break;
      default:
        break;
    }
  }

 private:
  // Says the next announcement in turn; the list's cursor is the turn.
  static void Announce() {
    const HeapList<HeapText>& messages = g_MainSettings.AnnounceMessages;
    if (!PlayersInGame() || messages.Empty()) return;
    int& turn = g_MainSettings.AnnounceTurn;
    if (turn < 0 || turn >= messages.Count()) turn = 0;
    SendConsoleCommand("msg %s", messages[turn++].Get());
  }

  bool defencesOn_ = false;
  unsigned lastFrameCount_ = 0;
};

// "BroxBoot" attached by anyone with the parameters "ID,reason": hands the
// boot to BootPlayer, which keeps it across map loads, and removes itself
// (leaving its object alone).
class Broxboot : public ScriptImpClass {
 public:
  void Created(GameObject*) override {
    BootPlayer(std::atoi(Parameter("ID")), "%s", Parameter("reason"));
    GameHost::RequestDestroyScript(this);
  }

 private:
  const char* Parameter(const char* name) {
    const char* value = GameHost::GetScriptParameter(this, name);
    return value ? value : "";
  }
};

// Gives the player who picked up this script's object a random crate effect.
class CrateScript : public ScriptImpClass {
 public:
  void Custom(GameObject* object, int type, int, GameObject* sender) override {
    if (type != kCratePickupEvent || !sender || !GameHost::IsSoldier(sender)) return;
    PlayerRecord* record = GetPlayerRecord(GameHost::GetPlayerId(sender));
    if (!record) return;
    MutexLock guard(g_crateLock);
    if (!g_crateTablesOpen) return;
    int roll = GameHost::RandomInt(0, 101);
    for (const CrateEffect& effect : g_cratePrizes)
      if (effect.Low < roll && roll < effect.High && effect.Effect) effect.Effect(record);
    GameHost::DestroyObject(object);
  }
};

// Registered so the host can create them; they react to no event.
class BroxRebuild : public ScriptImpClass {};
class BroxBeaconCtrl : public ScriptImpClass {};

const ScriptRegistrant kCrateScript("CrateScript", "Blocker:int", MakeHostScript<CrateScript>);
const ScriptRegistrant kThinkScript("IRCThinkScript", "", MakeHostScript<IRCThinkScript>);
const ScriptRegistrant kBootScript("BroxBoot", "ID:int,reason:string", MakeHostScript<Broxboot>);
const ScriptRegistrant kRebuildScript("BroxRebuild", "", MakeHostScript<BroxRebuild>);
const ScriptRegistrant kBeaconCtrlScript("BroxBeaconCtrl", "", MakeHostScript<BroxBeaconCtrl>);

void AttachBuildingScript(void*, GameObject* object) {
  if (GameHost::IsValidObject(object) && GameHost::IsBuilding(object))
    GameHost::AttachScript(object, "BroxBuilding", "");
}

// The "test" crate effect's action.
void CratePickupPage(PlayerRecord* record) {
  if (record) PagePlayer(record->Id, "Congratulations, you picked up the crate");
}

// The action of the crate effect named `name`; null for a name without one.
using CrateAction = void (*)(PlayerRecord* record);
CrateAction CrateActionNamed(const char* name) {
  return std::strcmp(name, "test") == 0 ? CratePickupPage : nullptr;
}

bool ContainsNoCase(const char* text, const char* part) {
  size_t partLength = std::strlen(part);
  for (; text && *text; ++text)
    if (strncasecmp(text, part, partLength) == 0) return true;
  return false;
}

}  // namespace

void AttachBuildingScripts() { GameHost::ForEachBuilding(AttachBuildingScript, nullptr); }

void CrateWatch(GameObject* object) {
  if (!GameHost::IsValidObject(object) || !GameHost::IsPowerup(object)) return;
  if (!ContainsNoCase(GameHost::GetPresetName(object), "crate")) return;
  Vector3 position = GameHost::GetPosition(object);
  {
    MutexLock guard(g_crateLock);
    auto samePlace = [&](const Vector3& seen) {
      return seen.X == position.X && seen.Y == position.Y && seen.Z == position.Z;
    };
    if (g_crateTablesOpen && g_cratePositions.FindIndex(samePlace) < 0)
      g_cratePositions.Push(position);
  }
  GameHost::DestroyObject(object);
}

void CreateCrateTables() {
  MutexLock guard(g_crateLock);
  g_cratePrizes.Clear();
  g_cratePositions.Clear();
  g_cratePrizes.Reserve(CrateEffects.Count());
  for (const CrateEffect& effect : CrateEffects) {
    CrateEffect& copy = g_cratePrizes.Push(effect);
    copy.Effect = CrateActionNamed(copy.Name);
  }
  g_crateTablesOpen = true;
}

void FreeCrateTables() {
  MutexLock guard(g_crateLock);
  g_crateTablesOpen = false;
  g_cratePrizes.Clear();
  g_cratePositions.Clear();
}

void SetLevelTick(LevelTickFn tick) { g_levelTick = tick; }

int CratePositionCount() {
  MutexLock guard(g_crateLock);
  return g_cratePositions.Count();
}

}  // namespace brox
