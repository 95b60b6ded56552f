// The plug-in's private heap. Every block the plug-in's own code allocates
// comes from here; objects exchanged with the host use GameHost::Allocate.
//
// Limits: 20 MiB of busy bytes (the requested sizes of live blocks). An
// allocation that would exceed them, or any allocation failure, ends the
// process through FatalError with kOutOfMemoryText: no caller ever receives
// a null block. All functions are thread-safe (the heap has its own lock).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace brox {

constexpr size_t kHeapInitialBytes = 1048576;
constexpr size_t kHeapMaximumBytes = 20971520;

// Zero-filled block of `bytes`. Creates the heap first when it does not exist.
void* BroxAlloc(size_t bytes);
// Resizes `block` (null: a new block); new bytes are not cleared.
void* BroxRealloc(void* block, size_t bytes);
// Returns `block` (may be null) to the heap. Creates the heap when it does not
// exist, so a free after shut-down does not fault.
void BroxFree(void* block);
// Frees *block when it is not null; *block itself is left unchanged.
void FreeIfSet(void** block);
// New block with a copy of `text` and its terminator (null gives an empty text).
char* HeapStrDup(const char* text);
// True when `block` belonged to a heap that was destroyed since: its memory
// went with that heap, so the caller must neither read nor free it (the
// address is forgotten here). Owners of blocks that hold other blocks (lists,
// objects) ask this before they destroy what the block holds.
bool ForgetRetiredBlock(const void* block);
// Sum of the requested sizes of all live blocks.
size_t HeapBytesInUse();

// Owns a private-heap text (null allowed) and frees it with BroxFree. Moves,
// never copies: Copy makes a second block.
class HeapText {
 public:
  HeapText() = default;
  // Adopts `text`, a block from the private heap (or null).
  explicit HeapText(char* text) : text_(text) {}
  // A null text does not touch the heap: a global text destroyed at unload,
  // after the heap went, must not create a new one.
  ~HeapText() {
    if (text_) BroxFree(text_);
  }
  HeapText(HeapText&& other) noexcept : text_(other.Release()) {}
  HeapText& operator=(HeapText&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;

  // A new block holding a copy of `text` (null gives "").
  static HeapText Copy(const char* text) { return HeapText(HeapStrDup(text)); }

  // The text, "" when none.
  const char* Get() const { return text_ ? text_ : ""; }
  // The block itself, null when none; the text stays owned here.
  char* Raw() const { return text_; }
  bool IsNull() const { return text_ == nullptr; }
  explicit operator bool() const { return text_ != nullptr; }
  // Hands the block to the caller, who frees it; this text becomes null.
  char* Release() {
    char* text = text_;
    text_ = nullptr;
    return text;
  }
  // Frees the held block and adopts `text`.
  void Reset(char* text = nullptr) {
    if (text == text_) return;
    if (text_) BroxFree(text_);
    text_ = text;
  }

 private:
  char* text_ = nullptr;
};

// Destroys an object made by MakeHeap and returns its block to the heap.
struct HeapDelete {
  template <typename T>
  void operator()(T* object) const {
    if (!object || ForgetRetiredBlock(object)) return;
    object->~T();
    BroxFree(object);
  }
};

// Owning pointer to one object on the private heap.
template <typename T>
using HeapPtr = std::unique_ptr<T, HeapDelete>;

// A new T on the private heap, built from `args` in a zero-filled block (a
// plain struct made with no arguments is all zeros, as BroxAlloc gives).
template <typename T, typename... Args>
HeapPtr<T> MakeHeap(Args&&... args) {
  static_assert(alignof(T) <= 16, "heap blocks are 16-byte aligned");
  void* block = BroxAlloc(sizeof(T));
  if constexpr (std::is_constructible_v<T, Args...>) {
    return HeapPtr<T>(new (block) T(std::forward<Args>(args)...));
  } else {
    return HeapPtr<T>(new (block) T{std::forward<Args>(args)...});  // an aggregate
  }
}

// Lifecycle, used by start-up and shut-down.
bool HeapExists();
void CreateHeapIfMissing();
// Frees every live block and forgets the heap; returns true on success. A later
// allocation creates a fresh heap.
bool DestroyHeap();

}  // namespace brox
