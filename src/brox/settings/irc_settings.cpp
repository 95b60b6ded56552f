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
uint64_t g_settingsVersion = 0;  // written with g_IrcSettings
}  // namespace

uint64_t IrcSettingsVersion() { return g_settingsVersion; }

namespace {

constexpr int kValueBuffer = 128;  // values hold at most 127 characters
constexpr int kPathBuffer = 1024;  // file names for the TLS keys
constexpr int kMaxNumberedKeys = 63;
constexpr const char* kSection = "IRC";
constexpr const char* kMissing = "ERR";

// One optional number of the transport limits: its key, where it goes, its
// default and the values it may take.
struct LimitKey {
  const char* Key;
  int IrcSettings::*Field;
  int Default;
  int Min;
  int Max;
};

constexpr LimitKey kLimitKeys[] = {
    {"ConnectTimeout", &IrcSettings::ConnectTimeout, kDefaultConnectTimeout, 1, 300},
    {"FloodLineTime", &IrcSettings::FloodLineTime, kDefaultFloodLineTime, 0, 60000},
    {"FloodBytesPerSecond", &IrcSettings::FloodBytesPerSecond, kDefaultFloodBytesPerSecond, 0,
     100000},
    {"FloodBurstTime", &IrcSettings::FloodBurstTime, kDefaultFloodBurstTime, 0, 600000},
    {"SendQueueBytes", &IrcSettings::SendQueueBytes, kDefaultSendQueueBytes, 4096, 4194304},
    {"SendStallTimeout", &IrcSettings::SendStallTimeout, kDefaultSendStallTimeout, 1, 3600},
    {"KeepAliveIdle", &IrcSettings::KeepAliveIdle, kDefaultKeepAliveIdle, 1, 3600},
    {"KeepAliveTimeout", &IrcSettings::KeepAliveTimeout, kDefaultKeepAliveTimeout, 1, 3600},
    {"HeldLines", &IrcSettings::HeldLines, kDefaultHeldLines, 0, 10000},
    {"HeldLineAge", &IrcSettings::HeldLineAge, kDefaultHeldLineAge, 1, 86400},
    {"JoinWait", &IrcSettings::JoinWait, kDefaultJoinWait, 0, 3600},
    {"InboundLines", &IrcSettings::InboundLines, kDefaultInboundLines, 16, 20000},
    {"QuitTime", &IrcSettings::QuitTime, kDefaultQuitTime, 0, 10000},
    {"FeedLineAge", &IrcSettings::FeedLineAge, kDefaultFeedLineAge, 0, 3600},
    {"CommandBurst", &IrcSettings::CommandBurst, kDefaultCommandBurst, 0, 100},
    {"CommandInterval", &IrcSettings::CommandInterval, kDefaultCommandInterval, 0, 600000},
};

IrcSettings* NewRecord() {
  auto* record = static_cast<IrcSettings*>(BroxAlloc(sizeof(IrcSettings)));
  record->Commands = PtrArrayCreate();
  record->Channels = PtrArrayCreate();
  for (const LimitKey& limit : kLimitKeys) record->*limit.Field = limit.Default;
  record->TlsVerify = true;
  return record;
}

// The transport limits: a missing key keeps its default; a value out of its
// range is reported and the default used instead.
void LoadLimits(HostIni* ini, const char* path, IrcSettings* record) {
  for (const LimitKey& limit : kLimitKeys) {
    int value = GameHost::IniGetInt(ini, kSection, limit.Key, limit.Default);
    if (value < limit.Min || value > limit.Max) {
      ConsolePrint("%s: \"%s\" = %d is out of range (%d to %d); using %d.\n", path, limit.Key,
                   value, limit.Min, limit.Max, limit.Default);
      value = limit.Default;
    }
    record->*limit.Field = value;
  }
}

void FreeRecord(IrcSettings* record) {
  if (!record) return;
  BroxFree(record->Host);
  BroxFree(record->NSPassword);
  BroxFree(record->Nick);
  BroxFree(record->TlsCaFile);
  BroxFree(record->TlsFingerprint);
  BroxFree(record->TlsClientCert);
  BroxFree(record->TlsClientKey);
  BroxFree(record->SaslAccount);
  if (record->SaslPassword) {
    std::memset(record->SaslPassword, 0, std::strlen(record->SaslPassword));
    BroxFree(record->SaslPassword);
  }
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

// A heap copy of an optional text key; null when it is missing or empty.
template <int N>
char* ReadOptional(HostIni* ini, const char* key) {
  char buffer[N];
  GameHost::IniGetString(ini, kSection, key, "", buffer, N);
  return buffer[0] ? HeapStrDup(buffer) : nullptr;
}

// The TLS and SASL keys; problems are printed and leave the safe choice.
void LoadSecurity(HostIni* ini, const char* path, IrcSettings* record) {
  record->Tls = GameHost::IniGetBool(ini, kSection, "TLS", false);
  record->TlsVerify = GameHost::IniGetBool(ini, kSection, "TLSVerify", true);
  record->TlsCaFile = ReadOptional<kPathBuffer>(ini, "TLSCAFile");
  record->TlsFingerprint = ReadOptional<kValueBuffer>(ini, "TLSFingerprint");
  record->TlsClientCert = ReadOptional<kPathBuffer>(ini, "TLSClientCert");
  record->TlsClientKey = ReadOptional<kPathBuffer>(ini, "TLSClientKey");

  char mechanism[kValueBuffer];
  GameHost::IniGetString(ini, kSection, "SASLMechanism", "PLAIN", mechanism, kValueBuffer);
  record->SaslExternal = strcasecmp(mechanism, "EXTERNAL") == 0;
  if (!record->SaslExternal && strcasecmp(mechanism, "PLAIN") != 0)
    ConsolePrint("Couldn't load %s, \"SASLMechanism\" must be PLAIN or EXTERNAL; using PLAIN.\n",
                 path);
  record->SaslAccount = ReadOptional<kValueBuffer>(ini, "SASLAccount");
  record->SaslPassword = ReadOptional<kValueBuffer>(ini, "SASLPassword");
  if (!record->SaslPassword) record->SaslPassword = HeapStrDup(record->NSPassword);
  if (record->SaslExternal) {
    record->Sasl = record->Tls && record->TlsClientCert;
    if (!record->Sasl)
      ConsolePrint(
          "Couldn't load %s, SASL EXTERNAL needs \"TLS\" and \"TLSClientCert\"; no SASL login.\n",
          path);
  } else {
    record->Sasl = record->SaslAccount != nullptr;
  }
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
  LoadSecurity(ini, path, record);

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
    // The operator writes the colour byte as ":colour:".
    PtrArrayPush(record->Commands, ReplaceAll(HeapStrDup(value), ":colour:", "\x03"));
  }
  LoadLimits(ini, path, record);
  LoadRecoveryKeys(ini, path, record);
  return true;
}

}  // namespace

void CreateEmptyIrcSettings() {
  FreeRecord(g_IrcSettings);
  g_IrcSettings = NewRecord();
  ++g_settingsVersion;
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
  ++g_settingsVersion;
}

void FreeIrcSettings() {
  FreeRecord(g_IrcSettings);
  g_IrcSettings = nullptr;
  ++g_settingsVersion;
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
