// Start-up and shut-down pieces of the game event hooks.
#pragma once

namespace brox {

// Start-up stage: registers the scripts-version handler with the host.
void RegisterVersionHook();
// Shut-down: frees the remembered map name.
void ForgetMapName();

}  // namespace brox
