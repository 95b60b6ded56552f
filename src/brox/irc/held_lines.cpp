// Broadcasts held while the link is down or its channels are not joined yet,
// and the messages taken back from the send queue when a link is lost: kept
// within their bounds of count and age, and sent once the channels are
// joined again. Everything here is guarded by IrcLock.
#include <strings.h>

#include <cstring>

#include "host/console.h"
#include "irc/connection_parts.h"
#include "irc/outbound.h"
#include "runtime/heap.h"

namespace brox {
namespace link {

bool g_linkExpected = false;

namespace {

// Class 0: a whole line taken back from the send queue when the link was lost.
struct HeldLine {
  int64_t AtMs;
  LineKind Kind;
  char Class;
  size_t Length;
  char* Text;
};

PtrArray* g_held = nullptr;  // HeldLine*, oldest first; guarded by IrcLock
int g_heldDropped = 0;       // guarded by IrcLock: dropped, not yet reported

void FreeHeld(HeldLine* held) {
  BroxFree(held->Text);
  BroxFree(held);
}

bool IsChannelName(const char* target, size_t length) {
  return length > 0 &&
         (target[0] == '#' || target[0] == '&' || target[0] == '+' || target[0] == '!');
}

// A line kept from the send queue goes out again unless it is for a channel
// the new connection has not joined.
bool ResendKeptLine(IrcConnection* connection, const HeldLine* held) REQUIRES(g_IrcLock) {
  const char* target = std::strchr(held->Text, ' ');
  if (!target) return false;
  ++target;
  // The first channel stands for the line (a line may name several).
  size_t length = std::strcspn(target, " ,");
  if (IsChannelName(target, length) && !Joined(connection, target, length)) return false;
  return QueueLine(held->Text, held->Length, held->Kind);
}

}  // namespace

void Hold(char cls, const char* text, size_t length, LineKind kind) {
  const int bound = Setting(&IrcSettings::HeldLines, kDefaultHeldLines);
  if (!g_held) g_held = PtrArrayCreate();
  if (bound <= 0) {
    ++g_heldDropped;
    return;
  }
  while (g_held->count >= bound) {
    FreeHeld(static_cast<HeldLine*>(g_held->items[0]));
    PtrArrayRemoveAt(g_held, 0);
    ++g_heldDropped;
  }
  auto* held = static_cast<HeldLine*>(BroxAlloc(sizeof(HeldLine)));
  held->AtMs = NowMs();
  held->Kind = kind;
  held->Class = cls;
  held->Length = length;
  held->Text = static_cast<char*>(BroxAlloc(length + 1));
  std::memcpy(held->Text, text, length);
  PtrArrayPush(g_held, held);
}

bool AnyHeld() { return g_held && g_held->count > 0; }

void FlushHeld(IrcConnection* connection) {
  if (!g_held) return;
  const int64_t maxAge =
      static_cast<int64_t>(Setting(&IrcSettings::HeldLineAge, kDefaultHeldLineAge)) * 1000;
  const int64_t now = NowMs();
  int dropped = g_heldDropped;
  for (int i = 0; i < g_held->count; ++i) {
    auto* held = static_cast<HeldLine*>(g_held->items[i]);
    if (now - held->AtMs > maxAge) {
      ++dropped;
    } else if (held->Class) {
      // A class no joined channel takes: the line goes nowhere, and is said.
      if (RouteBroadcast(held->Class, held->Text, held->Length, held->Kind) == 0) ++dropped;
    } else if (!ResendKeptLine(connection, held)) {
      ++dropped;
    }
    FreeHeld(held);
  }
  BroxFree(g_held->items);
  g_held->items = nullptr;
  g_held->count = 0;
  g_heldDropped = 0;
  if (dropped > 0)
    ConsolePrint("[Brox] IRC: %d lines made while the link was down were dropped.\n", dropped);
}

void FreeAllHeld() {
  if (!g_held) return;
  for (int i = 0; i < g_held->count; ++i) FreeHeld(static_cast<HeldLine*>(g_held->items[i]));
  BroxFree(g_held->items);
  BroxFree(g_held);
  g_held = nullptr;
  g_heldDropped = 0;
}

void KeepUnsentLine(const char* line, size_t length, void* context) {
  auto* counts = static_cast<int*>(context);
  // Messages are kept for the next connection; protocol lines belong to this one.
  bool message = (length > 8 && std::memcmp(line, "PRIVMSG ", 8) == 0) ||
                 (length > 7 && std::memcmp(line, "NOTICE ", 7) == 0);
  if (!message) return;
  const int bound = Setting(&IrcSettings::HeldLines, kDefaultHeldLines);
  if (!g_held || g_held->count < bound) {
    Hold(0, line, length, LineKind::Feed);
    ++counts[0];
  } else {
    ++counts[1];
  }
}

}  // namespace link

using namespace link;

bool BroadcastsHeld() {
  if (!g_Irc) return true;
  // Not a single channel joined (the server answers late): nothing to route to.
  return g_Irc->Lost || !g_Irc->Ready || g_Irc->JoinedChannels->count == 0 || AnyHeld();
}

void HoldBroadcast(char cls, const char* text, size_t length, LineKind kind) {
  // Without a connection to come the line goes nowhere, as designed.
  if (g_Irc || g_linkExpected) Hold(cls, text, length, kind);
}

}  // namespace brox
