// Unrecoverable conditions end the process here.
#pragma once

namespace brox {

// Text given to FatalError when the private heap is exhausted.
extern const char* const kOutOfMemoryText;

// Broadcasts "\x03%.2d[FATAL ERROR]: %s" to IRC class 'b' (when an IRC
// connection exists), shows the message box "Error!", and ends the process
// with exit status 1. Never returns. Safe to reach again while running.
[[noreturn]] void FatalError(const char* text);

// Installed by the IRC link while a connection object exists; null otherwise.
using FatalBroadcastFn = void (*)(const char* text);
void SetFatalBroadcast(FatalBroadcastFn fn);

// Installed by the host binding while the host offers a message box; with
// none, the box is written to standard error.
using FatalMessageBoxFn = void (*)(const char* text, const char* caption);
void SetFatalMessageBox(FatalMessageBoxFn fn);

// True once FatalError has started (the heap then stops enforcing its limit so
// the last report can still be made).
bool FatalErrorInProgress();

}  // namespace brox
