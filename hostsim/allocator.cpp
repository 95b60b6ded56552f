/*
 * Wraps malloc and free with a set of the blocks now live, so a pointer is checked against that
 * set before it reaches std::free. The State object returned by Heap() holds the set and the
 * bad-free count, and its one mutex guards both. Duplicate takes its block from Allocate, so
 * copies are tracked too.
 */
#include "allocator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace hostsim {
namespace {

struct State {
  std::mutex lock;
  std::unordered_set<const void*> live;
  size_t badFrees = 0;
};

State& Heap() {
  // Never destroyed: blocks may be freed from static destructors of plug-ins.
  static State* state = new State;
  return *state;
}

}  // namespace

void* HostAllocator::Allocate(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) return nullptr;
  State& heap = Heap();
  std::lock_guard<std::mutex> guard(heap.lock);
  heap.live.insert(block);
  return block;
}

void HostAllocator::Free(void* block) {
  if (block == nullptr) return;
  State& heap = Heap();
  {
    std::lock_guard<std::mutex> guard(heap.lock);
    // Test and removal are one step under the lock, so when two threads free the same block only
    // one of them reaches std::free. The entry must go before the memory does, because malloc may
    // hand the address out again at once.
    if (heap.live.erase(block) == 0) {
      ++heap.badFrees;
      std::fprintf(stderr, "[hostsim] BAD FREE: %p is no live host block\n", block);
      return;
    }
  }
  std::free(block);
}

char* HostAllocator::Duplicate(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(Allocate(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

size_t HostAllocator::LiveBlocks() {
  State& heap = Heap();
  std::lock_guard<std::mutex> guard(heap.lock);
  return heap.live.size();
}

size_t HostAllocator::BadFrees() {
  State& heap = Heap();
  std::lock_guard<std::mutex> guard(heap.lock);
  return heap.badFrees;
}

bool HostAllocator::IsLive(const void* block) {
  State& heap = Heap();
  std::lock_guard<std::mutex> guard(heap.lock);
  return heap.live.count(block) != 0;
}

}  // namespace hostsim
