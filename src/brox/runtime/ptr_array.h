// PtrArray: the three-word slot array {items, cursor, count} that BroxTrace
// fills with the hops of a trace (through the BroxAlloc and BroxRealloc it is
// handed), so its layout is part of that library's interface. The plug-in's
// own lists are HeapList<T> (runtime/heap_list.h); PtrArray serves the trace
// and the lists not yet moved. The slot block always holds exactly `count`
// slots; it grows and shrinks one slot per operation (a reallocation each
// time). An empty array is {null, 0, 0}.
//
// Slots hold pointers to heap blocks or plain integer values (team-change
// queues). A PtrArray has no lock: the owning subsystem's lock guards it.
#pragma once

#include <cstdint>

namespace brox {

struct PtrArray {
  void** items;  // null until the array first holds something
  int cursor;    // iteration position, see PtrArrayNext
  int count;     // used slots
};

// New zero-filled PtrArray struct on the private heap.
PtrArray* PtrArrayCreate();
// Appends `value`; returns the new count.
int PtrArrayPush(PtrArray* array, void* value);
// Takes the slot at `cursor` and advances it; false (cursor unchanged) at the end
// or when `items` is null. Iterations set cursor to 0 first.
bool PtrArrayNext(PtrArray* array, void** out);
// Removes slot `index`, moving the later slots forward; no-op when index >= count.
void PtrArrayRemoveAt(PtrArray* array, int index);
// Frees every slot's block and the slot block; resets to {null, 0, 0}. The
// struct itself stays.
void PtrArrayFreeAll(PtrArray* array);
// PtrArrayFreeAll, then frees the struct itself (null is fine).
void PtrArrayDestroy(PtrArray* array);

// Slot helpers for arrays of plain integers.
inline void* IntToSlot(int value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value)); }
inline int SlotToInt(void* slot) { return static_cast<int>(reinterpret_cast<intptr_t>(slot)); }

}  // namespace brox
