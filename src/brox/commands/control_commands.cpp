// Server control commands: console and IRC lines typed by moderators, the end
// or restart of a game, quitting the server, reloading the settings, the next
// map, the vehicle and mine limits, and single keys of Brox.ini.
//
// Every text from a user becomes exactly one console command or one IRC line
// (the senders turn line breaks into spaces); Brox.ini is written only
// through the INI writer, which refuses what would add a line or a section.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/actor.h"
#include "commands/ban_replies.h"
#include "commands/families.h"
#include "commands/registry.h"
#include "db/background_query.h"
#include "db/database.h"
#include "db/pg_store.h"
#include "db/speed_test.h"
#include "host/code_patch.h"
#include "host/game_host.h"
#include "host/host_memory.h"
#include "host/server_build.h"
#include "irc/outbound.h"
#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/text.h"
#include "runtime/worker.h"
#include "settings/main_settings.h"

namespace brox {
namespace {

void SayToChannel(const char* channel, const char* text) { IrcPrivmsg(channel, "%s", text); }

// What !debug shows of a statement's rows at most: each cell is a line on
// IRC, so this is a screenful, not a bound of the heap alone.
constexpr int kDebugRows = 50;
constexpr size_t kDebugBytes = 16 * 1024;

// IRC only (the in-game form is ignored): a look inside the plug-in, or an SQL
// statement run as written. Whoever may run it can read and change every
// table, so its section's Access guards it. Fewer than two words: nothing.
class Debug final : public ChatCommand {
 public:
  static constexpr CommandSpec kSpec{
      2,
      "debug",
      kWhereBoth,
      CommandSide::Ignored,
      CommandSide::Own,
      kNeedsAccess,
      0,
      0,
      "channels|memory|databasetest|commands|worker|irc|<SQL statement>"};

  // Unload: a database test still running ends before the heap does.
  ~Debug() override { StopDatabaseSpeedTest(); }

  void HandleIrc(IrcConnection* connection, ChannelMember* speaker, const char* channel,
                 IrcCommandContext* context) override {
    const Words& words = *context->Words;
    const char* sub = WordAt(words, 1);
    if (!sub) return;
    if (std::strcmp(sub, "channels") == 0) return Channels(connection, channel);
    if (std::strcmp(sub, "memory") == 0)
      return IrcSendRaw("PRIVMSG %s :using %d bytes of memory\n", channel,
                        static_cast<int>(HeapBytesInUse()));
    if (std::strcmp(sub, "databasetest") == 0) return DatabaseTest(channel);
    if (std::strcmp(sub, "commands") == 0)
      return IrcSendRaw("PRIVMSG %s :I have %d commands registered\n", channel,
                        CommandRegistry.Count());
    if (std::strcmp(sub, "worker") == 0) {
      const int status = WorkerStatus();
      return IrcSendRaw("PRIVMSG %s :worker flags: %s %s %s\n", channel,
                        status & kWorkerRunning ? "WORKER_RUNNING" : "",
                        status & kWorkerBusy ? "WORKER_BUSY" : "",
                        status & kWorkerIdle ? "WORKER_IDLE" : "");
    }
    if (std::strcmp(sub, "irc") == 0) {
      if (speaker && speaker->Mode)
        return IrcSendRaw("PRIVMSG %s :Your access is: %c\n", channel, speaker->Mode);
      return IrcSendRaw("PRIVMSG %s :You have no status in this channel\n", channel);
    }
    Sql(words, channel);
  }

 private:
  // IrcLock guards the channel list (commands run without it).
  static void Channels(IrcConnection* connection, const char* channel) {
    char text[2048] = "";
    size_t used = 0;
    {
      MutexLock<RecursiveMutex> guard(IrcLock());
      PtrArray* joined = connection && connection == g_Irc ? connection->JoinedChannels : nullptr;
      for (int i = 0; joined && i < joined->count; ++i) {
        const auto* entry = static_cast<const JoinedChannel*>(joined->items[i]);
        used += BroxFormat(text + used, sizeof text - used, " %s", entry->Name ? entry->Name : "");
        if (used >= sizeof text - 1) break;
      }
    }
    IrcPrivmsg(channel, "[DEBUG] %s", text);
  }

  // The test writes for 30 s on a thread of its own: the game and the IRC
  // link go on meanwhile, and its later replies come from that thread.
  // With the fleet's shared database it tests that, from the test's own
  // connection (a null path).
  static void DatabaseTest(const char* channel) {
    const char* path = PgStoreActive() ? nullptr : DbFilePath();
    if (!path && !PgStoreActive()) return IrcPrivmsg(channel, "The database is not open.");
    if (DatabaseSpeedTestRunning()) return IrcPrivmsg(channel, "A database test is running.");
    IrcPrivmsg(channel, "Testing database. I will write as many rows as I can in 30 seconds.");
    if (!StartDatabaseSpeedTest(path, channel, SayToChannel))
      IrcPrivmsg(channel, "A database test is running.");
  }

