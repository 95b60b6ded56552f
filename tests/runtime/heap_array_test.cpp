// Private heap limits and the one-slot growth of PtrArray.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/fatal.h"
#include "runtime/heap.h"
#include "runtime/ptr_array.h"

using namespace brox;

namespace {

// Checks the private heap's byte count, zero fill, size limit and destruction, then uses that byte
// count to measure PtrArray's slot block. The fixture destroys a leftover heap and creates a new
// one before each test, so the exact totals start from zero. Cases that end the process, by a
// fatal error or by _Exit, run inside EXPECT_EXIT in a child process, so the parent's heap does
// not see what they allocate.
class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DestroyHeap();
    CreateHeapIfMissing();
  }
  void TearDown() override { DestroyHeap(); }
};

TEST_F(HeapTest, BusyBytesAreTheRequestedSizesOfLiveBlocks) {
  void* a = BroxAlloc(100);
  void* b = BroxAlloc(28);
  EXPECT_EQ(HeapBytesInUse(), 128u);
  // The new size replaces the old one in the count: 100 + 1000, with nothing left of the 28.
  b = BroxRealloc(b, 1000);
  EXPECT_EQ(HeapBytesInUse(), 1100u);
  BroxFree(a);
  EXPECT_EQ(HeapBytesInUse(), 1000u);
  BroxFree(b);
  EXPECT_EQ(HeapBytesInUse(), 0u);
}

