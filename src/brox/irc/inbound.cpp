// Lines from the IRC server, handled on the game thread inside the drain:
// keep-alive, registration, the bot's channels with their members and every
// member's status, nick changes, kicks with rejoin, join failures, and channel
// messages for the command dispatcher.
//
// The member lists follow every JOIN, PART, KICK, QUIT, NICK and MODE, and a
// NAMES reply replaces a channel's list once it is complete (366), so a
// member's status is always what the server last said.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "host/console.h"
#include "irc/connection.h"
#include "irc/link_internal.h"
#include "irc/link_state.h"
#include "irc/outbound.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/irc_settings.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"

namespace brox {
namespace {

constexpr const char* kVersion = BROX_VERSION;  // from the CMake project
constexpr const char* kAccessSymbols = "+%@&~";
// The most channels one PRIVMSG names, whatever the server allows.
constexpr int kMostMessageTargets = 8;  // the statuses IRC access is built on
constexpr const char* kDefaultPrefixModes = "qaohv";
constexpr const char* kDefaultPrefixSymbols = "~&@%+";
constexpr const char* kDefaultChanModes = "beI,k,l,imnpst";
constexpr const char* kChannelTypes = "#&+!";
constexpr int kMaxRejoinSeconds = 300;
// Joined at least this long: the next kick starts the backoff over.
constexpr int kSettledSeconds = 300;
// NAMES replies being collected at once (one per channel).
constexpr int kMaxPendingNames = 64;
// Members one channel list holds, however many a server names or lets join:
// a NAMES reply that never ends, or a flood of joins, cannot fill the memory.
// Past it a newcomer is not listed (his channel lines are not handled).
constexpr int kMaxChannelMembers = 8192;
constexpr size_t kConsoleTextChars = 200;  // texts from IRC users shown on the console
// The token of Brox's WHOX queries ("WHO <mask> %tna,152"): its 354 replies
// carry it, so a reply to somebody else's WHO is never taken for ours.
constexpr const char* kWhoToken = "152";
// The token of the WHOX queries that check a command's speaker afresh: only
// their reply releases the command.
constexpr const char* kCheckToken = "153";
// Commands held for an account check at once, and how long each waits.
constexpr int kMaxAccountChecks = 16;
constexpr int kAccountCheckSeconds = 10;
// The capabilities Brox follows accounts with, when the server offers them.
constexpr const char* kAccountCaps[] = {"account-notify", "extended-join", "account-tag"};

// The account tag of the line being handled (IRCv3 message tags), set by
// HandleIrcLine before the line's handler runs. Game thread, IrcLock held.
bool g_lineHasAccount = false;
char g_lineAccount[64] = "";

bool Is(const char* word, const char* expected) { return word && std::strcmp(word, expected) == 0; }

const char* StripColon(const char* word) { return word && *word == ':' ? word + 1 : word; }

void SetText(char** field, const char* value) {
  BroxFree(*field);
  *field = HeapStrDup(value);
}

// The nick of a message prefix (":nick!user@host"): without its first
// character, cut at the first "!". New heap text.
char* NickOfPrefix(const char* prefix) {
  const char* start = *prefix ? prefix + 1 : prefix;
  const char* bang = std::strchr(start, '!');
  size_t length = bang ? static_cast<size_t>(bang - start) : std::strlen(start);
  char* nick = static_cast<char*>(BroxAlloc(length + 1));
  std::memcpy(nick, start, length);
  return nick;
}

// Words from n on joined with spaces, without the first character (the colon
// of a trailing parameter). New heap text; empty when there are none.
char* TrailingText(PtrArray* words, int n) {
  char* joined = JoinTokensFrom(words, n);
  if (!joined) return HeapStrDup("");
  if (!*joined) return joined;
  std::memmove(joined, joined + 1, std::strlen(joined));
  return joined;
}

// Words from n on joined with spaces, a leading colon removed when there is
// one. New heap text; empty when there are none.
char* ParamFrom(PtrArray* words, int n) {
  char* joined = JoinTokensFrom(words, n);
  if (!joined) return HeapStrDup("");
  if (*joined == ':') std::memmove(joined, joined + 1, std::strlen(joined));
  return joined;
}

// A text from an IRC user for the console: control bytes shown as '?', cut.
void ConsoleSafe(const char* text, char (&out)[kConsoleTextChars + 1]) {
  size_t n = 0;
  for (; text[n] && n < kConsoleTextChars; ++n) {
    unsigned char c = static_cast<unsigned char>(text[n]);
    out[n] = (c < 0x20 || c == 0x7f) ? '?' : text[n];
  }
  out[n] = '\0';
}

// ---- members ----

char ModeOf(const char* statuses) {
  for (const char* s = statuses; *s; ++s)
    if (std::strchr(kAccessSymbols, *s)) return *s;
  return 0;
}

// Sets or clears `symbol` in the member's statuses, keeping PREFIX order.
void SetStatus(const IrcLinkState* state, ChannelMember* member, char symbol, bool on) {
  char kept[sizeof(member->Statuses)];
  size_t n = 0;
  for (const char* s = state->PrefixSymbols; *s && n + 1 < sizeof(kept); ++s) {
    bool had = std::strchr(member->Statuses, *s) != nullptr;
    if (*s == symbol ? on : had) kept[n++] = *s;
  }
  kept[n] = '\0';
  std::memcpy(member->Statuses, kept, n + 1);
  member->Mode = ModeOf(member->Statuses);
}

ChannelMember* NewMember(const char* nick, const char* statuses) {
  auto* member = static_cast<ChannelMember*>(BroxAlloc(sizeof(ChannelMember)));
  member->Nick = HeapStrDup(nick);
  size_t n = std::min(std::strlen(statuses), sizeof(member->Statuses) - 1);
  std::memcpy(member->Statuses, statuses, n);
  member->Statuses[n] = '\0';
  member->Mode = ModeOf(member->Statuses);
  return member;
}

void FreeMembers(PtrArray* members) {
  for (int i = 0; i < members->count; ++i)
    BroxFree(static_cast<ChannelMember*>(members->items[i])->Nick);
  PtrArrayFreeAll(members);
}

void FreeJoined(JoinedChannel* channel) {
  FreeMembers(channel->Members);
  BroxFree(channel->Members);
  BroxFree(channel->Name);
  BroxFree(channel);
}

int FindMember(const IrcLinkState* state, PtrArray* members, const char* nick) {
  for (int i = 0; i < members->count; ++i)
    if (IrcEqual(state, static_cast<ChannelMember*>(members->items[i])->Nick, nick)) return i;
  return -1;
}

void RemoveMemberAt(PtrArray* members, int index) {
  auto* member = static_cast<ChannelMember*>(members->items[index]);
  BroxFree(member->Nick);
  BroxFree(member);
  PtrArrayRemoveAt(members, index);
}

void RemoveMember(const IrcLinkState* state, JoinedChannel* channel, const char* nick) {
  int index = FindMember(state, channel->Members, nick);
  if (index >= 0) RemoveMemberAt(channel->Members, index);
}

// ---- services accounts ----

// "*" (extended-join, ACCOUNT) and "0" (WHOX) are the servers' words for
// "not logged in".
void SetMemberAccount(ChannelMember* member, const char* account) {
  const char* value = (!account || Is(account, "*") || Is(account, "0")) ? "" : account;
  size_t n = strnlen(value, sizeof(member->Account) - 1);
  std::memcpy(member->Account, value, n);
  member->Account[n] = '\0';
  member->AccountKnown = true;
}

// Every member entry of `nick` gets `account`, or (null) becomes unknown.
void SetAccountOf(IrcConnection* connection, const char* nick, const char* account)
    REQUIRES(g_IrcLock) {
  PtrArray* channels = connection->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    PtrArray* members = static_cast<JoinedChannel*>(channels->items[i])->Members;
    int index = FindMember(connection->State, members, nick);
    if (index < 0) continue;
    auto* member = static_cast<ChannelMember*>(members->items[index]);
    if (account) {
      SetMemberAccount(member, account);
    } else {
      member->Account[0] = '\0';
      member->AccountKnown = false;
    }
  }
}

// Whether Brox must know whom `nick` is logged in as: a listed moderator's
// nick whose line names an account (any listed nick when accounts are
// required).
bool AccountMatters(const char* nick) {
  for (const ModeratorEntry& entry : g_MainSettings.Moderators)
    if (strcasecmp(entry.IrcNick, nick) == 0 &&
        (entry.Account[0] || g_MainSettings.Require_Accounts))
      return true;
  return false;
}

// The WHOIS queries for `nick` not yet answered; `make`: an entry is made
// when there is none (the first one gives way when all are taken).
WhoisAsked* AskedFor(IrcLinkState* state, const char* nick, bool make) {
  WhoisAsked* unused = nullptr;
  for (WhoisAsked& asked : state->Asked) {
    if (asked.Count > 0 && IrcEqual(state, asked.Nick, nick)) return &asked;
    if (asked.Count == 0 && !unused) unused = &asked;
  }
  if (!make) return nullptr;
  if (!unused) unused = &state->Asked[0];
  std::snprintf(unused->Nick, sizeof unused->Nick, "%s", nick);
  unused->Count = 0;
  return unused;
}

// Asks the server whom `nick` is logged in as: WHOX where the server has it
// (354), else WHOIS (330, then 318).
void AskAccount(IrcLinkState* state, const char* nick) {
  if (state->HasWhox) {
    IrcSendRaw("WHO %s %%tna,%s\n", nick, kWhoToken);
  } else {
    ++AskedFor(state, nick, true)->Count;
    IrcSendRaw("WHOIS %s\n", nick);
  }
}

// Said once (until the link is shut down and started again): the warning
// about Moderators lines without an account.
bool g_accountsWarned GUARDED_BY(g_IrcLock) = false;

// When the network has services (known after registration, from the
// capabilities it offers, or a SASL login): the Moderators lines that name
// no account, which anybody taking their nick would speak for.
void WarnLinesWithoutAccounts() REQUIRES(g_IrcLock) {
  if (g_accountsWarned) return;
  char nicks[256] = "";
  size_t used = 0;
  for (const ModeratorEntry& entry : g_MainSettings.Moderators) {
    if (entry.Account[0] || used + std::strlen(entry.IrcNick) + 3 >= sizeof nicks) continue;
    used += static_cast<size_t>(
        std::snprintf(nicks + used, sizeof nicks - used, "%s%s", used ? ", " : "", entry.IrcNick));
  }
  if (!used) return;
  g_accountsWarned = true;
  if (g_MainSettings.Require_Accounts)
    ConsolePrint(
        "[Brox] The IRC network has services accounts; the Moderators lines of %s name none and "
        "give no access on IRC (Require_Accounts)\n",
        nicks);
  else
    ConsolePrint(
        "[Brox] The IRC network has services accounts, but the Moderators lines of %s name "
        "none: whoever takes those nicks gets their access on IRC (add the account as the "
        "fourth word, or set Require_Accounts=1)\n",
        nicks);
}

int FindChannelIndex(IrcConnection* connection, const char* name) REQUIRES(g_IrcLock) {
  PtrArray* channels = connection->JoinedChannels;
  for (int i = 0; i < channels->count; ++i)
    if (IrcEqual(connection->State, static_cast<JoinedChannel*>(channels->items[i])->Name, name))
      return i;
  return -1;
}

JoinedChannel* FindChannel(IrcConnection* connection, const char* name) REQUIRES(g_IrcLock) {
  int index = FindChannelIndex(connection, name);
  return index < 0 ? nullptr
                   : static_cast<JoinedChannel*>(connection->JoinedChannels->items[index]);
}

bool IsOwnNick(const IrcLinkState* state, const char* nick) {
  return IrcEqual(state, nick, state->CurrentNick);
}

// ---- commands held for an account check ----

// Whether the command `text` of `nick` must wait for a fresh answer about
// his account: his moderator line names one, and the server would not tell
// a logout by itself (no account-notify) nor with the message (no account tag).
bool NeedsAccountCheck(const IrcLinkState* state, const char* nick, const char* text) {
  if (text[0] != '!' || state->AccountNotify || state->AccountTag) return false;
  for (const ModeratorEntry& entry : g_MainSettings.Moderators)
    if (strcasecmp(entry.IrcNick, nick) == 0) return entry.Account[0] != '\0';
  return false;
}

void FreeCheckAt(IrcLinkState* state, int index) {
  auto* check = static_cast<AccountCheck*>(state->Checks->items[index]);
  BroxFree(check->Nick);
  BroxFree(check->Source);
  BroxFree(check->Channel);
  BroxFree(check->Text);
  check->~AccountCheck();
  BroxFree(check);
  PtrArrayRemoveAt(state->Checks, index);
}

// Holds the command of `speaker` and asks the server about him (once for
// all his commands that wait).
void HoldForAccountCheck(IrcConnection* connection, const ChannelMember* speaker,
                         const char* source, const char* channel, const char* text)
    REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  // The budget goes first, so that a flood of commands is no flood of queries.
  if (!SpendCommandBudget(speaker->Nick, source)) return;
  if (state->Checks->count >= kMaxAccountChecks) {
    IrcSendRaw("NOTICE %s :%s\n", speaker->Nick, GetMessageString(AccountNotChecked));
    return;
  }
  const AccountCheck* waiting = nullptr;
  for (int i = 0; i < state->Checks->count; ++i) {
    auto* check = static_cast<const AccountCheck*>(state->Checks->items[i]);
    if (IrcEqual(state, check->Nick, speaker->Nick)) waiting = check;
  }
  auto* check = static_cast<AccountCheck*>(BroxAlloc(sizeof(AccountCheck)));
  new (check) AccountCheck{};
  check->Nick = HeapStrDup(speaker->Nick);
  check->Source = HeapStrDup(source ? source : "");
  check->Channel = HeapStrDup(channel);
  check->Text = HeapStrDup(text);
  check->Due = LinkClock::now() + std::chrono::seconds(kAccountCheckSeconds);
  if (waiting) {
    check->EndsLeft = waiting->EndsLeft;
  } else {
    // What the server said of him before counts no more.
    SetAccountOf(connection, speaker->Nick, nullptr);
    if (state->HasWhox) {
      IrcSendRaw("WHO %s %%tna,%s\n", speaker->Nick, kCheckToken);
    } else {
      WhoisAsked* asked = AskedFor(state, speaker->Nick, true);
      check->EndsLeft = asked->Count++;
      IrcSendRaw("WHOIS %s\n", speaker->Nick);
    }
  }
  PtrArrayPush(state->Checks, check);
}

