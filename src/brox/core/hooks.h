// Start-up and shut-down pieces of the game event hooks.
#pragma once

namespace brox {

// Start-up stage: registers the scripts-version handler with the host.
void RegisterVersionHook();
// Shut-down: frees the remembered map name.
void ForgetMapName();
// Shut-down: closes the console log file (it stays on disk with its line).
void CloseConsoleLog();

}  // namespace brox
