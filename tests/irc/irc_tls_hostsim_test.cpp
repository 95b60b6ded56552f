// The plug-in in hostsim on a TLS IRC network with services (InspIRCd and
// Atheme): it connects over TLS, logs in by SASL, joins and relays; a refused
// login or a certificate that does not fit is reported and the link goes on
// as it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "irc/irc_play_fixture.h"
#include "irc/irc_test_support.h"
#include "support/hostsim_fixture.h"
#include "support/inspircd.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

constexpr const char* kBot = "BroxBot";
constexpr const char* kPassword = "pw-Secret42";
constexpr const char* kWrongPassword = "not-Secret99";

class IrcTlsHostsimTest : public IrcPlayFixture {
 protected:
  static void SetUpTestSuite() { network_.Start({{kBot, kPassword}}); }
  static void TearDownTestSuite() { network_.Stop(); }

  void SetUp() override {
    BROX_USE_SUITE_NETWORK(network_);
    HostsimFixture::SetUp();
    ASSERT_TRUE(WriteSampleConfig(WorkDir(), TestDefaults()));
    WriteConfig("Strings.ini",
                "[Strings]\n01 = u\n02 = n\n03 = a\n04 = u\n05 = n\n06 = a\n"
                "07 = Brox :version: online\n");
  }

  // IRC.ini for the TLS port by address (checked against the certificate's
  // IP entry) with the test CA and SASL PLAIN as BroxBot;
  // no pacing (the test server has no flood limit).
  // `more` comes first, so its keys win (the first key of a name counts).
  void WriteIrcIni(const std::string& more, int port = 0) {
    WriteConfig("IRC.ini", "[IRC]\n" + more + "Host = 127.0.0.1\nPort = " +
                               std::to_string(port ? port : network_->TlsPort()) +
                               "\nNick = " + kBot + "\nNSPassword = " + kPassword +
                               "\nTLS = yes\nTLSCAFile = " + network_->CaFile() +
                               "\nSASLAccount = " + kBot +
                               "\nFloodLineTime = 0\nC01 = #admin None a\nC02 = #public None p\n");
  }

  void StartPlugin() {
    hostsim::ServerOptions options;
    options.echoConsole = false;
    StartServer(options);
  }

  // The account `nick` is logged in to, from WHOIS (330); "" for none.
  static std::string AccountOf(IrcTestClient& client, const std::string& nick) {
    client.Send("WHOIS " + nick);
    std::string account;
    client.WaitFor([&](const std::string& line) {
      size_t at = line.find(" 330 ");
      if (at != std::string::npos) {
        // ":server 330 me nick account :is logged in as"
        size_t nickAt = line.find(' ', at + 5);
        size_t accountAt = line.find(' ', nickAt + 1);
        account = line.substr(accountAt + 1, line.find(' ', accountAt + 1) - accountAt - 1);
      }
      return line.find(" 318 ") != std::string::npos;
    });
    return account;
  }
  // Whether WHOIS says `nick` is on a TLS connection (671).
  static bool OnTls(IrcTestClient& client, const std::string& nick) {
    client.Send("WHOIS " + nick);
    bool secure = false;
    client.WaitFor([&](const std::string& line) {
      secure = secure || line.find(" 671 ") != std::string::npos;
      return line.find(" 318 ") != std::string::npos;
    });
    return secure;
  }
  bool ConsoleFreeOfPasswords() const {
    for (const std::string& line : Console())
      if (line.find(kPassword) != std::string::npos ||
          line.find(kWrongPassword) != std::string::npos)
        return false;
    return true;
  }

  static SuiteNetwork network_;
};

SuiteNetwork IrcTlsHostsimTest::network_;

TEST_F(IrcTlsHostsimTest, ConnectsOverTlsLogsInJoinsAndRelaysAMatch) {
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(network_->PlainPort(), "Watcher"));
  ASSERT_TRUE(watcher.Join("#admin"));
  ASSERT_TRUE(watcher.Join("#public"));
  WriteIrcIni("");
  StartPlugin();

  ASSERT_TRUE(PlayUntilSeen(watcher, "PRIVMSG #public :Brox 0.6.1 online")) << ConsoleDump();
  EXPECT_TRUE(ConsoleHas("[Brox] Logged in to 127.0.0.1 as BroxBot (SASL PLAIN)."))
      << ConsoleDump();
  EXPECT_FALSE(ConsoleHas("not verified"));
  EXPECT_EQ(AccountOf(watcher, kBot), kBot);
  EXPECT_TRUE(OnTls(watcher, kBot));

  // A match: players join, one leaves, the game ends; the channels hear of it.
  Wait(1.0);
  Run({"sim join Alice 127.0.0.10 1", "sim join Bob 127.0.0.20 0"});
  for (const char* player : {"Alice", "Bob"}) {
    SCOPED_TRACE(player);
    EXPECT_TRUE(PlayUntilSeenLine(watcher, [&](const std::string& line) {
      return line.find(player) != line.npos && line.find("has joined the game.") != line.npos;
    })) << ConsoleDump();
  }
  Run({"sim leave Bob"});
  EXPECT_TRUE(PlayUntilSeen(watcher, "has left the game.")) << ConsoleDump();
  Run({"sim gameover"});
  EXPECT_TRUE(PlayUntilSeen(watcher, "has won the game by")) << ConsoleDump();
  EXPECT_TRUE(ConsoleFreeOfPasswords()) << ConsoleDump();
}