// The held command at `index` goes to the dispatcher with its speaker as he
// is listed now (gone: it is dropped), and is freed.
void ReleaseCheckAt(IrcConnection* connection, int index) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  auto* check = static_cast<AccountCheck*>(state->Checks->items[index]);
  if (JoinedChannel* channel = FindChannel(connection, check->Channel)) {
    int member = FindMember(state, channel->Members, check->Nick);
    if (member >= 0)
      NoteChannelCommand(static_cast<ChannelMember*>(channel->Members->items[member]),
                         check->Source, check->Channel, check->Text, true);
  }
  FreeCheckAt(state, index);
}

// An answer about `nick` came: with WHOX (`whoisEnd` false) it releases his
// held commands; the end of a WHOIS releases those it answers and counts down
// the others, whose own answer must then start from nothing known.
void AccountAnswered(IrcConnection* connection, const char* nick, bool whoisEnd)
    REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  bool stillWaiting = false;
  for (int i = 0; i < state->Checks->count;) {
    auto* check = static_cast<AccountCheck*>(state->Checks->items[i]);
    if (!IrcEqual(state, check->Nick, nick)) {
      ++i;
    } else if (!whoisEnd || check->EndsLeft == 0) {
      ReleaseCheckAt(connection, i);
    } else {
      --check->EndsLeft;
      stillWaiting = true;
      ++i;
    }
  }
  if (stillWaiting) SetAccountOf(connection, nick, nullptr);
}

