/*
 * Formats a message into a fixed stack buffer and sends it to the host's console, or to flushed
 * standard output while ConsoleOutput is unbound.
 */
#include "host/console.h"

#include <cstdarg>
#include <cstdio>

#include "host/game_host.h"
#include "runtime/format.h"

namespace brox {

void ConsolePrint(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  BroxFormatV(text, sizeof(text), format, args);
  va_end(args);
  if (GameHost::IsBound("ConsoleOutput")) {
    GameHost::ConsoleOutput(text);
  } else {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
}

}  // namespace brox