  // The words from 1 on, run unchanged: several statements all run. An
  // operator's statement can take long (a scan, a big write), so it runs on
  // the worker and the reply comes when it ends. The rows shown are bounded
  // (a large result would fill the heap), and no other file can be attached.
  static void Sql(const Words& words, const char* channel) {
    HeapText statement = JoinTokensFrom(words, 1);
    char target[256];
    CopyCut(target, sizeof target, channel);
    if (!DbQueryOperatorInBackground(SqlDone, target, std::strlen(target) + 1, statement.Get(),
                                     kDebugRows, kDebugBytes))
      IrcPrivmsg(channel, "%s", kSearchesBusy);
  }

  // Game thread, when the worker has run the statement.
  static void SqlDone(const void* context, DbResult* rows, int leftOut, const char* error) {
    const auto* channel = static_cast<const char*>(context);
    if (error) {
      IrcSendRaw("PRIVMSG %s :\x03%dSqlite Error:\x03 %s\n", channel, 4, error);
      return;
    }
    for (int r = 0; r < rows->count; ++r) {
      IrcSendRaw("PRIVMSG %s :Row #%d\n", channel, r + 1);
      PtrArray* row = DbRow(rows, r);
      for (int c = 0; row && c < row->count; ++c) {
        const auto* cell = static_cast<const DbCell*>(row->items[c]);
        IrcSendRaw("PRIVMSG %s :%s: %s\n", channel, cell->Name, cell->Value);
      }
    }
    if (leftOut > 0)
      IrcSendRaw("PRIVMSG %s :%d more row%s left out.\n", channel, leftOut,
                 leftOut == 1 ? " was" : "s were");
  }
};

// IRC only: "msg (<nick>) <text>" to every player.
class Message final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      1, "message", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own, kNeedsAccess,
      1, 1,         "<text>"};

 private:
  void Run(const CommandActor& actor) override {
    HeapText text(actor.JoinFrom(1));
    const ChannelMember* speaker = actor.Speaker();
    if (actor.Console("msg (%s) %s", speaker && speaker->Nick ? speaker->Nick : "", text.Get()))
      actor.Reply("Message sent.");
  }
};

class FDS final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      9, "fds", kWhereBoth,         CommandSide::Own, CommandSide::Own, kNeedsAccess,
      1, 1,     "<console command>"};

 private:
  void Run(const CommandActor& actor) override {
    HeapText text(actor.JoinFrom(1));
    if (actor.Console("%s", text.Get())) actor.Reply("Console command sent.");
  }
};

// The line goes to the IRC server as typed, ":colour:" expanded (a moderator
// in the game has no other way to write the colour byte). IrcSendRaw takes
// IrcLock itself, so the in-game form holds it for the send, and the IRC form
// (inside the drain) already does.
class Raw final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      52, "raw", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1, 1, "<IRC line>"};

 private:
  void Run(const CommandActor& actor) override {
    HeapText text(ReplaceAll(actor.JoinFrom(1), ":colour:", "\x03"));
    IrcSendRaw("%s\n", text.Get());
    actor.Reply("Line sent to the IRC server.");
  }
};

class Gameover final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      22, "gameover", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 0, 0, ""};

 private:
  void Run(const CommandActor&) override { SendConsoleCommand("gameover"); }
};

class Restart final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      23, "restart", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    SendConsoleCommand("restart");
    actor.Reply("Restarting");
  }
};

// The reply is sent before the host acts on "quit": the host runs console
// commands as they come, but stops only when the current call returns.
class Quit final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      24, "quit", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    SendConsoleCommand("quit");
    actor.Reply("Quitting");
  }
};

void RehashReply(const char* text, void* context) {
  static_cast<const CommandActor*>(context)->Reply("%s", text);
}

class Rehash_ final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      51, "rehash", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    Rehash(RehashReply, const_cast<CommandActor*>(&actor));
  }
};

// Stop and Start. Stop writes six no-operations over the first jump of the
// gameplay-pending check and sends the gameplay-allowed query to the routine
// that answers 0, so the clock, damage and purchases stand still; the host's
// game-running query answers GameRunning. The bytes are saved by the first
// Stop only: a second Stop while stopped would save the patched bytes over
// them, and the next Start would leave the host patched.
constexpr size_t kStopBytesA = 6;
constexpr size_t kStopBytesB = kRel32PatchBytes;
uint8_t g_StopSaveA[kStopBytesA];
uint8_t g_StopSaveB[kStopBytesB];
bool g_SavedA = false;
bool g_SavedB = false;
bool g_Stopped = false;  // between a Stop and the next Start

