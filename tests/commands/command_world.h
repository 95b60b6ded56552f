// Helpers for command tests: a BroxWorld whose chat reaches the plug-in's
// chat dispatcher, the chat-bridge build's record seams, and readers of what
// players saw and IRC users got.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/brox_world.h"
#include "text.h"

namespace brox::test {

// Page colours of the test configuration: the players' page colour
// (Message_Colour, set by BroxWorld) and the error colour of the sample.
constexpr const char* kPage = "[page 0,255,0] ";
constexpr const char* kErrorPage = "[page 255,0,0] ";
// Client scripts version that gets coloured pages (cmsgp) instead of ppage.
constexpr float kColourClient = 4.0f;

inline WorldOptions ChatWorld(std::vector<IniKey> keys = {},
                              std::vector<WorldOptions::IrcUser> users = {}) {
  WorldOptions options;
  options.chat = true;
  options.keys = std::move(keys);
  options.ircUsers = std::move(users);
  return options;
}

inline WorldOptions OfflineChatWorld(std::vector<IniKey> keys = {}) {
  WorldOptions options = Offline(std::move(keys));
  options.chat = true;
  return options;
}

template <typename Fn>
Fn BridgeSymbol(const char* name) {
  void* handle = dlopen(BROX_BIN_DIR "/BroxChatBridge.so", RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<Fn>(dlsym(handle, name));
  dlclose(handle);  // the server keeps the library loaded
  return fn;
}

// Gives the player's record the state other commands would give it. False
// when the player has no record.
inline bool SetRecord(int id, char access, bool muted = false, bool shunned = false) {
  auto fn = BridgeSymbol<bool (*)(int, char, bool, bool)>("BroxTestSetRecord");
  return fn && fn(id, access, muted, shunned);
}

// Moves the plug-in's start time to `seconds` since 1970.
inline void SetStartTime(int64_t seconds) {
  if (auto fn = BridgeSymbol<void (*)(int64_t)>("BroxTestSetStartTime")) fn(seconds);
}

inline void ForgetRecord(int id) {
  if (auto fn = BridgeSymbol<void (*)(int)>("BroxTestForgetRecord")) fn(id);
}

// Adds `points` to the record's Points and returns the new value (-1 without
// a record); with 0 it only reads them.
inline int RecordPoints(int id, int points = 0) {
  auto fn = BridgeSymbol<int (*)(int, int)>("BroxTestRecordPoints");
  return fn ? fn(id, points) : -1;
}

// What the player saw, from entry `from` on.
inline std::vector<std::string> SeenSince(hostsim::Server& server, const std::wstring& name,
                                          size_t from) {
  std::vector<std::string> lines = server.PlayerLogLines(name);
  if (from >= lines.size()) return {};
  return std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end());
}

// The lines of `lines` that start with `prefix`.
inline std::vector<std::string> Starting(const std::vector<std::string>& lines,
                                         const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Texts of PRIVMSG and NOTICE lines to `target` that `client` received from
// entry `from` on, each as "PRIVMSG <text>" or "NOTICE <text>".
inline std::vector<std::string> MessagesTo(const IrcTestClient& client, const std::string& target,
                                           size_t from = 0) {
  std::vector<std::string> out;
  std::vector<std::string> lines = client.Received();
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    for (const char* verb : {"PRIVMSG", "NOTICE"}) {
      std::string marker = std::string(" ") + verb + " " + target + " :";
      size_t at = line.find(marker);
      if (at != std::string::npos)
        out.push_back(std::string(verb) + " " + line.substr(at + marker.size()));
    }
  }
  return out;
}

// Advances the game until `watcher` has received `count` messages to `target`
// since entry `from` (or 30 s of wall time passed), then gives stray extra
// lines a moment to arrive; returns every message since `from`. With count 0
// it only waits that moment, to show that nothing came.
inline std::vector<std::string> AwaitMessages(BroxWorld& world, IrcTestClient& watcher,
                                              const std::string& target, size_t from,
                                              size_t count) {
  world.RunUntil([&] {
    watcher.Collect(std::chrono::milliseconds(2));
    return MessagesTo(watcher, target, from).size() >= count;
  });
  world.Run(0.2);
  watcher.Collect(std::chrono::milliseconds(30));
  return MessagesTo(watcher, target, from);
}

// The texts that show every join report of `names` reached a channel: each
// "<name> has joined the game." and, in the administrators' channel, each
// "<name>'s IP is:" and the output restart the first player brings. The
// reports of a join made before the bot's channel join are held and come
// later, so a test waits for them before it reads its own lines.
inline std::vector<std::string> JoinReportTexts(const std::vector<std::string>& names,
                                                bool adminChannel) {
  std::vector<std::string> texts;
  for (const std::string& name : names) {
    texts.push_back(name +
                    "\x03"
                    "3 has joined the game.");
    if (adminChannel) texts.push_back(name + "'s IP is: ");
  }
  if (adminChannel) texts.push_back("Player joined, restarting output.");
  return texts;
}

// Advances the game until `watcher` has seen each of `texts` in `channel`
// (30 s of wall time each at most), then gives stray lines a moment; false
// when one never came.
inline bool AwaitTexts(BroxWorld& world, IrcTestClient& watcher, const std::string& channel,
                       const std::vector<std::string>& texts) {
  for (const std::string& text : texts)
    if (world.WaitForChannelText(watcher, channel, text, std::chrono::milliseconds(30000)).empty())
      return false;
  world.Run(0.2);
  watcher.Collect(std::chrono::milliseconds(30));
  return true;
}

// Whether `message` (as MessagesTo gives it) is the relay of a game chat line,
// a player's ("<colour><name><colour>15: <text>") or the host's timed messages
// ("<colour>14Host:<colour> <text>"), or the report of a vehicle destroyed
// ("<colour>8... was destroyed", which Eject and DestroyVehicle cause). The
// link thread sends them on its own time, and no command answer looks like
// them.
inline bool IsGameChatRelay(const std::string& message) {
  if (message.rfind("PRIVMSG \x03", 0) != 0) return false;
  return message.find(
             "\x03"
             "15: ") != std::string::npos ||
         message.rfind(
             "PRIVMSG \x03"
             "14Host:\x03 ",
             0) == 0 ||
         message.find(" was destroyed") != std::string::npos;
}

// Whether `message` (as MessagesTo gives it) reports a player connecting,
// joining or leaving, or output restarting. Reports of joins made before the
// bot's channel join are held and may come late.
inline bool IsJoinReport(const std::string& message) {
  for (const char* text : {" has joined the game.", " is connecting.", " has left the game.",
                           "'s IP is: ", "Player joined, restarting output."})
    if (message.find(text) != std::string::npos) return true;
  return false;
}

// Whether `message` is the relay of one of the host's own messages (its timed
// announcements, the level's notices).
inline bool IsHostRelay(const std::string& message) {
  return message.rfind(
             "PRIVMSG \x03"
             "14Host:\x03 ",
             0) == 0;
}

// Whether `message` reports a kill ("<colour><name>(<what>) killed ...",
// "... committed suicide.", "... was killed by the ..."), which Kill and
// Killme cause.
inline bool IsKillReport(const std::string& message) {
  if (message.rfind("PRIVMSG \x03", 0) != 0) return false;
  for (const char* text : {") killed ", ") committed suicide.", ") was killed by "})
    if (message.find(text) != std::string::npos) return true;
  return false;
}

// Whether `message` is a line the game sends to the channels on its own: a
// relay (IsGameChatRelay), a join report (IsJoinReport) or a kill report
// (IsKillReport).
inline bool IsGameReport(const std::string& message) {
  return IsGameChatRelay(message) || IsJoinReport(message) || IsKillReport(message);
}

// AwaitMessages counting and returning only the messages `keep` accepts.
template <typename Keep>
std::vector<std::string> AwaitKept(BroxWorld& world, IrcTestClient& watcher,
                                   const std::string& target, size_t from, size_t count,
                                   Keep keep) {
  auto kept = [&] {
    std::vector<std::string> out;
    for (std::string& message : MessagesTo(watcher, target, from))
      if (keep(message)) out.push_back(std::move(message));
    return out;
  };
  world.RunUntil([&] {
    watcher.Collect(std::chrono::milliseconds(2));
    return kept().size() >= count;
  });
  world.Run(0.2);
  watcher.Collect(std::chrono::milliseconds(30));
  return kept();
}

// AwaitMessages for answers to IRC commands: game reports (IsGameReport)
// are neither counted nor returned.
inline std::vector<std::string> AwaitAnswers(BroxWorld& world, IrcTestClient& watcher,
                                             const std::string& target, size_t from, size_t count) {
  return AwaitKept(world, watcher, target, from, count,
                   [](const std::string& message) { return !IsGameReport(message); });
}

// AwaitMessages for relays of what players said: join reports and the host's
// own messages are neither counted nor returned.
inline std::vector<std::string> AwaitPlayerRelays(BroxWorld& world, IrcTestClient& watcher,
                                                  const std::string& target, size_t from,
                                                  size_t count) {
  return AwaitKept(world, watcher, target, from, count, [](const std::string& message) {
    return !IsJoinReport(message) && !IsHostRelay(message);
  });
}

// Waits (advancing the game) until `watcher` has read in kPublicChannel the
// join report of each of `names` and, with `restart`, the report that output
// restarted. The link thread sends on its own time, held lines after the
// bot's join, and lines go out in order, so once these are in, every report
// the game made before them is in too and no later answer is mixed with them.
inline bool AwaitJoinReports(BroxWorld& world, IrcTestClient& watcher,
                             const std::vector<std::string>& names, bool restart) {
  auto has = [&](const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts)
      if (text.find(part) != std::string::npos) return true;
    return false;
  };
  return world.RunUntil([&] {
    watcher.Collect(std::chrono::milliseconds(2));
    std::vector<std::string> texts = MessagesTo(watcher, kPublicChannel);
    if (restart && !has(texts, "Player joined, restarting output.")) return false;
    for (const std::string& name : names)
      if (!has(texts, name + "\x03"
                             "3 has joined the game."))
        return false;
    return true;
  });
}

}  // namespace brox::test
