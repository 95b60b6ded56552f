#include "scripts/level_scripts.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "db/background_query.h"
#include "db/database.h"
#include "host/game_host.h"
#include "irc/connection.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "runtime/ptr_array.h"
#include "scripts/script_factory.h"
#include "settings/main_settings.h"

namespace brox {

bool IrcOutputPaused = true;

namespace {

// CrateLock guards both crate tables.
std::mutex* g_crateLock = nullptr;
PtrArray* g_cratePrizes = nullptr;     // CrateEffect*, copied from CrateEffects at start-up
PtrArray* g_cratePositions = nullptr;  // Vector3*, distinct spots where crates appeared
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
    PtrArray* messages = g_MainSettings.AnnounceMessages;
    if (messages && messages->count > 0 && AnnouncementsOn())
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
    PtrArray* messages = g_MainSettings.AnnounceMessages;
    if (!PlayersInGame() || !messages || messages->count == 0) return;
    void* text = nullptr;
    if (!PtrArrayNext(messages, &text)) {
      messages->cursor = 0;
      if (!PtrArrayNext(messages, &text)) return;
    }
    SendConsoleCommand("msg %s", static_cast<const char*>(text));
  }

  bool defencesOn_ = false;
  unsigned lastFrameCount_ = 0;
};

// Shows a player a text and kicks him half a second later. The boot is meant
// for the player who holds the id when the script is created: his name is
// taken then, and both steps act only while that same player is still in the
// game. Once he has left, the id may belong to somebody else, who is left
// alone.
class Broxboot : public ScriptImpClass {
 public:
  void Created(GameObject* object) override {
    id_ = std::atoi(Parameter("ID"));
    CurrentName(id_, name_);
    GameHost::StartTimer(object, this, 1.0f, 1);
    GameHost::StartTimer(object, this, 1.5f, 2);
  }

  void Timer_Expired(GameObject* object, int number) override {
    char name[kPlayerNameBytes];
    bool samePlayer = name_[0] && CurrentName(id_, name) && std::strcmp(name, name_) == 0;
    if (number == 1) {
      if (samePlayer) SendConsoleCommand("pamsg %d %s", id_, Parameter("reason"));
    } else if (number == 2) {
      if (samePlayer) {
        SendConsoleCommand("kick %d", id_);
        SendConsoleCommand("allow %s", name_);
      }
      GameHost::DestroyObject(object);
    }
  }

 private:
  const char* Parameter(const char* name) {
    const char* value = GameHost::GetScriptParameter(this, name);
    return value ? value : "";
  }

  // The name of the player who holds `id` now; false (and empty) for none.
  static bool CurrentName(int id, char (&out)[kPlayerNameBytes]) {
    out[0] = '\0';
    if (!GameHost::FindPlayer(id)) return false;
    char* narrow = GameHost::WideToNarrow(GameHost::GetPlayerName(id));
    CopyPlayerName(out, narrow);
    GameHost::Free(narrow);
    return out[0] != '\0';
  }

  int id_ = 0;
  char name_[kPlayerNameBytes] = "";  // empty: nobody held the id at creation
};

// Gives the player who picked up this script's object a random crate effect.
class CrateScript : public ScriptImpClass {
 public:
  void Custom(GameObject* object, int type, int, GameObject* sender) override {
    if (type != kCratePickupEvent || !sender || !GameHost::IsSoldier(sender)) return;
    PlayerRecord* record = GetPlayerRecord(GameHost::GetPlayerId(sender));
    if (!record || !g_crateLock) return;
    std::lock_guard<std::mutex> guard(*g_crateLock);
    int roll = GameHost::RandomInt(0, 101);
    for (int i = 0; g_cratePrizes && i < g_cratePrizes->count; ++i) {
      auto* effect = static_cast<CrateEffect*>(g_cratePrizes->items[i]);
      if (effect->Low < roll && roll < effect->High && effect->Effect) effect->Effect(record);
    }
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
  if (g_crateLock) {
    std::lock_guard<std::mutex> guard(*g_crateLock);
    bool known = false;
    for (int i = 0; i < g_cratePositions->count && !known; ++i) {
      auto* seen = static_cast<Vector3*>(g_cratePositions->items[i]);
      known = seen->X == position.X && seen->Y == position.Y && seen->Z == position.Z;
    }
    if (!known) {
      auto* copy = static_cast<Vector3*>(BroxAlloc(sizeof(Vector3)));
      *copy = position;
      PtrArrayPush(g_cratePositions, copy);
    }
  }
  GameHost::DestroyObject(object);
}

void CreateCrateTables() {
  g_crateLock = new std::mutex;
  std::lock_guard<std::mutex> guard(*g_crateLock);
  g_cratePrizes = PtrArrayCreate();
  g_cratePositions = PtrArrayCreate();
  for (int i = 0; CrateEffects && i < CrateEffects->count; ++i) {
    auto* copy = static_cast<CrateEffect*>(BroxAlloc(sizeof(CrateEffect)));
    *copy = *static_cast<CrateEffect*>(CrateEffects->items[i]);
    copy->Effect = CrateActionNamed(copy->Name);
    PtrArrayPush(g_cratePrizes, copy);
  }
}

void FreeCrateTables() {
  if (!g_crateLock) return;
  {
    std::lock_guard<std::mutex> guard(*g_crateLock);
    PtrArrayDestroy(g_cratePrizes);
    PtrArrayDestroy(g_cratePositions);
    g_cratePrizes = nullptr;
    g_cratePositions = nullptr;
  }
  delete g_crateLock;
  g_crateLock = nullptr;
}

void SetLevelTick(LevelTickFn tick) { g_levelTick = tick; }

int CratePositionCount() {
  if (!g_crateLock) return 0;
  std::lock_guard<std::mutex> guard(*g_crateLock);
  return g_cratePositions->count;
}

}  // namespace brox
