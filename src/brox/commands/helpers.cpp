#include "commands/helpers.h"

#include <strings.h>

#include <cstring>

#include "host/game_host.h"
#include "irc/outbound.h"
#include "runtime/format.h"
#include "runtime/heap.h"

namespace brox {
namespace {

// A host name is at most 31 characters: 124 bytes of UTF-8.
constexpr size_t kNameBytes = 256;
constexpr size_t kDisplayBytes = 1024;
constexpr const char* kNoString = "No String";

struct NameSearch {
  const char* text;
  bool exactOnly;  // letter case counts and no partial match is taken
  int exact;       // the player whose name equals the text, or kNoPlayer
  int partial;     // the first player whose name contains it, or kNoPlayer
  int partials;
};

void VisitPlayer(void* context, const HostPlayerEntry* entry) {
  auto* search = static_cast<NameSearch*>(context);
  if (search->exact != kNoPlayer || !entry || !GameHost::IsPlayerInGame(entry->Id)) return;
  char name[kNameBytes];
  WideToUtf8(entry->Name ? entry->Name : L"", name, sizeof name);
  if (search->exactOnly) {
    if (std::strcmp(name, search->text) == 0) search->exact = entry->Id;
  } else if (strcasecmp(name, search->text) == 0) {
    search->exact = entry->Id;
  } else if (strcasestr(name, search->text)) {
    if (search->partials++ == 0) search->partial = entry->Id;
  }
}

// The preset's value in the host settings' "Translated_Preset" section.
char* TranslatedFromSettings(const char* preset) {
  if (!preset || !*preset) return nullptr;
  char value[kDisplayBytes] = "";
  HostIni* settings = GameHost::GetSettingsIni();
  if (!settings) return nullptr;
  GameHost::IniGetString(settings, "Translated_Preset", preset, "", value, sizeof value);
  return *value ? HeapStrDup(value) : nullptr;
}

bool IsTranslated(const char* name) { return name && *name && std::strcmp(name, kNoString) != 0; }

}  // namespace

int FindPlayerByName(const char* text) {
  // An empty word (two spaces in a row) is a part of every name: it names
  // nobody.
  if (!text || !*text) return kNoPlayer;
  NameSearch search{text, false, kNoPlayer, kNoPlayer, 0};
  GameHost::ForEachPlayer(VisitPlayer, &search);
  if (search.exact != kNoPlayer) return search.exact;
  return search.partials > 1 ? kSeveralPlayers : search.partial;
}

int FindPlayerByExactName(const char* text) {
  if (!text || !*text) return kNoPlayer;
  NameSearch search{text, true, kNoPlayer, kNoPlayer, 0};
  GameHost::ForEachPlayer(VisitPlayer, &search);
  return search.exact;
}

const wchar_t* HostName(int playerId) {
  const wchar_t* name = GameHost::GetPlayerName(playerId);
  return name ? name : L"None";
}

std::string IrcShownName(const char* name) {
  std::string shown(name ? name : "");
  shown.resize(StripIrcFormatting(shown.data(), shown.size()));
  return shown;
}

char* GetObjectDisplayName(GameObject* object) {
  const char* translated = GameHost::GetTranslatedPresetName(object);
  if (IsTranslated(translated)) return HeapStrDup(translated);
  return TranslatedFromSettings(GameHost::GetPresetName(object));
}

char* GetPresetDisplayName(const char* preset) {
  if (!preset) return HeapStrDup("None");
  const PresetDefinition* definition = GameHost::FindDefinitionByName(preset);
  if (definition && definition->TranslatedStringId > 999) {
    const char* translated = GameHost::GetTranslatedString(definition->TranslatedStringId - 1000);
    if (IsTranslated(translated)) return HeapStrDup(translated);
  }
  return TranslatedFromSettings(preset);
}

}  // namespace brox
