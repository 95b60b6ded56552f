// Game state reports for IRC: the match, the players, the buildings and the
// vehicles, read live from the host and the player records. They change
// nothing; in game their triggers get the "not available" reply.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/actor.h"
#include "commands/families.h"
#include "commands/helpers.h"
#include "commands/registry.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/server_clock.h"

namespace brox {
namespace {

// In IRC text this character with a number after it starts a colour, and alone it ends one; that
// is why the colour numbers below are written directly behind it.
constexpr char kColour = '\x03';
constexpr int kGdiColour = 8;
constexpr int kNodColour = 4;
// The player list is sent once its line has grown past this.
constexpr size_t kListLine = 128;
// Longest text of one report line: with the server's relay prefix (nick,
// user and host of the plug-in), the channel and the line end, a longer one
// could pass the 512 bytes of an IRC line and lose its end.
constexpr size_t kReportText = 340;

// Sends `entries` (each ended by ", ") as few lines as fit in kReportText
// bytes, each begun by `prefix` and without its last ", "; an entry is never
// split. With no entries, one line of `prefix` alone.
void SendEntries(const CommandActor& actor, const std::string& prefix,
                 const std::vector<std::string>& entries) {
  std::string line = prefix;
  bool filled = false;
  auto send = [&] {
    // Takes off the last entry's ", ". Without an entry the prefix would lose two characters
    // instead, or the size would wrap for an empty prefix.
    if (filled) line.resize(line.size() - 2);
    actor.Reply("%s", line.c_str());
    line = prefix;
    filled = false;
  };
  for (const std::string& entry : entries) {
    // The 2 is the ", " that send takes off: a line of 300 takes an entry of 42 (340 in all),
    // while one of 43 starts a new line. Testing filled first lets an entry longer than the limit
    // go out on a line of its own without a bare prefix before it.
    if (filled && line.size() + entry.size() - 2 > kReportText) send();
    line += entry;
    filled = true;
  }
  send();
}

int TeamColour(int team) { return team == 0 ? kNodColour : kGdiColour; }

// A host time value taken as seconds since 1970, as local time.
std::tm LocalTime(float seconds) {
  std::time_t value = static_cast<std::time_t>(seconds < 0 ? 0 : seconds);
  std::tm local{};
  localtime_r(&value, &local);
  return local;
}

// Every report is said in the channel the command came from.
class Report : public ChatCommand {
 public:
  // Wraps the speaker, channel and context in a CommandActor, so a report only has to write Run;
  // Syntax, copied from the spec at start-up, goes along for the usage reply.
  void HandleIrc(IrcConnection*, ChannelMember* speaker, const char* channel,
                 IrcCommandContext* context) override {
    Run(CommandActor::ForSpeaker(speaker, channel, context, Syntax));
  }

