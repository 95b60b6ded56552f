#include "scripts/purchase.h"

#include <cctype>
#include <cstring>

#include "commands/helpers.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "scripts/level_scripts.h"

namespace brox {
namespace {

constexpr const char* kKinds[] = {"0", "1", "2"};

// The item's name as players know it: the terminal's name for it, else the
// display name of its preset. Heap text (BroxFree), null when it has none.
char* PurchaseItemName(GameObject* terminal, int item) {
  const wchar_t* wide = GameHost::GetPurchaseItemName(GameHost::GetObjectTeam(terminal), item);
  char* narrow = GameHost::WideToNarrow(wide);
  if (narrow && std::strcmp(narrow, "No String") != 0) {
    char* copy = HeapStrDup(narrow);
    GameHost::Free(narrow);
    return copy;
  }
  if (narrow) GameHost::Free(narrow);
  const PresetDefinition* definition = item != 0 ? GameHost::FindDefinitionById(item) : nullptr;
  const char* preset = definition && definition->Name ? definition->Name : "none";
  return GetPresetDisplayName(preset);
}

}  // namespace

int RefusePurchase(GameObject* /*terminal*/, GameObject* buyer, int /*cost*/, int /*item*/,
                   const char* data) {
  if (!GameHost::IsSoldier(buyer)) return -1;
  int id = GameHost::GetPlayerId(buyer);
  PlayerRecord* record = GetPlayerRecord(id);
  if (!record || !data) return -1;
  switch (data[0]) {
    case '0':
      if (!record->BlockBeacons) return -1;
      PagePlayer(id, "You have been blocked from buying beacons.");
      return 1;
    case '1':
      if (!record->BlockCharacters) return -1;
      PagePlayer(id, "You have been blocked from buying characters.");
      return 1;
    case '2':
      if (!record->BlockVehicles) return -1;
      PagePlayer(id, "You have been blocked from buying vehicles.");
      return 1;
    default:
      return -1;
  }
}

void AnnouncePurchase(GameObject* terminal, GameObject* buyer, int /*cost*/, int item, bool failed,
                      const char* /*data*/) {
  if (IrcOutputPaused || failed) return;
  char* name = PurchaseItemName(terminal, item);
  if (!name) return;
  bool vowel =
      name[0] != '\0' && std::strchr("aeiou", std::tolower(static_cast<unsigned char>(name[0])));
  IrcReport('a', "\x03%d%S bought a%s %s\x03", GameHost::GetObjectTeam(buyer) != 0 ? 8 : 4,
            GameHost::GetObjectPlayerName(buyer), vowel ? "n" : "", name);
  BroxFree(name);
}

void RegisterPurchaseHooks() {
  for (const char* kind : kKinds) GameHost::AddPurchaseHook(RefusePurchase, kind);
}

void RegisterPurchaseMonitors() {
  for (const char* kind : kKinds) GameHost::AddPurchaseMonitorHook(AnnouncePurchase, kind);
}

}  // namespace brox
