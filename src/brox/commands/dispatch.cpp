#include "commands/dispatch.h"

#include <strings.h>

#include <cstring>
#include <exception>

#include "commands/command.h"
#include "commands/helpers.h"
#include "commands/registry.h"
#include "host/console.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"
#include "settings/text_field.h"

namespace brox {
namespace {

// IRC name colour of a player: 4 for team 0 (Nod), 8 otherwise.
int NameColour(int playerId) { return GameHost::GetPlayerTeam(playerId) == 0 ? 4 : 8; }

// The access character as the relay shows it: empty for no access.
void AccessText(const PlayerRecord* record, char (&out)[2]) {
  out[0] = record && record->Access && std::strchr(kAccessCharacters, record->Access)
               ? record->Access
               : '\0';
  out[1] = '\0';
}

void RelayChat(int senderId, int type, const wchar_t* text, int receiverId,
               const PlayerRecord* record) {
  char access[2];
  AccessText(record, access);
  const wchar_t* name = HostName(senderId);
  int colour = NameColour(senderId);
  if (type == 0) {
    bool muted = record && record->Muted;
    IrcBroadcast(muted ? 'a' : 'b', "\x03%d%s%S\x03%d: %S", colour, access, name, 15, text);
  } else if (type == 1) {
    IrcBroadcast('a', "\x03%d(Team) %s%S\x03%d: %S", colour, access, name, 15, text);
  } else if (type == 2 && receiverId > 0) {
    IrcBroadcast('a', "\x03%d%s%S\x03%d -> \x03%d%S\x03%d: %S", colour, access, name, 5,
                 NameColour(receiverId), HostName(receiverId), 15, text);
  }
}

// The first sound trigger that contains the whole chat text.
void PlayChatSound(const char* text) {
  // An empty line is a part of every trigger; it plays nothing.
  if (!*text) return;
  for (const SoundTrigger& trigger : g_MainSettings.SoundTriggers) {
    if (std::strstr(trigger.Trigger, text)) {
      SendConsoleCommand("snda %s", trigger.Sound);
      return;
    }
  }
}

// Where a walk over every command's triggers, in registry order, stands.
struct TriggerWalk {
  int command = 0;
  int trigger = 0;
};

// The command of the next trigger equal (by `equal`) to word 0, from `walk`
// on; null when none is left. `*trigger` is the configured trigger.
template <typename Equal>
ChatCommand* NextMatch(const char* word, TriggerWalk* walk, const char** trigger, Equal equal) {
  if (!word) return nullptr;
  for (; walk->command < CommandRegistry.Count(); ++walk->command, walk->trigger = 0) {
    ChatCommand* command = CommandRegistry[walk->command].get();
    const Words& triggers = command->Triggers;
    for (; walk->trigger < triggers.Count(); ++walk->trigger) {
      const char* candidate = triggers[walk->trigger].Get();
      if (equal(candidate, word)) {
        *trigger = candidate;
        ++walk->trigger;
        return command;
      }
    }
  }
  return nullptr;
}

// Runs one handler; whatever it throws stays here.
template <typename Call>
void Guarded(const ChatCommand* command, Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    ConsolePrint("[Brox] The command %s failed: %s\n", command->Name.Get(), error.what());
  } catch (...) {
    ConsolePrint("[Brox] The command %s failed\n", command->Name.Get());
  }
}

// Returns whether the line is shown; the words are freed by the caller.
bool GameChat(int senderId, int type, const wchar_t* text, int receiverId, const char* narrow,
              Words* words) {
  PlayerRecord* record = GetPlayerRecord(senderId);
  RelayChat(senderId, type, text, receiverId, record);
  if (!record || record->Shunned) return true;

  *words = SplitWords(narrow, ' ');
  TriggerWalk walk;
  const char* trigger = nullptr;
  if (ChatCommand* command =
          NextMatch(WordAt(*words, 0), &walk, &trigger,
                    [](const char* a, const char* b) { return std::strcmp(a, b) == 0; })) {
    if (AccessLevel(record->Access) >= AccessLevel(command->Access)) {
      Guarded(command, [&] { command->HandleGame(senderId, type, *words); });
    } else {
      char* denied = ExpandMessage(GameAccessDenied, record->Name, trigger);
      PagePlayerQuiet(senderId, "%s", denied);
      BroxFree(denied);
    }
    return false;
  }

  if (type == 2 && receiverId > 0) {
    PagePlayer(receiverId, "[PM] %s: %S", record->Name, text);
    return false;
  }
  if (record->Muted) return false;
  PlayChatSound(narrow);
  return true;
}

}  // namespace

bool DispatchGameChat(int senderId, int type, const wchar_t* text, int receiverId) {
  if (!text) text = L"";
  char* narrow = nullptr;
  Words words;
  bool shown = true;
  try {
    narrow = GameHost::WideToNarrow(text);
    shown = GameChat(senderId, type, text, receiverId, narrow ? narrow : "", &words);
  } catch (...) {
    ConsolePrint("[Brox] A chat line could not be handled\n");
  }
  if (narrow) GameHost::Free(narrow);
  return shown;
}

void DispatchIrcCommand(IrcConnection* connection, ChannelMember* speaker, const char* channel,
                        const char* text) {
  if (!speaker || !channel || !text) return;
  if (text[0] != '!') return RelayIrcChat(speaker, channel, text);
  IrcCommandContext context{};
  context.Moderator.Access = 'p';
  for (const ModeratorEntry& entry : g_MainSettings.Moderators) {
    if (strcasecmp(entry.IrcNick, speaker->Nick) == 0) {
      // A line that names an account (every line, when accounts are
      // required) speaks only for a speaker logged in to that account: the
      // nick alone can be taken by anybody.
      bool needsAccount = entry.Account[0] || g_MainSettings.Require_Accounts;
      if (!needsAccount || (entry.Account[0] && speaker->AccountKnown &&
                            strcasecmp(speaker->Account, entry.Account) == 0))
        context.Moderator = entry;
      break;
    }
  }
  try {
    const Words words = SplitWords(text, ' ');
    context.Words = &words;
    const char* word = WordAt(words, 0);
    TriggerWalk walk;
    const char* trigger = nullptr;
    auto equal = [](const char* a, const char* b) { return strcasecmp(a, b) == 0; };
    // Every equal trigger is tried: a refusal for each until one runs.
    while (ChatCommand* command = NextMatch(word, &walk, &trigger, equal)) {
      int needed = AccessLevel(command->Access);
      if (AccessLevel(speaker->Mode) >= needed && AccessLevel(context.Moderator.Access) >= needed) {
        Guarded(command, [&] { command->HandleIrc(connection, speaker, channel, &context); });
        break;
      }
      char* denied = ExpandMessage(IrcAccessDenied, speaker->Nick, trigger);
      IrcSendRaw("NOTICE %s :%s\n", speaker->Nick, denied);
      BroxFree(denied);
    }
  } catch (...) {
    ConsolePrint("[Brox] An IRC command could not be handled\n");
  }
}

}  // namespace brox