// SASL needs no TLS: on the plain port the same login works ("TLS = no"
// comes before the helper's "TLS = yes", so it counts).
TEST_F(IrcTlsHostsimTest, SaslLoginWorksOverPlainTcp) {
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(network_->PlainPort(), "Watcher"));
  ASSERT_TRUE(watcher.Join("#public"));
  WriteIrcIni("TLS = no\n", network_->PlainPort());
  StartPlugin();
  ASSERT_TRUE(PlayUntilSeen(watcher, "PRIVMSG #public :Brox 0.6.1 online")) << ConsoleDump();
  EXPECT_TRUE(ConsoleHas("[Brox] Logged in to 127.0.0.1 as BroxBot (SASL PLAIN)."))
      << ConsoleDump();
  EXPECT_EQ(AccountOf(watcher, kBot), kBot);
  EXPECT_FALSE(OnTls(watcher, kBot));
}

TEST_F(IrcTlsHostsimTest, RefusedLoginIsReportedAndTheBotStillJoinsAndIdentifies) {
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(network_->PlainPort(), "Watcher"));
  ASSERT_TRUE(watcher.Join("#public"));
  // SASL with a wrong password; the NickServ password is right.
  WriteIrcIni(std::string("SASLPassword = ") + kWrongPassword + "\n");
  StartPlugin();

  ASSERT_TRUE(PlayUntilSeen(watcher, "PRIVMSG #public :Brox 0.6.1 online")) << ConsoleDump();
  EXPECT_TRUE(
      ConsoleHas("[Brox] SASL login to 127.0.0.1 as BroxBot failed: the server did not "
                 "accept the account and password (904)."))
      << ConsoleDump();
  // The IDENTIFY line after the welcome (sent before the greeting) logged
  // the bot in all the same; services take a moment to say so.
  std::string account;
  for (int i = 0; i < 20 && account.empty(); ++i) {
    PlayFor(milliseconds(250));
    account = AccountOf(watcher, kBot);
  }
  EXPECT_EQ(account, kBot);
  EXPECT_TRUE(ConsoleFreeOfPasswords()) << ConsoleDump();
}

// At start-up a failed connect is reported and not retried; the reason is
// the certificate check's.
TEST_F(IrcTlsHostsimTest, CertificateForAnotherNameAtStartUpSaysWhy) {
  WriteIrcIni("", network_->OtherNamePort());
  StartPlugin();
  ASSERT_TRUE(
      PlayUntilConsole("IRC: Couldn't connect \"127.0.0.1\": TLS: the server's "
                       "certificate does not name \"127.0.0.1\""))
      << ConsoleDump();
}

// The server comes back with a certificate for another name: every try
// fails and says why, the game goes on, and once the right certificate is
// back the bot is back in its channels.
TEST_F(IrcTlsHostsimTest, CertificateThatStopsMatchingIsReportedAndRetried) {
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(network_->PlainPort(), "Watcher"));
  ASSERT_TRUE(watcher.Join("#public"));
  WriteIrcIni("");
  StartPlugin();
  ASSERT_TRUE(PlayUntilSeen(watcher, "PRIVMSG #public :Brox 0.6.1 online")) << ConsoleDump();

  ASSERT_TRUE(network_->PresentCertificate(true)) << network_->Error();
  ASSERT_TRUE(network_->Kill(kBot));
  const std::string failed = "Failed (TLS: the server's certificate does not name \"127.0.0.1\")";
  ASSERT_TRUE(PlayUntilConsole("[Brox] Connect try #2..." + failed, std::chrono::seconds(30)))
      << ConsoleDump();
  EXPECT_TRUE(ConsoleHas("[Brox] Connect try #1..." + failed)) << ConsoleDump();
  uint64_t frame = Srv().Frame();

  ASSERT_TRUE(network_->PresentCertificate(false)) << network_->Error();
  EXPECT_TRUE(
      PlayUntilSeen(watcher, "PRIVMSG #public :Brox 0.6.1 online", std::chrono::seconds(30)))
      << ConsoleDump();
  EXPECT_TRUE(ConsoleHas("...Connected")) << ConsoleDump();
  EXPECT_GT(Srv().Frame(), frame);
  EXPECT_TRUE(ConsoleFreeOfPasswords()) << ConsoleDump();
}

TEST_F(IrcTlsHostsimTest, UnverifiedLinkIsAnnouncedAtEveryConnect) {
  IrcTestClient watcher;
  ASSERT_TRUE(watcher.Connect(network_->PlainPort(), "Watcher"));
  ASSERT_TRUE(watcher.Join("#public"));
  WriteIrcIni("TLSVerify = no\n", network_->OtherNamePort());
  StartPlugin();
  ASSERT_TRUE(PlayUntilSeen(watcher, "PRIVMSG #public :Brox 0.6.1 online")) << ConsoleDump();
  const std::string warning = "[Brox] TLS link to 127.0.0.1 is not verified";
  EXPECT_EQ(ConsoleCount(warning), 1u) << ConsoleDump();
  ASSERT_TRUE(network_->Kill(kBot));
  ASSERT_TRUE(
      PlayUntilSeen(watcher, "PRIVMSG #public :Brox 0.6.1 online", std::chrono::seconds(30)))
      << ConsoleDump();
  EXPECT_EQ(ConsoleCount(warning), 2u) << ConsoleDump();
}

}  // namespace
}  // namespace brox::test
