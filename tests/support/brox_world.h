// A game server with the plug-in loaded, in its own server directory, and
// optionally a real IRC server with two watching IRC users: one in the
// administrators' channel (class a) and one in the public channel (class p).
//
// The server runs in fast mode; Run() advances game time in 0.1 s steps and
// gives the plug-in's own threads a moment of wall time between steps, so IRC
// traffic and traces make progress while game time moves.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server.h"
#include "support/ngircd.h"
#include "support/server_dir.h"

namespace brox::test {

constexpr const char* kAdminChannel = "#brox-admin";
constexpr const char* kPublicChannel = "#brox";

struct WorldOptions;
// Options without an IRC server, with the given keys and whole files.
WorldOptions Offline(std::vector<IniKey> keys = {}, std::map<std::string, std::string> files = {});

struct WorldOptions {
  bool irc = true;
  // The IRC server's own flood limit; off for a test that makes a burst of
  // many more lines than such a server passes in its waits.
  bool ircFloodLimit = true;
  // The plain client port of an IRC server the test started itself (an
  // InspIRCd network, say, whose operator is NgircdServer's kOperName); 0
  // starts an ngircd.
  int ircPort = 0;
  // config/ is the sample configuration (WriteSampleConfig) with the test
  // defaults (TestDefaults, and Message_Colour 00FF00), IRC.ini naming the
  // test server, then `keys` written in order.
  std::vector<IniKey> keys;
  // Keys removed from the sample after `keys` are written (values unused).
  std::vector<IniKey> removed;
  // Whole files written into config/ over the sample, for files other than
  // Brox.ini (which always keeps its command sections); an empty text removes
  // the file.
  std::map<std::string, std::string> files;
  std::string map = "C&C_Field.mix";
  // Load the chat-bridge build of the plug-in (BroxChatBridge.so) and, while
  // the plug-in has not patched the host's chat routine, hand every chat line
  // to its chat dispatcher through hostsim's chat filter.
  bool chat = false;
  // IRC users in kPublicChannel, joined (and given their channel status by an
  // IRC operator) before the plug-in connects, so its NAMES reply lists them.
  struct IrcUser {
    std::string nick;
    char mode = 0;  // one of "+%@&~", or 0 for none
  };
  std::vector<IrcUser> ircUsers;
  // RandomInt results queued before the first map loads (its level-load draw
  // is the first one).
  std::vector<int> random;
};

class BroxWorld {
 public:
  explicit BroxWorld(WorldOptions options = {});
  ~BroxWorld();
  BroxWorld(const BroxWorld&) = delete;
  BroxWorld& operator=(const BroxWorld&) = delete;

  // Loads the plug-in, loads the first map, and (with IRC) waits until the
  // plug-in has joined both channels and knows their members. False with a
  // reason in Error() otherwise.
  bool Start();
  // A restart of the server: the plug-in is unloaded and the server goes,
  // then a new one loads the plug-in in the same folder (players are gone,
  // Brox.db and the configuration stay) and waits as Start does.
  bool Restart();

  hostsim::Server& Server() { return *server_; }
  IrcTestClient& Admin() { return admin_; }
  IrcTestClient& Public() { return public_; }
  // One of options.ircUsers.
  IrcTestClient& User(const std::string& nick);
  NgircdServer& Ircd() { return ircd_; }
  const std::filesystem::path& Dir() const { return dir_; }
  const std::string& Error() const { return error_; }

  // Advances `seconds` of game time in 0.1 s steps.
  void Run(double seconds);
  // Advances game time until `done` holds or `wallLimit` passes.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds wallLimit = std::chrono::milliseconds(30000));
  // Waits (advancing game time) for a PRIVMSG to `channel` containing `text`
  // at the given watcher, past its first `from` lines; returns the line or "".
  std::string WaitForChannelText(
      IrcTestClient& watcher, const std::string& channel, const std::string& text,
      std::chrono::milliseconds wallLimit = std::chrono::milliseconds(30000), size_t from = 0);
  // Every PRIVMSG text the watcher got in `channel` so far (colour bytes kept).
  std::vector<std::string> ChannelTexts(IrcTestClient& watcher, const std::string& channel);

  // Whether chat lines reach the plug-in's chat dispatcher (through its own
  // patch of the chat routine, or the chat filter of the bridge build).
  bool ChatReachesPlugin() const { return chatReachesPlugin_; }

  // One-row-per-line result of an SQL query on Brox.db, columns joined by '|'.
  std::vector<std::string> Sql(const std::string& query);
  // Runs statements on Brox.db from outside the plug-in; true on success.
  bool SqlExec(const std::string& statements);

 private:
  WorldOptions options_;
  std::filesystem::path old_;
  std::filesystem::path dir_;
  std::unique_ptr<hostsim::Server> server_;
  NgircdServer ircd_;
  IrcTestClient admin_;
  IrcTestClient public_;
  std::map<std::string, std::unique_ptr<IrcTestClient>> users_;
  // Joins options.ircUsers and gives them their status.
  bool JoinUsers();
  // Sets the chat filter when the plug-in left the chat routine unpatched.
  bool RouteChat(const std::string& plugin);
  // Makes the server, loads the plug-in and the first map; with IRC, waits
  // for the plug-in's greetings after the watchers' first `adminSeen` and
  // `publicSeen` lines.
  bool Boot(size_t adminSeen, size_t publicSeen);

  std::string error_;
  int ircPort_ = 0;
  bool chatReachesPlugin_ = false;
};

}  // namespace brox::test

// In a gtest body: starts `world`, skipping the test when ngircd is missing.
#define BROX_START_WORLD(world)                                                        \
  do {                                                                                 \
    if (!::brox::test::NgircdServer::Available()) GTEST_SKIP() << "ngircd is missing"; \
    ASSERT_TRUE((world).Start()) << (world).Error();                                   \
  } while (0)
