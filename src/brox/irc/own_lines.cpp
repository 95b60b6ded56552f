// The messages the bot sent lately, so that the same text coming back (a
// server with echo-message, a bouncer that shows one client what another
// said) is known as the bot's own even after it changed its nick. Only a
// fingerprint of each text is kept, for a short while.
//
// Threads: senders on any thread note their lines; the inbound handler asks
// on the game thread. The lock is a leaf (taken under IrcLock or none).
#include <cstdint>
#include <cstring>

#include "irc/link_internal.h"
#include "irc/send_queue.h"

namespace brox {
namespace {

constexpr int kKept = 128;  // texts remembered; the oldest makes room
constexpr int64_t kKeptForMs = 120000;

struct SentText {
  uint64_t Hash;
  size_t Length;
  int64_t AtMs;  // NowMs() when sent
};

Mutex g_ownLock;
SentText g_sent[kKept] GUARDED_BY(g_ownLock);
int g_next GUARDED_BY(g_ownLock) = 0;

uint64_t Fingerprint(const char* text, size_t length) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (size_t i = 0; i < length; ++i)
    hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
  return hash;
}

}  // namespace

void NoteOwnMessage(const char* line, size_t length, int64_t nowMs) {
  constexpr size_t kCommand = sizeof("PRIVMSG ") - 1;
  if (length <= kCommand || std::memcmp(line, "PRIVMSG ", kCommand) != 0) return;
  const char* end = line + length;
  const char* text = static_cast<const char*>(std::memchr(line + kCommand, ' ', length - kCommand));
  if (!text || text + 1 >= end || text[1] != ':') return;
  text += 2;
  const size_t textLength = static_cast<size_t>(end - text);
  const SentText sent{Fingerprint(text, textLength), textLength, nowMs};
  MutexLock<Mutex> guard(g_ownLock);
  g_sent[g_next] = sent;
  g_next = (g_next + 1) % kKept;
}

bool IsOwnMessage(const char* text) {
  const size_t length = std::strlen(text);
  const uint64_t hash = Fingerprint(text, length);
  const int64_t now = NowMs();
  MutexLock<Mutex> guard(g_ownLock);
  for (const SentText& sent : g_sent)
    if (sent.Hash == hash && sent.Length == length && now - sent.AtMs < kKeptForMs) return true;
  return false;
}

void ForgetOwnMessages() {
  MutexLock<Mutex> guard(g_ownLock);
  for (SentText& sent : g_sent) sent = SentText{};
  g_next = 0;
}

}  // namespace brox
