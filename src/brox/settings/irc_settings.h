// IRC.ini: the IRC server, the bot's nick, the channels to join with their
// output class, and the raw lines sent after registration. Read once at
// start-up (a rehash does not re-read it); read-only afterwards.
#pragma once

#include <cstdint>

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

  // Transport limits. Every key is optional; the defaults are safe on the
  // large networks (see config/IRC.ini for what each one does).
  int ConnectTimeout;       // seconds a connect (resolve and TCP) may take
  int FloodLineTime;        // ms each line sent costs; 0 turns pacing off
  int FloodBytesPerSecond;  // a line costs one second more per this many bytes; 0: length free
  int FloodBurstTime;       // ms of cost that may run ahead of the clock (the burst)
  int SendQueueBytes;       // bound of the outbound queue
  int SendStallTimeout;     // seconds the server may take none of our bytes
  int KeepAliveIdle;        // seconds of silence from the server before we PING it
  int KeepAliveTimeout;     // seconds to wait for any answer to that PING
  int HeldLines;            // broadcasts kept while the link is down or not yet joined
  int HeldLineAge;          // seconds such a line stays worth sending
  int JoinWait;      // seconds after connecting before held lines go to the channels joined so far
  int InboundLines;  // bound of the inbound queue (channel messages past it are dropped)
  int QuitTime;      // ms at unload for queued replies, alerts and feed lines before the QUIT
  int FeedLineAge;   // seconds a feed or report line may wait to be sent; 0: no limit
  int CommandBurst;  // commands one speaker may give at once from IRC; 0: no budget
  int CommandInterval;  // ms after which a speaker has one more command

  // Nick recovery and rejoining (optional keys; empty or 0 means the default,
  // see the accessors below).
  char NickSuffix[16];   // NickSuffix: appended to make an alternative nick
  char NickRegain[16];   // NickRegain: NickServ command that frees the nick, or None
  int NickCheckSeconds;  // NickCheckSeconds: how often to ask whether the nick is free
  int RejoinSeconds;     // RejoinSeconds: first wait before rejoining after a kick

  // Transport security (all optional). Texts are heap copies; a missing or
  // empty key leaves null.
  bool Tls;              // "TLS": connect with TLS (default no)
  bool TlsVerify;        // "TLSVerify": check the server's certificate (default yes)
  char* TlsCaFile;       // "TLSCAFile": PEM file of trusted CAs; null: the system store
  char* TlsFingerprint;  // "TLSFingerprint": pinned SHA-256 of the server's certificate
  char* TlsClientCert;   // "TLSClientCert": PEM client certificate (for SASL EXTERNAL)
  char* TlsClientKey;    // "TLSClientKey": its key; null when it is in the certificate file

  // SASL login during registration: on when SASLAccount is set (PLAIN), or
  // with SASLMechanism EXTERNAL and a client certificate.
  bool Sasl;
  bool SaslExternal;   // "SASLMechanism" EXTERNAL; else PLAIN
  char* SaslAccount;   // "SASLAccount"; null: none (EXTERNAL takes the certificate's)
  char* SaslPassword;  // "SASLPassword", default NSPassword; never printed or logged
};

// Defaults of the transport limits.
constexpr int kDefaultConnectTimeout = 10;
constexpr int kDefaultFloodLineTime = 2000;
constexpr int kDefaultFloodBytesPerSecond = 120;
constexpr int kDefaultFloodBurstTime = 10000;
constexpr int kDefaultSendQueueBytes = 65536;
constexpr int kDefaultSendStallTimeout = 60;
constexpr int kDefaultKeepAliveIdle = 90;
constexpr int kDefaultKeepAliveTimeout = 60;
constexpr int kDefaultHeldLines = 200;
constexpr int kDefaultHeldLineAge = 300;
constexpr int kDefaultJoinWait = 30;
constexpr int kDefaultInboundLines = 1000;
constexpr int kDefaultQuitTime = 2000;
constexpr int kDefaultFeedLineAge = 60;
constexpr int kDefaultCommandBurst = 4;
constexpr int kDefaultCommandInterval = 2000;

// The current record: the empty one until LoadIrcSettings succeeds; null
// before CreateEmptyIrcSettings and after FreeIrcSettings. Written on the game
// thread only before the IRC link thread starts and after it has stopped (the
// link thread reads it without a lock); a change in between goes through
// ChangeIrcSettings (irc/connection.h), which refuses it while the link runs.
extern IrcSettings* g_IrcSettings;

// Installs an empty record (no host, empty lists, default transport limits),
// freeing any previous one.
void CreateEmptyIrcSettings();
// Reads the file at `path`; problems are printed on the console. On success the
// new record replaces the current one; otherwise the current one stays.
void LoadIrcSettings(const char* path);
// Frees the current record with all its texts and lists; g_IrcSettings is null after.
void FreeIrcSettings();
// Changes each time one of the three above replaces the record, so that
// what was worked out from it (the routes of broadcasts) is worked out anew.
uint64_t IrcSettingsVersion();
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
