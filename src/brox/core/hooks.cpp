// Game event hooks called by the plug-in host on the game thread.
#include "core/game_host.h"

#define BROX_EXPORT extern "C" __attribute__((visibility("default")))

BROX_EXPORT void SSGM_Host_Hook(int /*ignored*/, int /*kind*/, const char* /*text*/) {}
BROX_EXPORT void SSGM_Player_Join_Hook(int /*id*/, const wchar_t* /*name*/) {}
BROX_EXPORT void SSGM_Player_Leave_Hook(int /*id*/) {}
BROX_EXPORT void SSGM_Level_Loaded_Hook() {}
BROX_EXPORT void SSGM_GameOver_Hook() {}
BROX_EXPORT void SSGM_Console_Output_Hook(const char* /*text*/) {}
BROX_EXPORT bool SSGM_DDE_Hook(const char* /*text*/) { return true; }
// In-game chat reaches the plug-in through the chat interception instead.
BROX_EXPORT void SSGM_Chat_Hook(int /*id*/, int /*type*/, const wchar_t* /*text*/,
                                int /*receiver*/) {}