// Held commands whose answer did not come in time are refused.
void AccountChecksDue(IrcConnection* connection, LinkClock::time_point now) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  for (int i = 0; i < state->Checks->count;) {
    auto* check = static_cast<AccountCheck*>(state->Checks->items[i]);
    if (now < check->Due) {
      ++i;
      continue;
    }
    IrcSendRaw("NOTICE %s :%s\n", check->Nick, GetMessageString(AccountCheckTimedOut));
    FreeCheckAt(state, i);
  }
}

// ---- NAMES being collected ----

int FindPending(const IrcLinkState* state, const char* channel) {
  PtrArray* pending = state->Pending;
  for (int i = 0; i < pending->count; ++i)
    if (IrcEqual(state, static_cast<PendingNames*>(pending->items[i])->Channel, channel)) return i;
  return -1;
}

void DropPendingAt(IrcLinkState* state, int index) {
  auto* names = static_cast<PendingNames*>(state->Pending->items[index]);
  FreeMembers(names->Members);
  BroxFree(names->Members);
  BroxFree(names->Channel);
  BroxFree(names);
  PtrArrayRemoveAt(state->Pending, index);
}

void DropPending(IrcLinkState* state, const char* channel) {
  int index = FindPending(state, channel);
  if (index >= 0) DropPendingAt(state, index);
}

// ---- refused joins ----

int FindRefused(const IrcLinkState* state, const char* channel) {
  PtrArray* refused = state->Refused;
  for (int i = 0; i < refused->count; ++i)
    if (IrcEqual(state, static_cast<const char*>(refused->items[i]), channel)) return i;
  return -1;
}

void SetRefused(IrcLinkState* state, const char* channel, bool refused) {
  int index = FindRefused(state, channel);
  if (refused && index < 0) PtrArrayPush(state->Refused, HeapStrDup(channel));
  if (!refused && index >= 0) {
    BroxFree(state->Refused->items[index]);
    PtrArrayRemoveAt(state->Refused, index);
  }
}

// ---- rejoins ----

int FindRejoin(const IrcLinkState* state, const char* channel) {
  PtrArray* rejoins = state->Rejoins;
  for (int i = 0; i < rejoins->count; ++i)
    if (IrcEqual(state, static_cast<Rejoin*>(rejoins->items[i])->Channel, channel)) return i;
  return -1;
}

void DropRejoin(IrcLinkState* state, const char* channel) {
  int index = FindRejoin(state, channel);
  if (index < 0) return;
  auto* rejoin = static_cast<Rejoin*>(state->Rejoins->items[index]);
  BroxFree(rejoin->Channel);
  BroxFree(rejoin);
  PtrArrayRemoveAt(state->Rejoins, index);
}

int NextDelay(int previous) { return std::min(previous * 2, kMaxRejoinSeconds); }

// The configured key of `channel`, or null when it is not configured.
const char* ConfiguredKey(const char* channel) {
  if (!g_IrcSettings || !g_IrcSettings->Channels) return nullptr;
  PtrArray* channels = g_IrcSettings->Channels;
  for (int i = 0; i < channels->count; ++i) {
    auto* config = static_cast<ChannelConfig*>(channels->items[i]);
    if (strcasecmp(config->Name, channel) == 0) return config->Key;
  }
  return nullptr;
}

