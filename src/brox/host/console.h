// Operator messages on the server console (the host's standard output).
// Callable from any thread.
#pragma once

#include "runtime/format.h"

namespace brox {

// Formats like BroxFormat ("%S" takes a wide text).
void ConsolePrint(const char* format, ...) BROX_PRINTF(1, 2);

}  // namespace brox
