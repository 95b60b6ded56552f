// Moderator management: claiming a configured moderator's access from IRC,
// temporary moderators, and the two moderator lists.
//
// Access in game is the record's Access character. Only Auth raises it from
// the Moderators list (and never above the speaker's channel status); the
// temporary-moderator commands set '%' or 'p' and are limited by their
// sections' Access like every command.
#include <cstring>
#include <string>

#include "commands/actor.h"
#include "commands/families.h"
#include "commands/helpers.h"
#include "commands/registry.h"
#include "host/game_host.h"
#include "irc/connection.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"

namespace brox {
namespace {

// Lines of the moderator lists are sent once they have grown past this.
constexpr size_t kListLine = 128;

const ModeratorEntry* ModeratorAt(int i) { return &g_MainSettings.Moderators[i]; }

int ModeratorCount() { return g_MainSettings.Moderators.Count(); }

// Whether `name` is the game nick of a configured moderator (exact).
bool IsConfiguredModerator(const char* name) {
  for (int i = 0; i < ModeratorCount(); ++i)
    if (std::strcmp(ModeratorAt(i)->GameNick, name) == 0) return true;
  return false;
}

// Sends message `id` to the channel, with ":nick:" the speaker's nick.
void SendRefusal(int id, const char* nick, const char* channel, const char* command) {
  char* text = ExpandMessage(id, nick, command);
  IrcSendRaw("PRIVMSG %s :%s\n", channel, text);
  BroxFree(text);
}

// A moderator claims his access for the player bearing his game nick: the
// lower of his status in this channel (as the server's member list last gave
// it) and every Moderators entry of his nick. Lookups here are exact, letter
// case included.
class Auth final : public ChatCommand {
 public:
  static constexpr CommandSpec kSpec{
      6, "auth", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void HandleIrc(IrcConnection*, ChannelMember* speaker, const char* channel,
                 IrcCommandContext* context) override {
    const char* nick = speaker->Nick;
    const char* command = WordAt(*context->Words, 0);
    char access = 0;
    if (!FindChannelMemberMode(nick, channel, &access))
      return SendRefusal(AuthNoChannelStatus, nick, channel, command);
    char gameNick[sizeof(ModeratorEntry{}.GameNick)] = "";
    // The dispatcher leaves the Moderators entry empty when the speaker is
    // not the one the line names (not logged in to its account).
    if (context->Moderator.Access == 'p' || !FindModeratorGameNick(nick, gameNick))
      return SendRefusal(AuthNotModerator, nick, channel, command);
    for (int i = 0; i < ModeratorCount(); ++i) {
      const ModeratorEntry* entry = ModeratorAt(i);
      if (std::strcmp(entry->IrcNick, nick) == 0 &&
          AccessLevel(entry->Access) < AccessLevel(access))
        access = entry->Access;
    }
    // Only the player who bears the game nick exactly gets the access: a
    // name that merely resembles it is somebody else.
    int id = FindPlayerByExactName(gameNick);
    // A player the host lists but who has no record yet would only be
    // announced, not given anything: he counts as not in the game.
    PlayerRecord* record = id > 0 ? GetPlayerRecord(id) : nullptr;
    if (!record) return SendRefusal(AuthNotInGame, nick, channel, command);
    record->Access = access;
    const char* status = AccessName(access);
    const wchar_t* name = GameHost::GetPlayerName(id);
    SendConsoleCommand("msg %S is a%s %s.", name ? name : L"None",
                       std::strchr("aeiou", status[0]) ? "n" : "", status);
  }
};

class AddTempModerator final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      42, "addtempmoderator", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1,
      1,  "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target;
    PlayerRecord* record = actor.FindTargetRecord(&target);
    if (!record) return;
    if (IsConfiguredModerator(record->Name))
      return actor.ReplyError("%s is a moderator already! He should use !auth.", record->Name);
    record->Access = '%';
    SendConsoleCommand("msg %s has been made a temporary moderator.", record->Name);
  }
};

class DeleteTempModerator final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{41,
                                     "deletetempmoderator",
                                     kWhereBoth,
                                     CommandSide::Own,
                                     CommandSide::Own,
                                     kNeedsAccess,
                                     1,
                                     1,
                                     "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    int target;
    PlayerRecord* record = actor.FindTargetRecord(&target);
    if (!record) return;
    if (IsConfiguredModerator(record->Name))
      return actor.ReplyError("You cannot remove status from a moderator.");
    if (record->Access != '%') return actor.ReplyError("This player isn't a temporary moderator.");
    record->Access = 'p';
    SendConsoleCommand("msg %S is no longer a temporary moderator",
                       GameHost::GetPlayerName(target));
  }
};

// The players in the game who hold access. In game every player is told (a
// console announcement); on IRC the channel.
class ShowMods final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      14, "showmods", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    auto send = [&](const std::string& line) {
      if (actor.InGame())
        SendConsoleCommand("msg %s", line.c_str());
      else
        actor.Reply("%s", line.c_str());
    };
    const std::string heading = "Moderators in-game:";
    std::string line = heading;
    bool listed = false;
    for (int id = 0; PlayerTable && id < kPlayerSlots; ++id) {
      const PlayerRecord* record = PlayerTable[id];
      if (!record || AccessLevel(record->Access) == 0) continue;
      if (line.size() > kListLine) {
        send(line);
        line = heading;
      }
      line += ' ';
      line += record->Access;
      line += actor.InGame() ? std::string(record->Name) : IrcShownName(record->Name);
      listed = true;
    }
    send(listed ? line : std::string("No moderators in-game."));
  }
};

class ModList final : public ChatCommand {
 public:
  static constexpr CommandSpec kSpec{
      44, "modlist", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void HandleIrc(IrcConnection*, ChannelMember*, const char* channel, IrcCommandContext*) override {
    if (ModeratorCount() == 0) return IrcPrivmsg(channel, "No moderators found.");
    for (int i = 0; i < ModeratorCount(); ++i) {
      const ModeratorEntry* entry = ModeratorAt(i);
      IrcPrivmsg(channel, "In-Game: %s  IRC: %s  Status: %c", entry->GameNick, entry->IrcNick,
                 entry->Access);
    }
  }
};

const CommandEntry kEntries[] = {
    Registered<Auth>(),
    Registered<ShowMods>(),
    Registered<DeleteTempModerator>(),
    Registered<AddTempModerator>(),
    Registered<ModList>(),
};

}  // namespace

const CommandFamily kModeratorCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