class Stop final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      53, "stop", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    GameRunning = 0;
    if (g_Stopped) return actor.Reply("The game is already stopped.");
    g_Stopped = true;
    static const uint8_t kNops[kStopBytesA] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    using namespace server_build;
    g_SavedA = ReadHostBytes(kStopBytesA, kPendingSiteA, g_StopSaveA);
    if (g_SavedA) WriteHostBytes(kStopBytesA, kPendingSiteA, kNops);
    g_SavedB = ReadHostBytes(kStopBytesB, kGameplayAllowedRoutine, g_StopSaveB);
    if (g_SavedB)
      WriteJumpPatch(kGameplayAllowedRoutine, reinterpret_cast<const void*>(&AnswerZero));
    actor.Reply("The game is stopped.");
  }
};

class Start final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      54, "start", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 0, 0, ""};

 private:
  void Run(const CommandActor& actor) override {
    GameRunning = 1;
    if (!g_Stopped) return actor.Reply("The game is not stopped.");
    using namespace server_build;
    if (g_SavedA) WriteHostBytes(kStopBytesA, kPendingSiteA, g_StopSaveA);
    if (g_SavedB) WriteHostBytes(kStopBytesB, kGameplayAllowedRoutine, g_StopSaveB);
    g_SavedA = g_SavedB = g_Stopped = false;
    actor.Reply("The game runs again.");
  }
};

// The next map after the current one: the first rotation slot whose name
// holds the text (ASCII case ignored). The host goes to slot CurrentMapIndex
// + 1 at the end of the map, so the index is set to the slot before it.
class SetNextMap final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      48, "setnextmap", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1,
      1,  "<map>"};

 private:
  void Run(const CommandActor& actor) override {
    const GameInfo* info = GameHost::GetGameInfo();
    const char* wanted = actor.Word(1);
    if (!info || !wanted) return actor.ReplyError("Map not found.");
    for (int slot = 0; slot < kRotationSlots; ++slot) {
      char name[kMapNameChars + 1];
      std::memcpy(name, info->Rotation[slot], kMapNameChars);
      name[kMapNameChars] = 0;
      if (!*name || !strcasestr(name, wanted)) continue;
      // The game record is the host's; the index of the current map is the
      // one field a plug-in writes (as the server's own map vote does).
      const_cast<GameInfo*>(info)->CurrentMapIndex = slot - 1;
      SendConsoleCommand("msg Next map will be: %s", name);
      return;
    }
    actor.ReplyError("Map not found.");
  }
};

// IRC only: one key of Brox.ini. A value the writer refuses (one that would
// add a line, or a section or key that would not read back as itself) leaves
// the file as it was, and the caller is told so.
// Whether `key` is one the Moderators reader reads: a number from 1 on,
// written with two digits or more and no other leading zero ("01", "12",
// "100").
bool IsModeratorKey(const char* key) {
  const size_t length = std::strlen(key);
  if (length < 2 || !IsNumber(key) || (length > 2 && key[0] == '0')) return false;
  return std::strspn(key, "0") < length;
}

class Edit final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      13,           "edit", kWhereIrc, CommandSide::NotAvailable, CommandSide::Own,
      kNeedsAccess, 3,      3,         "<section> <key> <value>"};

 private:
  void Run(const CommandActor& actor) override {
    const char* section = actor.Word(1);
    const char* key = actor.Word(2);
    HeapText value(actor.JoinFrom(3));
    // A new section would be read by nothing: it is a typo.
    if (!MainSettingsHaveSection(section))
      return actor.ReplyError("Edit not saved: Brox.ini has no section %s.", section);
    if (strcasecmp(section, "Moderators") == 0) {
      if (!IsModeratorKey(key))
        return actor.ReplyError("Edit not saved: moderator keys are numbers from 01 on.");
      if (const char* error = ModeratorLineError(value.Get()))
        return actor.ReplyError("Edit not saved: the moderator line would be refused (%s).", error);
    }
    if (WriteMainSetting(section, key, value.Get()))
      actor.Reply("Edit saved.");
    else
      actor.ReplyError("Edit not saved: Brox.ini was left as it was.");
  }
};

// The longest value a map section's defence key may hold: the level load
// reads 255 characters of it, so a longer list would lose its tail there.
constexpr size_t kDefenceValueChars = 255;

