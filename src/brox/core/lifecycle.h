// Start-up and shut-down of the plug-in's global state. Each stage is one named
// step of the tables in lifecycle.cpp, run in table order on the game thread.
#pragma once

#include <cstdint>

#include "runtime/ptr_array.h"
#include "runtime/start_time.h"

namespace brox {

struct LifecycleStage {
  const char* Name;
  void (*Run)();
};

// The tables, for inspection (tests check the designed order).
const LifecycleStage* StartupStages(int* count);
const LifecycleStage* ShutdownStages(int* count);

void PluginStartup();
// Returns the result of destroying the private heap.
bool PluginShutdown();
bool PluginRunning();

// Process-wide state created by the start-up sequence itself.
extern float ScriptsVersionById[128];  // client scripts versions reported before a join

}  // namespace brox
