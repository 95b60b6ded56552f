// Information commands: answers that change nothing, alike in game and on IRC.
#include <cctype>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include "commands/actor.h"
#include "commands/families.h"
#include "commands/registry.h"
#include "db/database.h"
#include "host/game_host.h"
#include "irc/outbound.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "runtime/heap_list.h"
#include "runtime/start_time.h"
#include "runtime/text.h"
#include "settings/main_settings.h"

namespace brox {
namespace {

constexpr const char* kVersion = BROX_VERSION;  // from the CMake project

// Collects words into lines of at most `limit` characters (a word that does
// not fit starts the next line) and hands each full line to `send`.
template <typename Send>
class LinePacker {
 public:
  LinePacker(size_t limit, Send send) : limit_(limit), send_(send) {}
  // Appends `word` and one space.
  void Add(const char* word) {
    size_t length = std::strlen(word);
    if (line_.size() + length + 2 > limit_) Flush();
    line_.append(word);
    line_.push_back(' ');
  }
  // Appends `piece` as it is, by the rotation's rule.
  void AddPiece(const std::string& piece, size_t nameLength) {
    if (line_.size() + nameLength + 2 > limit_) Flush();
    line_ += piece;
  }
  void Flush() {
    if (!line_.empty()) send_(line_.c_str());
    line_.clear();
  }

 private:
  size_t limit_;
  Send send_;
  std::string line_;
};

// The first trigger of a command, or null when it has none.
const char* FirstTrigger(const ChatCommand* command) { return WordAt(command->Triggers, 0); }

// Help's order on IRC: digits by value, a-z after them, any other character
// by its code (so upper case comes last).
int HelpKey(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return static_cast<unsigned char>(c);
}

bool IsAlphanumeric(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The character after the trigger's mark ("!"), or 0 for a shorter trigger.
char SortCharacter(const char* trigger) { return trigger[0] ? trigger[1] : 0; }

// Bubble sort by the key of the second character; two characters that are
// both neither letters nor digits are never swapped. At most n passes.
void SortForHelp(HeapList<const char*>* triggers) {
  int n = triggers->Count();
  for (int pass = 0; pass < n; ++pass) {
    bool swapped = false;
    for (int i = 0; i + 1 < n; ++i) {
      char left = SortCharacter((*triggers)[i]);
      char right = SortCharacter((*triggers)[i + 1]);
      if (!IsAlphanumeric(left) && !IsAlphanumeric(right)) continue;
      if (HelpKey(right) < HelpKey(left)) {
        std::swap((*triggers)[i], (*triggers)[i + 1]);
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

// The commands the caller may use on his side, by their first triggers.
class Help final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      5, "help", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    if (actor.InGame()) {
      PlayerRecord* record = actor.Record();
      if (!record) return;
      int level = AccessLevel(record->Access);
      auto send = [&](const char* line) { actor.Reply("%s", line); };
      LinePacker<decltype(send)> lines(128, send);
      for (const HeapPtr<ChatCommand>& command : CommandRegistry) {
        const char* trigger = FirstTrigger(command.get());
        if (trigger && (command->Where & kWhereGame) && AccessLevel(command->Access) <= level)
          lines.Add(trigger);
      }
      lines.Flush();
      return;
    }
    int mode = AccessLevel(actor.Speaker()->Mode);
    int moderator = AccessLevel(actor.Moderator()->Access);
    // The triggers belong to their commands: the list only points at them.
    HeapList<const char*> triggers;
    for (const HeapPtr<ChatCommand>& command : CommandRegistry) {
      const char* trigger = FirstTrigger(command.get());
      int needed = AccessLevel(command->Access);
      if (trigger && (command->Where & kWhereIrc) && mode >= needed && moderator >= needed)
        triggers.Push(trigger);
    }
    SortForHelp(&triggers);
    auto send = [&](const char* line) { actor.Reply("%s", line); };
    LinePacker<decltype(send)> lines(64, send);
    for (const char* trigger : triggers) lines.Add(trigger);
    lines.Flush();
  }
};

// The rotation list of the host's game record, ended by the first empty name.
int RotationLength(const GameInfo* info) {
  int n = 0;
  while (n < kRotationSlots && info->Rotation[n][0]) ++n;
  return n;
}

std::string MapName(const GameInfo* info, int index) {
  return std::string(info->Rotation[index], strnlen(info->Rotation[index], kMapNameChars));
}

class Rotation final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      37, "rotation", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    const GameInfo* info = GameHost::GetGameInfo();
    if (!info) return;
    // In game a line goes as it is (it begins with a space); on IRC without
    // its first character.
    auto send = [&](const char* line) { actor.Reply("%s", actor.InGame() ? line : line + 1); };
    LinePacker<decltype(send)> lines(128, send);
    for (int i = 0, n = RotationLength(info); i < n; ++i) {
      std::string name = MapName(info, i);
      lines.AddPiece(i == info->CurrentMapIndex ? " [" + name + "]" : " " + name, name.size());
    }
    lines.Flush();
  }
};

class Nextmap final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      38, "nextmap", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    const GameInfo* info = GameHost::GetGameInfo();
    if (!info) return;
    int next = info->CurrentMapIndex + 1;
    if (next < 0 || next >= kRotationSlots || !info->Rotation[next][0]) next = 0;
    actor.Reply("The next map will be: %s", MapName(info, next).c_str());
  }
};

class Ping final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      61, "ping", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    if (actor.InGame()) {
      actor.Reply("Your ping is: %ld",
                  static_cast<long>(GameHost::GetPlayerPing(actor.PlayerId())));
      return;
    }
    long sum = 0;
    long count = 0;
    for (int id = 0; PlayerTable && id < kPlayerSlots; ++id) {
      if (!PlayerTable[id]) continue;
      sum += GameHost::GetPlayerPing(id);
      ++count;
    }
    if (sum == 0) {
      actor.Reply("No players in-game");
      return;
    }
    // Whole numbers: the fraction is dropped before printing.
    actor.Reply("Average ping: %.1f", static_cast<double>(sum / count));
  }
};

