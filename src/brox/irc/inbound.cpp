// Lines from the IRC server, handled on the game thread inside the drain.
#include <strings.h>

#include <cstring>

#include "irc/connection.h"
#include "irc/link_internal.h"
#include "irc/outbound.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/irc_settings.h"
#include "settings/message_strings.h"

namespace brox {
namespace {

constexpr const char* kVersion = "0.6.1";
constexpr const char* kStatusPrefixes = "+%@&~";

bool Is(const char* word, const char* expected) { return word && std::strcmp(word, expected) == 0; }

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

void FreeMembers(PtrArray* members) {
  for (int i = 0; i < members->count; ++i)
    BroxFree(static_cast<ChannelMember*>(members->items[i])->Nick);
  PtrArrayFreeAll(members);
}

void Welcome(IrcConnection* connection) {
  // The colon makes "IDENTIFY <password>" one parameter: without it the
  // server sees only "IDENTIFY" (or refuses the line) and identification fails.
  IrcSendRaw("PRIVMSG NickServ :IDENTIFY %s\n", connection->NSPassword);
  if (PtrArray* commands = connection->Commands) {
    for (int i = 0; i < commands->count; ++i)
      IrcSendRaw("%s\n", static_cast<const char*>(commands->items[i]));
  }
  if (!g_IrcSettings || !g_IrcSettings->Channels) return;
  PtrArray* channels = g_IrcSettings->Channels;
  for (int i = 0; i < channels->count; ++i) {
    auto* channel = static_cast<ChannelConfig*>(channels->items[i]);
    IrcSendRaw("JOIN %s %s\n", channel->Name, channel->Key);
    char* greeting = HeapStrDup(GetMessageString(IrcJoinGreeting));
    greeting = ReplaceAll(greeting, ":version:", kVersion);
    IrcSendRaw("PRIVMSG %s :%s\n", channel->Name, greeting);
    BroxFree(greeting);
  }
}

// 353: ":server 353 me = #channel :nick1 @nick2 ..." replaces the member list.
void NamesReply(IrcConnection* connection, PtrArray* words) {
  const char* name = WordAt(words, 4);
  char* list = TrailingText(words, 5);
  PtrArray* nicks = SplitString(list, ' ');
  BroxFree(list);

  PtrArray* channels = connection->JoinedChannels;
  JoinedChannel* channel = nullptr;
  for (int i = 0; i < channels->count && !channel; ++i) {
    auto* joined = static_cast<JoinedChannel*>(channels->items[i]);
    if (std::strcmp(joined->Name, name) == 0) channel = joined;
  }
  if (channel) {
    FreeMembers(channel->Members);
  } else {
    channel = static_cast<JoinedChannel*>(BroxAlloc(sizeof(JoinedChannel)));
    channel->Name = HeapStrDup(name);
    channel->Members = PtrArrayCreate();
    PtrArrayPush(channels, channel);
  }
  for (int i = 0; i < nicks->count; ++i) {
    const char* word = WordAt(nicks, i);
    auto* member = static_cast<ChannelMember*>(BroxAlloc(sizeof(ChannelMember)));
    if (*word && std::strchr(kStatusPrefixes, *word)) {
      member->Mode = *word;
      member->Nick = HeapStrDup(word + 1);
    } else {
      member->Mode = 0;
      member->Nick = HeapStrDup(word);
    }
    PtrArrayPush(channel->Members, member);
  }
  FreeWords(nicks);
}

// ":old!user@host NICK :new": every member entry of the old nick takes the new one.
void NickChange(IrcConnection* connection, PtrArray* words) {
  char* oldNick = NickOfPrefix(WordAt(words, 0));
  const char* newNick = WordAt(words, 2);
  if (*newNick == ':') ++newNick;
  PtrArray* channels = connection->JoinedChannels;
  for (int i = 0; i < channels->count; ++i) {
    PtrArray* members = static_cast<JoinedChannel*>(channels->items[i])->Members;
    for (int j = 0; j < members->count; ++j) {
      auto* member = static_cast<ChannelMember*>(members->items[j]);
      if (std::strcmp(member->Nick, oldNick) != 0) continue;
      BroxFree(member->Nick);
      member->Nick = HeapStrDup(newNick);
    }
  }
  BroxFree(oldNick);
}

// ":nick!user@host PRIVMSG #channel :text": to the dispatcher when the sender
// is a known member of that channel.
void ChannelMessage(IrcConnection* connection, PtrArray* words) {
  const char* target = WordAt(words, 2);
  char* sender = NickOfPrefix(WordAt(words, 0));
  char* text = TrailingText(words, 3);
  PtrArray* channels = connection->JoinedChannels;
  ChannelMember* speaker = nullptr;
  for (int i = 0; i < channels->count && !speaker; ++i) {
    auto* joined = static_cast<JoinedChannel*>(channels->items[i]);
    if (strcasecmp(joined->Name, target) != 0) continue;
    for (int j = 0; j < joined->Members->count && !speaker; ++j) {
      auto* member = static_cast<ChannelMember*>(joined->Members->items[j]);
      if (strcasecmp(member->Nick, sender) == 0) speaker = member;
    }
  }
  if (speaker) {
    if (IrcCommandDispatch dispatch = CurrentIrcCommandDispatch())
      dispatch(connection, speaker, target, text);
  }
  BroxFree(text);
  BroxFree(sender);
}

}  // namespace

void HandleIrcLine(IrcConnection* connection, const char* line) {
  if (!connection || !line) return;
  PtrArray* words = SplitString(line, ' ');
  const char* w0 = WordAt(words, 0);
  const char* w1 = WordAt(words, 1);
  if (!w0) {
    FreeWords(words);
    return;
  }
  // Each test stands on its own: one line may match more than one.
  if (Is(w0, "PING") && w1) IrcSendRaw("PONG %s\n", w1);
  if (Is(w1, "001")) Welcome(connection);
  if (Is(w1, "353") && words->count >= 6) NamesReply(connection, words);
  if ((Is(w1, "MODE") || Is(w1, "KICK") || Is(w1, "PART")) && words->count >= 3)
    IrcSendRaw("NAMES %s\n", WordAt(words, 2));
  if (Is(w1, "NICK") && words->count >= 3) NickChange(connection, words);
  if (Is(w0, "ERROR")) {
    PtrArrayPush(connection->Inbound, nullptr);
    StopReceiving(connection);
  }
  if (Is(w1, "PRIVMSG") && words->count >= 4) ChannelMessage(connection, words);
  FreeWords(words);
}

}  // namespace brox