void SendJoin(const char* channel) {
  if (const char* key = ConfiguredKey(channel))
    IrcSendRaw("JOIN %s %s\n", channel, key);
  else
    IrcSendRaw("JOIN %s\n", channel);
}

// ---- handlers, one per command or numeric ----

using Handler = void (*)(IrcConnection* connection, PtrArray* words);

void Welcome(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  state->Registered = true;
  if (const char* nick = WordAt(words, 2)) SetText(&state->CurrentNick, nick);
  // With multi-prefix, NAMES lists every status of a member, not only the highest.
  IrcSendRaw("CAP REQ :multi-prefix\n");
  // The offered capabilities, for following services accounts.
  IrcSendRaw("CAP LS 302\n");
  // The colon makes "IDENTIFY <password>" one parameter: without it the
  // server sees only "IDENTIFY" (or refuses the line) and identification fails.
  // Under another nick, identification waits until the configured one is back.
  // Logged in by SASL already: NickServ is not asked again.
  if (NickAtWelcome(connection, state->CurrentNick) && !connection->SaslLoggedIn)
    IrcSendRaw("PRIVMSG NickServ :IDENTIFY %s\n", connection->NSPassword);
  if (PtrArray* commands = connection->Commands) {
    for (int i = 0; i < commands->count; ++i)
      IrcSendRaw("%s\n", static_cast<const char*>(commands->items[i]));
  }
  if (!g_IrcSettings || !g_IrcSettings->Channels) return;
  // The greeting follows the server's confirmation of each join (OwnJoin).
  PtrArray* channels = g_IrcSettings->Channels;
  for (int i = 0; i < channels->count; ++i) {
    auto* channel = static_cast<ChannelConfig*>(channels->items[i]);
    IrcSendRaw("JOIN %s %s\n", channel->Name, channel->Key);
  }
}

// "PREFIX=(qaohv)~&@%+": mode letters and their symbols, highest first.
void ParsePrefix(IrcLinkState* state, const char* value) {
  state->PrefixModes[0] = state->PrefixSymbols[0] = '\0';
  if (*value != '(') return;
  const char* close = std::strchr(value, ')');
  if (!close) return;
  size_t modes = static_cast<size_t>(close - value - 1);
  size_t symbols = std::strlen(close + 1);
  size_t n = std::min({modes, symbols, sizeof(state->PrefixModes) - 1});
  std::memcpy(state->PrefixModes, value + 1, n);
  std::memcpy(state->PrefixSymbols, close + 1, n);
  state->PrefixModes[n] = state->PrefixSymbols[n] = '\0';
}

// 005: the features the server announces, up to the trailing text.
void ServerFeatures(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  for (int i = 3; i < words->count; ++i) {
    const char* token = WordAt(words, i);
    if (*token == ':') break;
    const char* equals = std::strchr(token, '=');
    std::string_view key(token, equals ? static_cast<size_t>(equals - token) : std::strlen(token));
    const char* value = equals ? equals + 1 : "";
    if (key == "PREFIX") {
      ParsePrefix(state, value);
    } else if (key == "CHANMODES") {
      SetText(&state->ChanModes, value);
    } else if (key == "NICKLEN" || key == "MAXNICKLEN") {
      int length = std::atoi(value);
      if (length > 0 && length < 256) {
        state->NickLen = length;
        RememberNickLen(length);
      }
    } else if (key == "CASEMAPPING") {
      if (std::strcmp(value, "ascii") == 0)
        state->Mapping = CaseMapping::Ascii;
      else if (std::strcmp(value, "strict-rfc1459") == 0)
        state->Mapping = CaseMapping::StrictRfc1459;
      else
        state->Mapping = CaseMapping::Rfc1459;
    } else if (key == "WHOX") {
      state->HasWhox = true;
    } else if (key == "MONITOR") {
      state->HasMonitor = true;
      MonitorAvailable(connection);
    } else if (key == "MAXTARGETS") {
      state->MessageTargets = std::clamp(std::atoi(value), 0, kMostMessageTargets);
    } else if (key == "TARGMAX") {
      // "PRIVMSG:4,NOTICE:4,..."; an empty count is no limit.
      for (const char* at = value; at && *at;
           at = std::strchr(at, ',') ? std::strchr(at, ',') + 1 : nullptr) {
        if (std::strncmp(at, "PRIVMSG:", 8) != 0) continue;
        const char* count = at + 8;
        state->MessageTargets = (*count == ',' || *count == '\0')
                                    ? kMostMessageTargets
                                    : std::clamp(std::atoi(count), 0, kMostMessageTargets);
      }
    }
  }
}

// 353: ":server 353 me = #channel :nick1 @+nick2 ..." adds to the reply being
// collected; 366 applies it.
void NamesReply(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (words->count < 6) return;
  const char* name = WordAt(words, 4);
  // Only a joined channel's reply becomes a member list; another is dropped at its end.
  if (!FindChannel(connection, name)) return;
  int index = FindPending(state, name);
  if (index < 0) {
    if (state->Pending->count >= kMaxPendingNames) return;
    auto* names = static_cast<PendingNames*>(BroxAlloc(sizeof(PendingNames)));
    names->Channel = HeapStrDup(name);
    names->Members = PtrArrayCreate();
    index = PtrArrayPush(state->Pending, names) - 1;
  }
  PtrArray* members = static_cast<PendingNames*>(state->Pending->items[index])->Members;
  char* list = TrailingText(words, 5);
  PtrArray* nicks = SplitString(list, ' ');
  BroxFree(list);
  for (int i = 0; i < nicks->count; ++i) {
    const char* word = WordAt(nicks, i);
    char statuses[sizeof(ChannelMember::Statuses)] = {};
    size_t n = 0;
    while (*word && std::strchr(state->PrefixSymbols, *word)) {
      if (n + 1 < sizeof(statuses) && !std::strchr(statuses, *word)) statuses[n++] = *word;
      ++word;
    }
    // No duplicate check: a server lists each member once, and a search per
    // nick would make a large channel's reply quadratic.
    if (!*word) continue;
    if (members->count >= kMaxChannelMembers) break;
    ChannelMember* member = NewMember(word, "");
    for (size_t s = 0; s < n; ++s) SetStatus(state, member, statuses[s], true);
    PtrArrayPush(members, member);
  }
  FreeWords(nicks);
}

