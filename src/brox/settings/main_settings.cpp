// Main settings from config/Brox.ini and config/Sounds.ini, and the rehash.
#include "settings/main_settings.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "host/console.h"
#include "host/game_host.h"
#include "runtime/fatal.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/ban_limits.h"
#include "settings/irc_settings.h"
#include "settings/message_strings.h"
#include "settings/profile_writer.h"
#include "settings/text_field.h"

namespace brox {

// Where the version gate sends players whose client scripts are too old.
const char* const kDefaultScriptsDownload = "https://www.brox-server.org/downloads/scripts";

MainSettings g_MainSettings;
HeapList<CrateEffect> CrateEffects;

namespace {

constexpr const char* kPluginSection = "Brox";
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
  ini.ForEachNumbered("AutoAnnounce", "", 2, kMaxNumberedKeys, [](int, const char* value) {
    g_MainSettings.AnnounceMessages.Push(HeapText::Copy(value));
  });
  g_MainSettings.AnnounceInterval = GameHost::IniGetInt(ini.handle, "AutoAnnounce", "Time", 60);
  // The announcement timer would otherwise run again at every frame.
  if (g_MainSettings.AnnounceInterval < 1)
    ConsolePrint("[Brox] AutoAnnounce Time is %d: announcements are off\n",
                 g_MainSettings.AnnounceInterval);
}

void LoadModerators(const Ini& ini) {
  ini.ForEachNumbered("Moderators", "", 2, kMaxNumberedKeys, [](int n, const char* value) {
    if (const char* error = ModeratorLineError(value)) {
      ConsolePrint("Error loading moderator #%.2d %s\n", n, error);
      return;
    }
    const Words words = SplitWords(value, ' ');
    ModeratorEntry entry{};
    CopyTextField(entry.GameNick, WordAt(words, 0));
    CopyTextField(entry.IrcNick, WordAt(words, 1));
    entry.Access = WordAt(words, 2)[0];
    // The optional fourth word names his services account.
    if (words.Count() > 3) CopyTextField(entry.Account, WordAt(words, 3));
    AddModerator(entry);
  });
}

void LoadReservedSlots(const Ini& ini) {
  for (HeapText& nick : g_MainSettings.ReservedSlotNicks) nick.Reset();
  ini.ForEachNumbered(kPluginSection, "Slot", 2, kReservedSlots, [](int n, const char* value) {
    g_MainSettings.ReservedSlotNicks[n - 1] = HeapText::Copy(value);
  });
}

// False when Sounds.ini is missing.
bool LoadSoundTriggers() {
  char path[512];
  ConfigPath("Sounds.ini", path, sizeof path);
  Ini ini{GameHost::LoadIni(path)};
  if (!ini.handle) return false;
  ini.ForEachNumbered("sounds", "", 3, kMaxNumberedKeys, [](int n, const char* value) {
    const Words words = SplitWords(value, ' ');
    if (words.Count() < 2) {
      ConsolePrint("[Brox]: Malformed sound string %.3d \"%s\".\n", n, value);
    } else {
      SoundTrigger& trigger = g_MainSettings.SoundTriggers.Push(SoundTrigger{});
      CopyTextField(trigger.Trigger, WordAt(words, 0));
      CopyTextField(trigger.Sound, WordAt(words, 1));
    }
  });
  GameHost::ReleaseIni(ini.handle);
  return true;
}

// Crate pickups use the copy of the list made at start-up, so a later load
// has nothing to add: the effect is appended once, not at every rehash (which
// would grow the list by one record each time).
void AppendTestCrateEffect() {
  for (const CrateEffect& effect : CrateEffects)
    if (std::strcmp(effect.Name, "test") == 0) return;
  CrateEffect& effect = CrateEffects.Push(CrateEffect{});
  CopyTextField(effect.Name, "test");
  effect.Low = 0;
  effect.High = 100;
  effect.Effect = nullptr;  // bound by name when the level scripts copy it
}

// Reads the defence key `key` of the map section into `value`; a missing key
// is reported and reads as "ERR".
void ReadDefences(const Ini& ini, const char* map, const char* key, char (&value)[256]) {
  ini.Get(map, key, "ERR", value, sizeof value);
  if (std::strcmp(value, "ERR") == 0) ConsolePrint("Unable to load \"%s\" from [%s]\n", key, map);
}

// Appends every "(x,y,z)" token of `value` to `list`; other tokens are
// reported and skipped.
void ParseDefences(const char* value, HeapList<Vector3>* list) {
  for (const HeapText& word : SplitWords(value, ' ')) {
    const char* token = word.Get();
    Vector3 position{};
    if (std::sscanf(token, "(%f,%f,%f)", &position.X, &position.Y, &position.Z) != 3) {
      ConsolePrint("Malformed defence string \"%s\"\n", token);
      continue;
    }
    list->Push(position);
  }
}

}  // namespace

