// The bot's nick: alternatives while registering when the configured nick is
// taken or refused, and getting the configured one back afterwards (NickServ
// when there is a password, then MONITOR or ISON, and the holder's QUIT or
// NICK). The usual holder is the bot's own ghost from its previous connection.
//
// Game thread, IrcLock held (inside the drain). Nothing waits: follow-ups are
// due times that IrcLinkTick checks.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/console.h"
#include "irc/link_state.h"
#include "irc/outbound.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/irc_settings.h"

namespace brox {
namespace {

// Alternatives tried before registration; then the server drops the
// unregistered link and the reconnection starts over.
constexpr int kMaxNickTries = 20;
// The nick length every server takes (RFC 1459), assumed after an erroneous
// refusal while the server's own is unknown.
constexpr size_t kClassicNickLen = 9;
// Base of the alternatives once the configured nick is refused for its
// characters, not its length.
constexpr const char* kFallbackBase = "Brox";
// After asking NickServ, the nick is asked for this much later.
constexpr int kRegainFollowUpSeconds = 2;
// Recovery starts at the end of the MOTD (005 known), or this long after the
// welcome when a server sends none.
constexpr int kRecoveryStartSeconds = 3;

int g_rememberedNickLen = 0;

const char* ConfiguredNick() {
  return g_IrcSettings && g_IrcSettings->Nick ? g_IrcSettings->Nick : "";
}

size_t NickLimit(const IrcLinkState* state) {
  if (state->NickLen > 0) return static_cast<size_t>(state->NickLen);
  if (g_rememberedNickLen > 0) return static_cast<size_t>(g_rememberedNickLen);
  return state->ShortLimit ? kClassicNickLen : 0;
}

// `base` cut so that `suffix` fits within `limit` (0: no limit), then `suffix`.
char* Compose(const char* base, const char* suffix, size_t limit) {
  size_t suffixLength = std::strlen(suffix);
  size_t baseLength = std::strlen(base);
  if (limit > 0) {
    size_t room = limit > suffixLength ? limit - suffixLength : 1;
    baseLength = Utf8CutLength(base, std::min(room, baseLength));
  }
  char* nick = static_cast<char*>(BroxAlloc(baseLength + suffixLength + 1));
  std::memcpy(nick, base, baseLength);
  std::memcpy(nick + baseLength, suffix, suffixLength + 1);
  return nick;
}

// The next nick to ask for while registering: the configured nick (or the
// fallback base), cut to the limit, with no suffix while it has only been
// too long, then the suffix, then the suffix and 1, 2, ...
char* Alternative(const IrcLinkState* state) {
  char suffix[32] = "";
  int n = state->InUseRefusals;
  if (n == 1)
    std::snprintf(suffix, sizeof(suffix), "%s", IrcNickSuffix());
  else if (n > 1)
    std::snprintf(suffix, sizeof(suffix), "%s%d", IrcNickSuffix(), n - 1);
  return Compose(state->FallbackBase ? kFallbackBase : ConfiguredNick(), suffix, NickLimit(state));
}

void SetCurrent(IrcLinkState* state, const char* nick) {
  BroxFree(state->CurrentNick);
  state->CurrentNick = HeapStrDup(nick);
}

bool HasPassword(IrcConnection* connection) REQUIRES(g_IrcLock) {
  return connection->NSPassword && *connection->NSPassword;
}

bool Recovering(const IrcLinkState* state) {
  return state->Registered && !state->TargetRefused && !OnTargetNick(state);
}

void AskForTarget(const IrcLinkState* state) {
  char* target = TargetNick(state);
  IrcSendRaw("NICK %s\n", target);
  BroxFree(target);
}

// Whether `list` (words separated by `separator`) names the configured nick.
bool ListNamesTarget(const IrcLinkState* state, const char* list, char separator) {
  char* target = TargetNick(state);
  PtrArray* words = SplitString(list, separator);
  bool found = false;
  for (int i = 0; i < words->count && !found; ++i) {
    // MONITOR lists may carry "nick!user@host".
    char* word = HeapStrDup(WordAt(words, i));
    if (char* bang = std::strchr(word, '!')) *bang = '\0';
    found = IrcEqual(state, word, target);
    BroxFree(word);
  }
  FreeWords(words);
  BroxFree(target);
  return found;
}

void StartRecovery(IrcConnection* connection, LinkClock::time_point now) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  state->RecoveryStarted = true;
  if (OnTargetNick(state)) return;
  char* target = TargetNick(state);
  ConsolePrint("[Brox] Registered as %s; taking %s back when it is free\n", state->CurrentNick,
               target);
  if (state->HasMonitor && !state->Monitoring) {
    IrcSendRaw("MONITOR + %s\n", target);
    state->Monitoring = true;
  }
  const char* regain = IrcNickRegainCommand();
  if (regain && HasPassword(connection)) {
    // The password goes on the wire only, never to the console.
    IrcSendRaw("PRIVMSG NickServ :%s %s %s\n", regain, target, connection->NSPassword);
    ConsolePrint("[Brox] Asked NickServ to free %s (%s)\n", target, regain);
    state->RegainFollowUp = true;
    state->NextNickCheck = now + std::chrono::seconds(kRegainFollowUpSeconds);
  } else {
    state->NextNickCheck = now;  // a first check at once
  }
  BroxFree(target);
}

}  // namespace

