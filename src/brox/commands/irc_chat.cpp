// Chat from IRC into the game: the plain lines of members of the channels
// named by IrcChat_Channels are said to the players as "[IRC] nick: text",
// IRC formatting removed and cut to what one console command holds. Each
// speaker has a budget of lines per window; nicks in IrcChat_Muted are never
// carried. Commands (lines starting with "!") are not chat. Game thread.
#include <strings.h>

#include <chrono>
#include <cstring>

#include "commands/dispatch.h"
#include "irc/outbound.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "settings/main_settings.h"
#include "settings/text_field.h"

namespace brox {
namespace {

using ChatClock = std::chrono::steady_clock;

// One console command holds at most this many characters.
constexpr size_t kConsoleChars = 255;

// Each speaker's lines in the current window, by nick. Bounded: when every
// place is taken, the speaker whose window began first gives way.
struct Budget {
  char Nick[64];
  ChatClock::time_point WindowStart;
  int Lines;
};
constexpr int kSpeakers = 64;
Budget g_budgets[kSpeakers];

Budget* BudgetOf(const char* nick, ChatClock::time_point now) {
  Budget* oldest = &g_budgets[0];
  for (Budget& budget : g_budgets) {
    if (budget.Nick[0] && strcasecmp(budget.Nick, nick) == 0) return &budget;
    if (!budget.Nick[0] || budget.WindowStart < oldest->WindowStart) oldest = &budget;
  }
  CopyTextField(oldest->Nick, nick);
  oldest->WindowStart = now;
  oldest->Lines = 0;
  return oldest;
}

// Whether `word` is one of the space-separated words of `list` (ASCII case aside).
bool Listed(const char* list, const char* word) {
  for (const HeapText& entry : SplitWords(list, ' '))
    if (*entry.Get() && strcasecmp(entry.Get(), word) == 0) return true;
  return false;
}

// Cuts `text` to at most `room` bytes, never inside a UTF-8 character.
void CutTo(char* text, size_t room) {
  size_t length = std::strlen(text);
  if (length <= room) return;
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text[cut] = '\0';
}

}  // namespace

void RemoveIrcFormatting(char* text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  char* out = text;
  for (const char* in = text; *in;) {
    if (*in == '\x03') {
      ++in;
      for (int n = 0; n < 2 && digit(*in); ++n) ++in;
      if (in[0] == ',' && digit(in[1])) {
        ++in;
        for (int n = 0; n < 2 && digit(*in); ++n) ++in;
      }
      continue;
    }
    *out++ = *in++;
  }
  *out = '\0';
  text[StripIrcFormatting(text, std::strlen(text))] = '\0';
}

void RelayIrcChat(const ChannelMember* speaker, const char* channel, const char* text) {
  const MainSettings& s = g_MainSettings;
  if (!speaker || !speaker->Nick || !channel || !text || text[0] == '!') return;
  if (!Listed(s.IrcChat_Channels, channel) || Listed(s.IrcChat_Muted, speaker->Nick)) return;
  const ChatClock::time_point now = ChatClock::now();
  Budget* budget = BudgetOf(speaker->Nick, now);
  if (now - budget->WindowStart >= std::chrono::seconds(s.IrcChat_Seconds)) {
    budget->WindowStart = now;
    budget->Lines = 0;
  }
  if (budget->Lines >= s.IrcChat_Lines) return;
  ++budget->Lines;

  char nick[64];
  CopyTextField(nick, speaker->Nick);
  RemoveIrcFormatting(nick);
  char line[kConsoleChars + 1];
  CopyTextField(line, text);
  RemoveIrcFormatting(line);
  if (!line[0]) return;
  const size_t used = std::strlen("msg [IRC] : ") + std::strlen(nick);
  if (used >= kConsoleChars) return;
  CutTo(line, kConsoleChars - used);
  SendConsoleCommand("msg [IRC] %s: %s", nick, line);
}

}  // namespace brox
