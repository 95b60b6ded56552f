#include "settings/ban_limits.h"

#include "host/console.h"
#include "host/game_host.h"
#include "runtime/duration.h"

namespace brox {
namespace {

constexpr int kLevels = 6;
constexpr const char* kSection = "BanLimits";
// By access rank: none, +, %, @, &, ~.
constexpr const char* kKeys[kLevels] = {"Player",        "TempModerator", "HalfModerator",
                                        "FullModerator", "Administrator", "Founder"};
constexpr int64_t kFallback = 24 * 3600;

int64_t g_Longest[kLevels] = {};

}  // namespace

void LoadBanLimits(HostIni* ini) {
  for (int level = 0; level < kLevels; ++level) {
    char value[64] = "";
    if (ini) GameHost::IniGetString(ini, kSection, kKeys[level], "", value, sizeof value);
    if (value[0] == '\0') {
      g_Longest[level] = 0;
      continue;
    }
    const int64_t seconds = ParseDuration(value);
    if (seconds < 0)
      ConsolePrint(
          "[Brox] %s %s: \"%s\" is no duration (30m, 2h, 3d or 1w): its bans last at most 1d\n",
          kSection, kKeys[level], value);
    g_Longest[level] = seconds < 0 ? kFallback : seconds;
  }
}

int64_t LongestBan(int level) {
  if (level < 0) level = 0;
  if (level >= kLevels) level = kLevels - 1;
  return g_Longest[level];
}

}  // namespace brox
