#include "commands/helpers.h"

#include <strings.h>

#include <cstring>

#include "host/game_host.h"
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
  int found;
  bool done;
};

void VisitPlayer(void* context, const HostPlayerEntry* entry) {
  auto* search = static_cast<NameSearch*>(context);
  if (search->done || !entry || !GameHost::IsPlayerInGame(entry->Id)) return;
  char name[kNameBytes];
  WideToUtf8(entry->Name ? entry->Name : L"", name, sizeof name);
  if (strcasecmp(name, search->text) == 0) {
    search->found = entry->Id;
    search->done = true;
  } else if (strcasestr(name, search->text)) {
    if (search->found != kNoPlayer) {
      search->found = kSeveralPlayers;
      search->done = true;
    } else {
      search->found = entry->Id;
    }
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
  if (!text) return kNoPlayer;
  NameSearch search{text, kNoPlayer, false};
  GameHost::ForEachPlayer(VisitPlayer, &search);
  return search.found;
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