// 366: the NAMES reply of W3 is complete and becomes its member list.
void NamesEnd(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  const char* name = WordAt(words, 3);
  if (!name) return;
  int index = FindPending(state, name);
  if (index < 0) return;
  if (JoinedChannel* channel = FindChannel(connection, name)) {
    auto* names = static_cast<PendingNames*>(state->Pending->items[index]);
    std::swap(*channel->Members, *names->Members);
    // Accounts already known stay; those that matter and are not known are asked.
    PtrArray* members = channel->Members;
    for (int i = 0; i < members->count; ++i) {
      auto* member = static_cast<ChannelMember*>(members->items[i]);
      int old = FindMember(state, names->Members, member->Nick);
      if (old >= 0) {
        auto* before = static_cast<ChannelMember*>(names->Members->items[old]);
        if (before->AccountKnown) SetMemberAccount(member, before->Account);
      }
      if (!member->AccountKnown && AccountMatters(member->Nick)) AskAccount(state, member->Nick);
    }
  }
  DropPendingAt(state, index);  // frees the old list (or the reply for a channel not joined)
}

// The bot's own JOIN: the channel is joined from here on.
void OwnJoin(IrcConnection* connection, const char* name) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (JoinedChannel* channel = FindChannel(connection, name)) {
    FreeMembers(channel->Members);  // the NAMES reply that follows fills it
  } else {
    channel = static_cast<JoinedChannel*>(BroxAlloc(sizeof(JoinedChannel)));
    channel->Name = HeapStrDup(name);
    channel->Members = PtrArrayCreate();
    PtrArrayPush(connection->JoinedChannels, channel);
    ChannelListChanged();
  }
  SetRefused(state, name, false);
  int index = FindRejoin(state, name);
  if (index >= 0) {
    auto* rejoin = static_cast<Rejoin*>(state->Rejoins->items[index]);
    if (rejoin->Sent || rejoin->Waiting) ConsolePrint("[Brox] Rejoined %s\n", name);
    rejoin->Sent = rejoin->Waiting = false;
    rejoin->JoinedAt = LinkClock::now();
  }
  if (GetChannelClass(name) == 0) return;  // joined by a raw command: no greeting
  char* greeting = HeapStrDup(GetMessageString(IrcJoinGreeting));
  greeting = ReplaceAll(greeting, ":version:", kVersion);
  IrcSendRaw("PRIVMSG %s :%s\n", name, greeting);
  BroxFree(greeting);
}

// ":nick!user@host JOIN #channel" (or ":#channel"; extended-join adds words).
void Join(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  const char* name = StripColon(WordAt(words, 2));
  if (!name || !*name) return;
  char* nick = NickOfPrefix(WordAt(words, 0));
  if (IsOwnNick(state, nick)) {
    OwnJoin(connection, name);
  } else if (JoinedChannel* channel = FindChannel(connection, name)) {
    // Someone who joins has no status yet, whatever an old entry said.
    int index = FindMember(state, channel->Members, nick);
    if (index >= 0) RemoveMemberAt(channel->Members, index);
    if (*nick && channel->Members->count < kMaxChannelMembers) {
      ChannelMember* member = NewMember(nick, "");
      // extended-join: ":nick!user@host JOIN #channel account :real name".
      if (state->ExtendedJoin && WordAt(words, 3)) SetMemberAccount(member, WordAt(words, 3));
      PtrArrayPush(channel->Members, member);
      if (!member->AccountKnown && AccountMatters(nick)) AskAccount(state, nick);
    }
  }
  BroxFree(nick);
}

void OwnLeave(IrcConnection* connection, const char* name) REQUIRES(g_IrcLock) {
  int index = FindChannelIndex(connection, name);
  if (index >= 0) {
    FreeJoined(static_cast<JoinedChannel*>(connection->JoinedChannels->items[index]));
    PtrArrayRemoveAt(connection->JoinedChannels, index);
    ChannelListChanged();
  }
  DropPending(connection->State, name);
}

// ":nick!user@host PART #a[,#b] :reason"
void Part(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  const char* list = StripColon(WordAt(words, 2));
  if (!list) return;
  char* nick = NickOfPrefix(WordAt(words, 0));
  PtrArray* names = SplitString(list, ',');
  for (int i = 0; i < names->count; ++i) {
    const char* name = WordAt(names, i);
    if (IsOwnNick(state, nick)) {
      OwnLeave(connection, name);
      DropRejoin(state, name);  // left on purpose: no rejoin
    } else if (JoinedChannel* channel = FindChannel(connection, name)) {
      RemoveMember(state, channel, nick);
    }
  }
  FreeWords(names);
  BroxFree(nick);
}

void OwnKick(IrcConnection* connection, const char* name, const char* kicker, const char* reason)
    REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (FindChannelIndex(connection, name) < 0) return;
  OwnLeave(connection, name);
  LinkClock::time_point now = LinkClock::now();
  int index = FindRejoin(state, name);
  Rejoin* rejoin;
  if (index < 0) {
    rejoin = static_cast<Rejoin*>(BroxAlloc(sizeof(Rejoin)));
    new (rejoin) Rejoin{};
    rejoin->Channel = HeapStrDup(name);
    rejoin->DelaySeconds = IrcRejoinSeconds();
    PtrArrayPush(state->Rejoins, rejoin);
  } else {
    rejoin = static_cast<Rejoin*>(state->Rejoins->items[index]);
    bool settled = now - rejoin->JoinedAt >= std::chrono::seconds(kSettledSeconds);
    rejoin->DelaySeconds = settled ? IrcRejoinSeconds() : NextDelay(rejoin->DelaySeconds);
  }
  rejoin->Waiting = true;
  rejoin->Sent = false;
  rejoin->Due = now + std::chrono::seconds(rejoin->DelaySeconds);
  char safeKicker[kConsoleTextChars + 1];
  char safeReason[kConsoleTextChars + 1];
  ConsoleSafe(kicker, safeKicker);
  ConsoleSafe(reason, safeReason);
  ConsolePrint("[Brox] Kicked from %s by %s (%s); rejoining in %d s\n", name, safeKicker,
               safeReason, rejoin->DelaySeconds);
}

