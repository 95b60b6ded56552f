// Fixtures for the tests of the link's protocol state (members, nicks, kicks):
// a bot connected to a loopback peer that plays the server byte for byte, and
// a bot connected to a real ngircd with small test clients around it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "irc/irc_test_support.h"
#include "irc/outbound.h"
#include "runtime/worker.h"

namespace brox::test {

constexpr const char* kStatePassword = "pw-Secret42";

// The members of `channel` as "<statuses><nick>" (e.g. "@+Op"), in list order;
// {"<none>"} when the bot has no entry for the channel.
inline std::vector<std::string> MembersOf(const std::string& channel) {
  MutexLock<RecursiveMutex> guard(IrcLock());
  if (!g_Irc) return {"<none>"};
  for (int i = 0; i < g_Irc->JoinedChannels->count; ++i) {
    auto* joined = static_cast<JoinedChannel*>(g_Irc->JoinedChannels->items[i]);
    if (channel != joined->Name) continue;
    std::vector<std::string> members;
    for (int j = 0; j < joined->Members->count; ++j) {
      auto* member = static_cast<ChannelMember*>(joined->Members->items[j]);
      members.push_back(std::string(member->Statuses) + member->Nick);
    }
    return members;
  }
  return {"<none>"};
}

// Mode of `nick` in `channel` ('x' when not a member).
inline char ModeIn(const std::string& channel, const std::string& nick) {
  char mode = 'x';
  return FindChannelMemberMode(nick.c_str(), channel.c_str(), &mode) ? mode : 'x';
}

// The bot connected to a loopback peer; the test writes the server's lines.
class StateWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_.Port(), 0);
    InstallIrcSettings("127.0.0.1", peer_.Port(), "BroxBot", kStatePassword, {},
                       {{"#admin", "None", 'a'}, {"#public", "pubkey", 'p'}});
    ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.RejoinSeconds = 1; }));
    ASSERT_EQ(
        IrcConnect("127.0.0.1", peer_.Port(), "BroxBot", kStatePassword, g_IrcSettings->Commands),
        nullptr);
    ASSERT_TRUE(peer_.Accept());
    seen_ = peer_.ReadUntil("USER BroxBot 0 * :BroxBot\n").size();
    RecordDispatchedMessages();
    DispatchedMessages().clear();
  }
  void TearDown() override {
    IrcShutdown();
    FreeIrcSettings();
  }

  // Sends `lines` and drains until they have all been handled; returns what
  // the bot sent since the last Deliver or PumpUntilSent (without the PONG of
  // the sync). Lines the bot sends later are left for the next call.
  std::string Deliver(const std::string& lines) {
    std::string token = "sync" + std::to_string(++syncs_);
    EXPECT_TRUE(peer_.Send(lines + "PING :" + token + "\r\n"));
    std::string pong = "PONG :" + token + "\n";
    EXPECT_TRUE(PumpUntil([&] {
      return peer_.ReadUntil(pong, milliseconds(1), seen_).find(pong, seen_) != std::string::npos;
    }));
    size_t at = peer_.Received().find(pong, seen_);
    if (at == std::string::npos) return "";
    std::string sent = peer_.Received().substr(seen_, at - seen_);
    seen_ = at + pong.size();
    return sent;
  }

  // Drains until the bot has sent `needle` or `wait` passes; returns what it
  // sent since the last call, up to the end of `needle` (everything when it
  // did not come).
  std::string PumpUntilSent(const std::string& needle, milliseconds wait = kIrcWait) {
    PumpUntil(
        [&] {
          return peer_.ReadUntil(needle, milliseconds(1), seen_).find(needle, seen_) !=
                 std::string::npos;
        },
        wait);
    size_t at = peer_.Received().find(needle, seen_);
    size_t end = at == std::string::npos ? peer_.Received().size() : at + needle.size();
    std::string sent = peer_.Received().substr(seen_, end - seen_);
    seen_ = end;
    return sent;
  }

  // A new connection to the peer (the old one is shut down first).
  // `tune` changes settings while the link is stopped.
  void Reconnect(const std::string& nick = "BroxBot", const char* password = kStatePassword,
                 const std::function<void(IrcSettings&)>& tune = nullptr) {
    IrcShutdown();
    if (tune) {
      ASSERT_TRUE(ChangeIrcSettings(tune));
    }
    peer_.CloseClient();
    seen_ = 0;
    ASSERT_EQ(IrcConnect("127.0.0.1", peer_.Port(), nick.c_str(), password, nullptr), nullptr);
    ASSERT_TRUE(peer_.Accept());
    seen_ = peer_.ReadUntil("USER ").size();
  }

  // The welcome with the usual features, for the nick the server accepted.
  static std::string Welcome(const std::string& nick = "BroxBot",
                             const std::string& features =
                                 "PREFIX=(qaohv)~&@%+ "
                                 "CHANMODES=beI,k,l,imnpst NICKLEN=30") {
    return ":irc.test 001 " + nick + " :Welcome\r\n:irc.test 005 " + nick + " " + features +
           " :are supported\r\n:irc.test 376 " + nick + " :End of MOTD\r\n";
  }

  RawPeer peer_;
  size_t seen_ = 0;  // bytes from the bot that a Deliver or PumpUntilSent returned
  int syncs_ = 0;
};

// The bot and test clients on a real ngircd.
class StateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateJobQueue();
    StartWorker();
    RecordDispatchedMessages();
    DispatchedMessages().clear();
    ASSERT_TRUE(server_.Start()) << server_.Error();
  }
  void TearDown() override {
    ShutdownJobQueue();
    IrcShutdown();
    FreeIrcSettings();
  }

  // Installs the settings (nick, channels) and connects as start-up does;
  // `tune` may change further settings before the connection.
  void StartBot(const std::string& nick, const std::vector<ChannelSpec>& channels,
                const std::function<void(IrcSettings*)>& tune = nullptr,
                const std::string& password = kStatePassword) {
    InstallIrcSettings("127.0.0.1", server_.Port(), nick, password, {}, channels);
    ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.RejoinSeconds = 1; }));
    ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { s.NickCheckSeconds = 1; }));
    if (tune) {
      ASSERT_TRUE(ChangeIrcSettings([&](IrcSettings& s) { tune(&s); }));
    }
    ConnectIrcAtStartup();
  }

  // A registered test client; it stays until the test ends.
  IrcTestClient& Client(const std::string& nick) {
    clients_.push_back(std::make_unique<IrcTestClient>());
    EXPECT_TRUE(clients_.back()->Connect(server_.Port(), nick)) << nick;
    return *clients_.back();
  }

  // Drains while waiting for `client` to read a line containing `needle`.
  bool PumpUntilSeen(IrcTestClient& client, const std::string& needle,
                     milliseconds wait = kIrcWait) {
    return PumpUntil(
        [&] {
          bool timedOut = true;
          client.WaitForText(needle, milliseconds(2), &timedOut);
          return !timedOut;
        },
        wait);
  }

  // Drains until the console shows `text` (at or after offset `from`).
  bool PumpUntilConsole(const std::string& text, size_t from = 0, milliseconds wait = kIrcWait) {
    return PumpUntil([&] { return console_.Text().find(text, from) != std::string::npos; }, wait);
  }

  ConsoleCapture console_;
  NgircdServer server_;
  std::vector<std::unique_ptr<IrcTestClient>> clients_;
};

}  // namespace brox::test
