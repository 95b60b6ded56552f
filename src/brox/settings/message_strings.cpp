// Message strings table, loaded from config/Strings.ini.
#include "settings/message_strings.h"

#include <cstdio>

#include "host/game_host.h"
#include "runtime/fatal.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/main_settings.h"

namespace brox {

namespace {

// Slots 1..100; index 0 is unused so that the index is the key number.
HeapText g_MessageStrings[kMessageSlots + 1];

constexpr int kValueBytes = 256;

}  // namespace

void LoadMessageStrings() {
  // Forgotten, not freed: the loaded slots were freed before a rehash, and a
  // table left by an earlier run pointed into a heap since destroyed.
  for (HeapText& slot : g_MessageStrings) (void)slot.Release();

  char path[512];
  ConfigPath("Strings.ini", path, sizeof path);
  HostIni* ini = GameHost::LoadIni(path);
  if (!ini) FatalError("/config/Strings.ini not found");

  for (int n = 1; n <= kLoadableMessageSlots; ++n) {
    char key[8];
    std::snprintf(key, sizeof key, "%.2d", n);
    char value[kValueBytes] = "";
    GameHost::IniGetString(ini, "Strings", key, "", value, sizeof value);
    if (value[0] == '\0') break;
    // ":colour:" is the operator's way to write the colour byte.
    g_MessageStrings[n] = HeapText(ReplaceAll(HeapStrDup(value), ":colour:", "\x03"));
  }
  GameHost::ReleaseIni(ini);
}

void FreeMessageStrings() {
  for (int n = 1; n <= kMessageSlots && g_MessageStrings[n]; ++n) g_MessageStrings[n].Reset();
}

const char* BuiltInMessageString(int n) {
  switch (n) {
    case CommandsTooFast:
      return "You are giving commands too fast: they are dropped for a while.";
    case LinesTooFast:
      return "You are sending lines too fast: they are dropped for a while.";
    case AccountNotChecked:
      return "Your services account could not be checked: the command was not run.";
    case AccountCheckTimedOut:
      return "Your services account could not be checked in time: the command was not run.";
    default:
      return "";
  }
}

const char* GetMessageString(int n) {
  if (n < 1 || n > kLoadableMessageSlots) return "";
  if (!g_MessageStrings[n]) return BuiltInMessageString(n);
  return g_MessageStrings[n].Get();
}

char* ExpandMessage(int n, const char* nick, const char* command) {
  char* text = HeapStrDup(GetMessageString(n));
  text = ReplaceAll(text, ":nick:", nick ? nick : "");
  return ReplaceAll(text, ":command:", command ? command : "");
}

}  // namespace brox
