// For fuzz targets whose input reaches the commands: an in-process hostsim
// server that the plug-in's code is bound to (through its real ScriptCommands
// table and bhs.so), in a temporary server directory holding the sample
// configuration, with the message strings, the settings, the player table and
// the command registry loaded (which installs the IRC command dispatcher).
#pragma once

namespace hostsim {
class Server;
}

namespace brox_fuzz {

// Idempotent; aborts when the host cannot be set up. The server stays for the
// life of the process. Game thread: the calling thread.
hostsim::Server& StartCommandHost();

}  // namespace brox_fuzz
