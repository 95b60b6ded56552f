// HeapList<T>: the typed list of the plug-in, its elements in one block of
// the private heap. It owns its elements: destroying, clearing or removing
// destroys them, so a list of HeapText or HeapPtr frees what it holds.
//
// The block doubles when it is full (from 4 elements), so a push costs the
// same on a long list as on a short one; Reserve makes room ahead. Removals
// move the later elements forward and keep the block. Elements move when the block grows,
// so do not keep pointers into a list across a Push. A list has no lock: the
// owning subsystem's lock guards it. An empty list holds no block, so a
// global list costs nothing after it was cleared at shut-down.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "runtime/heap.h"

namespace brox {

template <typename T>
class HeapList {
  static_assert(alignof(T) <= 16, "heap blocks are 16-byte aligned");
  static_assert(std::is_nothrow_move_constructible_v<T>, "elements move when the block grows");

 public:
  HeapList() = default;
  ~HeapList() { Clear(); }
  HeapList(HeapList&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  HeapList& operator=(HeapList&& other) noexcept {
    if (this != &other) {
      Clear();
      items_ = std::exchange(other.items_, nullptr);
      count_ = std::exchange(other.count_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  HeapList(const HeapList&) = delete;
  HeapList& operator=(const HeapList&) = delete;

  int Count() const { return count_; }
  bool Empty() const { return count_ == 0; }

  T& operator[](int index) { return items_[index]; }
  const T& operator[](int index) const { return items_[index]; }
  // Element `index`, or null when it is out of range.
  T* At(int index) { return index >= 0 && index < count_ ? &items_[index] : nullptr; }
  const T* At(int index) const { return index >= 0 && index < count_ ? &items_[index] : nullptr; }
  T& Front() { return items_[0]; }
  T& Back() { return items_[count_ - 1]; }

  T* begin() { return items_; }
  T* end() { return items_ + count_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + count_; }

  // Appends a T built from `args`; returns it.
  template <typename... Args>
  T& Push(Args&&... args) {
    if (count_ == capacity_) Grow(capacity_ < 4 ? 4 : capacity_ * 2);
    T* slot = items_ + count_;
    if constexpr (std::is_constructible_v<T, Args...>) {
      new (slot) T(std::forward<Args>(args)...);
    } else {
      new (slot) T{std::forward<Args>(args)...};
    }
    ++count_;
    return *slot;
  }

  // Makes room for `capacity` elements without growing again.
  void Reserve(int capacity) {
    if (capacity > capacity_) Grow(capacity);
  }

  // Removes element `index`, moving the later ones forward; does nothing
  // when `index` is out of range.
  void RemoveAt(int index) {
    if (index < 0 || index >= count_) return;
    for (int i = index; i + 1 < count_; ++i) items_[i] = std::move(items_[i + 1]);
    items_[--count_].~T();
  }

  // Moves element `index` out of the list and removes it; `index` must be in
  // range.
  T Take(int index) {
    T taken = std::move(items_[index]);
    RemoveAt(index);
    return taken;
  }

  // Index of the first element for which `match` is true, or -1.
  template <typename Match>
  int FindIndex(Match&& match) const {
    for (int i = 0; i < count_; ++i)
      if (match(items_[i])) return i;
    return -1;
  }

  // Removes every element for which `match` is true, keeping the order of
  // the rest; returns how many went.
  template <typename Match>
  int RemoveIf(Match&& match) {
    int kept = 0;
    for (int i = 0; i < count_; ++i) {
      if (match(items_[i])) continue;
      if (kept != i) items_[kept] = std::move(items_[i]);
      ++kept;
    }
    const int removed = count_ - kept;
    while (count_ > kept) items_[--count_].~T();
    return removed;
  }

  // Destroys every element and frees the block.
  void Clear() {
    if (!items_) return;
    if (ForgetRetiredBlock(items_)) {
      // The heap was destroyed under the list: its elements went with it.
      items_ = nullptr;
      count_ = capacity_ = 0;
      return;
    }
    while (count_ > 0) items_[--count_].~T();
    BroxFree(items_);
    items_ = nullptr;
    capacity_ = 0;
  }

 private:
  void Grow(int capacity) {
    const size_t bytes = sizeof(T) * static_cast<size_t>(capacity);
    if constexpr (std::is_trivially_copyable_v<T>) {
      items_ = static_cast<T*>(BroxRealloc(items_, bytes));
      capacity_ = capacity;
      return;
    }
    T* grown = static_cast<T*>(BroxAlloc(bytes));
    for (int i = 0; i < count_; ++i) {
      new (grown + i) T(std::move(items_[i]));
      items_[i].~T();
    }
    if (items_) BroxFree(items_);
    items_ = grown;
    capacity_ = capacity;
  }

  T* items_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

}  // namespace brox
