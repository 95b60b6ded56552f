#include "code_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace hostsim {
namespace {

using namespace image;

// A routine's bytes, assembled at a fixed address.
class Assembler {
 public:
  explicit Assembler(uintptr_t at) : at_(at) {}
  Assembler& Bytes(std::initializer_list<uint8_t> bytes) {
    for (uint8_t byte : bytes) Put(byte);
    return *this;
  }
  Assembler& Nops(int count) {
    for (int i = 0; i < count; ++i) Put(0x90);
    return *this;
  }
  Assembler& Imm32(uint32_t value) {
    for (int i = 0; i < 4; ++i) Put(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Assembler& Imm64(uint64_t value) {
    for (int i = 0; i < 8; ++i) Put(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  // A rel32 operand to `target`, for an instruction that ends right after it.
  Assembler& Rel32(uintptr_t target) {
    uintptr_t next = at_ + size_ + 4;
    return Imm32(static_cast<uint32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(next)));
  }
  void CopyIn() const { std::memcpy(reinterpret_cast<void*>(at_), code_, size_); }

 private:
  // Routines are short; a fixed buffer keeps g++ 12's overflow warnings quiet.
  void Put(uint8_t byte) {
    if (size_ < sizeof code_) code_[size_++] = byte;
  }
  uintptr_t at_;
  uint8_t code_[128] = {};
  size_t size_ = 0;
};

CodeImageHost g_host{};

void ShowChatLine(ChatEvent* event, const char* channel) { event->Channel = channel; }
void SuppressChat(ChatEvent* event) { event->Suppressed = 1; }
void IgnoreChatEvent(ChatEvent*) {}

// The chat event's handler table (shared by every event).
void* g_chatVTable[16];

uintptr_t PageOf(uintptr_t address) {
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return address & ~(page - 1);
}

}  // namespace

bool CodeImage::Map(const CodeImageHost& host) {
  if (mapped_) return true;
  void* want = reinterpret_cast<void*>(kBase);
  void* got = mmap(want, kEnd - kBase, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return false;
  if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
    munmap(got, kEnd - kBase);
    return false;
  }
  g_host = host;
  for (void*& slot : g_chatVTable) slot = reinterpret_cast<void*>(&IgnoreChatEvent);
  g_chatVTable[kChatSuppressSlot] = reinterpret_cast<void*>(&SuppressChat);
  std::memset(want, 0xCC, kEnd - kBase);  // int3 everywhere else
  std::memcpy(reinterpret_cast<void*>(kCombatText), "Combat", 7);

  Assembler chat(kChat);
  chat.Bytes({0x53, 0x48, 0x89, 0xFB}).Nops(15);
  chat.Bytes({0x68}).Imm32(static_cast<uint32_t>(kCombatText));  // 0x4B5C13
  chat.Bytes({0x5E, 0x48, 0x89, 0xDF, 0x48, 0xB8})
      .Imm64(reinterpret_cast<uintptr_t>(&ShowChatLine));
  chat.Bytes({0xFF, 0xD0, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x5B, 0xC3});
  chat.CopyIn();

  Assembler slot(kSlotRequest);
  slot.Bytes({0x53, 0x48, 0x89, 0xFB, 0x90});
  slot.Bytes({0xE8}).Rel32(kSlotCheckThunk);  // 0x458725
  slot.Nops(22);
  slot.Bytes({0xB8}).Imm32(1);  // 0x458740: the decision, "keep out" until a check writes it
  slot.Bytes({0x5B, 0xC3});
  slot.CopyIn();
  Assembler thunk(kSlotCheckThunk);
  thunk.Bytes({0x48, 0xB8}).Imm64(reinterpret_cast<uintptr_t>(host.checkSlot)).Bytes({0xFF, 0xE0});
  thunk.CopyIn();

  Assembler running(kGameRunning);
  running.Bytes({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
  running.CopyIn();
  Assembler allowed(kGameplayAllowed);
  allowed.Bytes({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
  allowed.CopyIn();

  Assembler enough(kEnoughPlayers);
  enough.Bytes({0x31, 0xD2, 0x39, 0xF7}).Nops(17);
  enough.Bytes({0x0F, 0x8C, 0x05, 0x00, 0x00, 0x00});  // 0x472C95: jl 0x472CA0
  enough.Bytes({0xBA, 0x01, 0x00, 0x00, 0x00, 0x89, 0xD0, 0xC3});
  enough.CopyIn();
  Assembler pending(kGameplayPending);
  pending.Bytes({0x31, 0xC0, 0x85, 0xFF}).Nops(15);
  pending.Bytes({0x75, 0x05});  // 0x478A93: jnz 0x478A9A
  pending.Bytes({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
  pending.CopyIn();

  Assembler start(kStartButton);
  start.Bytes({0x53, 0x48, 0xB8}).Imm64(reinterpret_cast<uintptr_t>(host.announceConnecting));
  start.Bytes({0xFF, 0xD0, 0x31, 0xC0, 0x5B, 0xC3});
  start.CopyIn();

  if (mprotect(want, kEnd - kBase, PROT_READ | PROT_EXEC) != 0) {
    munmap(want, kEnd - kBase);
    return false;
  }
  mapped_ = true;
  return true;
}

void CodeImage::Unmap() {
  if (!mapped_) return;
  munmap(reinterpret_cast<void*>(kBase), kEnd - kBase);
  mapped_ = false;
}

int CodeImage::Chat(ChatEvent* event) const {
  event->VTable = g_chatVTable;
  return reinterpret_cast<int (*)(ChatEvent*)>(kChat)(event);
}

int CodeImage::SlotRequest(const wchar_t* name) const {
  return reinterpret_cast<int (*)(const wchar_t*)>(kSlotRequest)(name);
}

int CodeImage::StartButton(const char* name) const {
  return reinterpret_cast<int (*)(const char*)>(kStartButton)(name);
}

int CodeImage::GameRunning() const { return reinterpret_cast<int (*)()>(kGameRunning)(); }

int CodeImage::GameplayAllowed() const { return reinterpret_cast<int (*)()>(kGameplayAllowed)(); }

int CodeImage::GameplayPending(int players, int minimum) const {
  int enough = reinterpret_cast<int (*)(int, int)>(kEnoughPlayers)(players, minimum);
  return reinterpret_cast<int (*)(int)>(kGameplayPending)(enough);
}

bool CodeImage::Write(uintptr_t address, const void* bytes, size_t count) const {
  if (!mapped_ || address < kBase || address + count > kEnd || count == 0) return false;
  uintptr_t first = PageOf(address);
  size_t length =
      PageOf(address + count - 1) - first + static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (mprotect(reinterpret_cast<void*>(first), length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    return false;
  std::memcpy(reinterpret_cast<void*>(address), bytes, count);
  mprotect(reinterpret_cast<void*>(first), length, PROT_READ | PROT_EXEC);
  return true;
}

bool CodeImage::Read(uintptr_t address, void* bytes, size_t count) const {
  if (!mapped_ || address < kBase || address + count > kEnd) return false;
  std::memcpy(bytes, reinterpret_cast<const void*>(address), count);
  return true;
}

}  // namespace hostsim