// ":op!user@host KICK #channel victim[,victim] :reason"
void Kick(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  const char* name = WordAt(words, 2);
  const char* list = StripColon(WordAt(words, 3));
  if (!name || !list) return;
  char* kicker = NickOfPrefix(WordAt(words, 0));
  char* reason = ParamFrom(words, 4);
  PtrArray* victims = SplitString(list, ',');
  for (int i = 0; i < victims->count; ++i) {
    const char* victim = WordAt(victims, i);
    if (IsOwnNick(state, victim)) {
      OwnKick(connection, name, kicker, reason);
    } else if (JoinedChannel* channel = FindChannel(connection, name)) {
      RemoveMember(state, channel, victim);
    }
  }
  FreeWords(victims);
  BroxFree(reason);
  BroxFree(kicker);
}

// ":nick!user@host QUIT :reason": gone from every channel.
void Quit(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  char* nick = NickOfPrefix(WordAt(words, 0));
  PtrArray* channels = connection->JoinedChannels;
  for (int i = 0; i < channels->count; ++i)
    RemoveMember(state, static_cast<JoinedChannel*>(channels->items[i]), nick);
  NickFreed(connection, nick);
  BroxFree(nick);
}

// ":old!user@host NICK :new": every member entry of the old nick takes the
// new one, with its statuses.
void NickChange(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (words->count < 3) return;
  char* oldNick = NickOfPrefix(WordAt(words, 0));
  const char* newNick = StripColon(WordAt(words, 2));
  if (!*newNick) {
    BroxFree(oldNick);
    return;
  }
  PtrArray* channels = connection->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    PtrArray* members = static_cast<JoinedChannel*>(channels->items[i])->Members;
    int index = FindMember(state, members, oldNick);
    if (index < 0) continue;
    // A stale entry under the new nick (a case change keeps the same entry).
    int stale = FindMember(state, members, newNick);
    if (stale >= 0 && stale != index) {
      RemoveMemberAt(members, stale);
      if (stale < index) --index;
    }
    auto* member = static_cast<ChannelMember*>(members->items[index]);
    SetText(&member->Nick, newNick);
    // The account stays with the user; without account-notify a logout since
    // the last answer would go unseen, so a nick that matters is asked again.
    if (!state->AccountNotify && AccountMatters(newNick)) {
      member->Account[0] = '\0';
      member->AccountKnown = false;
    }
  }
  if (!state->AccountNotify && !IsOwnNick(state, oldNick) && AccountMatters(newNick))
    AskAccount(state, newNick);
  if (IsOwnNick(state, oldNick)) {
    SetText(&state->PreviousNick, oldNick);
    OwnNickChanged(connection, newNick);
  } else {
    NickFreed(connection, oldNick);
  }
  BroxFree(oldNick);
}

// Which CHANMODES group (0 A, 1 B, 2 C, 3 D) `mode` is in; 3 when unknown.
int ChanModeGroup(const IrcLinkState* state, char mode) {
  int group = 0;
  for (const char* c = state->ChanModes; *c; ++c) {
    if (*c == ',') {
      ++group;
    } else if (*c == mode) {
      return std::min(group, 3);
    }
  }
  return 3;
}

// ":op!user@host MODE #channel +o-v+l nick1 nick2 10": member statuses change
// with the prefix modes; the other modes are read past with their parameters.
void Mode(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  JoinedChannel* channel = FindChannel(connection, WordAt(words, 2) ? WordAt(words, 2) : "");
  const char* modes = StripColon(WordAt(words, 3));
  if (!channel || !modes) return;
  int next = 4;
  bool adding = true;
  bool refresh = false;
  for (const char* c = modes; *c; ++c) {
    if (*c == '+' || *c == '-') {
      adding = *c == '+';
      continue;
    }
    const char* prefix = std::strchr(state->PrefixModes, *c);
    if (prefix) {
      const char* nick = StripColon(WordAt(words, next++));
      if (!nick) break;
      int index = FindMember(state, channel->Members, nick);
      if (index < 0) continue;
      auto* member = static_cast<ChannelMember*>(channel->Members->items[index]);
      char symbol = state->PrefixSymbols[prefix - state->PrefixModes];
      SetStatus(state, member, symbol, adding);
      // Without multi-prefix the NAMES reply gave only the highest status:
      // the server knows whether a lower one is left.
      if (!adding && !member->Statuses[0] && !state->MultiPrefix) refresh = true;
      continue;
    }
    int group = ChanModeGroup(state, *c);
    if (group <= 1 || (group == 2 && adding)) ++next;  // the mode's parameter
  }
  if (refresh) IrcSendRaw("NAMES %s\n", channel->Name);
}

// ":server CAP me LS [*] :cap1 cap2=value ...": after registration, the
// account capabilities on offer are asked for (one REQ per LS line).
void OfferedCapabilities(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection->State;
  if (!state->Registered) return;  // the login's negotiation (sasl.cpp)
  bool more = Is(WordAt(words, 4), "*");
  char* list = ParamFrom(words, more ? 5 : 4);
  PtrArray* names = SplitString(list, ' ');
  char wanted[128] = "";
  for (int i = 0; i < names->count; ++i) {
    std::string_view name = WordAt(names, i);
    name = name.substr(0, name.find('='));
    if (name == "sasl") state->HasServices = true;
    for (const char* cap : kAccountCaps) {
      if (name != cap) continue;
      state->HasServices = true;
      if (std::strlen(wanted) + name.size() + 2 < sizeof wanted) {
        if (wanted[0]) std::strcat(wanted, " ");
        std::strcat(wanted, cap);
      }
    }
  }
  FreeWords(names);
  BroxFree(list);
  if (wanted[0]) IrcSendRaw("CAP REQ :%s\n", wanted);
  if (!more && (state->HasServices || connection->SaslLoggedIn)) WarnLinesWithoutAccounts();
}

// ":server CAP me ACK :multi-prefix"
void Capability(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  if (Is(WordAt(words, 3), "LS")) return OfferedCapabilities(connection, words);
  if (!Is(WordAt(words, 3), "ACK")) return;
  IrcLinkState* state = connection->State;
  char* list = ParamFrom(words, 4);
  PtrArray* names = SplitString(list, ' ');
  for (int i = 0; i < names->count; ++i) {
    const char* name = WordAt(names, i);
    if (Is(name, "multi-prefix")) state->MultiPrefix = true;
    if (Is(name, "account-notify")) state->AccountNotify = true;
    if (Is(name, "extended-join")) state->ExtendedJoin = true;
    if (Is(name, "account-tag")) state->AccountTag = true;
  }
  FreeWords(names);
  BroxFree(list);
}

