// A player's call for a moderator: an alert in the administrators' channels
// with the caller, his reason and the map, naming the listed moderators who
// are in those channels so that their clients alert them. One call per
// player per CallAdmin_Cooldown seconds; every call is a Log row.
#include <strings.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "commands/actor.h"
#include "commands/dispatch.h"
#include "commands/families.h"
#include "commands/helpers.h"
#include "commands/registry.h"
#include "db/database.h"
#include "host/console.h"
#include "host/game_host.h"
#include "irc/connection.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "settings/irc_settings.h"
#include "settings/main_settings.h"
#include "settings/text_field.h"

namespace brox {
namespace {

using CallClock = std::chrono::steady_clock;

// The latest call of each player, by name (a rejoin does not start him
// afresh). Bounded: when every place is taken, the oldest call gives way.
struct LastCall {
  char Name[kPlayerNameBytes];
  CallClock::time_point At;
};
constexpr int kRememberedCalls = 64;
LastCall g_calls[kRememberedCalls];

LastCall* CallOf(const char* name) {
  for (LastCall& call : g_calls)
    if (call.Name[0] && std::strcmp(call.Name, name) == 0) return &call;
  return nullptr;
}

LastCall* FreePlace() {
  LastCall* oldest = &g_calls[0];
  for (LastCall& call : g_calls) {
    if (!call.Name[0]) return &call;
    if (call.At < oldest->At) oldest = &call;
  }
  return oldest;
}

bool IsAdminClass(char cls) { return cls == 'a' || cls == 'A'; }

bool IsAdminChannel(const char* name) {
  const PtrArray* channels = g_IrcSettings ? g_IrcSettings->Channels : nullptr;
  for (int i = 0; channels && i < channels->count; ++i) {
    const auto* config = static_cast<const ChannelConfig*>(channels->items[i]);
    if (config && config->Name && IsAdminClass(config->Class) &&
        strcasecmp(config->Name, name) == 0)
      return true;
  }
  return false;
}

// The IRC nicks of the listed moderators who are in an administrators'
// channel now, each followed by a space; each named once.
std::string ModeratorsPresent() {
  std::string names;
  MutexLock<RecursiveMutex> guard(IrcLock());
  PtrArray* joined = g_Irc ? g_Irc->JoinedChannels : nullptr;
  for (const ModeratorEntry& moderator : g_MainSettings.Moderators) {
    bool present = false;
    for (int c = 0; joined && c < joined->count && !present; ++c) {
      const auto* channel = static_cast<const JoinedChannel*>(joined->items[c]);
      if (!channel->Name || !IsAdminChannel(channel->Name) || !channel->Members) continue;
      for (int m = 0; m < channel->Members->count && !present; ++m) {
        const auto* member = static_cast<const ChannelMember*>(channel->Members->items[m]);
        present = member->Nick && strcasecmp(member->Nick, moderator.IrcNick) == 0;
      }
    }
    std::string nick = moderator.IrcNick;
    if (present && (" " + names).find(" " + nick + " ") == std::string::npos) names += nick + " ";
  }
  return names;
}

class CallAdmin final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      73,    "calladmin", kWhereGame, CommandSide::Own, CommandSide::NotAvailable,
      kOpen, 1,           0,          "<reason>"};

  // The operator should know when calls would reach nobody.
  CallAdmin() {
    const PtrArray* channels = g_IrcSettings ? g_IrcSettings->Channels : nullptr;
    for (int i = 0; channels && i < channels->count; ++i) {
      const auto* config = static_cast<const ChannelConfig*>(channels->items[i]);
      if (config && IsAdminClass(config->Class)) return;
    }
    ConsolePrint(
        "[Brox] Command \"calladmin\": IRC.ini names no administrators' channel (class a): "
        "calls for a moderator reach nobody\n");
  }

 private:
  void Run(const CommandActor& actor) override {
    PlayerRecord* record = actor.Record();
    if (!record) return actor.ReplyError("Internal error, please report.");
    const CallClock::time_point now = CallClock::now();
    const int cooldown = g_MainSettings.CallAdmin_Cooldown;
    LastCall* last = CallOf(record->Name);
    if (last && cooldown > 0) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - last->At).count();
      if (waited < cooldown) {
        const long long left = cooldown - waited;
        return actor.ReplyError("You can call for a moderator again in %lld second%s.", left,
                                left == 1 ? "" : "s");
      }
    }
    char* text = actor.JoinFrom(1);
    if (!text) return;
    HeapText reason(text);
    // The reason is the player's: no IRC formatting of his reaches the channel.
    RemoveIrcFormatting(text);
    const GameInfo* info = GameHost::GetGameInfo();
    std::string map = info ? std::string(info->MapName, strnlen(info->MapName, kMapNameChars))
                           : std::string("None");
    std::string present = ModeratorsPresent();
    if (!present.empty()) present.pop_back();
    IrcAlert('a', "[CALL] %S needs a moderator on %s: %s%s%s", HostName(actor.PlayerId()),
             map.c_str(), text, present.empty() ? "" : " - ", present.c_str());
    BroxFree(DbQuery(nullptr,
                     "INSERT INTO Log(Type, Action, time) VALUES('CALLADMIN', '%q called for a "
                     "moderator on %q: %q', '%d');",
                     record->Name, map.c_str(), text, static_cast<int>(std::time(nullptr))));
    if (!last) {
      last = FreePlace();
      CopyTextField(last->Name, record->Name);
    }
    last->At = now;
    actor.Reply("Your call was sent to the moderators.");
  }
};

const CommandEntry kEntries[] = {Registered<CallAdmin>()};

}  // namespace

const CommandFamily kCallAdminCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
