// The plug-in's private heap. Every block the plug-in's own code allocates
// comes from here; objects exchanged with the host use GameHost::Allocate.
//
// Limits: 20 MiB of busy bytes (the requested sizes of live blocks). An
// allocation that would exceed them, or any allocation failure, ends the
// process through FatalError with kOutOfMemoryText: no caller ever receives
// a null block. All functions are thread-safe (the heap has its own lock).
#pragma once

#include <cstddef>

namespace brox {

constexpr size_t kHeapInitialBytes = 1048576;
constexpr size_t kHeapMaximumBytes = 20971520;

// Zero-filled block of `bytes`. Creates the heap first when it does not exist.
void* BroxAlloc(size_t bytes);
// Resizes `block` (null: a new block); new bytes are not cleared.
void* BroxRealloc(void* block, size_t bytes);
// Returns `block` (may be null) to the heap. Creates the heap when it does not
// exist, so a free after shut-down does not fault.
void BroxFree(void* block);
// Frees *block when it is not null; *block itself is left unchanged.
void FreeIfSet(void** block);
// New block with a copy of `text` and its terminator (null gives an empty text).
char* HeapStrDup(const char* text);
// Sum of the requested sizes of all live blocks.
size_t HeapBytesInUse();

// Owns a private-heap text (null allowed) and frees it with BroxFree.
class HeapText {
 public:
  explicit HeapText(char* text) : text_(text) {}
  ~HeapText() { BroxFree(text_); }
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  // The text, "" when none.
  const char* Get() const { return text_ ? text_ : ""; }

 private:
  char* text_;
};

// Lifecycle, used by start-up and shut-down.
bool HeapExists();
void CreateHeapIfMissing();
// Frees every live block and forgets the heap; returns true on success. A later
// allocation creates a fresh heap.
bool DestroyHeap();

}  // namespace brox
