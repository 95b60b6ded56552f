#include "runtime/heap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "runtime/fatal.h"

namespace brox {
namespace {

// Every block carries a header with its requested size. The heap knows its
// live blocks by address, so a block is only ever looked at after the heap
// has found it among them: a block of a destroyed heap (or any pointer that
// is not a live block) is never read.
struct alignas(16) BlockHeader {
  size_t size;
};

struct Heap {
  std::unordered_set<BlockHeader*> live;  // guarded by HeapLock
  size_t busy = 0;                        // guarded by HeapLock: requested bytes of live blocks
};

std::mutex& HeapLock() {
  static std::mutex lock;
  return lock;
}
Heap* g_heap = nullptr;  // guarded by HeapLock; null when the heap does not exist

Heap* HeapLocked() {
  if (!g_heap) g_heap = new (std::nothrow) Heap;
  return g_heap;
}

bool OverLimit(const Heap* heap, size_t released, size_t wanted) {
  if (FatalErrorInProgress()) return false;  // let the last report be made
  return wanted > kHeapMaximumBytes || heap->busy - released > kHeapMaximumBytes - wanted;
}

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// The live block whose user part is `block`, or null. Reads nothing of it.
BlockHeader* FindLive(Heap* heap, void* block) {
  auto found = heap->live.find(HeaderOf(block));
  return found == heap->live.end() ? nullptr : *found;
}

// Records a new or moved block; false (nothing recorded) when the index
// cannot grow.
bool Track(Heap* heap, BlockHeader* block) {
  try {
    heap->live.insert(block);
    return true;
  } catch (...) {
    return false;
  }
}

// A new zero-filled block of `bytes`, or null when over the limit or out of
// memory. HeapLock held.
BlockHeader* AllocLocked(Heap* heap, size_t bytes) {
  if (OverLimit(heap, 0, bytes)) return nullptr;
  auto* block = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + bytes));
  if (!block) return nullptr;
  if (!Track(heap, block)) {
    std::free(block);
    return nullptr;
  }
  block->size = bytes;
  heap->busy += bytes;
  return block;
}

}  // namespace

bool HeapExists() {
  std::lock_guard<std::mutex> guard(HeapLock());
  return g_heap != nullptr;
}

void CreateHeapIfMissing() {
  bool created;
  {
    std::lock_guard<std::mutex> guard(HeapLock());
    created = HeapLocked() != nullptr;
  }
  if (!created) FatalError("Unable to create heap\n");
}

void* BroxAlloc(size_t bytes) {
  BlockHeader* block = nullptr;
  bool heapMissing = false;
  {
    std::lock_guard<std::mutex> guard(HeapLock());
    Heap* heap = HeapLocked();
    if (!heap)
      heapMissing = true;
    else
      block = AllocLocked(heap, bytes);
  }
  if (heapMissing) FatalError("Unable to create heap\n");
  if (!block) FatalError(kOutOfMemoryText);
  return block + 1;
}

void* BroxRealloc(void* old, size_t bytes) {
  if (!old) return BroxAlloc(bytes);
  BlockHeader* block = nullptr;
  bool heapMissing = false;
  {
    std::lock_guard<std::mutex> guard(HeapLock());
    Heap* heap = HeapLocked();
    if (!heap) {
      heapMissing = true;
    } else if (BlockHeader* header = FindLive(heap, old); !header) {
      // Not a live block (one of a destroyed heap): its contents are gone, so
      // the caller gets a new block of the size asked for.
      block = AllocLocked(heap, bytes);
    } else if (!OverLimit(heap, header->size, bytes)) {
      size_t oldSize = header->size;
      heap->live.erase(header);
      block = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + bytes));
      BlockHeader* kept = block ? block : header;  // on failure the old block is still valid
      if (!Track(heap, kept)) {
        // Cannot happen: erasing left room in the index. Keep the books right anyway.
        heap->busy -= oldSize;
        std::free(kept);
        block = nullptr;
      } else if (block) {
        block->size = bytes;
        heap->busy = heap->busy - oldSize + bytes;
      }
    }
  }
  if (heapMissing) FatalError("Unable to create heap\n");
  if (!block) FatalError(kOutOfMemoryText);
  return block + 1;
}

void BroxFree(void* ptr) {
  bool heapMissing = false;
  {
    std::lock_guard<std::mutex> guard(HeapLock());
    Heap* heap = HeapLocked();
    if (!heap) {
      heapMissing = true;
    } else if (BlockHeader* header = ptr ? FindLive(heap, ptr) : nullptr) {
      heap->live.erase(header);
      heap->busy -= header->size;
      std::free(header);
    }
  }
  if (heapMissing) FatalError("Unable to create heap\n");
}

void FreeIfSet(void** block) {
  if (block && *block) BroxFree(*block);
}

char* HeapStrDup(const char* text) {
  if (!text) text = "";
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(BroxAlloc(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}

size_t HeapBytesInUse() {
  std::lock_guard<std::mutex> guard(HeapLock());
  size_t total = 0;
  if (g_heap) {
    for (const BlockHeader* block : g_heap->live) total += block->size;
  }
  return total;
}

bool DestroyHeap() {
  std::lock_guard<std::mutex> guard(HeapLock());
  if (!g_heap) return false;
  for (BlockHeader* block : g_heap->live) std::free(block);
  delete g_heap;
  g_heap = nullptr;
  return true;
}

}  // namespace brox
