// The server's frame rate, kept here, below every layer that reports it.
// Written and read on the game thread only.
#pragma once

namespace brox {

// Frames the server ran in the last second, sampled by the level think
// script; 0 until the first sample.
extern int ServerFps;

}  // namespace brox
