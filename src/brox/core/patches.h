// The plug-in's patches of the host's code: every chat line through the
// command dispatcher (and suppressed when it says so), the game-running query
// answered from GameRunning, the slot request deciding by the reserved slots,
// and the two optional patches (no gameplay pending, start-button
// announcements).
//
// Installers run on the game thread during start-up and shut-down; the
// routines reached from host code run on the game thread inside the host's
// own code paths. No exception leaves a routine the host calls.
#pragma once

#include <cstdint>

namespace brox {

// Start-up: saves the chat site, then jump patches at the chat site (to the
// chat entry) and at the game-running query, and the call patch at the slot
// check. Results are not checked: a host without the code leaves them out.
void InstallChatPatches();
// Start-up: the patches the main settings ask for (No_Pending,
// Start_Button_Fix).
void ApplyOptionalPatches();
// Both jumps of the gameplay-pending check made unconditional; reports
// success or failure on the console.
void ApplyNoPendingPatch();
// Jump patch at the start button's routine to OnStartButton.
void ApplyStartButtonPatch();
// Shut-down: writes the saved chat bytes back (only when they were saved).
void RemoveChatPatch();
// Shut-down stage: RemoveChatPatch, then every other site that still leads
// into the plug-in's code gets its original bytes back (the plug-in is about
// to be unloaded). The gameplay-pending patch stays.
void RemoveHostPatches();

// Reached from the slot check with the connecting player's wide name: writes
// the decision (0 in, 1 out) into the host code and announces admitted
// connections on IRC.
void OnSlotRequest(const wchar_t* name);
// Reached from the start button with the connecting player's narrow name:
// puts him on the pending-names list and announces him once. Returns 0.
int OnStartButton(const char* name);

// Where ChatEntry sends every chat line; DispatchGameChat unless a test build
// of the plug-in installs its own. True shows the line, false suppresses it.
using GameChatDispatcher = bool (*)(int senderId, int type, const wchar_t* text, int receiverId);
extern GameChatDispatcher ChatDispatcher;

}  // namespace brox