TEST_F(HeapTest, AllocIsZeroFilledAndReallocKeepsContents) {
  auto* block = static_cast<unsigned char*>(BroxAlloc(64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0) << i;
  // Seven characters and the terminating zero, so the text can still be compared as a C string
  // after the move.
  std::memcpy(block, "keep me", 8);
  block = static_cast<unsigned char*>(BroxRealloc(block, 1 << 16));
  EXPECT_STREQ(reinterpret_cast<char*>(block), "keep me");
  BroxFree(block);
}

TEST_F(HeapTest, DestroyFreesEverythingAndALaterFreeCreatesAFreshHeap) {
  // Neither pointer is kept, so only DestroyHeap can give these two blocks back.
  BroxAlloc(500);
  HeapStrDup("left behind");
  EXPECT_TRUE(DestroyHeap());
  EXPECT_FALSE(HeapExists());
  BroxFree(nullptr);  // after shut-down: must not fault
  EXPECT_TRUE(HeapExists());
  EXPECT_EQ(HeapBytesInUse(), 0u);
}

// Blocks that outlive their heap (a list freed after shut-down): the destroy
// already returned their memory, so the heap must not read them. A large
// block is given back to the system at once, so reading its header faults.
TEST_F(HeapTest, ABlockFreedOrResizedAfterTheHeapWasDestroyedDoesNotFault) {
  struct Case {
    const char* what;
    size_t bytes;
    bool resize;
  } cases[] = {
      {"small block, freed", 64, false},
      {"large block, freed", 1 << 20, false},
      {"small block, resized", 64, true},
      {"large block, resized", 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exit code 2 means bytes were left in use and 3 means the resized block was not zeroed. A
    // fault ends the child by a signal, which does not match code 0 either.
    EXPECT_EXIT(
        {
          void* stale = BroxAlloc(c.bytes);
          void* kept = HeapStrDup("of the old heap");
          DestroyHeap();
          if (c.resize) {
            // Although 32 is smaller than both old sizes, the result must be a fresh block: the
            // old contents went with the heap.
            auto* block = static_cast<unsigned char*>(BroxRealloc(stale, 32));
            for (int i = 0; i < 32; ++i)
              if (block[i] != 0) std::_Exit(3);  // a new, zero-filled block
            BroxFree(block);
          } else {
            BroxFree(stale);
          }
          BroxFree(kept);
          std::_Exit(HeapBytesInUse() == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(HeapTest, ExhaustionIsAFatalErrorWithStatusOne) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 30; ++i) BroxAlloc(1 << 20);
      },
      ::testing::ExitedWithCode(1), "ran out of memory");
  // One oversized resize must end the same way as many small allocations, not return null.
  EXPECT_EXIT(BroxRealloc(BroxAlloc(16), kHeapMaximumBytes + 1), ::testing::ExitedWithCode(1),
              "ran out of memory");
}

TEST_F(HeapTest, TheLimitIsExactlyTwentyMebibytes) {
  void* all = BroxAlloc(kHeapMaximumBytes);
  EXPECT_EQ(HeapBytesInUse(), kHeapMaximumBytes);
  BroxFree(all);
  EXPECT_EXIT(
      {
        BroxAlloc(kHeapMaximumBytes - 10);
        BroxAlloc(11);
      },
      ::testing::ExitedWithCode(1), "ran out of memory");
}

TEST_F(HeapTest, FatalErrorWithoutIrcShowsOnlyTheBox) {
  EXPECT_EXIT(FatalError("boom"), ::testing::ExitedWithCode(1), "\\[MessageBox\\] Error!: boom");
}

// The slot block always has exactly `count` slots: measured on the heap.
TEST_F(HeapTest, ArrayGrowsAndShrinksOneSlotAtATime) {
  PtrArray* array = PtrArrayCreate();
  // The base includes the array object itself, so the differences below are slots and texts only.
  size_t base = HeapBytesInUse();
  EXPECT_EQ(PtrArrayPush(array, HeapStrDup("a")), 1);
  // One slot, plus "a" with its terminator.
  EXPECT_EQ(HeapBytesInUse() - base, sizeof(void*) + 2);
  EXPECT_EQ(PtrArrayPush(array, HeapStrDup("b")), 2);
  EXPECT_EQ(HeapBytesInUse() - base, 2 * sizeof(void*) + 4);

  // Fetched before the removal, which moves "b" into slot 0 and leaves freeing the removed text to
  // the caller.
  char* first = static_cast<char*>(array->items[0]);
  PtrArrayRemoveAt(array, 0);
  BroxFree(first);
  EXPECT_EQ(array->count, 1);
  EXPECT_STREQ(static_cast<char*>(array->items[0]), "b");
  EXPECT_EQ(HeapBytesInUse() - base, sizeof(void*) + 2);

  PtrArrayRemoveAt(array, 1);  // index == count: nothing changes
  EXPECT_EQ(array->count, 1);

  char* last = static_cast<char*>(array->items[0]);
  PtrArrayRemoveAt(array, 0);
  BroxFree(last);
  EXPECT_EQ(array->count, 0);
  EXPECT_EQ(HeapBytesInUse(), base);  // a zero-slot block

  PtrArrayDestroy(array);
}

TEST_F(HeapTest, CursorIterationAndFreeAll) {
  PtrArray empty{};
  void* out = nullptr;
  EXPECT_FALSE(PtrArrayNext(&empty, &out));  // items null: false at once

  PtrArray* array = PtrArrayCreate();
  for (const char* text : {"x", "y", "z"}) PtrArrayPush(array, HeapStrDup(text));
  std::string seen;
  array->cursor = 0;
  while (PtrArrayNext(array, &out)) seen += static_cast<char*>(out);
  EXPECT_EQ(seen, "xyz");
  EXPECT_EQ(array->cursor, 3);
  EXPECT_FALSE(PtrArrayNext(array, &out));
  EXPECT_EQ(array->cursor, 3);

  // Frees the texts and the slot block but not the array object, hence the BroxFree that follows.
  PtrArrayFreeAll(array);
  EXPECT_EQ(array->items, nullptr);
  EXPECT_EQ(array->count, 0);
  EXPECT_EQ(array->cursor, 0);
  BroxFree(array);
  EXPECT_EQ(HeapBytesInUse(), 0u);
}

}  // namespace