// In game only: the caller's position joins this map's defence list, which
// the next load of the map builds.
class Save final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      7, "save", kWhereGame, CommandSide::Own, CommandSide::NotAvailable, kNeedsAccess,
      1, 1,      "nod|gdi"};

 private:
  void Run(const CommandActor& actor) override {
    const bool nod = strcasecmp(actor.Word(1), "nod") == 0;
    const char* key = nod ? "NodDefence" : "GDIDefence";
    const GameInfo* info = GameHost::GetGameInfo();
    GameObject* soldier = GameHost::GetPlayerObject(actor.PlayerId());
    if (!info || !soldier) return actor.ReplyError("You have no soldier whose position to save.");
    char map[kMapNameChars + 1];
    std::memcpy(map, info->MapName, kMapNameChars);
    map[kMapNameChars] = 0;

    // Read whole (longer than the level load reads) so that a list that is
    // already too long is refused rather than cut.
    char old[1024] = "";
    char path[512];
    ConfigPath("Brox.ini", path, sizeof path);
    if (HostIni* ini = GameHost::LoadIni(path)) {
      GameHost::IniGetString(ini, map, key, "", old, sizeof old);
      GameHost::ReleaseIni(ini);
    }
    Vector3 at = GameHost::GetPosition(soldier);
    if (!nod) at.Z += 7.0f;
    char value[sizeof old + 128];
    const int length =
        std::snprintf(value, sizeof value, "%s (%.3f,%.3f,%.3f)", old, at.X, at.Y, at.Z);
    if (length < 0 || static_cast<size_t>(length) > kDefenceValueChars)
      return actor.ReplyError("The %s list of this map is full.", key);
    if (!WriteMainSetting(map, key, value))
      actor.ReplyError("The position could not be saved to Brox.ini.");
  }
};

constexpr const char* kInvalidLimit = "Invalid number entered. 0 - 255";

// Word 1 as a limit: decimal digits only, 0 to 255. -1 when it is not one.
int ParseLimit(const char* word) {
  if (!word || !*word || !IsNumber(word)) return -1;
  size_t length = std::strlen(word);
  while (length > 1 && *word == '0') {  // leading zeros, so "007" is 7 however long
    ++word;
    --length;
  }
  if (length > 3) return -1;
  const int value = std::atoi(word);
  return value <= 255 ? value : -1;
}

class VehicleLimit final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      30, "vehiclelimit", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 0,
      0,  "[0-255]"};

 private:
  void Run(const CommandActor& actor) override {
    if (actor.Arguments() < 1)
      return actor.Reply("Vehicle limit is: %d", GameHost::GetVehicleLimit());
    const int value = ParseLimit(actor.Word(1));
    if (value < 0) return actor.ReplyError("%s", kInvalidLimit);
    GameHost::SetVehicleLimit(value);
    actor.Reply("Set the vehicle limit to %s", actor.Word(1));
  }
};

class MineLimit final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      31,           "minelimit", kWhereBoth, CommandSide::Own, CommandSide::Own,
      kNeedsAccess, 0,           0,          "[0-255]"};

 private:
  void Run(const CommandActor& actor) override {
    // The host keeps the mine limit in one byte.
    if (actor.Arguments() < 1)
      return actor.Reply("Mine limit is: %d", GameHost::GetMineLimit() & 0xFF);
    if (ParseLimit(actor.Word(1)) < 0) return actor.ReplyError("%s", kInvalidLimit);
    SendConsoleCommand("mlimit %s", actor.Word(1));
    actor.Reply("Set the mine limit to %s", actor.Word(1));
  }
};

class AdminMessage final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      32, "adminmessage", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 1,
      1,  "<text>"};

 private:
  void Run(const CommandActor& actor) override {
    HeapText text(actor.JoinFrom(1));
    if (actor.Console("amsg %s", text.Get())) actor.Reply("Admin message sent.");
  }
};

class PlayerAdminMessage final : public SharedCommand {
 public:
  static constexpr CommandSpec kSpec{
      34, "playeradminmessage", kWhereBoth, CommandSide::Own, CommandSide::Own, kNeedsAccess, 2,
      2,  "<player> <text>"};

 private:
  void Run(const CommandActor& actor) override {
    const int target = actor.FindTarget(1);
    if (target < 0) return;
    HeapText text(actor.JoinFrom(2));
    actor.Console("pamsg %d %s", target, text.Get());
  }
};

const CommandEntry kEntries[] = {
    Registered<Message>(),    Registered<Debug>(),        Registered<Save>(),
    Registered<FDS>(),        Registered<Edit>(),         Registered<Gameover>(),
    Registered<Restart>(),    Registered<Quit>(),         Registered<VehicleLimit>(),
    Registered<MineLimit>(),  Registered<AdminMessage>(), Registered<PlayerAdminMessage>(),
    Registered<SetNextMap>(), Registered<Rehash_>(),      Registered<Raw>(),
    Registered<Stop>(),       Registered<Start>(),
};

}  // namespace

const CommandFamily kControlCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
