// Operator messages on the server console (the host's standard output).
// Callable from any thread.
#pragma once

namespace brox {

// Formats like BroxFormat ("%S" takes a wide text).
void ConsolePrint(const char* format, ...);

}  // namespace brox
