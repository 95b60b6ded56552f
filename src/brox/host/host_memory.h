// Reading and writing the host's code in this process's own memory.
//
// Both primitives make the pages of the range readable, writable and
// executable, copy, and then give every page the protection it had before
// (as /proc/self/maps lists it). A range with any page that is not mapped is
// refused before anything changes: the result is false, never a fault.
//
// Game thread (start-up, shut-down and the stop and start commands): nothing
// else may run the host code of the range while its pages are being changed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brox {

// Copies `count` bytes at host `address` into `buffer`. True when all of them
// were copied.
bool ReadHostBytes(size_t count, uintptr_t address, void* buffer);
// Copies `count` bytes from `bytes` to host `address`. True when all of them
// were written; on false the range is as it was unless the copy itself failed
// half-way (the kernel refused the page after it had been checked).
bool WriteHostBytes(size_t count, uintptr_t address, const void* bytes);

}  // namespace brox
