// A test build of the plug-in: Brox with its chat dispatcher replaced by a
// probe, so the chat entry's two ways out and the game-running answer can be
// seen while the command framework decides nothing yet.
//
// The probe prints "[probe] chat SENDER TYPE TEXT RECEIVER" for every line it
// gets, suppresses lines starting with '!', and sets GameRunning to 0 for the
// line "!hold" and to 1 for "!run". The line "!throw" makes it throw.
#include <cwchar>
#include <stdexcept>

#include "core/patches.h"
#include "host/console.h"
#include "host/server_build.h"

namespace {

bool ProbeDispatch(int senderId, int type, const wchar_t* text, int receiverId) {
  brox::ConsolePrint("[probe] chat %d %d %S %d\n", senderId, type, text, receiverId);
  if (std::wcscmp(text, L"!hold") == 0) brox::GameRunning = 0;
  if (std::wcscmp(text, L"!run") == 0) brox::GameRunning = 1;
  if (std::wcscmp(text, L"!throw") == 0) throw std::runtime_error("probe");
  return text[0] != L'!';
}

__attribute__((constructor)) void InstallProbe() { brox::ChatDispatcher = ProbeDispatch; }

}  // namespace
