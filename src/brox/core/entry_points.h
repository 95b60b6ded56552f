// The plug-in's side of its exported entry points. entry.cpp exports one
// function per row of the host kit's list; each calls the function of the
// same name here and catches whatever it throws, so no exception crosses into
// the host (the host then gets the value-initialised result: false, null).
// The definitions live with their subsystem (entry.cpp, hooks.cpp).
#pragma once

#include "hostkit/plugin_entry.h"

namespace brox::entry {

#define BROX_DECLARE_ENTRY(result, name, params, args) result name params;
HOSTKIT_PLUGIN_ENTRY_POINTS(BROX_DECLARE_ENTRY)
#undef BROX_DECLARE_ENTRY

}  // namespace brox::entry
