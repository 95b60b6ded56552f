#include "settings/irc_settings.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/console.h"
#include "host/game_host.h"
#include "runtime/heap.h"
#include "runtime/text.h"

namespace brox {

IrcSettings* g_IrcSettings = nullptr;

namespace {

constexpr int kValueBuffer = 128;  // values hold at most 127 characters
constexpr int kMaxNumberedKeys = 63;
constexpr const char* kSection = "IRC";
constexpr const char* kMissing = "ERR";

IrcSettings* NewRecord() {
  auto* record = static_cast<IrcSettings*>(BroxAlloc(sizeof(IrcSettings)));
  record->Commands = PtrArrayCreate();
  record->Channels = PtrArrayCreate();
  return record;
}

void FreeRecord(IrcSettings* record) {
  if (!record) return;
  BroxFree(record->Host);
  BroxFree(record->NSPassword);
  BroxFree(record->Nick);
  PtrArrayDestroy(record->Commands);
  if (PtrArray* channels = record->Channels) {
    for (int i = 0; i < channels->count; ++i) {
      auto* channel = static_cast<ChannelConfig*>(channels->items[i]);
      BroxFree(channel->Name);
      BroxFree(channel->Key);
    }
    PtrArrayDestroy(channels);
  }
  BroxFree(record);
}

// Reads a text key; false when it is missing (reads as "ERR").
bool ReadText(HostIni* ini, const char* key, char (&buffer)[kValueBuffer]) {
  GameHost::IniGetString(ini, kSection, key, kMissing, buffer, kValueBuffer);
  return std::strcmp(buffer, kMissing) != 0;
}

bool IsClassLetter(const char* word) {
  char c = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
  return c == 'a' || c == 'p';
}

// "<Channel> <Key|None> <Class> [Threshold]": the first three words count, any
// further words are accepted and ignored.
ChannelConfig* ParseChannel(const char* value) {
  PtrArray* words = SplitString(value, ' ');
  ChannelConfig* channel = nullptr;
  if (words->count >= 3 && IsClassLetter(WordAt(words, 2))) {
    channel = static_cast<ChannelConfig*>(BroxAlloc(sizeof(ChannelConfig)));
    channel->Name = HeapStrDup(WordAt(words, 0));
    channel->Key = HeapStrDup(WordAt(words, 1));
    channel->Class = WordAt(words, 2)[0];
  }
  FreeWords(words);
  return channel;
}

// ---- nick recovery and rejoin keys ----

constexpr const char* kDefaultNickSuffix = "_";
constexpr const char* kDefaultNickRegain = "GHOST";
constexpr int kDefaultNickCheckSeconds = 30;
constexpr int kDefaultRejoinSeconds = 5;
constexpr int kMaxDelaySeconds = 3600;

// Characters a nick may hold after its first one.
bool IsNickText(const char* text) {
  for (const char* c = text; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr("-[]\\`^{}|_", *c))
      return false;
  return true;
}

bool IsWord(const char* text) {
  for (const char* c = text; *c; ++c)
    if (!std::isalpha(static_cast<unsigned char>(*c))) return false;
  return true;
}

// Optional: a bad value is reported and the default stays.
void LoadRecoveryKeys(HostIni* ini, const char* path, IrcSettings* record) {
  char value[kValueBuffer];
  if (ReadText(ini, "NickSuffix", value)) {
    if (*value && std::strlen(value) < sizeof(record->NickSuffix) && IsNickText(value))
      std::strcpy(record->NickSuffix, value);
    else
      ConsolePrint("%s: \"NickSuffix\" must be 1 to 15 nick characters; using \"%s\".\n", path,
                   kDefaultNickSuffix);
  }
  if (ReadText(ini, "NickRegain", value)) {
    if (*value && std::strlen(value) < sizeof(record->NickRegain) && IsWord(value))
      std::strcpy(record->NickRegain, value);
    else
      ConsolePrint(
          "%s: \"NickRegain\" must be one word (GHOST, REGAIN, RECOVER or None); using %s.\n", path,
          kDefaultNickRegain);
  }
  struct {
    const char* key;
    int* field;
  } delays[] = {{"NickCheckSeconds", &record->NickCheckSeconds},
                {"RejoinSeconds", &record->RejoinSeconds}};
  for (auto& delay : delays) {
    int seconds = GameHost::IniGetInt(ini, kSection, delay.key, 0);
    if (seconds >= 1 && seconds <= kMaxDelaySeconds)
      *delay.field = seconds;
    else if (ReadText(ini, delay.key, value))
      ConsolePrint("%s: \"%s\" must be 1 to %d seconds; using the default.\n", path, delay.key,
                   kMaxDelaySeconds);
  }
}

// Loads the file into `record`; false (after its message) when a required key
// is missing or invalid.
bool LoadInto(HostIni* ini, const char* path, IrcSettings* record) {
  char value[kValueBuffer];
  if (!ReadText(ini, "Host", value)) {
    ConsolePrint("Couldn't load %s, \"Host\" not specified.\n", path);
    return false;
  }
  record->Host = HeapStrDup(value);

  int port = GameHost::IniGetInt(ini, kSection, "Port", -1);
  if (port < 1 || port > 65000) {
    ConsolePrint("Couldn't load %s, \"Port\" was invalid or not specified.\n", path);
    return false;
  }
  record->Port = port;

  if (!ReadText(ini, "NSPassword", value)) {
    ConsolePrint("Couldn't load %s, \"NSPassword\" not specified.\n", path);
    return false;
  }
  record->NSPassword = HeapStrDup(value);

  if (!ReadText(ini, "Nick", value)) {
    ConsolePrint("Couldn't load %s, \"Nick\" not specified.\n", path);
    return false;
  }
  record->Nick = HeapStrDup(value);

  char key[8];
  for (int n = 1; n <= kMaxNumberedKeys; ++n) {
    std::snprintf(key, sizeof(key), "C%02d", n);
    if (!ReadText(ini, key, value)) break;
    if (ChannelConfig* channel = ParseChannel(value)) {
      PtrArrayPush(record->Channels, channel);
    } else {
      ConsolePrint(
          "Couldn't load %s, a channel string (C%02d) was invalid. <Channel> <Key|None> "
          "<Access|P|N> [Threshold:~ & @ %% +]\n",
          path, n);
    }
  }
  for (int n = 1; n <= kMaxNumberedKeys; ++n) {
    std::snprintf(key, sizeof(key), "EXC%02d", n);
    if (!ReadText(ini, key, value)) break;
    PtrArrayPush(record->Commands, HeapStrDup(value));
  }
  LoadRecoveryKeys(ini, path, record);
  return true;
}

}  // namespace

void CreateEmptyIrcSettings() {
  FreeRecord(g_IrcSettings);
  g_IrcSettings = NewRecord();
}

void LoadIrcSettings(const char* path) {
  if (!g_IrcSettings) g_IrcSettings = NewRecord();
  HostIni* ini = GameHost::LoadIni(path);
  if (!ini) {
    ConsolePrint("Could not load: %s\n", path);
    return;
  }
  IrcSettings* record = NewRecord();
  bool complete = LoadInto(ini, path, record);
  GameHost::ReleaseIni(ini);
  if (!complete) {
    FreeRecord(record);
    return;
  }
  if (record->Channels->count == 0) ConsolePrint("Couldn't load %s, no channels to join!\n", path);
  FreeRecord(g_IrcSettings);
  g_IrcSettings = record;
}

void FreeIrcSettings() {
  FreeRecord(g_IrcSettings);
  g_IrcSettings = nullptr;
}

const char* IrcNickSuffix() {
  IrcSettings* settings = g_IrcSettings;
  return settings && settings->NickSuffix[0] ? settings->NickSuffix : kDefaultNickSuffix;
}

const char* IrcNickRegainCommand() {
  IrcSettings* settings = g_IrcSettings;
  const char* command =
      settings && settings->NickRegain[0] ? settings->NickRegain : kDefaultNickRegain;
  return strcasecmp(command, "None") == 0 ? nullptr : command;
}

int IrcNickCheckSeconds() {
  IrcSettings* settings = g_IrcSettings;
  return settings && settings->NickCheckSeconds > 0 ? settings->NickCheckSeconds
                                                    : kDefaultNickCheckSeconds;
}

int IrcRejoinSeconds() {
  IrcSettings* settings = g_IrcSettings;
  return settings && settings->RejoinSeconds > 0 ? settings->RejoinSeconds : kDefaultRejoinSeconds;
}

char GetChannelClass(const char* channel) {
  if (!channel || !g_IrcSettings || !g_IrcSettings->Channels) return 0;
  PtrArray* channels = g_IrcSettings->Channels;
  for (int i = 0; i < channels->count; ++i) {
    auto* config = static_cast<ChannelConfig*>(channels->items[i]);
    if (strcasecmp(config->Name, channel) == 0) return config->Class;
  }
  return 0;
}

}  // namespace brox