// ":nick!user@host ACCOUNT name" (account-notify): logged in to `name`, or
// logged out ("*").
void AccountChange(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  char* nick = NickOfPrefix(WordAt(words, 0));
  SetAccountOf(connection, nick, StripColon(WordAt(words, 2)));
  BroxFree(nick);
}

// ":server 354 me 152 nick account": the answer to a WHOX query of ours.
// With the token of an account check, it releases the commands held for it.
void WhoxReply(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  const bool check = Is(WordAt(words, 3), kCheckToken);
  if (!check && !Is(WordAt(words, 3), kWhoToken)) return;
  SetAccountOf(connection, WordAt(words, 4), StripColon(WordAt(words, 5)));
  if (check) AccountAnswered(connection, WordAt(words, 4), false);
}

// ":server 330 me nick account :is logged in as"
void WhoisAccount(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  SetAccountOf(connection, WordAt(words, 3), WordAt(words, 4));
}

// ":server 318 me nick :End of /WHOIS list.": no 330 came, so he is logged
// in to no account.
void WhoisEnd(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  const char* nick = WordAt(words, 3);
  PtrArray* channels = connection->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    PtrArray* members = static_cast<JoinedChannel*>(channels->items[i])->Members;
    int index = FindMember(connection->State, members, nick);
    if (index < 0) continue;
    auto* member = static_cast<ChannelMember*>(members->items[index]);
    if (!member->AccountKnown) SetMemberAccount(member, "");
  }
  if (WhoisAsked* asked = AskedFor(connection->State, nick, false)) --asked->Count;
  AccountAnswered(connection, nick, true);
}

void NickRefusal(IrcConnection* connection, PtrArray* words);

// A refused JOIN: 4xx numerics with the channel as W3.
struct JoinFailure {
  const char* numeric;
  const char* reason;
};
constexpr JoinFailure kJoinFailures[] = {
    {"403", "no such channel"},
    {"405", "the bot is in too many channels"},
    {"437", "the channel is temporarily unavailable"},
    {"471", "the channel is full (+l)"},
    {"473", "the channel is invite only (+i)"},
    {"474", "the bot is banned (+b)"},
    {"475", "wrong channel key (+k)"},
    {"476", "bad channel name"},
    {"477", "the channel needs a registered nick"},
    {"489", "the channel needs a secure connection"},
};

bool IsChannelName(const char* word) { return word && *word && std::strchr(kChannelTypes, *word); }

void JoinRefused(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  const char* numeric = WordAt(words, 1);
  const char* name = WordAt(words, 3);
  if (!IsChannelName(name) || FindChannelIndex(connection, name) >= 0) return;
  for (const JoinFailure& failure : kJoinFailures) {
    if (!Is(numeric, failure.numeric)) continue;
    ConsolePrint("[Brox] Cannot join %s: %s\n", name, failure.reason);
    break;
  }
  IrcLinkState* state = connection->State;
  SetRefused(state, name, true);
  // A rejoin after a kick tries again, waiting longer each time.
  int index = FindRejoin(state, name);
  if (index < 0) return;
  auto* rejoin = static_cast<Rejoin*>(state->Rejoins->items[index]);
  if (!rejoin->Sent) return;
  rejoin->Sent = false;
  rejoin->Waiting = true;
  rejoin->DelaySeconds = NextDelay(rejoin->DelaySeconds);
  rejoin->Due = LinkClock::now() + std::chrono::seconds(rejoin->DelaySeconds);
  ConsolePrint("[Brox] Trying %s again in %d s\n", name, rejoin->DelaySeconds);
}

// 433 (in use), 432 (erroneous), 437 (unavailable: a nick, or a channel).
void NickRefusal(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  const char* numeric = WordAt(words, 1);
  const char* subject = WordAt(words, 3);
  if (Is(numeric, "437") && IsChannelName(subject)) {
    JoinRefused(connection, words);
    return;
  }
  // A refusal that names no nick (or only its reason) is malformed: it says
  // nothing about the nick the bot asked for last.
  if (!subject || subject[0] == ':' || !subject[0]) return;
  NickRefused(connection, numeric, subject);
}

void IsonAnswer(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  char* nicks = ParamFrom(words, 3);
  IsonReply(connection, nicks);
  BroxFree(nicks);
}

void MonitorAnswer(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  char* targets = ParamFrom(words, 3);
  MonitorOffline(connection, targets);
  BroxFree(targets);
}

void MotdEnd(IrcConnection* connection, PtrArray*) REQUIRES(g_IrcLock) {
  connection->State->MotdDone = true;
}

// ":nick!user@host PRIVMSG #channel :text": to the dispatcher when the sender
// is a known member of that channel.
void ChannelMessage(IrcConnection* connection, PtrArray* words) REQUIRES(g_IrcLock) {
  if (words->count < 4) return;
  IrcLinkState* state = connection->State;
  const char* target = WordAt(words, 2);
  JoinedChannel* channel = FindChannel(connection, target);
  if (!channel) return;
  char* sender = NickOfPrefix(WordAt(words, 0));
  char* text = TrailingText(words, 3);
  // The bot's own lines come back (echo-message, a bouncer): under its nick,
  // or under the nick it just left with a text it sent.
  const bool own = IsOwnNick(state, sender) ||
                   (IrcEqual(state, sender, state->PreviousNick) && IsOwnMessage(text));
  int index = own ? -1 : FindMember(state, channel->Members, sender);
  BroxFree(sender);
  if (index < 0) {
    BroxFree(text);
    return;
  }
  auto* speaker = static_cast<ChannelMember*>(channel->Members->items[index]);
  // With account-tag every message says its sender's account (none without the tag).
  if (state->AccountTag)
    SetAccountOf(connection, speaker->Nick, g_lineHasAccount ? g_lineAccount : "");
  if (NeedsAccountCheck(state, speaker->Nick, text))
    HoldForAccountCheck(connection, speaker, WordAt(words, 0), target, text);
  else
    NoteChannelCommand(speaker, WordAt(words, 0), target, text);
  BroxFree(text);
}

struct Route {
  const char* command;  // W1
  Handler handler;
  int minWords;
};

