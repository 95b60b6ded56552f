// Script instances live in host memory: the host destroys them and releases
// the block with its own allocator (HostKitDestroyScript).
#pragma once

#include <new>

#include "host/game_host.h"

namespace brox {

template <class Script>
ScriptImpClass* MakeHostScript() {
  void* memory = GameHost::Allocate(sizeof(Script));
  return memory ? new (memory) Script() : nullptr;
}

}  // namespace brox