void ConfigPath(const char* file, char* out, size_t size) {
  if (size == 0) return;
  std::snprintf(out, size, "./config/%s", file ? file : "");
}

void InitConfiguration() {
  CreateEmptyIrcSettings();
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
  s.CallAdmin_Cooldown = GameHost::IniGetInt(ini.handle, kPluginSection, "CallAdmin_Cooldown", 180);
  s.Require_Accounts = GameHost::IniGetBool(ini.handle, kPluginSection, "Require_Accounts", false);
  s.Restrictions_Survive_Restart =
      GameHost::IniGetBool(ini.handle, kPluginSection, "Restrictions_Survive_Restart", false);
  ini.Get(kPluginSection, "IrcChat_Channels", "", s.IrcChat_Channels, sizeof s.IrcChat_Channels);
  ini.Get(kPluginSection, "IrcChat_Muted", "", s.IrcChat_Muted, sizeof s.IrcChat_Muted);
  LoadReservedSlots(ini);
  LoadBanLimits(ini.handle);
  GameHost::ReleaseIni(ini.handle);

  if (!LoadSoundTriggers()) return;
  AppendTestCrateEffect();
}

void FreeMainSettings() {
  MainSettings& s = g_MainSettings;
  s.AnnounceMessages.Clear();
  s.AnnounceTurn = 0;
  s.Moderators.Clear();
  s.SoundTriggers.Clear();
}

void LoadMapSettings(const char* map) {
  MainSettings& s = g_MainSettings;
  s.NodDefences.Clear();
  s.GdiDefences.Clear();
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
  ParseDefences(nod, &s.NodDefences);
  ParseDefences(gdi, &s.GdiDefences);
  ini.Get(map, "Rules", "None", s.MapRules, sizeof s.MapRules);
  GameHost::ReleaseIni(ini.handle);
}

bool WriteMainSetting(const char* section, const char* key, const char* value) {
  char path[512];
  ConfigPath("Brox.ini", path, sizeof path);
  return WriteProfileString(path, section, key, value);
}

const char* ModeratorLineError(const char* value) {
  const Words words = SplitWords(value ? value : "", ' ');
  const char* error = nullptr;
  if (words.Count() < 3) {
    error = "syntax error: <Game nick> <IRC nick> <access>";
  } else {
    const char access = WordAt(words, 2)[0];
    if (access == '\0' || !std::strchr(kAccessCharacters, access))
      error = "invalid access. Valid characters are: + % @ & ~";
  }
  return error;
}

bool MainSettingsHaveSection(const char* section) {
  char path[512];
  ConfigPath("Brox.ini", path, sizeof path);
  std::FILE* file = std::fopen(path, "r");
  if (!file || !section) {
    if (file) std::fclose(file);
    return false;
  }
  bool found = false;
  char line[1024];
  while (!found && std::fgets(line, sizeof line, file)) {
    char* at = line;
    while (*at == ' ' || *at == '\t') ++at;
    if (*at != '[') continue;
    char* end = std::strchr(++at, ']');
    if (!end) continue;
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    while (end > at && (end[-1] == ' ' || end[-1] == '\t')) --end;
    found = static_cast<size_t>(end - at) == std::strlen(section) &&
            strncasecmp(at, section, std::strlen(section)) == 0;
  }
  std::fclose(file);
  return found;
}

int AddModerator(const ModeratorEntry& entry) {
  ModeratorEntry& copy = g_MainSettings.Moderators.Push(entry);
  // The fields are fixed-width texts: never let a copy run past them.
  copy.GameNick[sizeof copy.GameNick - 1] = '\0';
  copy.IrcNick[sizeof copy.IrcNick - 1] = '\0';
  return g_MainSettings.Moderators.Count();
}

bool FindModeratorGameNick(const char* ircNick, char* gameNick) {
  if (!ircNick) return false;
  for (const ModeratorEntry& entry : g_MainSettings.Moderators) {
    if (std::strcmp(entry.IrcNick, ircNick) == 0) {
      std::memcpy(gameNick, entry.GameNick, sizeof entry.GameNick);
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
  for (HeapText& nick : s.ReservedSlotNicks) nick.Reset();
  s.NodDefences.Clear();
  s.GdiDefences.Clear();
  CrateEffects.Clear();
  FreeMessageStrings();
}

}  // namespace brox
