// The typed list, owning pointer and owned text on the private heap: every
// element and block they hold is freed exactly once, whatever path it leaves by.
#include "runtime/heap_list.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/heap.h"
#include "runtime/text.h"

using namespace brox;

namespace {

class HeapListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DestroyHeap();
    CreateHeapIfMissing();
    Tracked::live = 0;
  }
  void TearDown() override { DestroyHeap(); }

 public:
  // Counts live objects, so a missed or doubled destructor shows; each holds
  // a heap text, so a missed one also shows on the heap.
  struct Tracked {
    static int live;
    HeapText name;
    explicit Tracked(const char* text) : name(HeapText::Copy(text)) { ++live; }
    Tracked(Tracked&& other) noexcept : name(std::move(other.name)) { ++live; }
    Tracked& operator=(Tracked&& other) noexcept {
      name = std::move(other.name);
      return *this;
    }
    ~Tracked() { --live; }
  };
};
int HeapListTest::Tracked::live = 0;

std::string Joined(const HeapList<HeapListTest::Tracked>& list) {
  std::string out;
  for (const auto& item : list) out += item.name.Get();
  return out;
}

// Each way out of a list: removal, taking, filtering, clearing, replacing by
// a move, and the list's own end.
TEST_F(HeapListTest, EveryElementIsDestroyedOnceAndTheHeapIsEmptyAfter) {
  const size_t base = HeapBytesInUse();
  {
    HeapList<Tracked> list;
    for (const char* text : {"a", "b", "c", "d", "e", "f"}) list.Push(text);
    EXPECT_EQ(Tracked::live, 6);
    EXPECT_EQ(Joined(list), "abcdef");

    list.RemoveAt(1);
    list.RemoveAt(6);  // out of range: nothing happens
    list.RemoveAt(-1);
    EXPECT_EQ(Joined(list), "acdef");
    {
      Tracked taken = list.Take(0);
      EXPECT_STREQ(taken.name.Get(), "a");
      EXPECT_EQ(Joined(list), "cdef");
    }
    EXPECT_EQ(list.RemoveIf([](const Tracked& t) { return t.name.Get()[0] < 'e'; }), 2);
    EXPECT_EQ(Joined(list), "ef");
    EXPECT_EQ(Tracked::live, 2);
    EXPECT_EQ(list.FindIndex([](const Tracked& t) { return t.name.Get()[0] == 'f'; }), 1);
    EXPECT_EQ(list.FindIndex([](const Tracked&) { return false; }), -1);

    HeapList<Tracked> other;
    other.Push("z");
    list = std::move(other);  // "e" and "f" go, "z" comes
    EXPECT_EQ(Joined(list), "z");
    EXPECT_TRUE(other.Empty());
    EXPECT_EQ(Tracked::live, 1);

    HeapList<Tracked> moved(std::move(list));
    EXPECT_EQ(Joined(moved), "z");
    EXPECT_EQ(list.Count(), 0);
    moved.Clear();
    EXPECT_EQ(Tracked::live, 0);
    moved.Push("y");  // usable after a clear
  }
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(HeapBytesInUse(), base);
}

// The block doubles when full, from 4 elements, or holds what Reserve asked for.
TEST_F(HeapListTest, TheBlockDoublesWhenFullOrHoldsWhatWasReserved) {
  const size_t base = HeapBytesInUse();
  HeapList<int> list;
  EXPECT_EQ(HeapBytesInUse(), base);  // an empty list holds no block
  list.Push(0);
  EXPECT_EQ(HeapBytesInUse() - base, 4 * sizeof(int));
  for (int i = 1; i < 5; ++i) list.Push(i * 10);
  EXPECT_EQ(HeapBytesInUse() - base, 8 * sizeof(int));
  EXPECT_EQ(list[4], 40);
  EXPECT_EQ(list.At(5), nullptr);
  EXPECT_EQ(*list.At(0), 0);

  list.Reserve(100);
  EXPECT_EQ(HeapBytesInUse() - base, 100 * sizeof(int));
  for (int i = 5; i < 100; ++i) list.Push(i * 10);
  EXPECT_EQ(HeapBytesInUse() - base, 100 * sizeof(int));
  int sum = 0;
  for (int value : list) sum += value;
  EXPECT_EQ(sum, 10 * 99 * 100 / 2);

  list.Clear();
  EXPECT_EQ(HeapBytesInUse(), base);
}

