#include "irc/outbound.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "host/game_host.h"
#include "irc/connection.h"
#include "players/player_table.h"
#include "runtime/format.h"
#include "settings/irc_settings.h"
#include "settings/main_settings.h"

namespace brox {
namespace {

constexpr size_t kIrcText = 2048;      // 2047 characters and a terminator
constexpr size_t kIrcLine = 2048;      // a broadcast line, with its line feed
constexpr size_t kTargetChars = 243;   // IrcPrivmsg target
constexpr size_t kConsoleChars = 255;  // one console command
constexpr size_t kPageText = 256;      // 255 characters and a terminator
constexpr float kColourPageVersion = 2.9f;
constexpr char kColourPlaceholder[] = ":colour:";
constexpr size_t kColourPlaceholderLength = sizeof(kColourPlaceholder) - 1;

// Replaces every ":colour:" in text[0, length) by the colour byte; returns the
// new length (the text only shrinks).
size_t ExpandColour(char* text, size_t length) {
  size_t out = 0;
  for (size_t in = 0; in < length;) {
    if (length - in >= kColourPlaceholderLength &&
        std::memcmp(text + in, kColourPlaceholder, kColourPlaceholderLength) == 0) {
      text[out++] = '\x03';
      in += kColourPlaceholderLength;
    } else {
      text[out++] = text[in++];
    }
  }
  text[out] = '\0';
  return out;
}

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

// Writes the whole line to the current connection's socket; dropped when there
// is none or the socket fails (the receive thread notices a lost link).
void SendToServer(const char* data, size_t length) {
  std::lock_guard<std::recursive_mutex> guard(IrcLock());
  if (!g_Irc || g_Irc->Socket < 0) return;
  while (length > 0) {
    ssize_t sent = send(g_Irc->Socket, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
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

// The text of a PRIVMSG: colour expanded, single line, no line end.
size_t MessageText(char* text, size_t length) {
  length = ExpandColour(text, length);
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

void SendPage(int playerId, const char* text, const RgbColour* colour, bool withSound) {
  PlayerRecord* record = RecordOf(playerId);
  if (!record || record->ScriptsVersion < kColourPageVersion) {
    SendConsoleCommand("ppage %d %s", playerId, text);
    return;
  }
  int red = colour ? colour->Red : record->PageRed;
  int green = colour ? colour->Green : record->PageGreen;
  int blue = colour ? colour->Blue : record->PageBlue;
  SendConsoleCommand("cmsgp %d %d,%d,%d %s", playerId, red, green, blue, text);
  if (withSound && strcasecmp(record->PageSound, "none") != 0)
    SendConsoleCommand("sndp %d %s", playerId, record->PageSound);
}

}  // namespace

void IrcSendRaw(const char* format, ...) {
  char line[kIrcText + 1];  // room for a line feed after 2047 characters
  va_list args;
  va_start(args, format);
  size_t length = BroxFormatV(line, kIrcText, format, args);
  va_end(args);
  size_t formatLength = std::strlen(format);
  bool endsLine = (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) ||
                  (formatLength > 0 && format[formatLength - 1] == '\n');
  length = ExpandColour(line, length);
  length = WithoutLineEnd(line, length);
  Flatten(line, length);
  // The one line feed ends the line, also when a cut took the format's away.
  if (endsLine) line[length++] = '\n';
  line[length] = '\0';
  SendToServer(line, length);
}

void IrcPrivmsg(const char* target, const char* format, ...) {
  char text[kIrcText];
  va_list args;
  va_start(args, format);
  size_t textLength = BroxFormatV(text, sizeof(text), format, args);
  va_end(args);
  textLength = MessageText(text, textLength);

  char to[kTargetChars + 1];
  size_t toLength = 0;
  AppendCut(to, &toLength, kTargetChars, target ? target : "", std::strlen(target ? target : ""));
  toLength = MessageText(to, toLength);

  char line[sizeof("PRIVMSG  :\n") + kTargetChars + kIrcText];
  size_t used = 0;
  AppendCut(line, &used, sizeof(line) - 1, "PRIVMSG ", 8);
  AppendCut(line, &used, sizeof(line) - 1, to, toLength);
  AppendCut(line, &used, sizeof(line) - 1, " :", 2);
  AppendCut(line, &used, sizeof(line) - 1, text, textLength);
  line[used++] = '\n';
  SendToServer(line, used);
}

void IrcBroadcast(char cls, const char* format, ...) {
  char text[kIrcText];
  va_list args;
  va_start(args, format);
  size_t length = BroxFormatV(text, sizeof(text), format, args);
  va_end(args);
  char want = static_cast<char>(cls | 0x20);  // 'A' -> 'a', 'P' -> 'p', 'B' -> 'b'

  std::lock_guard<std::recursive_mutex> guard(IrcLock());
  if (!g_Irc) return;
  length = MessageText(text, length);
  PtrArray* channels = g_Irc->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    auto* channel = static_cast<JoinedChannel*>(channels->items[i]);
    char have = static_cast<char>(GetChannelClass(channel->Name) | 0x20);
    bool selected = want == 'b' || ((want == 'a' || want == 'p') && have == want);
    if (!selected) continue;
    char line[kIrcLine + 1];
    size_t used = 0;
    constexpr size_t capacity = kIrcLine - 1;  // the line feed comes last
    AppendCut(line, &used, capacity, "PRIVMSG ", 8);
    AppendCut(line, &used, capacity, channel->Name, std::strlen(channel->Name));
    AppendCut(line, &used, capacity, " :", 2);
    AppendCut(line, &used, capacity, text, length);
    line[used++] = '\n';
    SendToServer(line, used);
  }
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
  char parameters[kPageText + 16];
  BroxFormat(parameters, sizeof(parameters), "%d,%s", playerId, text);
  GameObject* object = GameHost::CreateObject("invisible_object", Vector3{0.0f, 0.0f, 0.0f});
  if (GameHost::IsValidObject(object) && !GameHost::HasScript(object, "BroxBoot"))
    GameHost::AttachScript(object, "BroxBoot", parameters);
}

}  // namespace brox
