#include "runtime/heap.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "runtime/fatal.h"
#include "runtime/thread_annotations.h"

namespace brox {
namespace {

// Every block carries a header that links it into the heap's list of live
// blocks, so destroying the heap can free them all.
//
// A block may be handed back after its heap was destroyed (a list freed late
// at shut-down). Its memory went with the heap, so it must not be read: the
// destroy keeps the addresses of the blocks it freed ("retired"), and a late
// free or resize of one of them is recognised by its address alone. While no
// heap was ever destroyed, or every retired address is settled, the set is
// empty and costs one test per call.
struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;
  uint64_t magic;
};
constexpr uint64_t kBlockMagic = 0x42726f78486561ull;  // "BroxHea"

struct Heap {
  BlockHeader* first = nullptr;
  size_t busy = 0;  // requested bytes of live blocks
};

// The heap's own lock: every heap call holds it. Trivially destroyed, so a
// block freed late at unload still finds it.
BriefMutex g_heapLock;
Heap* g_heap GUARDED_BY(g_heapLock)
    PT_GUARDED_BY(g_heapLock) = nullptr;  // null when the heap does not exist

// Addresses of blocks a destroyed heap still held. An address leaves the set
// when it is freed late, or when the system gives the same address to a new
// block (which is then live, not retired). A plain global: it goes with the
// library when the host unloads it.
std::unordered_set<const void*> g_retired GUARDED_BY(g_heapLock);
std::unordered_set<const void*>& Retired() REQUIRES(g_heapLock) { return g_retired; }

// True (and the address forgotten) when `block` is a retired block.
bool TakeRetired(const void* block) REQUIRES(g_heapLock) {
  std::unordered_set<const void*>& retired = Retired();
  return !retired.empty() && retired.erase(block) != 0;
}

// A new block now owns this address.
void Settle(const void* block) REQUIRES(g_heapLock) {
  std::unordered_set<const void*>& retired = Retired();
  if (!retired.empty()) retired.erase(block);
}

Heap* HeapLocked() REQUIRES(g_heapLock) {
  if (!g_heap) g_heap = new (std::nothrow) Heap;
  return g_heap;
}

void Link(Heap* heap, BlockHeader* block) {
  block->prev = nullptr;
  block->next = heap->first;
  if (heap->first) heap->first->prev = block;
  heap->first = block;
}

void Unlink(Heap* heap, BlockHeader* block) {
  if (block->prev)
    block->prev->next = block->next;
  else
    heap->first = block->next;
  if (block->next) block->next->prev = block->prev;
}

bool OverLimit(const Heap* heap, size_t released, size_t wanted) {
  if (FatalErrorInProgress()) return false;  // let the last report be made
  return wanted > kHeapMaximumBytes || heap->busy - released > kHeapMaximumBytes - wanted;
}

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

}  // namespace

bool HeapExists() {
  MutexLock<BriefMutex> guard(g_heapLock);
  return g_heap != nullptr;
}

void CreateHeapIfMissing() {
  bool created;
  {
    MutexLock<BriefMutex> guard(g_heapLock);
    created = HeapLocked() != nullptr;
  }
  if (!created) FatalError("Unable to create heap\n");
}

// The system's allocator runs outside the heap's lock (it has locks of its
// own), so the lock is held only to link or unlink a block: another thread's
// allocation then seldom makes the game thread wait.
void* BroxAlloc(size_t bytes) {
  BlockHeader* block = nullptr;
  if (bytes <= kHeapMaximumBytes || FatalErrorInProgress())
    block = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + bytes));
  bool heapMissing = false;
  bool refused = false;
  if (block) {
    MutexLock<BriefMutex> guard(g_heapLock);
    Heap* heap = HeapLocked();
    if (!heap) {
      heapMissing = true;
    } else if (OverLimit(heap, 0, bytes)) {
      refused = true;
    } else {
      block->size = bytes;
      block->magic = kBlockMagic;
      heap->busy += bytes;
      Link(heap, block);
      Settle(block + 1);
    }
  } else {
    MutexLock<BriefMutex> guard(g_heapLock);
    heapMissing = HeapLocked() == nullptr;
  }
  if (heapMissing || refused) {
    std::free(block);
    block = nullptr;
  }
  if (heapMissing) FatalError("Unable to create heap\n");
  if (!block) FatalError(kOutOfMemoryText);
  return block + 1;
}

void* BroxRealloc(void* old, size_t bytes) {
  if (!old) return BroxAlloc(bytes);
  BlockHeader* block = nullptr;
  bool heapMissing = false;
  bool retired = false;
  {
    MutexLock<BriefMutex> guard(g_heapLock);
    Heap* heap = HeapLocked();
    if (!heap) {
      heapMissing = true;
    } else if (TakeRetired(old)) {
      retired = true;
    } else {
      BlockHeader* header = HeaderOf(old);
      if (!OverLimit(heap, header->size, bytes)) {
        size_t oldSize = header->size;
        Unlink(heap, header);
        block = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + bytes));
        if (block) {
          block->size = bytes;
          heap->busy = heap->busy - oldSize + bytes;
          Link(heap, block);
          Settle(block + 1);
        } else {
          Link(heap, header);  // the old block is still valid
        }
      }
    }
  }
  if (heapMissing) FatalError("Unable to create heap\n");
  // A retired block's contents are gone: the caller gets a new block.
  if (retired) return BroxAlloc(bytes);
  if (!block) FatalError(kOutOfMemoryText);
  return block + 1;
}

void BroxFree(void* ptr) {
  bool heapMissing = false;
  BlockHeader* unlinked = nullptr;
  {
    MutexLock<BriefMutex> guard(g_heapLock);
    Heap* heap = HeapLocked();
    if (!heap) {
      heapMissing = true;
    } else if (ptr && !TakeRetired(ptr)) {
      BlockHeader* header = HeaderOf(ptr);
      if (header->magic == kBlockMagic) {
        header->magic = 0;
        heap->busy -= header->size;
        Unlink(heap, header);
        unlinked = header;
      }
    }
  }
  std::free(unlinked);  // no longer in the list: no other thread reaches it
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

bool ForgetRetiredBlock(const void* block) {
  if (!block) return false;
  MutexLock<BriefMutex> guard(g_heapLock);
  return TakeRetired(block);
}

size_t HeapBytesInUse() {
  MutexLock<BriefMutex> guard(g_heapLock);
  size_t total = 0;
  if (g_heap) {
    for (BlockHeader* block = g_heap->first; block; block = block->next) total += block->size;
  }
  return total;
}

bool DestroyHeap() {
  MutexLock<BriefMutex> guard(g_heapLock);
  if (!g_heap) return false;
  BlockHeader* block = g_heap->first;
  while (block) {
    BlockHeader* next = block->next;
    try {
      Retired().insert(block + 1);
    } catch (...) {
      // No room to remember it: a late free of this block is the caller's
      // risk, as it was before the heap kept retired blocks.
    }
    block->magic = 0;
    std::free(block);
    block = next;
  }
  delete g_heap;
  g_heap = nullptr;
  return true;
}

}  // namespace brox
