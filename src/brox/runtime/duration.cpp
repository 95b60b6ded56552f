/*
 * Converts between seconds and texts of one number and one unit letter, such as 2h, with both
 * directions sharing one unit table.
 */
#include "runtime/duration.h"

#include <cstdio>

namespace brox {
namespace {

struct Unit {
  char Letter;
  int64_t Seconds;
};
// Largest first, for FormatDuration.
constexpr Unit kUnits[] = {{'w', 7 * 24 * 3600}, {'d', 24 * 3600}, {'h', 3600}, {'m', 60}};

// Nine digits at most: the product can neither overflow nor pass unnoticed.
constexpr int kMaxDigits = 9;

}  // namespace

int64_t ParseDuration(const char* text) {
  if (!text) return -1;
  int64_t number = 0;
  int digits = 0;
  const char* at = text;
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (++digits > kMaxDigits) return -1;
    number = number * 10 + (*at - '0');
  }
  // The order matters: at[1] is read only when at[0] is not the terminator. "0h", "5" and "5mm"
  // are refused.
  if (digits == 0 || number == 0 || at[0] == '\0' || at[1] != '\0') return -1;
  const char letter = static_cast<char>(at[0] | 0x20);  // lower case
  for (const Unit& unit : kUnits) {
    if (unit.Letter != letter) continue;
    const int64_t seconds = number * unit.Seconds;
    return seconds <= kMaxDurationSeconds ? seconds : -1;
  }
  return -1;
}

const char* FormatDuration(int64_t seconds, char* out, size_t size) {
  if (size == 0) return out;
  // Rounds up to whole minutes: 61 seconds become 2m, and 5400 become 90m because 90 is no
  // multiple of 60. Minutes divide everything, so the loop finds a unit.
  int64_t minutes = (seconds + 59) / 60;
  if (minutes < 1) minutes = 1;
  for (const Unit& unit : kUnits) {
    const int64_t inUnit = unit.Seconds / 60;
    if (minutes % inUnit == 0) {
      std::snprintf(out, size, "%lld%c", static_cast<long long>(minutes / inUnit), unit.Letter);
      return out;
    }
  }
  return out;
}

}  // namespace brox
