// IRC.ini: the IRC server, the bot's nick, the channels to join with their
// output class, and the raw lines sent after registration. Read once at
// start-up (a rehash does not re-read it); read-only afterwards.
#pragma once

#include "runtime/ptr_array.h"

namespace brox {

// One "C%02d" key: "<Channel> <Key|None> <Access|P|N> [Threshold]".
struct ChannelConfig {
  char* Name;  // heap text, e.g. "#brox"
  char* Key;   // heap text; "None" when the channel has no key (sent as written)
  char Class;  // 'a', 'A', 'p' or 'P', as written
};

struct IrcSettings {
  char* Host;          // heap text; null in the empty record
  int Port;            // 1 to 65000; 0 in the empty record
  char* NSPassword;    // heap text; only ever sent in the IDENTIFY line
  char* Nick;          // heap text; used for NICK and USER
  PtrArray* Commands;  // heap texts: raw lines ("EXC%02d") without line end
  PtrArray* Channels;  // ChannelConfig*, in key order

  // Nick recovery and rejoining (optional keys; empty or 0 means the default,
  // see the accessors below).
  char NickSuffix[16];   // NickSuffix: appended to make an alternative nick
  char NickRegain[16];   // NickRegain: NickServ command that frees the nick, or None
  int NickCheckSeconds;  // NickCheckSeconds: how often to ask whether the nick is free
  int RejoinSeconds;     // RejoinSeconds: first wait before rejoining after a kick
};

// The current record: the empty one until LoadIrcSettings succeeds; null
// before CreateEmptyIrcSettings and after FreeIrcSettings. Game thread writes
// it (start-up, shut-down); the reconnect job reads it on the worker.
extern IrcSettings* g_IrcSettings;

// Installs an empty record (no host, empty lists), freeing any previous one.
void CreateEmptyIrcSettings();
// Reads the file at `path`; problems are printed on the console. On success the
// new record replaces the current one; otherwise the current one stays.
void LoadIrcSettings(const char* path);
// Frees the current record with all its texts and lists; g_IrcSettings is null after.
void FreeIrcSettings();
// Class of the first configured channel named `channel` (case-insensitive), or
// 0 for a channel that is not configured (or a null name).
char GetChannelClass(const char* channel);

// The nick recovery and rejoin settings with their defaults applied: suffix
// "_", NickServ command "GHOST" (null for None), 30 s between nick checks,
// 5 s before the first rejoin. Any thread that may read g_IrcSettings.
const char* IrcNickSuffix();
const char* IrcNickRegainCommand();
int IrcNickCheckSeconds();
int IrcRejoinSeconds();

}  // namespace brox
