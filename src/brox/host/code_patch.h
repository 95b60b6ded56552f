// Jump and call patches that send the host's code into plug-in routines.
//
// A patch is five bytes at a site of the host's code: 0xE9 (jump) or 0xE8
// (call) and a 32-bit displacement, destination - (site + 5). A rel32
// displacement cannot reach a plug-in loaded high in the address space, so
// the destination is a trampoline (jmp [rip+0] and the routine's absolute
// address) that this module places within reach of the host's code.
//
// Every site patched here is remembered with the bytes it held before its
// first patch. The plug-in's code goes away when the host unloads it, so at
// shut-down RestoreRoutedPatches writes those bytes back and drops the
// trampolines: no host path is left jumping into unmapped memory.
//
// Game thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brox {

constexpr uint8_t kJumpOpcode = 0xE9;
constexpr uint8_t kCallOpcode = 0xE8;
constexpr size_t kRel32PatchBytes = 5;

// The five patch bytes for `opcode` at `site` reaching `destination`. False
// when the destination is out of rel32 reach.
bool EncodeRel32Patch(uint8_t opcode, uintptr_t site, uintptr_t destination,
                      uint8_t out[kRel32PatchBytes]);

// Writes a jump (or call) patch at `site` to `routine`, through a trampoline.
// False when no trampoline could be placed or the site could not be written;
// the host code is then as it was.
bool WriteJumpPatch(uintptr_t site, const void* routine);
bool WriteCallPatch(uintptr_t site, const void* routine);

// Shut-down: writes back the original bytes of every site patched above and
// unmaps the trampolines.
void RestoreRoutedPatches();

// The trampoline that reaches `routine`, or 0 when there is none yet.
uintptr_t TrampolineFor(const void* routine);

}  // namespace brox