 protected:
  virtual void Run(const CommandActor& actor) = 0;
};

// Writes its PRIVMSG lines itself instead of through actor.Reply, with the labels right-aligned in
// six columns. Without game information from the host it says nothing.
class Gameinfo final : public Report {
 public:
  static constexpr CommandSpec kSpec{
      3, "gameinfo", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    const GameInfo* info = GameHost::GetGameInfo();
    if (!info) return;
    const char* channel = actor.Channel();
    // strnlen keeps the read inside the field should a name fill it with no terminating zero.
    std::string map(info->MapName, strnlen(info->MapName, kMapNameChars));
    std::tm time = LocalTime(static_cast<float>(info->TimeValue));
    char clock[32];
    BroxFormat(clock, sizeof clock, "%d.%d.%d", time.tm_hour, time.tm_min, time.tm_sec);
    IrcSendRaw("PRIVMSG %s :%6s : %-10s\n", channel, "Map", map.c_str());
    IrcSendRaw("PRIVMSG %s :%6s : %-10s\n", channel, "Time", clock);
    IrcSendRaw("PRIVMSG %s :%6s : %-10d\n", channel, "FPS", ServerFps);
    for (const auto& [label, team] : {std::pair{"GDI", 1}, std::pair{"NOD", 0}}) {
      char players[48];
      BroxFormat(players, sizeof players, "%d/%d players", GameHost::GetTeamPlayerCount(team),
                 info->MaxPlayers);
      IrcSendRaw("PRIVMSG %s :%6s : %-10s %4s %.0f points\n", channel, label, players, " ",
                 static_cast<double>(GameHost::GetTeamScore(team)));
    }
  }
};

class ListPlayers final : public Report {
 public:
  static constexpr CommandSpec kSpec{
      15, "listplayers", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    std::string line = "Players in-game:";
    bool listed = false;
    for (int id = 0; PlayerTable && id < kPlayerSlots; ++id) {
      const PlayerRecord* record = PlayerTable[id];
      if (!record || !GameHost::IsPlayerActive(record->HostPlayer)) continue;
      // Tested before a player is added, so a line passes kListLine by at most one entry, and a
      // line just sent is followed by another name: nothing empty is left for the end. Later lines
      // come without the heading.
      if (line.size() > kListLine) {
        IrcSendRaw("PRIVMSG %s :%s\n", actor.Channel(), line.c_str());
        line.clear();
      }
      line += ' ';
      line += kColour;
      line += std::to_string(TeamColour(GameHost::GetPlayerTeam(record->Id)));
      // The access character stands before the name for rank 1 and up: a GDI player shown as Bob
      // with @ gives the colour character, "8@Bob" and the colour character again.
      if (AccessLevel(record->Access) > 0) line += record->Access;
      line += IrcShownName(record->Name);
      line += kColour;
      listed = true;
    }
    if (listed)
      IrcSendRaw("PRIVMSG %s :%s\n", actor.Channel(), line.c_str());
    else
      IrcSendRaw("PRIVMSG %s :No players in-game.\n", actor.Channel());
  }
};

// One player's statistics line, in the Stats form ("Stats for <name>") or
// the PlayerInfo form.
void SendStatistics(const CommandActor& actor, const PlayerRecord* record, bool statsForm) {
  int id = record->Id;
  const wchar_t* shown = GameHost::GetPlayerName(id);
  const wchar_t* name = shown ? shown : L"None";
  // The team is asked for only when the host still finds the player; otherwise the line takes the
  // Nod colour.
  int colour = GameHost::FindPlayer(id) ? TeamColour(GameHost::GetPlayerTeam(id)) : kNodColour;
  std::tm time = LocalTime(GameHost::GetPlayerTimeInGame(id));
  char total[16];
  std::strftime(total, sizeof total, "%H:%M:%S", &time);
  double scripts = static_cast<double>(record->ScriptsVersion);
  int kills = GameHost::GetPlayerKills(record->HostPlayer);
  int deaths = GameHost::GetPlayerDeaths(record->HostPlayer);
  double money = static_cast<double>(GameHost::GetPlayerMoney(id));
  int ping = GameHost::GetPlayerPing(id);
  char text[512];
  // Both forms begin with the colour number, so that it lands directly behind the kColour that the
  // reply puts first. %S takes the wide name.
  if (statsForm)
    BroxFormat(text, sizeof text,
               "%dStats for %S: Scripts: %.2f Brox points: %d Kills: %d Deaths: %d Money: %.0f "
               "Ping: %d Total time: %s",
               colour, name, scripts, record->Points, kills, deaths, money, ping, total);
  else
    BroxFormat(text, sizeof text,
               "%d%S: Scripts: %.2f Brox points: %d Kills: %d Deaths: %d Money: %.0f Ping: %d "
               "Total time: %s",
               colour, name, scripts, record->Points, kills, deaths, money, ping, total);
  // The finished text is passed as an argument, so a % in a name is not read as a format.
  actor.Reply("%c%s%c", kColour, text, kColour);
}

class PlayerInfo final : public Report {
 public:
  static constexpr CommandSpec kSpec{
      43, "playerinfo", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    bool any = false;
    for (int id = 0; PlayerTable && id < kPlayerSlots; ++id) {
      if (!PlayerTable[id]) continue;
      SendStatistics(actor, PlayerTable[id], false);
      any = true;
    }
    if (!any) actor.Reply("There are no players in-game.");
  }
};

class Stats final : public Report {
 public:
  static constexpr CommandSpec kSpec{
      36, "stats", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kOpen, 0, 1, "<player>"};

