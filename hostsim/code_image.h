// The server build's code image: real memory at the build's fixed addresses
// (0x400000 upwards) holding the x86-64 routines that the plug-in patches.
// The server runs these routines where its logic needs them, so a patch
// written over one of them changes what really runs, and writing the saved
// bytes back restores the original behaviour.
//
// Every routine follows the System V AMD64 calling convention at its entry
// (arguments in rdi, rsi; result in eax; rbx, rbp, r12-r15 preserved; rsp is
// 8 modulo 16 at entry). The facts a patch relies on, routine by routine:
//
// Chat handling, entry 0x4B5C00: int HandleChat(ChatEvent* event). Returns 1
//   when the line is shown, 0 when it was suppressed.
//     4B5C00  53                 push rbx
//     4B5C01  48 89 FB           mov rbx, rdi            ; rbx = event from here on
//     4B5C04  90 x 15            nop
//     4B5C13  68 <imm32>         push "Combat"           ; the patch site (5 bytes)
//     4B5C18  5E                 pop rsi                 ; resume point after the site
//     4B5C19  48 89 DF           mov rdi, rbx
//     4B5C1C  48 B8 <imm64>      mov rax, ShowChatLine
//     4B5C26  FF D0              call rax                ; ShowChatLine(event, channel)
//     4B5C28  B8 01 00 00 00     mov eax, 1
//     4B5C2D  5B                 pop rbx
//     4B5C2E  C3                 ret
//   A routine jumped to from the site finds: rbx = the ChatEvent, [rsp] = the
//   caller's rbx saved by the prologue, above it the return address to the
//   server; rsp is 0 modulo 16 (a call may be made directly). rax, rcx, rdx,
//   rsi, rdi, r8-r11 are free; rbx, rbp, r12-r15 must be kept. To show the
//   line: push the address of a NUL-terminated "Combat" text (8 bytes) and jump
//   to 0x4B5C18 with rbx still the event. To suppress it: call the event's
//   virtual slot 11 (the pointer at [[rbx] + 88]) with rdi = the event, then
//   set eax to 0, pop rbx and ret (back to the server, the rest skipped).
//
// Slot request, entry 0x458720: int SlotRequest(const wchar_t* name). Returns
//   the decision, 0 lets the player in, 1 keeps him out.
//     458720  53                 push rbx
//     458721  48 89 FB           mov rbx, rdi
//     458724  90                 nop
//     458725  E8 <rel32>         call CheckSlot          ; the patch site (5 bytes), rdi = name
//     45872A  90 x 22            nop
//     458740  B8 <imm32>         mov eax, <decision>     ; the decision lives at 0x458741
//     458745  5B                 pop rbx
//     458746  C3                 ret
//   The callee is called with rdi = the connecting player's wide name (as an
//   ordinary function: return address on the stack, rsp 8 modulo 16). It
//   must write the decision as 32 bits at 0x458741 (the server's own check,
//   by the player limit, does the same) and return; its result is ignored.
//
// Game-running query, 0x474CF0: int GameRunning(). Original: mov eax, 1; ret
//   (B8 01 00 00 00 C3). While it answers 0 the level clock stands still.
//
// Gameplay-allowed query, 0x4616A0: int GameplayAllowed(). Original:
//   mov eax, 1; ret. While it answers 0 nobody can deal damage or buy, and
//   the level clock stands still.
//
// Gameplay-pending check, two routines. While gameplay is pending (fewer
// players in the game than the minimum, [Server] MinPlayers) the level clock
// stands still and nobody can deal damage or buy.
//   0x472C80: int EnoughPlayers(int players, int minimum):
//     472C80  31 D2              xor edx, edx
//     472C82  39 F7              cmp edi, esi
//     472C84  90 x 17            nop
//     472C95  0F 8C 05 00 00 00  jl 472CA0               ; 6 bytes
//     472C9B  BA 01 00 00 00     mov edx, 1
//     472CA0  89 D0              mov eax, edx
//     472CA2  C3                 ret
//   0x478A80: int GameplayPending(int enoughPlayers):
//     478A80  31 C0              xor eax, eax
//     478A82  85 FF              test edi, edi
//     478A84  90 x 15            nop
//     478A93  75 05              jnz 478A9A              ; 2 bytes
//     478A95  B8 01 00 00 00     mov eax, 1
//     478A9A  C3                 ret
//
// Start button, 0x4C0F40: int StartButton(const char* name). Returns 0. Its
//   normal work is the server's announcement of a connecting player.
//     4C0F40  53                 push rbx                ; the patch site (5 bytes)
//     4C0F41  48 B8 <imm64>      mov rax, AnnounceConnecting
//     4C0F4B  FF D0              call rax
//     4C0F4D  31 C0              xor eax, eax
//     4C0F4F  5B                 pop rbx
//     4C0F50  C3                 ret
//   A routine jumped to from the site is entered like the routine itself
//   (rdi = name, the server's return address on the stack) and returns 0.
//
// The text "Combat" lies at 0x4C1000. The image's other bytes are int3.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostsim {

