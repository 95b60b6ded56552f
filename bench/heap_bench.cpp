// The private heap: one allocation and its free, and a list built one slot at
// a time, with 10,000 other blocks live (a heap in use, not an empty one).
// Each call also checks the set of blocks an earlier destroy freed (empty
// here, as in a plug-in that was never reloaded); these figures show that the
// check costs next to nothing.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/heap.h"
#include "runtime/ptr_array.h"

using namespace brox;

namespace {

constexpr int kLiveBlocks = 10000;

struct LiveHeap {
  LiveHeap() {
    for (int i = 0; i < kLiveBlocks; ++i) blocks.push_back(BroxAlloc(48));
  }
  ~LiveHeap() {
    for (void* block : blocks) BroxFree(block);
  }
  std::vector<void*> blocks;
};

void BM_AllocAndFree(benchmark::State& state) {
  LiveHeap live;
  for (auto _ : state) {
    void* block = BroxAlloc(static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(block);
    BroxFree(block);
  }
}
BENCHMARK(BM_AllocAndFree)->Arg(16)->Arg(256)->Arg(4096);

// 100 pushes (a reallocation each), then the list freed.
void BM_PushHundredAndFree(benchmark::State& state) {
  LiveHeap live;
  for (auto _ : state) {
    PtrArray* list = PtrArrayCreate();
    for (int i = 0; i < 100; ++i) PtrArrayPush(list, HeapStrDup("entry"));
    PtrArrayDestroy(list);
  }
}
BENCHMARK(BM_PushHundredAndFree);

}  // namespace

BENCHMARK_MAIN();