 private:
  void Run(const CommandActor& actor) override {
    // NeedArguments and FindTarget answer the speaker themselves when they fail, so the returns
    // here stay silent.
    if (!actor.NeedArguments(IrcArguments)) return;
    int target = actor.FindTarget(1);
    if (target < 0) return;
    const PlayerRecord* record = GetPlayerRecord(target);
    if (!record) return;
    SendStatistics(actor, record, true);
  }
};

// Health (and, for vehicles, shield) as a percentage of the maximum; 0 when
// the maximum is 0.
double Percentage(float value, float maximum) {
  // 75 of 200 gives 37.5; a maximum of 0 or less is caught before the division.
  return maximum > 0 ? static_cast<double>(value) / static_cast<double>(maximum) * 100.0 : 0.0;
}

class Buildings final : public Report {
 public:
  static constexpr CommandSpec kSpec{
      26, "buildings", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    // The callback is a lambda without captures, so both lists travel through its void* context in
    // one struct.
    struct Lists {
      std::vector<std::string> gdi;
      std::vector<std::string> nod;
    } lists;
    GameHost::ForEachBuilding(
        [](void* context, GameObject* building) {
          auto* found = static_cast<Lists*>(context);
          // The name is a heap copy this callback must free: the BroxFree below is reached on each
          // path that has a name.
          char* name = GetObjectDisplayName(building);
          if (!name) return;
          double health =
              Percentage(GameHost::GetHealth(building), GameHost::GetMaxHealth(building));
          // A building at 0 health is left out, so with all of them destroyed the reply is that
          // none were found.
          if (health > 0) {
            char entry[160];
            // The closing ", " is required by SendEntries, which cuts two characters from the end
            // of a filled line.
            BroxFormat(entry, sizeof entry, "%s (%.1f%%), ", name, health);
            // Only a valid object with a team other than 0 counts as GDI; all others go to the Nod
            // list.
            bool gdi = GameHost::IsValidObject(building) && GameHost::GetObjectTeam(building) != 0;
            (gdi ? found->gdi : found->nod).push_back(entry);
          }
          BroxFree(name);
        },
        &lists);
    if (lists.gdi.empty() && lists.nod.empty()) return actor.Reply("No buildings found in-game.");
    SendEntries(actor, std::string(1, kColour) + std::to_string(kGdiColour), lists.gdi);
    SendEntries(actor, std::string(1, kColour) + std::to_string(kNodColour), lists.nod);
  }
};

// Kind 4 is the host's fixed defences (guard towers, turrets): not vehicles
// in this report.
constexpr int kDefenceKind = 4;

class Vehicles final : public Report {
 public:
  static constexpr CommandSpec kSpec{
      27, "vehicles", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    std::vector<std::string> list;
    GameHost::ForEachVehicle(
        [](void* context, GameObject* vehicle) {
          if (!GameHost::IsValidObject(vehicle) ||
              GameHost::GetVehicleKind(vehicle) == kDefenceKind)
            return;
          char* name = GetObjectDisplayName(vehicle);
          if (!name) return;
          // Health and shield are added before dividing: 100 health of 300 and 100 shield of 100
          // give 50%, not the mean of 33% and 100%.
          double health =
              Percentage(GameHost::GetHealth(vehicle) + GameHost::GetShield(vehicle),
                         GameHost::GetMaxHealth(vehicle) + GameHost::GetMaxShield(vehicle));
          // Stays empty without a driver or without his record; the leading space belongs to it,
          // giving "(50.0% Bob)" or "(50.0%)".
          std::string driver;
          if (GameObject* occupant = GameHost::GetVehicleDriver(vehicle))
            if (const PlayerRecord* record = GetPlayerRecord(GameHost::GetPlayerId(occupant)))
              driver = std::string(" ") + record->Name;
          int team = GameHost::GetObjectTeam(vehicle);
          // Unlike TeamColour, this keeps a separate colour for vehicles of neither team.
          int colour = team == 1 ? kGdiColour : team == 0 ? kNodColour : 15;
          char entry[256];
          BroxFormat(entry, sizeof entry, "%c%d%s (%.1f%%%s)%c, ", kColour, colour, name, health,
                     driver.c_str(), kColour);
          static_cast<std::vector<std::string>*>(context)->push_back(entry);
          BroxFree(name);
        },
        &list);
    if (list.empty()) return actor.Reply("No vehicles found in-game.");
    // No prefix, because each entry starts and ends its own colour: both teams' vehicles share the
    // lines.
    SendEntries(actor, "", list);
  }
};

// The order of these lines is free; the Order in each kSpec decides the place.
const CommandEntry kEntries[] = {
    Registered<Gameinfo>(), Registered<ListPlayers>(), Registered<Buildings>(),
    Registered<Vehicles>(), Registered<Stats>(),       Registered<PlayerInfo>(),
};

}  // namespace

const CommandFamily kReportCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
