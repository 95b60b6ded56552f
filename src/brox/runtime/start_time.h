// When the plug-in started: stored by the start-up sequence, read by the
// uptime report. Game thread.
#pragma once

#include <cstdint>

namespace brox {

inline int64_t StartTime = 0;  // seconds since 1970 at start-up

}  // namespace brox
