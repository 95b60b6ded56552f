// Temporary weak stand-ins for configuration symbols the IRC link uses whose
// definitions have not landed yet. Real definitions replace them at link time.
#include "players/player_table.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"

namespace brox {

__attribute__((weak)) PlayerRecord** PlayerTable = nullptr;
__attribute__((weak)) MainSettings g_MainSettings = {};
__attribute__((weak)) const char* GetMessageString(int) { return ""; }

}  // namespace brox