namespace image {
constexpr uintptr_t kBase = 0x400000;
constexpr uintptr_t kEnd = 0x4C2000;
constexpr uintptr_t kSlotRequest = 0x458720;
constexpr uintptr_t kSlotCallSite = 0x458725;
constexpr uintptr_t kSlotDecision = 0x458741;
constexpr uintptr_t kSlotCheckThunk = 0x458800;
constexpr uintptr_t kGameplayAllowed = 0x4616A0;
constexpr uintptr_t kEnoughPlayers = 0x472C80;
constexpr uintptr_t kPendingSiteA = 0x472C95;
constexpr uintptr_t kGameRunning = 0x474CF0;
constexpr uintptr_t kGameplayPending = 0x478A80;
constexpr uintptr_t kPendingSiteB = 0x478A93;
constexpr uintptr_t kChat = 0x4B5C00;
constexpr uintptr_t kChatSite = 0x4B5C13;
constexpr uintptr_t kChatResume = 0x4B5C18;
constexpr uintptr_t kStartButton = 0x4C0F40;
constexpr uintptr_t kCombatText = 0x4C1000;
constexpr int kChatSuppressSlot = 11;
}  // namespace image

// The server's chat event object, as the chat routine and the plug-in's
// chat entry see it.
struct ChatEvent {
  void** VTable;        // +0: 16 handler slots; slot 11 suppresses the line
  int32_t Sender;       // +8: player id
  int32_t Type;         // +12: 0 public, 1 team, 2 private
  const wchar_t* Text;  // +16
  int32_t Receiver;     // +24: player id for private chat, else -1
  int32_t Suppressed;   // +28: set by slot 11
  const char* Channel;  // +32: set by ShowChatLine from the text pushed at the site
};
static_assert(offsetof(ChatEvent, Text) == 16 && offsetof(ChatEvent, Receiver) == 24);

// The server's side of the routines: what the image's calls reach.
struct CodeImageHost {
  void (*checkSlot)(const wchar_t* name);        // writes the decision at 0x458741
  void (*announceConnecting)(const char* name);  // the start button's normal work
};

class CodeImage {
 public:
  CodeImage() = default;
  CodeImage(const CodeImage&) = delete;
  CodeImage& operator=(const CodeImage&) = delete;
  ~CodeImage() { Unmap(); }

  // Maps the image and writes the routines; false (the server then works
  // without it) when the fixed range is not free.
  bool Map(const CodeImageHost& host);
  void Unmap();
  bool Mapped() const { return mapped_; }

  // Runs the routines (only when mapped).
  int Chat(ChatEvent* event) const;
  int SlotRequest(const wchar_t* name) const;
  int StartButton(const char* name) const;
  int GameRunning() const;
  int GameplayAllowed() const;
  int GameplayPending(int players, int minimum) const;

  // The server's own writes into its code (the slot decision): the page is
  // made writable for the copy and given its protection back.
  bool Write(uintptr_t address, const void* bytes, size_t count) const;
  bool Read(uintptr_t address, void* bytes, size_t count) const;

 private:
  bool mapped_ = false;
};

}  // namespace hostsim
