/*
 * Keeps pointer-sized slots in one private-heap block that is resized on each push and removal,
 * with a cursor inside the struct for iteration. Running out of memory ends the process in the
 * heap calls, so no result is tested for null here.
 */
#include "runtime/ptr_array.h"

#include <cstring>

#include "runtime/heap.h"

namespace brox {

PtrArray* PtrArrayCreate() { return static_cast<PtrArray*>(BroxAlloc(sizeof(PtrArray))); }

int PtrArrayPush(PtrArray* array, void* value) {
  size_t bytes = sizeof(void*) * static_cast<size_t>(array->count + 1);
  array->items =
      static_cast<void**>(array->items ? BroxRealloc(array->items, bytes) : BroxAlloc(bytes));
  array->items[array->count] = value;
  return ++array->count;
}

bool PtrArrayNext(PtrArray* array, void** out) {
  if (!array->items || array->cursor >= array->count) return false;
  *out = array->items[array->cursor++];
  return true;
}

void PtrArrayRemoveAt(PtrArray* array, int index) {
  if (index < 0 || index >= array->count) return;
  // The cursor is not adjusted, so removing a slot before it makes the next PtrArrayNext skip one.
  std::memmove(array->items + index, array->items + index + 1,
               sizeof(void*) * static_cast<size_t>(array->count - index - 1));
  --array->count;
  array->items = static_cast<void**>(
      BroxRealloc(array->items, sizeof(void*) * static_cast<size_t>(array->count)));
}

void PtrArrayFreeAll(PtrArray* array) {
  if (!array) return;
  // Only for arrays whose slots hold heap blocks or null; a plain integer would be taken for a
  // block address.
  for (int i = 0; i < array->count; ++i) BroxFree(array->items[i]);
  BroxFree(array->items);
  array->items = nullptr;
  array->cursor = 0;
  array->count = 0;
}

void PtrArrayDestroy(PtrArray* array) {
  if (!array) return;
  PtrArrayFreeAll(array);
  BroxFree(array);
}

}  // namespace brox
