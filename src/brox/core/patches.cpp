#include "core/patches.h"

#include <cstdint>
#include <cstring>

#include "commands/dispatch.h"
#include "host/code_patch.h"
#include "host/console.h"
#include "host/game_host.h"
#include "host/host_memory.h"
#include "host/server_build.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"

namespace brox {

GameChatDispatcher ChatDispatcher = DispatchGameChat;

namespace {

uint8_t g_chatSave[kRel32PatchBytes];
bool g_chatSaved = false;

}  // namespace
}  // namespace brox

// The chat entry, jumped to from the chat site. The host's register contract
// there: rbx is the chat event {+0 handler table, +8 sender id, +12 type,
// +16 wide text, +24 receiver id}, [rsp] is the host's saved rbx, and rsp is
// 16-byte aligned. Showing the line redoes what the patch overwrote (push the
// address of a "Combat" text) and resumes the host behind the site;
// suppressing it calls the event's handler in slot 11 and returns 0 to the
// host's caller in place of the host's epilogue (pop rbx; ret).
extern "C" int BroxChatLine(int senderId, int type, const wchar_t* text, int receiverId);
extern "C" void BroxChatEntry();
asm(R"(
    .pushsection .text
    .globl BroxChatEntry
    .hidden BroxChatEntry
    .type BroxChatEntry, @function
BroxChatEntry:
    movl 8(%rbx), %edi
    movl 12(%rbx), %esi
    movq 16(%rbx), %rdx
    movl 24(%rbx), %ecx
    call BroxChatLine
    testl %eax, %eax
    jz 1f
    leaq BroxCombatText(%rip), %rax
    pushq %rax
    jmpq *BroxChatResume(%rip)
1:
    movq %rbx, %rdi
    movq (%rbx), %rax
    callq *88(%rax)
    xorl %eax, %eax
    popq %rbx
    ret
    .size BroxChatEntry, .-BroxChatEntry
    .popsection
    .pushsection .rodata
BroxCombatText:
    .asciz "Combat"
    .balign 8
BroxChatResume:
    .quad 0x4B5C18
    .popsection
)");
static_assert(brox::server_build::kChatResume == 0x4B5C18, "the chat entry resumes here");

// Called by BroxChatEntry; an exception must not unwind into the stub or the
// host, so a failing dispatcher shows the line as the host would.
extern "C" __attribute__((visibility("hidden"))) int BroxChatLine(int senderId, int type,
                                                                  const wchar_t* text,
                                                                  int receiverId) {
  try {
    brox::GameChatDispatcher dispatch = brox::ChatDispatcher;
    return !dispatch || dispatch(senderId, type, text, receiverId) ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

namespace brox {
namespace {

using namespace server_build;

// The message string `id` with every ":nick:" replaced, to IRC class 'b'.
void BroadcastWithNick(int id, const char* nick) {
  char shown[256];  // a player's name: without formatting of his own
  StripIrcFormatting(shown, BroxFormat(shown, sizeof(shown), "%s", nick));
  HeapText text(ReplaceAll(HeapStrDup(GetMessageString(id)), ":nick:", shown));
  IrcBroadcast('b', "%s", text.Get());
}

void AnnounceConnection(const char* name, bool reserved) {
  bool pending = IsPendingName(name);
  int id = pending ? (reserved ? ConnectPendingReserved : ConnectPendingOpen)
                   : (reserved ? ConnectNewReserved : ConnectNewOpen);
  BroadcastWithNick(id, name);
}

// The decision for a connecting `name` (0 in, 1 out), announcing him when he
// gets in.
int32_t DecideSlot(const char* name) {
  int32_t decision = 1;
  bool reserved = false;
  int count = 0;
  for (int i = 0; i < kReservedSlots && g_MainSettings.ReservedSlotNicks[i]; ++i) {
    ++count;
    if (std::strcmp(g_MainSettings.ReservedSlotNicks[i].Get(), name) == 0) {
      reserved = true;
      decision = 0;
    }
  }
  for (int slot = 0; PlayerTable && slot < kPlayerSlots && PlayerTable[slot]; ++slot)
    if (std::strcmp(PlayerTable[slot]->Name, name) == 0) --count;
  const GameInfo* info = GameHost::GetGameInfo();
  // Unsigned on purpose: more reserved nicks than slots leaves every slot open.
  uint32_t open = static_cast<uint32_t>((info ? info->MaxPlayers : 0) - count);
  if (open > static_cast<uint32_t>(GameHost::GetPlayerCount())) {
    decision = 0;
    AnnounceConnection(name, reserved);
  } else if (decision == 0) {
    AnnounceConnection(name, reserved);
  }
  return decision;
}

}  // namespace

void InstallChatPatches() {
  g_chatSaved = ReadHostBytes(kRel32PatchBytes, kChatSite, g_chatSave);
  WriteJumpPatch(kChatSite, reinterpret_cast<const void*>(&BroxChatEntry));
  WriteJumpPatch(kGameRunningRoutine, reinterpret_cast<const void*>(&AnswerGameRunning));
  WriteCallPatch(kSlotCallSite, reinterpret_cast<const void*>(&OnSlotRequest));
}

void ApplyNoPendingPatch() {
  static const uint8_t kAlwaysEnough[] = {0x90, 0xBA, 0x01, 0x00};
  static const uint8_t kNeverPending[] = {0xEB};
  bool applied = WriteHostBytes(sizeof kAlwaysEnough, kPendingSiteA, kAlwaysEnough) &&
                 WriteHostBytes(sizeof kNeverPending, kPendingSiteB, kNeverPending);
  ConsolePrint(applied ? "[Brox] No gameplay pending patch was successfuly applied.\n"
                       : "[Brox] No gameplay pending patch couldn't be applied.\n");
}

void ApplyStartButtonPatch() {
  WriteJumpPatch(kStartButtonRoutine, reinterpret_cast<const void*>(&OnStartButton));
}

void ApplyOptionalPatches() {
  if (g_MainSettings.No_Pending) ApplyNoPendingPatch();
  if (g_MainSettings.Start_Button_Fix) ApplyStartButtonPatch();
}

void RemoveChatPatch() {
  if (g_chatSaved) WriteHostBytes(kRel32PatchBytes, kChatSite, g_chatSave);
  g_chatSaved = false;
}

void RemoveHostPatches() {
  RemoveChatPatch();
  RestoreRoutedPatches();
}

void OnSlotRequest(const wchar_t* wideName) {
  // Keep-out stands unless the decision is reached.
  int32_t decision = 1;
  try {
    char* name = GameHost::WideToNarrow(wideName);
    decision = DecideSlot(name ? name : "");
    GameHost::Free(name);
  } catch (...) {
  }
  WriteHostBytes(sizeof decision, kSlotDecision, &decision);
}

int OnStartButton(const char* name) {
  try {
    if (name && PlayerTable && AddPendingName(name)) BroadcastWithNick(PendingNameAdded, name);
  } catch (...) {
  }
  return 0;
}

}  // namespace brox
