// Calls of the printf-style senders, compiled by format_check.sh under clang:
// with CASE 0 every call is right and the file must compile; every other CASE
// adds one wrong call the compiler must reject.
#include "db/database.h"
#include "host/console.h"
#include "irc/outbound.h"
#include "runtime/format.h"

namespace brox {

void Calls(const wchar_t* wide, const char* narrow, int number) {
  char buffer[64];
  BroxFormat(buffer, sizeof(buffer), "%S %s %d %5.2f %c%%", wide, narrow, number, 1.5, 'x');
  ConsolePrint("[Brox] %S joined\n", wide);
  IrcSendRaw("PRIVMSG #a :%s\n", narrow);
  IrcPrivmsg("#a", "%d", number);
  IrcBroadcast('b', "\x03%dPlayer %S", 3, wide);
  SendConsoleCommand("msg %s", narrow);
  PagePlayer(1, "%S", wide);
  PagePlayerQuiet(1, "%s", narrow);
  BootPlayer(1, "%s %S", narrow, wide);
#if CASE == 1
  ConsolePrint("%S\n", narrow);  // a narrow text where a wide one belongs
#elif CASE == 2
  IrcBroadcast('b', "%s", wide);  // a wide text where a narrow one belongs
#elif CASE == 3
  IrcPrivmsg("#a", "%s and %s", narrow);  // an argument missing
#elif CASE == 4
  SendConsoleCommand("kick %d", narrow);  // a text for a number
#elif CASE == 5
  PagePlayer(1, "%d", 2.5);
#elif CASE == 6
  PagePlayerQuiet(1, "%S", narrow);
#elif CASE == 7
  BootPlayer(1, "%s", number);
#elif CASE == 8
  IrcSendRaw(narrow);  // a format that is not a literal
#elif CASE == 9
  BroxFormat(buffer, sizeof(buffer), "%S", narrow);
#endif
}

}  // namespace brox
