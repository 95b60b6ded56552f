// A world for the ban and node-ban command tests: the plug-in in hostsim with
// a real ngircd, a moderator "Mod" in game (access @) and an IRC operator
// "Op" (channel status @ and a Moderators entry @) in the public channel,
// plus readers of Brox.db through the sqlite3 program.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {

// Runs `sql` on `db` with the sqlite3 program; one output line per row,
// columns joined by '|'.
inline std::vector<std::string> SqliteProgram(const std::filesystem::path& db,
                                              const std::string& sql) {
  std::string command =
      "sqlite3 -batch -noheader -separator '|' '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::vector<std::string> rows;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return rows;
  char buffer[4096];
  std::string pending;
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) pending.append(buffer, got);
  pclose(pipe);
  size_t start = 0;
  for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
    rows.push_back(pending.substr(start, end - start));
  return rows;
}

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class BanWorldTest : public ::testing::Test {
 protected:
  // Starts the world with `keys` over the sample configuration and lets the
  // moderator join. Without `ircFloodLimit` the IRC server passes the bursts
  // of relayed game events that many joins and kicks make (the bot's own
  // pacing is off in tests) without holding its lines back for seconds.
  void StartWorld(std::vector<IniKey> keys = {}, std::vector<WorldOptions::IrcUser> users = {},
                  bool ircFloodLimit = true) {
    if (!NgircdServer::Available()) GTEST_SKIP() << "ngircd is missing";
    keys.push_back({"Brox.ini", "Moderators", "01", "GameOp Op @"});
    keys.push_back({"Brox.ini", "Moderators", "02", ""});
    users.push_back({"Op", '@'});
    WorldOptions options = ChatWorld(std::move(keys), std::move(users));
    options.ircFloodLimit = ircFloodLimit;
    world_ = std::make_unique<BroxWorld>(std::move(options));
    ASSERT_TRUE(world_->Start()) << world_->Error();
    mod_ = Server().Connect(L"Mod", "127.0.0.2", 0, kColourClient);
    ASSERT_GT(mod_, 0);
    ASSERT_TRUE(SetRecord(mod_, '@'));
  }

  hostsim::Server& Server() { return world_->Server(); }
  IrcTestClient& Op() { return world_->User("Op"); }
  std::filesystem::path Db() const { return world_->Dir() / "Brox.db"; }

  int Join(const std::wstring& name, const std::string& address) {
    return Server().Connect(name, address, -1, kColourClient);
  }

  // The moderator types `text`; returns the pages he got.
  std::vector<std::string> ModSays(const std::wstring& text) {
    size_t seen = Server().PlayerLogLines(L"Mod").size();
    Server().Chat(mod_, 0, text);
    return Starting(SeenSince(Server(), L"Mod", seen), "[page");
  }
  // The moderator's pages since entry `from`, after `seconds` more of game time.
  std::vector<std::string> ModPagesSince(size_t from) {
    return Starting(SeenSince(Server(), L"Mod", from), "[page");
  }

  // Op says `text` in the public channel; waits for `count` answers in the
  // channel and returns them (PRIVMSG texts). Game events relayed to the
  // channel (chat, host messages, connections, joins, leaves, and the map
  // report held until the bot had joined) are no answers and are left out.
  std::vector<std::string> OpSays(const std::string& text, size_t count) {
    Op().Collect(std::chrono::milliseconds(30));
    size_t from = Op().Received().size();
    Op().Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text);
    auto answers = [&] {
      std::vector<std::string> out;
      for (const std::string& line : MessagesTo(Op(), kPublicChannel, from))
        if (line.find("\x03"
                      "15: ") == std::string::npos &&
            line.find("Host:\x03 ") == std::string::npos &&
            line.find("has joined the game.") == std::string::npos &&
            line.find("is connecting.") == std::string::npos &&
            line.find("Player joined, restarting output.") == std::string::npos &&
            line.find("has left the game.") == std::string::npos)
          out.push_back(line);
      return out;
    };
    world_->RunUntil([&] {
      Op().Collect(std::chrono::milliseconds(2));
      return answers().size() >= count;
    });
    world_->Run(0.3);
    Op().Collect(std::chrono::milliseconds(30));
    return answers();
  }

  // Runs the game until `name` is gone from the server (at most 5 s of game time).
  bool GoneSoon(const std::wstring& name) {
    for (int step = 0; step < 50 && Server().PlayerByName(name); ++step) world_->Run(0.1);
    return Server().PlayerByName(name) == nullptr;
  }
  bool SeenHas(const std::wstring& name, const std::string& text) {
    for (const std::string& line : Server().PlayerLogLines(name))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<BroxWorld> world_;
  int mod_ = -1;
};

}  // namespace brox::test
