// What the link knows about its server and itself beyond the channel lists:
// the bot's nick and how to get the configured one back, the server's
// features (005), NAMES replies being collected, and rejoins waiting after a
// kick. One record per connection, made on its first line and freed with it.
//
// Threads: game thread only, IrcLock held (inside the drain), like the line
// handler. Nothing here blocks: delayed actions are due times that the drain
// checks (IrcLinkTick).
#pragma once

#include <chrono>

#include "irc/connection.h"

namespace brox {

using LinkClock = std::chrono::steady_clock;

enum class CaseMapping { Ascii, Rfc1459, StrictRfc1459 };

// One channel's NAMES reply while its 353 lines arrive; applied at 366.
struct PendingNames {
  char* Channel;      // heap text, as in the 353 lines
  PtrArray* Members;  // ChannelMember*
};

// A channel the bot was kicked from: when to rejoin, and the backoff.
struct Rejoin {
  char* Channel;                   // heap text, as in the KICK line
  int DelaySeconds;                // the delay used for the latest kick or failure
  LinkClock::time_point Due;       // when the JOIN goes out (while Waiting)
  LinkClock::time_point JoinedAt;  // last successful join; epoch when none
  bool Waiting;                    // a JOIN is due at Due
  bool Sent;                       // a JOIN went out and has had no answer yet
};

// A command from a nick whose moderator line names a services account, held
// while the server is asked afresh whom he is logged in to: without
// account-notify (or account tags) a logout since the last answer would go
// unseen. Released with the answer, or at Due without it (then it runs as
// from a speaker whose account is not known, which no such line speaks for).
struct AccountCheck {
  char* Nick;    // heap texts, as in the message
  char* Source;  // "nick!user@host", for the command budget
  char* Channel;
  char* Text;
  // With WHOIS: the ends of WHOIS replies (318) for the nick still to come
  // before the one that answers this check. With WHOX (a token of its own): 0.
  int EndsLeft;
  LinkClock::time_point Due;
};

// WHOIS queries for one nick sent and not yet answered (318).
struct WhoisAsked {
  char Nick[64];
  int Count;
};
constexpr int kWhoisAskedNicks = 16;

struct IrcLinkState {
  // The bot's nick as the server knows it (before the welcome: the nick last
  // asked for). Heap text.
  char* CurrentNick;
  // The nick the bot had before its latest nick change (heap text), or null:
  // an echo of a line sent under it may still come.
  char* PreviousNick;
  bool Registered;  // the welcome (001) arrived
  // Before registration: nicks refused as in use or unavailable, and whether
  // an erroneous refusal of a short enough nick sent us to the fallback base.
  int InUseRefusals;
  int NickTries;
  bool FallbackBase;
  bool ShortLimit;                    // 432 with no known NICKLEN: assume the classic 9
  bool GaveUpOnNicks;                 // no alternative left before registration
  bool TargetRefused;                 // the server refused the configured nick as erroneous
  bool MotdDone;                      // end of the MOTD (376/422): the 005 lines have arrived
  bool RecoveryStarted;               // registered under another nick and working to get ours back
  bool Monitoring;                    // "MONITOR +" sent for the configured nick
  bool RegainFollowUp;                // NickServ was asked; NICK goes out at NextNickCheck
  LinkClock::time_point RecoveryDue;  // recovery starts then at the latest
  LinkClock::time_point NextNickCheck;

  // Server features from 005 (defaults until it says otherwise).
  char PrefixModes[16];    // mode letters, highest first ("qaohv")
  char PrefixSymbols[16];  // their symbols, same order ("~&@%+")
  char* ChanModes;         // heap text "A,B,C,D" (modes with and without a parameter)
  int NickLen;             // 0 while unknown
  bool HasMonitor;
  bool MultiPrefix;  // multi-prefix acknowledged: NAMES gives every status
  // Account tracking: the capabilities the server acknowledged, and WHOX
  // (005) for asking when they are missing.
  bool AccountNotify;
  bool ExtendedJoin;
  bool AccountTag;
  bool HasWhox;
  bool HasServices;  // the server offers services accounts (sasl or an account capability)
  CaseMapping Mapping;
  // Channels one PRIVMSG may name, comma-separated (TARGMAX for PRIVMSG, or
  // MAXTARGETS); 0 or 1: one PRIVMSG per channel.
  int MessageTargets;

  PtrArray* Checks;  // AccountCheck*, oldest first (a bounded number)
  WhoisAsked Asked[kWhoisAskedNicks];
  PtrArray* Pending;  // PendingNames*
  PtrArray* Rejoins;  // Rejoin*
  PtrArray* Refused;  // heap texts: channels whose latest JOIN the server refused
};

// The record of `connection`, made on first use. Never null.
IrcLinkState* LinkStateOf(IrcConnection* connection) REQUIRES(g_IrcLock);
// Frees the record of `connection` (none is fine). Called when the connection
// is freed.
void FreeLinkState(IrcConnection* connection) REQUIRES(g_IrcLock);
// Runs the delayed actions that are due (rejoins, nick checks). Called by the
// drain after its lines; cheap when nothing is due.
void IrcLinkTick(IrcConnection* connection) REQUIRES(g_IrcLock);

// True when the server refused the bot's latest JOIN of `channel` (banned,
// full, wrong key...) and the bot has not joined it since: a channel whose
// join has settled either way. IrcLock held.
bool IrcJoinRefused(IrcConnection* connection, const char* channel) REQUIRES(g_IrcLock);

// ---- shared between the inbound handler and nick recovery ----

// Nick or channel equality under the server's CASEMAPPING.
bool IrcEqual(const IrcLinkState* state, const char* a, const char* b);
// The configured nick, cut to the server's NICKLEN when known. Heap text.
char* TargetNick(const IrcLinkState* state);
bool OnTargetNick(const IrcLinkState* state);

// Nick recovery (nick_recovery.cpp).
// The last NICKLEN a server announced (process-wide): it bounds alternative
// nicks before the next server says its own. 0 while none did.
void RememberNickLen(int length);
// 433, 432 or 437 for `nick`.
void NickRefused(IrcConnection* connection, const char* numeric, const char* nick)
    REQUIRES(g_IrcLock);
// The welcome: recovery starts when the bot registered under another nick.
// Returns true when the IDENTIFY line should be sent (on the configured nick).
bool NickAtWelcome(IrcConnection* connection, const char* nick) REQUIRES(g_IrcLock);
// The bot's own nick changed to `nick`.
void OwnNickChanged(IrcConnection* connection, const char* nick) REQUIRES(g_IrcLock);
// Someone else's nick `nick` is gone (QUIT or NICK away from it).
void NickFreed(IrcConnection* connection, const char* nick) REQUIRES(g_IrcLock);
// 303 (ISON) or 731 (MONITOR offline) lists.
void IsonReply(IrcConnection* connection, const char* nicks) REQUIRES(g_IrcLock);
void MonitorOffline(IrcConnection* connection, const char* targets) REQUIRES(g_IrcLock);
// 005 said MONITOR is there.
void MonitorAvailable(IrcConnection* connection) REQUIRES(g_IrcLock);
void NickTick(IrcConnection* connection, LinkClock::time_point now) REQUIRES(g_IrcLock);

}  // namespace brox