struct Record {
  int id;
  char name[16];
  HeapText note;
};

TEST_F(HeapListTest, HeapPtrIsZeroFilledAndFreesWhatItsObjectOwns) {
  const size_t base = HeapBytesInUse();
  {
    HeapPtr<Record> record = MakeHeap<Record>();
    EXPECT_EQ(record->id, 0);
    EXPECT_EQ(record->name[15], '\0');
    EXPECT_TRUE(record->note.IsNull());
    record->note = HeapText::Copy("kept by the record");

    HeapList<HeapPtr<Record>> records;
    records.Push(std::move(record));
    records.Push(MakeHeap<Record>(Record{7, "Bob", HeapText::Copy("second")}));
    EXPECT_EQ(records[1]->id, 7);
    EXPECT_STREQ(records[1]->name, "Bob");
    records.RemoveAt(0);
    EXPECT_STREQ(records[0]->note.Get(), "second");
  }
  EXPECT_EQ(HeapBytesInUse(), base);
}

TEST_F(HeapListTest, HeapTextOwnershipMoves) {
  const size_t base = HeapBytesInUse();
  HeapText none;
  EXPECT_STREQ(none.Get(), "");
  EXPECT_EQ(none.Raw(), nullptr);
  EXPECT_FALSE(none);

  HeapText first = HeapText::Copy("first");
  HeapText second = std::move(first);
  EXPECT_TRUE(first.IsNull());
  EXPECT_STREQ(second.Get(), "first");
  second.Reset(HeapStrDup("replaced"));  // the old block is freed
  EXPECT_STREQ(second.Get(), "replaced");
  second = HeapText::Copy(nullptr);
  EXPECT_STREQ(second.Get(), "");
  EXPECT_TRUE(second);

  char* released = second.Release();
  EXPECT_TRUE(second.IsNull());
  BroxFree(released);
  EXPECT_EQ(HeapBytesInUse(), base);
}

TEST_F(HeapListTest, WordsSplitJoinAndFreeThemselves) {
  const size_t base = HeapBytesInUse();
  {
    Words words = SplitWords("!kick Bob  for spam", ' ');
    ASSERT_EQ(words.Count(), 5);
    EXPECT_STREQ(WordAt(words, 2), "");
    EXPECT_EQ(WordAt(words, 5), nullptr);
    EXPECT_STREQ(JoinTokensFrom(words, 3).Get(), "for spam");
    EXPECT_TRUE(JoinTokensFrom(words, 5).IsNull());
    EXPECT_EQ(SplitWords(nullptr, ' ').Count(), 0);
  }
  EXPECT_EQ(HeapBytesInUse(), base);
}

// Globals are destroyed when the library is unloaded, after shut-down
// destroyed the heap: empty ones must not create a heap that nobody frees.
TEST_F(HeapListTest, EmptyOwnersDestroyedAfterTheHeapWasDestroyedLeaveNoHeap) {
  DestroyHeap();
  {
    HeapText text;
    HeapList<HeapText> list;
    HeapPtr<Record> record;
    HeapText released = HeapText::Copy("x");  // creates a heap again
    DestroyHeap();
    BroxFree(released.Release());  // retired, not freed twice
    EXPECT_TRUE(HeapExists());
    DestroyHeap();
  }
  EXPECT_FALSE(HeapExists());
}

// A list owned by a global may be cleared after shut-down destroyed the
// heap: its block is gone with the heap and must not be read.
TEST_F(HeapListTest, AListOrObjectFreedAfterTheHeapWasDestroyedDoesNotFault) {
  EXPECT_EXIT(
      {
        HeapList<HeapText> list;
        list.Reserve(1 << 16);  // large: the system gets it back at once
        list.Push(HeapText::Copy("of the old heap"));
        DestroyHeap();
        list.Clear();
        std::_Exit(HeapBytesInUse() == 0 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        HeapPtr<Record> record = MakeHeap<Record>();
        record->note = HeapText::Copy("of the old heap");
        DestroyHeap();
        record.reset();
        std::_Exit(HeapBytesInUse() == 0 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
