// The host allocator: every block the host hands to a plug-in (texts, script
// instances made through Allocate) and every block a plug-in gives the host to
// keep comes from here. Thread-safe. The allocator knows its live blocks, so
// tests can check for leaks and a free of a block it never gave out is caught
// instead of corrupting the C heap.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hostsim {

class HostAllocator {
 public:
  // A block of at least `bytes` (zero gives a 1-byte block); never null unless
  // the C heap is exhausted.
  static void* Allocate(size_t bytes);
  // Releases a block from Allocate; null is ignored. A pointer that is no live
  // block is reported ("[hostsim] BAD FREE" on standard error, BadFrees()) and
  // left alone.
  static void Free(void* block);
  // Copy of `text` in a host block; null for null.
  static char* Duplicate(const char* text);
  static size_t LiveBlocks();
  static size_t BadFrees();
  static bool IsLive(const void* block);
};

}  // namespace hostsim
