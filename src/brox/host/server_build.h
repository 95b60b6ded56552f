// Facts of the one server build the plug-in is made for: where its code
// lies, and the small routines the plug-in puts in place of two of its
// queries. The register contract at each site is the build's (see the
// routines that patch them).
#pragma once

#include <cstdint>

namespace brox {

namespace server_build {
// Chat handling: the 5-byte "push Combat" the chat entry replaces, and where
// the host goes on behind it.
constexpr uintptr_t kChatSite = 0x4B5C13;
constexpr uintptr_t kChatResume = 0x4B5C18;
// The query whether the game runs (answers 1 in the host's own code).
constexpr uintptr_t kGameRunningRoutine = 0x474CF0;
// The call that checks a connecting player's slot, and the 32-bit decision
// the host reads right after it (0 lets him in, 1 keeps him out).
constexpr uintptr_t kSlotCallSite = 0x458725;
constexpr uintptr_t kSlotDecision = 0x458741;
// The start button's routine (announces a connecting player).
constexpr uintptr_t kStartButtonRoutine = 0x4C0F40;
// The two jumps of the gameplay-pending check (6 and 2 bytes).
constexpr uintptr_t kPendingSiteA = 0x472C95;
constexpr uintptr_t kPendingSiteB = 0x478A93;
// The query whether gameplay is allowed (the stop command's second site).
constexpr uintptr_t kGameplayAllowedRoutine = 0x4616A0;
}  // namespace server_build

// 1 at load; the stop and start commands set it to 0 and 1. The host reads it
// through AnswerGameRunning once the chat patches are in place. Game thread.
extern int32_t GameRunning;

// In place of the host's game-running query: the current GameRunning.
int AnswerGameRunning();
// In place of a host query that is to answer "no" (the stop command).
int AnswerZero();

}  // namespace brox
