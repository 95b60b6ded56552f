#include "runtime/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace brox {
namespace {
std::atomic<FatalBroadcastFn> g_broadcast{nullptr};
std::atomic<FatalMessageBoxFn> g_messageBox{nullptr};
std::atomic<bool> g_inProgress{false};
}  // namespace

const char* const kOutOfMemoryText =
    "Brox has ran out of memory. Please report this at https://forum.brox-server.org/support";

void SetFatalBroadcast(FatalBroadcastFn fn) { g_broadcast.store(fn); }

void SetFatalMessageBox(FatalMessageBoxFn fn) { g_messageBox.store(fn); }

bool FatalErrorInProgress() { return g_inProgress.load(); }

void FatalError(const char* text) {
  // A second fatal error while reporting the first (for example the heap
  // running out inside the broadcast) goes straight to the exit.
  if (!g_inProgress.exchange(true)) {
    if (FatalBroadcastFn broadcast = g_broadcast.load()) broadcast(text);
    if (FatalMessageBoxFn box = g_messageBox.load()) {
      box(text, "Error!");
    } else {
      std::fprintf(stderr, "[MessageBox] Error!: %s\n", text);
    }
  }
  // Only the console streams need their last lines out. fflush(nullptr) would
  // also lock standard input, which a reader thread of the host may hold
  // while it waits in read(): the process would hang instead of ending.
  std::fflush(stdout);
  std::fflush(stderr);
  // Status 1: a fatal error must not look like a clean stop. _exit, because
  // other threads of the plug-in may still be running.
  _exit(1);
}

}  // namespace brox
