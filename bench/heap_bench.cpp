// The private heap: one allocation and its free, a list built one slot at a
// time (slot array and typed list) and a chat line split into words, with
// 10,000 other blocks live (a heap in use, not an empty one).
// Each call also checks the set of blocks an earlier destroy freed (empty
// here, as in a plug-in that was never reloaded); these figures show that the
// check costs next to nothing.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/heap.h"
#include "runtime/heap_list.h"
#include "runtime/ptr_array.h"
#include "runtime/text.h"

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

// The same with the typed list, which grows to exactly the needed size too
// but moves its elements into a new block (no reallocation in place).
void BM_TypedPushHundredAndFree(benchmark::State& state) {
  LiveHeap live;
  for (auto _ : state) {
    HeapList<HeapText> list;
    for (int i = 0; i < 100; ++i) list.Push(HeapText::Copy("entry"));
  }
}
BENCHMARK(BM_TypedPushHundredAndFree);

// A chat line of 12 words split and freed: the slot array and the typed list.
constexpr const char* kChatLine = "!ban SomePlayer for team killing and spawn camping on the field";

void BM_SplitStringAndFree(benchmark::State& state) {
  LiveHeap live;
  for (auto _ : state) {
    PtrArray* words = SplitString(kChatLine, ' ');
    benchmark::DoNotOptimize(words);
    FreeWords(words);
  }
}
BENCHMARK(BM_SplitStringAndFree);

void BM_SplitWordsAndFree(benchmark::State& state) {
  LiveHeap live;
  for (auto _ : state) {
    Words words = SplitWords(kChatLine, ' ');
    benchmark::DoNotOptimize(words.begin());
  }
}
BENCHMARK(BM_SplitWordsAndFree);

}  // namespace

BENCHMARK_MAIN();
