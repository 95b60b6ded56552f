// Operator messages on the server console (the host's standard output).
// Callable from any thread.
#pragma once

namespace brox {

void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brox
