// Chat from IRC into the game: the plain lines of members of the channels
// named by IrcChat_Channels are shown to each player in game as
// "[IRC] nick: text" in the colour he chose for what is said to him (his page
// colour, without his page sound; a plain page for old clients), IRC
// formatting removed and cut to what one console command holds. Each
// line carried spends its speaker's command budget (CommandBurst and
// CommandInterval of IRC.ini), and all speakers together are paced; nicks in
// IrcChat_Muted are never carried. Commands (lines starting
// with "!") are not chat. Game thread.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "commands/dispatch.h"
#include "host/game_host.h"
#include "irc/connection.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "settings/main_settings.h"
#include "settings/text_field.h"

namespace brox {
namespace {

// One console command holds at most this many characters.
constexpr size_t kConsoleChars = 255;

// Lines carried from all speakers together: a burst, then one more every
// interval. Each line is a console command per player, so a channel in full
// flood must not make one drain of the game thread send thousands.
constexpr int kChannelBurst = 8;
constexpr auto kChannelInterval = std::chrono::milliseconds(250);
using ChatClock = std::chrono::steady_clock;
// The pacing clock: a line may go while it is less than the burst ahead.
ChatClock::time_point g_chatClock;

bool TakeChannelTurn() {
  const ChatClock::time_point now = ChatClock::now();
  const ChatClock::time_point clock = std::max(g_chatClock, now);
  if (clock - now >= kChannelInterval * kChannelBurst) return false;
  g_chatClock = clock + kChannelInterval;
  return true;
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
  // One budget per speaker: his lines spend what his commands do.
  if (!SpendSpeakerBudget() || !TakeChannelTurn()) return;

  char nick[64];
  CopyTextField(nick, speaker->Nick);
  RemoveIrcFormatting(nick);
  char line[kConsoleChars + 1];
  CopyTextField(line, text);
  RemoveIrcFormatting(line);
  if (!line[0]) return;
  const size_t used = std::strlen("[IRC] : ") + std::strlen(nick);
  if (used >= kConsoleChars) return;
  CutTo(line, kConsoleChars - used);  // each console command cuts it further to fit
  for (int id = 0; PlayerTable && id < kPlayerSlots; ++id) {
    const PlayerRecord* record = PlayerTable[id];
    if (record && GameHost::IsPlayerActive(record->HostPlayer))
      ColourLineToPlayer(record->Id, "[IRC] %s: %s", nick, line);
  }
}

}  // namespace brox