constexpr Route kRoutes[] = {
    {"001", Welcome, 2},
    {"005", ServerFeatures, 3},
    {"353", NamesReply, 6},
    {"366", NamesEnd, 4},
    {"JOIN", Join, 3},
    {"PART", Part, 3},
    {"KICK", Kick, 4},
    {"QUIT", Quit, 2},
    {"NICK", NickChange, 3},
    {"MODE", Mode, 4},
    {"CAP", Capability, 4},
    {"303", IsonAnswer, 3},
    {"731", MonitorAnswer, 3},
    {"376", MotdEnd, 2},
    {"422", MotdEnd, 2},
    {"432", NickRefusal, 2},
    {"433", NickRefusal, 2},
    {"437", NickRefusal, 4},
    {"403", JoinRefused, 4},
    {"405", JoinRefused, 4},
    {"471", JoinRefused, 4},
    {"473", JoinRefused, 4},
    {"474", JoinRefused, 4},
    {"475", JoinRefused, 4},
    {"476", JoinRefused, 4},
    {"477", JoinRefused, 4},
    {"489", JoinRefused, 4},
    {"PRIVMSG", ChannelMessage, 4},
    {"ACCOUNT", AccountChange, 3},
    {"354", WhoxReply, 6},
    {"330", WhoisAccount, 5},
    {"318", WhoisEnd, 4},
};

}  // namespace

// ---- the record ----

IrcLinkState* LinkStateOf(IrcConnection* connection) REQUIRES(g_IrcLock) {
  if (connection->State) return connection->State;
  auto* state = static_cast<IrcLinkState*>(BroxAlloc(sizeof(IrcLinkState)));
  new (state) IrcLinkState{};
  state->CurrentNick = HeapStrDup(g_IrcSettings && g_IrcSettings->Nick ? g_IrcSettings->Nick : "");
  std::strcpy(state->PrefixModes, kDefaultPrefixModes);
  std::strcpy(state->PrefixSymbols, kDefaultPrefixSymbols);
  state->ChanModes = HeapStrDup(kDefaultChanModes);
  state->Mapping = CaseMapping::Rfc1459;
  state->Pending = PtrArrayCreate();
  state->Checks = PtrArrayCreate();
  state->Rejoins = PtrArrayCreate();
  state->Refused = PtrArrayCreate();
  state->RecoveryDue = LinkClock::now();
  connection->State = state;
  return state;
}

void FreeLinkState(IrcConnection* connection) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection ? connection->State : nullptr;
  if (!state) return;
  while (state->Pending->count > 0) DropPendingAt(state, state->Pending->count - 1);
  BroxFree(state->Pending);
  while (state->Checks->count > 0) FreeCheckAt(state, state->Checks->count - 1);
  BroxFree(state->Checks);
  for (int i = 0; i < state->Rejoins->count; ++i)
    BroxFree(static_cast<Rejoin*>(state->Rejoins->items[i])->Channel);
  PtrArrayDestroy(state->Rejoins);
  PtrArrayDestroy(state->Refused);
  BroxFree(state->ChanModes);
  BroxFree(state->CurrentNick);
  BroxFree(state->PreviousNick);
  state->~IrcLinkState();
  BroxFree(state);
  connection->State = nullptr;
}

void IrcLinkTick(IrcConnection* connection) REQUIRES(g_IrcLock) {
  IrcLinkState* state = connection ? connection->State : nullptr;
  if (!state) return;
  LinkClock::time_point now = LinkClock::now();
  PtrArray* rejoins = state->Rejoins;
  for (int i = 0; i < rejoins->count; ++i) {
    auto* rejoin = static_cast<Rejoin*>(rejoins->items[i]);
    if (!rejoin->Waiting || now < rejoin->Due) continue;
    rejoin->Waiting = false;
    rejoin->Sent = true;
    SendJoin(rejoin->Channel);
  }
  AccountChecksDue(connection, now);
  NickTick(connection, now);
}

bool IrcJoinRefused(IrcConnection* connection, const char* channel) REQUIRES(g_IrcLock) {
  return connection && connection->State && FindRefused(connection->State, channel) >= 0;
}

char FoldCase(CaseMapping mapping, char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + ('a' - 'A'));
  if (mapping == CaseMapping::Ascii) return c;
  switch (c) {
    case '[':
      return '{';
    case ']':
      return '}';
    case '\\':
      return '|';
    case '~':
      return mapping == CaseMapping::Rfc1459 ? '^' : c;
    default:
      return c;
  }
}

bool IrcEqual(const IrcLinkState* state, const char* a, const char* b) {
  if (!a || !b) return false;
  CaseMapping mapping = state ? state->Mapping : CaseMapping::Rfc1459;
  for (; *a && *b; ++a, ++b)
    if (FoldCase(mapping, *a) != FoldCase(mapping, *b)) return false;
  return *a == *b;
}

// Reads the IRCv3 tags of `line` ("@a=b;account=name :prefix ..."): the
// account tag into g_lineAccount. Returns the line after its tags.
const char* ReadTags(const char* line) {
  g_lineHasAccount = false;
  g_lineAccount[0] = '\0';
  if (line[0] != '@') return line;
  const char* end = std::strchr(line, ' ');
  if (!end) return "";
  for (const char* tag = line + 1; tag < end;) {
    const char* next =
        static_cast<const char*>(std::memchr(tag, ';', static_cast<size_t>(end - tag)));
    if (!next) next = end;
    constexpr std::string_view kKey = "account=";
    if (static_cast<size_t>(next - tag) > kKey.size() &&
        std::string_view(tag, kKey.size()) == kKey) {
      size_t n = std::min(static_cast<size_t>(next - tag) - kKey.size(), sizeof g_lineAccount - 1);
      std::memcpy(g_lineAccount, tag + kKey.size(), n);
      g_lineAccount[n] = '\0';
      g_lineHasAccount = true;
    }
    tag = next + 1;
  }
  while (*end == ' ') ++end;
  return end;
}

void ForgetAccountsWarning() { g_accountsWarned = false; }

void HandleIrcLine(IrcConnection* connection, const char* line) REQUIRES(g_IrcLock) {
  if (!connection || !line) return;
  line = ReadTags(line);
  PtrArray* words = SplitString(line, ' ');
  const char* w0 = WordAt(words, 0);
  const char* w1 = WordAt(words, 1);
  if (!w0) {
    FreeWords(words);
    return;
  }
  LinkStateOf(connection);
  if (Is(w0, "PING") && w1) IrcSendRaw("PONG %s\n", w1);
  for (const Route& route : kRoutes) {
    if (!Is(w1, route.command)) continue;
    if (words->count >= route.minWords) route.handler(connection, words);
    break;
  }
  if (Is(w0, "ERROR")) {
    PtrArrayPush(connection->Inbound, nullptr);
    StopReceiving(connection);
  }
  FreeWords(words);
}

}  // namespace brox
