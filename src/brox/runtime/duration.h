// Durations as moderators type them: a whole number and one unit letter,
// "30m", "2h", "3d" or "1w" (minutes, hours, days, weeks; either letter
// case). Used by the temporary bans, the longest ban each level may give, and
// restrictions that end by themselves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brox {

// The longest duration accepted: about ten years. Longer is a permanent ban.
constexpr int64_t kMaxDurationSeconds = int64_t{3650} * 24 * 3600;

// Seconds of `text`, or -1 when it is not a duration: empty, no digits, a
// sign, an unknown or missing unit, anything after the unit, zero, or more
// than kMaxDurationSeconds.
int64_t ParseDuration(const char* text);

// `seconds` (over 0) written back in the largest unit that divides it
// ("2h", "90m", "1w"); seconds that are no whole minute are rounded up to
// one. Returns `out`.
const char* FormatDuration(int64_t seconds, char* out, size_t size);

}  // namespace brox
