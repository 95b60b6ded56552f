// The plug-in's own internal functions, reached inside the copy hostsim
// loaded. Brox.so exports only its entry points; its other functions are
// hidden but still named in the file's symbol table, so a test can look one
// up there and call it at the loaded copy's base address (for example the
// heap's HeapBytesInUse, to watch the plug-in's memory from outside).
#pragma once

#include <string>

namespace brox::test {

// Address of the function `mangledName` (e.g. "_ZN4brox14HeapBytesInUseEv")
// in the already loaded library at `libraryPath`; null when the library is
// not loaded, has no symbol table, or does not define the name. The caller
// casts it to the function's real type.
void* FindLoadedFunction(const std::string& libraryPath, const std::string& mangledName);

}  // namespace brox::test
