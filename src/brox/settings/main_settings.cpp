// Main settings from config/Brox.ini and config/Sounds.ini, and the rehash.
#include "settings/main_settings.h"

#include <cstdio>
#include <cstring>

#include "host/console.h"
#include "host/game_host.h"
#include "runtime/fatal.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/irc_settings.h"
#include "settings/message_strings.h"
#include "settings/profile_writer.h"
#include "settings/text_field.h"

namespace brox {

// Where the version gate sends players whose client scripts are too old.
const char* const kDefaultScriptsDownload = "https://www.brox-server.org/downloads/scripts";

MainSettings g_MainSettings;
PtrArray* CrateEffects = nullptr;

namespace {

constexpr const char* kPluginSection = "Brox";
constexpr const char* kAccessCharacters = "+%@&~";
// Read buffer for one value; values are cut to their field afterwards, at a
// character boundary.
constexpr int kReadBytes = 1024;
constexpr size_t kLineChars = 255;

struct Ini {
  HostIni* handle;
  // Reads into `out` (outSize bytes), cut at a character boundary.
  void Get(const char* section, const char* key, const char* fallback, char* out,
           size_t outSize) const {
    char value[kReadBytes] = "";
    GameHost::IniGetString(handle, section, key, fallback, value, sizeof value);
    CopyTextField(out, outSize, value);
  }