// The owner and title texts of the host's game record and the plug-in's
// uptime.
class Server final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      56, "server", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    const GameInfo* info = GameHost::GetGameInfo();
    std::wstring owner =
        info ? std::wstring(info->Owner, wcsnlen(info->Owner, kMapNameChars)) : L"";
    std::wstring title =
        info ? std::wstring(info->Title, wcsnlen(info->Title, kMapNameChars)) : L"";
    int64_t uptime = static_cast<int64_t>(std::time(nullptr)) - StartTime;
    if (uptime < 0) uptime = 0;  // the wall clock was set back
    int days = static_cast<int>(uptime / 86400);
    int hours = static_cast<int>(uptime / 3600 % 24);
    int minutes = static_cast<int>(uptime / 60 % 60);
    int seconds = static_cast<int>(uptime % 60);
    auto plural = [](int count) { return count == 1 ? "" : "s"; };
    actor.Reply("\x03%d%S : %S : Uptime %d day%s %d hour%s, %d minute%s and %d second%s.", 3,
                owner.c_str(), title.c_str(), days, plural(days), hours, plural(hours), minutes,
                plural(minutes), seconds, plural(seconds));
  }
};

// The join message stored in Players for `nick`; empty for none (or a
// database error, which the database layer reports).
std::string JoinMessage(const char* nick) {
  DbResult rows{};
  char* error = DbQuery(&rows, "SELECT JOINMSG FROM Players WHERE Nick = '%q';", nick);
  BroxFree(error);
  std::string message;
  if (PtrArray* row = DbRow(&rows, 0)) message = DbColumn(row, "JOINMSG");
  DbFreeResult(&rows);
  if (message == "NULL") message.clear();
  return message;
}

class Viewjoin final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      59,           "viewjoin", kWhereBoth, CommandSide::Own, CommandSide::Own,
      kNeedsAccess, 0,          1,          "[<nick>]"};

 private:
  void Run(const CommandActor& actor) override {
    if (actor.InGame()) {
      PlayerRecord* record = actor.Record();
      if (!record) return actor.ReplyError("Internal error, please report");
      std::string message = JoinMessage(record->Name);
      if (message.empty())
        actor.Reply("You have no join message set.");
      else
        actor.Reply("Your join message is: %s", message.c_str());
      return;
    }
    const char* nick = actor.Word(1);
    std::string message = JoinMessage(nick);
    if (message.empty())
      actor.Reply("%s has no join message set.", nick);
    else
      actor.Reply("%s's join message is: %s", nick, message.c_str());
  }
};

class Version final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      21, "version", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    actor.Reply("Brox version %s written by Marlo.", kVersion);
  }
};

class Time final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      60, "time", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[256] = "";
    if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
    actor.Reply("Server local time: %s", text);
  }
};

// Said to every player in game, from either side; IRC gets no answer.
class Rules final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      45, "rules", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor&) override {
    SendConsoleCommand("msg %s", g_MainSettings.Rules);
    SendConsoleCommand("msg Map rules: %s", g_MainSettings.MapRules);
  }
};

class Website_ final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      57, "website", kWhereBoth, CommandSide::Own, CommandSide::Own, kOpen, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override { actor.Reply("%s", g_MainSettings.Website); }
};

const CommandEntry kEntries[] = {
    Registered<Help>(),  Registered<Version>(), Registered<Rotation>(), Registered<Nextmap>(),
    Registered<Rules>(), Registered<Server>(),  Registered<Website_>(), Registered<Viewjoin>(),
    Registered<Time>(),  Registered<Ping>(),
};

}  // namespace

const CommandFamily kInformationCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
