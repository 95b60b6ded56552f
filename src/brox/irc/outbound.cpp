#include "irc/outbound.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/game_host.h"
#include "irc/connection.h"
#include "irc/link_internal.h"
#include "irc/link_state.h"
#include "players/player_table.h"
#include "runtime/format.h"
#include "settings/irc_settings.h"
#include "settings/main_settings.h"

namespace brox {
namespace {

constexpr size_t kIrcText = 2048;      // 2047 characters and a terminator
constexpr size_t kTargetChars = 243;   // IrcPrivmsg target
constexpr size_t kTargetsChars = 200;  // the channels one broadcast line names
constexpr size_t kConsoleChars = 255;  // one console command
constexpr size_t kPageText = 256;      // 255 characters and a terminator
constexpr float kColourPageVersion = 2.9f;
bool IsLineBreak(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// One line, one command: CR, LF and NUL inside a text become spaces.
void Flatten(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (IsLineBreak(text[i])) text[i] = ' ';
}

// Length without the CR and LF bytes at the end.
size_t WithoutLineEnd(const char* text, size_t length) {
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
  return length;
}

// Whether lines may be queued for the current connection (IrcLock held).
bool LinkUp() REQUIRES(g_IrcLock) { return g_Irc && !g_Irc->Lost; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// End of the colour code whose colour byte is at text[at]: the byte, up to
// two digits, and a comma with up to two more digits when one follows.
size_t ColourEnd(const char* text, size_t length, size_t at) {
  size_t end = at + 1;
  size_t digits = 0;
  while (end < length && digits < 2 && IsDigit(text[end])) ++end, ++digits;
  if (digits > 0 && end + 1 < length && text[end] == ',' && IsDigit(text[end + 1])) {
    ++end;
    digits = 0;
    while (end < length && digits < 2 && IsDigit(text[end])) ++end, ++digits;
  }
  return end;
}

// "PRIVMSG <target> :<text>" or "NOTICE ..." in line[0, length): splits the
// parts; false for any other line.
bool SplitMessageLine(const char* line, size_t length, const char** command, size_t* commandLength,
                      const char** target, size_t* targetLength, size_t* textAt) {
  for (const char* name : {"PRIVMSG ", "NOTICE "}) {
    size_t n = std::strlen(name);
    if (length <= n || std::memcmp(line, name, n) != 0) continue;
    const char* space = static_cast<const char*>(std::memchr(line + n, ' ', length - n));
    if (!space || space + 1 >= line + length || space[1] != ':') return false;
    *command = line;
    *commandLength = n - 1;
    *target = line + n;
    *targetLength = static_cast<size_t>(space - (line + n));
    *textAt = static_cast<size_t>(space + 2 - line);
    return true;
  }
  return false;
}

// Queues a whole protocol line, cut to the longest line allowed unless it is
// a message, which is split instead.
void QueueProtocolLine(const char* line, size_t length, LineKind kind) {
  if (length == 0) return;
  if (length > kMaxLineChars) {
    const char *command, *target;
    size_t commandLength, targetLength, textAt;
    if (SplitMessageLine(line, length, &command, &commandLength, &target, &targetLength, &textAt)) {
      char commandText[16];
      char targetText[kIrcText];
      std::memcpy(commandText, command, commandLength);
      commandText[commandLength] = '\0';
      std::memcpy(targetText, target, targetLength);
      targetText[targetLength] = '\0';
      QueueMessage(commandText, targetText, line + textAt, length - textAt, kind);
      return;
    }
    length = MessageCutLength(line, length, kMaxLineChars);
  }
  QueueLine(line, length, kind);
}

// Appends text[0, length) to line at *used, within capacity (terminator
// excluded), never splitting a UTF-8 sequence.
void AppendCut(char* line, size_t* used, size_t capacity, const char* text, size_t length) {
  size_t room = capacity - *used;
  if (length > room) length = Utf8CutLength(text, room);
  std::memcpy(line + *used, text, length);
  *used += length;
  line[*used] = '\0';
}

// The text of a PRIVMSG: single line, no line end.
size_t MessageText(char* text, size_t length) {
  length = WithoutLineEnd(text, length);
  Flatten(text, length);
  text[length] = '\0';
  return length;
}

// Formats a page text (255 characters at most).
BROX_PRINTF(2, 0)
void FormatPage(char (&text)[kPageText], const char* format, va_list args) {
  BroxFormatV(text, sizeof(text), format, args);
}

PlayerRecord* RecordOf(int playerId) {
  if (!PlayerTable || playerId < 0 || playerId >= kPlayerSlots) return nullptr;
  return PlayerTable[playerId];
}

// Length of the longest start of `text` that fits one console command after
// `prefix`, cut at a character boundary.
size_t FittedLength(const char* prefix, const char* text) {
  size_t used = std::strlen(prefix);
  return used < kConsoleChars ? Utf8CutLength(text, kConsoleChars - used) : 0;
}

// Sends "<prefix><text>" as one console command, the text cut so that the
// whole command fits: the game shows a long text shortened, never not at all.
void SendFitted(const char* prefix, const char* text) {
  SendConsoleCommand("%s%.*s", prefix, static_cast<int>(FittedLength(prefix, text)), text);
}

void SendPage(int playerId, const char* text, const RgbColour* colour, bool withSound) {
  PlayerRecord* record = RecordOf(playerId);
  char prefix[64];
  if (!record || record->ScriptsVersion < kColourPageVersion) {
    BroxFormat(prefix, sizeof prefix, "ppage %d ", playerId);
    SendFitted(prefix, text);
    return;
  }
  int red = colour ? colour->Red : record->PageRed;
  int green = colour ? colour->Green : record->PageGreen;
  int blue = colour ? colour->Blue : record->PageBlue;
  BroxFormat(prefix, sizeof prefix, "cmsgp %d %d,%d,%d ", playerId, red, green, blue);
  SendFitted(prefix, text);
  if (withSound && strcasecmp(record->PageSound, "none") != 0)
    SendConsoleCommand("sndp %d %s", playerId, record->PageSound);
}

// Boots waiting for their text and their kick, one per player slot. They
// live outside the game world, so a map load, which destroys every object and
// script, loses none. Game thread.
struct PendingBoot {
  bool Pending;
  int Ticks;                    // level-clock ticks since the boot began
  char Name[kPlayerNameBytes];  // who held the id then; empty: nobody
  char Text[kPageText];
};
PendingBoot g_boots[kPlayerSlots];
// The level clock ticks every 0.1 s: the text after 1 s, the kick after 1.5 s.
constexpr int kBootTextTicks = 10;
constexpr int kBootKickTicks = 15;

// The name of the player who holds `id` now; false (and empty) for none.
bool CurrentPlayerName(int id, char (&out)[kPlayerNameBytes]) {
  out[0] = '\0';
  if (!GameHost::FindPlayer(id)) return false;
  char* narrow = GameHost::WideToNarrow(GameHost::GetPlayerName(id));
  CopyPlayerName(out, narrow);
  GameHost::Free(narrow);
  return out[0] != '\0';
}

void ShowBootText(int playerId, const char* text) {
  char prefix[32];
  BroxFormat(prefix, sizeof prefix, "pamsg %d ", playerId);
  SendFitted(prefix, text);
}

void KickAndAllow(int playerId, const char* name) {
  SendConsoleCommand("kick %d", playerId);
  if (name[0]) SendConsoleCommand("allow %s", name);
}

}  // namespace

// The relay prefix (":nick!~user@host "): the bot's nick at its length (and a
// suffix), the user name (the nick again, as far as the server keeps it) and
// the host at their longest.
size_t RelayPrefixReserve() {
  size_t nick = g_IrcSettings && g_IrcSettings->Nick ? std::strlen(g_IrcSettings->Nick) : 0;
  if (nick < 16) nick = 16;
  return 1 + nick + 4 + 2 + nick + 1 + 64 + 1;  // ":nick(suffix)!~user@host "
}

size_t StripIrcFormatting(char* text, size_t length) {
  size_t out = 0;
  for (size_t in = 0; in < length; ++in) {
    auto byte = static_cast<unsigned char>(text[in]);
    if (byte == '\t' || byte == '\r' || byte == '\n') {
      text[out++] = ' ';
    } else if (byte >= 0x20 && byte != 0x7F) {
      text[out++] = text[in];
    }
  }
  if (out < length) text[out] = '\0';
  return out;
}

size_t MessageCutLength(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t cut = Utf8CutLength(text, limit);
  // A colour code is at most six bytes; one that the cut would split goes
  // whole to the next piece.
  for (size_t at = cut > 6 ? cut - 6 : 0; at < cut; ++at) {
    if (text[at] == '\x03' && ColourEnd(text, length, at) > cut) {
      cut = at;
      break;
    }
  }
  if (cut == 0 && limit > 0) {
    // A single character (or colour code) longer than the room: take it whole
    // rather than loop without progress.
    cut = text[0] == '\x03' ? ColourEnd(text, length, 0) : 1;
    while (cut < length && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  return cut;
}

void QueueMessage(const char* command, const char* target, const char* text, size_t length,
                  LineKind kind) {
  char line[kMaxLineChars + 1];
  size_t head = std::strlen(command) + 1 + std::strlen(target) + 2;
  if (head + 1 > kMaxLineChars) {
    // A target that leaves no room for text: one line, cut.
    char whole[kIrcText * 2];
    int n = std::snprintf(whole, sizeof(whole), "%s %s :", command, target);
    size_t used = std::min(static_cast<size_t>(n > 0 ? n : 0), sizeof(whole) - 1);
    QueueLine(whole, MessageCutLength(whole, used, kMaxLineChars), kind);
    return;
  }
  size_t reserve = RelayPrefixReserve();
  size_t budget = kMaxLineChars - head > reserve + 32 ? kMaxLineChars - head - reserve : 32;
  if (budget > kMaxLineChars - head) budget = kMaxLineChars - head;
  size_t used = 0;
  for (const char* part : {command, " ", target, " :"}) {
    size_t n = std::strlen(part);
    std::memcpy(line + used, part, n);
    used += n;
  }
  size_t at = 0;
  do {
    size_t piece = MessageCutLength(text + at, length - at, budget);
    std::memcpy(line + head, text + at, piece);
    QueueLine(line, head + piece, kind);
    at += piece;
  } while (at < length);
}

namespace {

// Calls `line(targets)` for each line a broadcast of class `want` ('a', 'p'
// or 'b') makes, in order: where the server allows, one PRIVMSG names several
// channels (one line of the pacing budget instead of one per channel); a
// name too long to share a line goes alone. Returns how many channels it
// names.
template <typename Line>
int ForEachRouteLine(char want, Line&& line) REQUIRES(g_IrcLock) {
  const int most =
      g_Irc->State && g_Irc->State->MessageTargets > 1 ? g_Irc->State->MessageTargets : 1;
  char targets[kTargetsChars + 1];
  size_t used = 0;
  int named = 0;
  int sent = 0;
  auto flush = [&]() REQUIRES(g_IrcLock) {
    if (named == 0) return;
    targets[used] = '\0';
    line(targets, used);
    used = 0;
    named = 0;
  };
  PtrArray* channels = g_Irc->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    auto* channel = static_cast<JoinedChannel*>(channels->items[i]);
    char have = static_cast<char>(GetChannelClass(channel->Name) | 0x20);
    bool selected = want == 'b' || ((want == 'a' || want == 'p') && have == want);
    if (!selected) continue;
    size_t name = std::strlen(channel->Name);
    if (name > kTargetsChars) {
      line(channel->Name, name);
      ++sent;
      continue;
    }
    if (named > 0 && (named >= most || used + 1 + name > kTargetsChars)) flush();
    if (named > 0) targets[used++] = ',';
    std::memcpy(targets + used, channel->Name, name);
    used += name;
    ++named;
    ++sent;
  }
  flush();
  return sent;
}

// The lines' targets of each class, worked out once for the connection, its
// channel list and the settings (the game thread broadcasts with cold
// caches: walking the channels and the configured classes on every line
// cost more than the rest of it). IrcLock.
constexpr size_t kRouteChars = 1024;
struct Route {
  bool Known = false;
  bool Fits = false;          // the targets fit: else every broadcast walks the channels
  char Targets[kRouteChars];  // each line's targets, NUL after each
  size_t Used = 0;
  int Sent = 0;
};
struct Routes {
  const IrcConnection* Connection = nullptr;
  uint64_t ChannelList = 0;
  uint64_t Settings = 0;
  const IrcSettings* Record = nullptr;
  int Configured = 0;
  int Most = 0;
  Route ByClass[3];  // 'a', 'p', 'b'
};
uint64_t g_channelList GUARDED_BY(g_IrcLock) = 0;
Routes g_routes GUARDED_BY(g_IrcLock);

// The route of `want` as it stands now, worked out when anything it depends
// on changed.
const Route& RouteOf(int index, char want) REQUIRES(g_IrcLock) {
  const int most = g_Irc->State ? g_Irc->State->MessageTargets : 0;
  const int configured =
      g_IrcSettings && g_IrcSettings->Channels ? g_IrcSettings->Channels->count : -1;
  if (g_routes.Connection != g_Irc || g_routes.ChannelList != g_channelList ||
      g_routes.Settings != IrcSettingsVersion() || g_routes.Record != g_IrcSettings ||
      g_routes.Configured != configured || g_routes.Most != most) {
    g_routes.Connection = g_Irc;
    g_routes.ChannelList = g_channelList;
    g_routes.Settings = IrcSettingsVersion();
    g_routes.Record = g_IrcSettings;
    g_routes.Configured = configured;
    g_routes.Most = most;
    for (Route& route : g_routes.ByClass) route.Known = false;
  }
  Route& route = g_routes.ByClass[index];
  if (!route.Known) {
    route.Known = true;
    route.Fits = true;
    route.Used = 0;
    route.Sent =
        ForEachRouteLine(want, [&](const char* targets, size_t length) REQUIRES(g_IrcLock) {
          if (route.Used + length + 1 > sizeof route.Targets) {
            route.Fits = false;
            return;
          }
          std::memcpy(route.Targets + route.Used, targets, length);
          route.Used += length;
          route.Targets[route.Used++] = '\0';
        });
  }
  return route;
}

}  // namespace

void ChannelListChanged() { ++g_channelList; }

int RouteBroadcast(char cls, const char* text, size_t length, LineKind kind) {
  if (!g_Irc) return 0;
  const char want = static_cast<char>(cls | 0x20);  // 'A' -> 'a', 'P' -> 'p', 'B' -> 'b'
  const int index = want == 'a' ? 0 : want == 'p' ? 1 : want == 'b' ? 2 : -1;
  if (index < 0) return 0;  // a class that selects no channel
  const Route& route = RouteOf(index, want);
  if (!route.Fits) {
    return ForEachRouteLine(want, [&](const char* targets, size_t) {
      QueueMessage("PRIVMSG", targets, text, length, kind);
    });
  }
  for (size_t at = 0; at < route.Used; at += std::strlen(route.Targets + at) + 1)
    QueueMessage("PRIVMSG", route.Targets + at, text, length, kind);
  return route.Sent;
}

void IrcSendRaw(const char* format, ...) {
  char line[kIrcText];
  va_list args;
  va_start(args, format);
  size_t length = BroxFormatV(line, sizeof(line), format, args, StripIrcFormatting);
  va_end(args);
  length = WithoutLineEnd(line, length);
  Flatten(line, length);
  line[length] = '\0';
  // Keep-alive answers never wait behind the paced lines; every other line
  // (replies, notices, JOIN, NAMES, MODE...) goes before the feed.
  LineKind kind =
      length >= 5 && std::memcmp(line, "PONG ", 5) == 0 ? LineKind::Protocol : LineKind::Reply;
  MutexLock<RecursiveMutex> guard(g_IrcLock);
  if (LinkUp()) QueueProtocolLine(line, length, kind);
}

void IrcPrivmsg(const char* target, const char* format, ...) {
  char text[kIrcText];
  va_list args;
  va_start(args, format);
  size_t textLength = BroxFormatV(text, sizeof(text), format, args, StripIrcFormatting);
  va_end(args);
  textLength = MessageText(text, textLength);

  char to[kTargetChars + 1];
  size_t toLength = 0;
  AppendCut(to, &toLength, kTargetChars, target ? target : "", std::strlen(target ? target : ""));
  toLength = MessageText(to, toLength);
  MutexLock<RecursiveMutex> guard(g_IrcLock);
  if (LinkUp()) QueueMessage("PRIVMSG", to, text, textLength, LineKind::Reply);
}

namespace {

// Formats a broadcast and routes it, or holds it while the link is down.
BROX_PRINTF(3, 0)
void Broadcast(LineKind kind, char cls, const char* format, va_list args) {
  char text[kIrcText];
  size_t length = BroxFormatV(text, sizeof(text), format, args, StripIrcFormatting);
  length = MessageText(text, length);

  MutexLock<RecursiveMutex> guard(g_IrcLock);
  if (BroadcastsHeld()) {
    HoldBroadcast(cls, text, length, kind);
  } else {
    RouteBroadcast(cls, text, length, kind);
  }
}

}  // namespace

void IrcBroadcast(char cls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Broadcast(LineKind::Feed, cls, format, args);
  va_end(args);
}

void IrcAlert(char cls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Broadcast(LineKind::Alert, cls, format, args);
  va_end(args);
}

void IrcReport(char cls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Broadcast(LineKind::Report, cls, format, args);
  va_end(args);
}

bool SendConsoleCommand(const char* format, ...) {
  char command[4096];
  va_list args;
  va_start(args, format);
  size_t length = BroxFormatV(command, sizeof(command), format, args);
  va_end(args);
  if (length > kConsoleChars) return false;
  length = WithoutLineEnd(command, length);
  Flatten(command, length);
  command[length] = '\0';
  GameHost::ConsoleInput(command);
  return true;
}

void PagePlayer(int playerId, const char* format, ...) {
  if (playerId < 1) return;
  char text[kPageText];
  va_list args;
  va_start(args, format);
  FormatPage(text, format, args);
  va_end(args);
  SendPage(playerId, text, nullptr, true);
}

void ColourLineToPlayer(int playerId, const char* format, ...) {
  if (playerId < 1) return;
  char text[kPageText];
  va_list args;
  va_start(args, format);
  FormatPage(text, format, args);
  va_end(args);
  SendPage(playerId, text, nullptr, false);
}

void PagePlayerQuiet(int playerId, const char* format, ...) {
  char text[kPageText];
  va_list args;
  va_start(args, format);
  FormatPage(text, format, args);
  va_end(args);
  SendPage(playerId, text, &g_MainSettings.ErrorColour, false);
}

void BootPlayer(int playerId, const char* format, ...) {
  char text[kPageText];
  va_list args;
  va_start(args, format);
  FormatPage(text, format, args);
  va_end(args);
  char name[kPlayerNameBytes];
  bool present = CurrentPlayerName(playerId, name);
  PendingBoot* boot = nullptr;
  if (playerId >= 0 && playerId < kPlayerSlots) boot = &g_boots[playerId];
  // A boot is meant for the player in the game now; one already under way
  // for him keeps its text and its time.
  if (boot && boot->Pending && std::strcmp(boot->Name, name) == 0) return;
  if (!boot) {
    // An id the table has no slot for: shown and kicked at once.
    ShowBootText(playerId, text);
    if (present) KickAndAllow(playerId, name);
    return;
  }
  boot->Pending = true;
  boot->Ticks = 0;
  std::memcpy(boot->Name, name, sizeof name);
  std::memcpy(boot->Text, text, sizeof text);
}

void RunPendingBoots() {
  for (int id = 0; id < kPlayerSlots; ++id) {
    PendingBoot& boot = g_boots[id];
    if (!boot.Pending) continue;
    char name[kPlayerNameBytes];
    // Somebody else holds the id (or nobody): the boot is void.
    if (!boot.Name[0] || !CurrentPlayerName(id, name) || std::strcmp(name, boot.Name) != 0) {
      boot.Pending = false;
      continue;
    }
    ++boot.Ticks;
    if (boot.Ticks == kBootTextTicks) ShowBootText(id, boot.Text);
    if (boot.Ticks >= kBootKickTicks) {
      // Free the slot first: the kick makes the host call the leave hook.
      boot.Pending = false;
      KickAndAllow(id, name);
    }
  }
}

void ForgetPendingBoot(int playerId) {
  if (playerId >= 0 && playerId < kPlayerSlots) g_boots[playerId].Pending = false;
}

void ForgetPendingBoots() {
  for (PendingBoot& boot : g_boots) boot.Pending = false;
}

}  // namespace brox