void RememberNickLen(int length) { g_rememberedNickLen = length; }

char* TargetNick(const IrcLinkState* state) {
  return Compose(ConfiguredNick(), "", state->NickLen > 0 ? state->NickLen : 0);
}

bool OnTargetNick(const IrcLinkState* state) {
  char* target = TargetNick(state);
  bool on = IrcEqual(state, state->CurrentNick, target);
  BroxFree(target);
  return on;
}

void NickRefused(IrcConnection* connection, const char* numeric, const char* nick)
    REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (state->Registered) {
    // Our own request for the configured nick: in use, keep watching;
    // erroneous, it will never be ours on this server.
    char* target = TargetNick(state);
    if (std::strcmp(numeric, "432") == 0 && nick && IrcEqual(state, nick, target) &&
        !state->TargetRefused) {
      state->TargetRefused = true;
      ConsolePrint("[Brox] The server refuses the nick %s; staying %s\n", target,
                   state->CurrentNick);
    }
    BroxFree(target);
    return;
  }
  if (state->GaveUpOnNicks) return;
  if (nick && !IrcEqual(state, nick, state->CurrentNick)) return;  // not our latest request
  const char* why = "is in use";
  if (std::strcmp(numeric, "432") == 0) {
    why = "was refused";
    size_t limit = NickLimit(state);
    size_t length = std::strlen(state->CurrentNick);
    if (limit == 0 && length > kClassicNickLen)
      state->ShortLimit = true;  // perhaps too long: try the classic length
    else if (limit == 0 || length <= limit)
      state->FallbackBase = true;  // short enough: its characters are refused
  } else {
    if (std::strcmp(numeric, "437") == 0) why = "is unavailable";
    ++state->InUseRefusals;
  }
  if (++state->NickTries > kMaxNickTries) {
    state->GaveUpOnNicks = true;
    ConsolePrint("[Brox] No nick was accepted after %d tries\n", kMaxNickTries);
    return;
  }
  char* next = Alternative(state);
  for (int guard = 0; guard < 3 && IrcEqual(state, next, state->CurrentNick); ++guard) {
    BroxFree(next);
    ++state->InUseRefusals;
    next = Alternative(state);
  }
  ConsolePrint("[Brox] Nick %s %s; trying %s\n", state->CurrentNick, why, next);
  SetCurrent(state, next);
  IrcSendRaw("NICK %s\n", next);
  BroxFree(next);
}

bool NickAtWelcome(IrcConnection* connection, const char*) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  state->RecoveryDue = LinkClock::now() + std::chrono::seconds(kRecoveryStartSeconds);
  return OnTargetNick(state);
}

void OwnNickChanged(IrcConnection* connection, const char* nick) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  SetCurrent(state, nick);
  if (!OnTargetNick(state)) {
    // Renamed by the server or services: work to get ours back again.
    state->RecoveryStarted = false;
    state->RegainFollowUp = false;
    state->RecoveryDue = LinkClock::now();
    return;
  }
  ConsolePrint("[Brox] Took back the nick %s\n", nick);
  state->RegainFollowUp = false;
  if (state->Monitoring) {
    IrcSendRaw("MONITOR - %s\n", nick);
    state->Monitoring = false;
  }
  if (HasPassword(connection) && !connection->SaslLoggedIn)
    IrcSendRaw("PRIVMSG NickServ :IDENTIFY %s\n", connection->NSPassword);
}

void NickFreed(IrcConnection* connection, const char* nick) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (!Recovering(state)) return;
  char* target = TargetNick(state);
  if (IrcEqual(state, nick, target)) AskForTarget(state);
  BroxFree(target);
}

void IsonReply(IrcConnection* connection, const char* nicks) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (Recovering(state) && state->RecoveryStarted && !ListNamesTarget(state, nicks, ' '))
    AskForTarget(state);
}

void MonitorOffline(IrcConnection* connection, const char* targets) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (Recovering(state) && ListNamesTarget(state, targets, ',')) AskForTarget(state);
}

void MonitorAvailable(IrcConnection* connection) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (!Recovering(state) || !state->RecoveryStarted || state->Monitoring) return;
  char* target = TargetNick(state);
  IrcSendRaw("MONITOR + %s\n", target);
  state->Monitoring = true;
  BroxFree(target);
}

void NickTick(IrcConnection* connection, LinkClock::time_point now) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (!Recovering(state)) return;
  if (!state->RecoveryStarted) {
    if (state->MotdDone || now >= state->RecoveryDue) StartRecovery(connection, now);
    return;
  }
  if (now < state->NextNickCheck) return;
  state->NextNickCheck = now + std::chrono::seconds(IrcNickCheckSeconds());
  if (state->RegainFollowUp) {
    state->RegainFollowUp = false;
    AskForTarget(state);
    return;
  }
  if (state->Monitoring) return;  // the server tells us (731)
  char* target = TargetNick(state);
  IrcSendRaw("ISON %s\n", target);
  BroxFree(target);
}

}  // namespace brox