  // Numbered keys: reads the keys `prefix` followed by 1, 2, ... written with
  // at least `digits` digits (at most `limit` keys) in `section` and hands each
  // value with its number to `use`, stopping at the first key that reads as
  // "ERR" (missing, or written as ERR).
  template <typename Use>
  void ForEachNumbered(const char* section, const char* prefix, int digits, int limit,
                       Use use) const {
    for (int n = 1; n <= limit; ++n) {
      char key[32];
      std::snprintf(key, sizeof key, "%s%.*d", prefix, digits, n);
      char value[kLineChars + 1];
      Get(section, key, "ERR", value, sizeof value);
      if (std::strcmp(value, "ERR") == 0) break;
      use(n, value);
    }
  }
};

// Bound of the open-ended numbered lists; the keys end long before.
constexpr int kMaxNumberedKeys = 100000;

// "%lx" as the settings write colours: RRGGBB. False leaves `colour` as it is.
bool ParseColour(const char* text, RgbColour* colour) {
  unsigned long v = 0;
  if (std::sscanf(text, "%lx", &v) != 1) return false;
  colour->Red = static_cast<int>((v >> 16) & 255);
  colour->Green = static_cast<int>((v >> 8) & 255);
  colour->Blue = static_cast<int>(v & 255);
  return true;
}

void LoadAnnouncements(const Ini& ini) {
  if (!g_MainSettings.AnnounceMessages) g_MainSettings.AnnounceMessages = PtrArrayCreate();
  ini.ForEachNumbered("AutoAnnounce", "", 2, kMaxNumberedKeys, [](int, const char* value) {
    PtrArrayPush(g_MainSettings.AnnounceMessages, HeapStrDup(value));
  });
  g_MainSettings.AnnounceInterval = GameHost::IniGetInt(ini.handle, "AutoAnnounce", "Time", 60);
  // The announcement timer would otherwise run again at every frame.
  if (g_MainSettings.AnnounceInterval < 1)
    ConsolePrint("[Brox] AutoAnnounce Time is %d: announcements are off\n",
                 g_MainSettings.AnnounceInterval);
}

void LoadModerators(const Ini& ini) {
  if (!g_MainSettings.Moderators) g_MainSettings.Moderators = PtrArrayCreate();
  ini.ForEachNumbered("Moderators", "", 2, kMaxNumberedKeys, [](int n, const char* value) {
    PtrArray* words = SplitString(value, ' ');
    if (words->count < 3) {
      ConsolePrint("Error loading moderator #%.2d syntax error: <Game nick> <IRC nick> <access>\n",
                   n);
    } else {
      char access = WordAt(words, 2)[0];
      if (access == '\0' || !std::strchr(kAccessCharacters, access)) {
        ConsolePrint(
            "Error loading moderator #%.2d invalid access. Valid characters are: + %% @ & ~\n", n);
      } else {
        ModeratorEntry entry{};
        CopyTextField(entry.GameNick, WordAt(words, 0));
        CopyTextField(entry.IrcNick, WordAt(words, 1));
        entry.Access = access;
        AddModerator(entry);
      }
    }
    FreeWords(words);
  });
}

void LoadReservedSlots(const Ini& ini) {
  for (char*& nick : g_MainSettings.ReservedSlotNicks) {
    BroxFree(nick);
    nick = nullptr;
  }
  ini.ForEachNumbered(kPluginSection, "Slot", 2, kReservedSlots, [](int n, const char* value) {
    g_MainSettings.ReservedSlotNicks[n - 1] = HeapStrDup(value);
  });
}

// False when Sounds.ini is missing.
bool LoadSoundTriggers() {
  char path[512];
  ConfigPath("Sounds.ini", path, sizeof path);
  // The list exists even without Sounds.ini, so the chat dispatcher never
  // meets a null list after a rehash.
  if (!g_MainSettings.SoundTriggers) g_MainSettings.SoundTriggers = PtrArrayCreate();
  Ini ini{GameHost::LoadIni(path)};
  if (!ini.handle) return false;
  ini.ForEachNumbered("sounds", "", 3, kMaxNumberedKeys, [](int n, const char* value) {
    PtrArray* words = SplitString(value, ' ');
    if (words->count < 2) {
      ConsolePrint("[Brox]: Malformed sound string %.3d \"%s\".\n", n, value);
    } else {
      auto* trigger = static_cast<SoundTrigger*>(BroxAlloc(sizeof(SoundTrigger)));
      CopyTextField(trigger->Trigger, WordAt(words, 0));
      CopyTextField(trigger->Sound, WordAt(words, 1));
      PtrArrayPush(g_MainSettings.SoundTriggers, trigger);
    }
    FreeWords(words);
  });
  GameHost::ReleaseIni(ini.handle);
  return true;
}

// Crate pickups use the copy of the list made at start-up, so a later load
// has nothing to add: the effect is appended once, not at every rehash (which
// would grow the list by one record each time).
void AppendTestCrateEffect() {
  if (!CrateEffects) CrateEffects = PtrArrayCreate();
  for (int i = 0; i < CrateEffects->count; ++i)
    if (std::strcmp(static_cast<CrateEffect*>(CrateEffects->items[i])->Name, "test") == 0) return;
  auto* effect = static_cast<CrateEffect*>(BroxAlloc(sizeof(CrateEffect)));
  CopyTextField(effect->Name, "test");
  effect->Low = 0;
  effect->High = 100;
  effect->Effect = nullptr;  // bound by name when the level scripts copy it
  PtrArrayPush(CrateEffects, effect);
}

void EmptyPositions(PtrArray** list) {
  if (*list)
    PtrArrayFreeAll(*list);
  else
    *list = PtrArrayCreate();
}

// Reads the defence key `key` of the map section into `value`; a missing key
// is reported and reads as "ERR".
void ReadDefences(const Ini& ini, const char* map, const char* key, char (&value)[256]) {
  ini.Get(map, key, "ERR", value, sizeof value);
  if (std::strcmp(value, "ERR") == 0) ConsolePrint("Unable to load \"%s\" from [%s]\n", key, map);
}

// Appends every "(x,y,z)" token of `value` to `list`; other tokens are
// reported and skipped.
void ParseDefences(const char* value, PtrArray* list) {
  PtrArray* words = SplitString(value, ' ');
  for (int i = 0; i < words->count; ++i) {
    const char* token = WordAt(words, i);
    Vector3 position{};
    if (std::sscanf(token, "(%f,%f,%f)", &position.X, &position.Y, &position.Z) != 3) {
      ConsolePrint("Malformed defence string \"%s\"\n", token);
      continue;
    }
    auto* stored = static_cast<Vector3*>(BroxAlloc(sizeof(Vector3)));
    *stored = position;
    PtrArrayPush(list, stored);
  }
  FreeWords(words);
}

}  // namespace

void ConfigPath(const char* file, char* out, size_t size) {
  if (size == 0) return;
  std::snprintf(out, size, "./config/%s", file ? file : "");
}

void InitConfiguration() {
  MainSettings& s = g_MainSettings;
  if (!CrateEffects) CrateEffects = PtrArrayCreate();
  CreateEmptyIrcSettings();
  if (!s.Moderators) s.Moderators = PtrArrayCreate();
  // The map lists exist from start-up on, so readers never meet a null list.
  if (!s.NodDefences) s.NodDefences = PtrArrayCreate();
  if (!s.GdiDefences) s.GdiDefences = PtrArrayCreate();
  LoadMainSettings();
  char path[512];
  ConfigPath("IRC.ini", path, sizeof path);
  LoadIrcSettings(path);
}

void LoadMainSettings() {
  char path[512];
  ConfigPath("Brox.ini", path, sizeof path);
  Ini ini{GameHost::LoadIni(path)};
  if (!ini.handle) FatalError("Unable to load global settings from Brox.ini");

  MainSettings& s = g_MainSettings;
  LoadAnnouncements(ini);
  LoadModerators(ini);
  s.DefenceChance = GameHost::IniGetInt(ini.handle, kPluginSection, "DefenceChance", 0);
  s.Require_scripts = GameHost::IniGetFloat(ini.handle, kPluginSection, "Require_scripts", 0.0f);

  char colour[64];
  ini.Get("colour", "Message_Colour", "0000FF", colour, sizeof colour);
  ParseColour(colour, &s.MessageColour);
  ini.Get("colour", "Message_Colour_Error", "FF0000", colour, sizeof colour);
  ParseColour(colour, &s.ErrorColour);

  ini.Get(kPluginSection, "PPage_Sound", "yo1.wav", s.PPage_Sound, sizeof s.PPage_Sound);
  s.No_Pending = GameHost::IniGetBool(ini.handle, kPluginSection, "No_Pending", false);
  s.Start_Button_Fix = GameHost::IniGetBool(ini.handle, kPluginSection, "Start_Button_Fix", false);
  s.Parallel_Traces = GameHost::IniGetInt(ini.handle, kPluginSection, "Parallel_Traces", 64);
  ini.Get(kPluginSection, "Rules", "None", s.Rules, sizeof s.Rules);
  ini.Get(kPluginSection, "Website", "None", s.Website, sizeof s.Website);
  ini.Get(kPluginSection, "ScriptsDownload", kDefaultScriptsDownload, s.ScriptsDownload,
          sizeof s.ScriptsDownload);
  LoadReservedSlots(ini);
  GameHost::ReleaseIni(ini.handle);

  if (!LoadSoundTriggers()) return;
  AppendTestCrateEffect();
}

void FreeMainSettings() {
  MainSettings& s = g_MainSettings;
  PtrArrayDestroy(s.AnnounceMessages);
  PtrArrayDestroy(s.Moderators);
  PtrArrayDestroy(s.SoundTriggers);
  s.AnnounceMessages = nullptr;
  s.Moderators = nullptr;
  s.SoundTriggers = nullptr;
}

void LoadMapSettings(const char* map) {
  MainSettings& s = g_MainSettings;
  EmptyPositions(&s.NodDefences);
  EmptyPositions(&s.GdiDefences);
  if (!map) map = "";

  char path[512];
  ConfigPath("Brox.ini", path, sizeof path);
  Ini ini{GameHost::LoadIni(path)};
  if (!ini.handle) {
    ConsolePrint("Unable to load new map settings from Brox.ini\n");
    return;
  }
  // Both keys are read (and reported when missing) before either is parsed.
  char nod[256];
  char gdi[256];
  ReadDefences(ini, map, "NodDefence", nod);
  ReadDefences(ini, map, "GDIDefence", gdi);
  ParseDefences(nod, s.NodDefences);
  ParseDefences(gdi, s.GdiDefences);
  ini.Get(map, "Rules", "None", s.MapRules, sizeof s.MapRules);
  GameHost::ReleaseIni(ini.handle);
}

bool WriteMainSetting(const char* section, const char* key, const char* value) {
  char path[512];
  ConfigPath("Brox.ini", path, sizeof path);
  return WriteProfileString(path, section, key, value);
}

int AddModerator(const ModeratorEntry& entry) {
  if (!g_MainSettings.Moderators) g_MainSettings.Moderators = PtrArrayCreate();
  auto* copy = static_cast<ModeratorEntry*>(BroxAlloc(sizeof(ModeratorEntry)));
  *copy = entry;
  // The fields are fixed-width texts: never let a copy run past them.
  copy->GameNick[sizeof copy->GameNick - 1] = '\0';
  copy->IrcNick[sizeof copy->IrcNick - 1] = '\0';
  return PtrArrayPush(g_MainSettings.Moderators, copy);
}

bool FindModeratorGameNick(const char* ircNick, char* gameNick) {
  PtrArray* list = g_MainSettings.Moderators;
  if (!list || !ircNick) return false;
  for (int i = 0; i < list->count; ++i) {
    const auto* entry = static_cast<const ModeratorEntry*>(list->items[i]);
    if (std::strcmp(entry->IrcNick, ircNick) == 0) {
      std::memcpy(gameNick, entry->GameNick, sizeof entry->GameNick);
      return true;
    }
  }
  return false;
}

void Rehash(void (*reply)(const char* text, void* ctx), void* ctx) {
  FreeMainSettings();
  LoadMainSettings();
  FreeMessageStrings();
  LoadMessageStrings();
  if (reply) reply("Rehashed", ctx);
}

void ShutdownConfiguration() {
  FreeIrcSettings();
  FreeMainSettings();
  MainSettings& s = g_MainSettings;
  for (char*& nick : s.ReservedSlotNicks) {
    BroxFree(nick);
    nick = nullptr;
  }
  PtrArrayDestroy(s.NodDefences);
  PtrArrayDestroy(s.GdiDefences);
  s.NodDefences = nullptr;
  s.GdiDefences = nullptr;
  PtrArrayDestroy(CrateEffects);
  CrateEffects = nullptr;
  FreeMessageStrings();
}

}  // namespace brox
