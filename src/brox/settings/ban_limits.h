// The longest ban each access level may give, from the BanLimits section of
// Brox.ini: one key per level (Player, TempModerator, HalfModerator,
// FullModerator, Administrator, Founder), each a duration as moderators type
// them ("1d", "2w"). An empty or missing key lets that level ban for ever.
// Read at start-up and at every rehash. Game thread.
#pragma once

#include <cstdint>

#include "hostkit/host_types.h"

namespace brox {

// Reads the section from the open Brox.ini. A value that is no duration is
// told on the console and limits that level to one day, so that a typing
// error never gives a level bans for ever.
void LoadBanLimits(HostIni* ini);

// The longest ban, in seconds, a user of access rank `level` (0 to 5,
// AccessLevel) may give; 0 when he may ban for ever.
int64_t LongestBan(int level);

}  // namespace brox
