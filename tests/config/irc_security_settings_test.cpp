// IRC.ini's TLS and SASL keys, read through the host's INI reader.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/in_process_host.h"
#include "settings/irc_settings.h"

namespace brox_test {
namespace {

using namespace brox;

// Relative to the working directory, which the base fixture sets to a temporary folder, so it
// names the same file that WriteConfig and CopySample write.
constexpr const char* kPath = "./config/IRC.ini";
// Goes in front of the keys of a case. It ends with a newline, so the appended keys start on a
// line of their own and still fall in [IRC]. Its password contains "Secret", the word the console
// check below looks for.
constexpr const char* kRequired =
    "[IRC]\nHost = irc.example.org\nPort = 6697\nNick = Brox\nNSPassword = ns-Secret\n"
    "C01 = #brox None a\n";

// Turns null into a visible word, because building a std::string from a null pointer is undefined.
// An unset key thus compares as different from an empty value.
std::string Text(const char* value) { return value ? value : "(null)"; }

class IrcSecuritySettingsTest : public InProcessHost {
 protected:
  // The IRC settings have to go first: the base TearDown checks that the plug-in heap is empty and
  // does not free them itself.
  void TearDown() override {
    FreeIrcSettings();
    InProcessHost::TearDown();
  }
};

// The rows are loaded one after another with no FreeIrcSettings between them, so a load must also
// replace what the row before left. After the row with every TLS key, the next one expects TLS off
// and null paths again.
TEST_F(IrcSecuritySettingsTest, KeysGiveTheLinkItsSecurity) {
  // 5 + 300 + 7 = 312 characters, more than a 256-byte buffer holds. The string must outlive the
  // table, which keeps its c_str() pointer.
  const std::string longPath = "/srv/" + std::string(300, 'c') + "/ca.pem";
  struct Case {
    const char* name;
    std::string keys;
    bool tls, verify;
    const char *ca, *fingerprint, *cert, *key;
    bool sasl, external;
    const char *account, *password;
    const char* console;  // part of the console text; "" for nothing
  };
  // A null column means the setting stays null. "ns-Secret" in the password column is the value of
  // NSPassword, which is used when SASLPassword is absent.
  const Case cases[] = {
      {"nothing set: plain TCP, no SASL, verification would be on", "", false, true, nullptr,
       nullptr, nullptr, nullptr, false, false, nullptr, "ns-Secret", ""},
      {"every TLS key",
       "TLS = yes\nTLSVerify = no\nTLSCAFile = /etc/brox/ca.pem\n"
       "TLSFingerprint = AB:CD\nTLSClientCert = /etc/brox/bot.pem\n"
       "TLSClientKey = /etc/brox/bot.key\n",
       true, false, "/etc/brox/ca.pem", "AB:CD", "/etc/brox/bot.pem", "/etc/brox/bot.key", false,
       false, nullptr, "ns-Secret", ""},
      {"an account turns PLAIN on with the NickServ password", "SASLAccount = BroxAccount\n", false,
       true, nullptr, nullptr, nullptr, nullptr, true, false, "BroxAccount", "ns-Secret", ""},
      {"a password of its own", "SASLAccount = BroxAccount\nSASLPassword = sasl-Secret\n", false,
       true, nullptr, nullptr, nullptr, nullptr, true, false, "BroxAccount", "sasl-Secret", ""},
      {"a password without an account is no login", "SASLPassword = sasl-Secret\n", false, true,
       nullptr, nullptr, nullptr, nullptr, false, false, nullptr, "sasl-Secret", ""},
      {"EXTERNAL with TLS and a client certificate",
       "TLS = 1\nTLSClientCert = /etc/brox/bot.pem\nSASLMechanism = external\n", true, true,
       nullptr, nullptr, "/etc/brox/bot.pem", nullptr, true, true, nullptr, "ns-Secret", ""},
      {"EXTERNAL without a certificate is off and says so", "TLS = 1\nSASLMechanism = EXTERNAL\n",
       true, true, nullptr, nullptr, nullptr, nullptr, false, true, nullptr, "ns-Secret",
       "SASL EXTERNAL needs \"TLS\" and \"TLSClientCert\"; no SASL login."},
      {"an unknown mechanism falls back to PLAIN",
       "SASLAccount = BroxAccount\nSASLMechanism = SCRAM-SHA-256\n", false, true, nullptr, nullptr,
       nullptr, nullptr, true, false, "BroxAccount", "ns-Secret",
       "\"SASLMechanism\" must be PLAIN or EXTERNAL; using PLAIN."},
      {"a long file name is kept whole", "TLS = yes\nTLSCAFile = " + longPath + "\n", true, true,
       longPath.c_str(), nullptr, nullptr, nullptr, false, false, nullptr, "ns-Secret", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("IRC.ini", kRequired + c.keys);
    // Drops what earlier loads printed, so the text taken below comes from this load alone.
    TakeConsole();
    LoadIrcSettings(kPath);
    const IrcSettings* s = g_IrcSettings;
    ASSERT_NE(s, nullptr);
    ASSERT_STREQ(s->Host, "irc.example.org");
    EXPECT_EQ(s->Tls, c.tls);
    EXPECT_EQ(s->TlsVerify, c.verify);
    EXPECT_EQ(Text(s->TlsCaFile), Text(c.ca));
    EXPECT_EQ(Text(s->TlsFingerprint), Text(c.fingerprint));
    EXPECT_EQ(Text(s->TlsClientCert), Text(c.cert));
    EXPECT_EQ(Text(s->TlsClientKey), Text(c.key));
    EXPECT_EQ(s->Sasl, c.sasl);
    EXPECT_EQ(s->SaslExternal, c.external);
    EXPECT_EQ(Text(s->SaslAccount), Text(c.account));
    EXPECT_EQ(Text(s->SaslPassword), Text(c.password));
    std::string console = TakeConsole();
    if (c.console[0])
      EXPECT_NE(console.find(c.console), std::string::npos) << console;
    else
      EXPECT_EQ(console, "");
    // No password ever reaches the console.
    EXPECT_EQ(console.find("Secret"), std::string::npos) << console;
  }
}

TEST_F(IrcSecuritySettingsTest, ShippedSampleConnectsInPlainTcp) {
  CopySample("IRC.ini");
  LoadIrcSettings(kPath);
  ASSERT_NE(g_IrcSettings, nullptr);
  ASSERT_NE(g_IrcSettings->Host, nullptr);
  EXPECT_FALSE(g_IrcSettings->Tls);
  // Verification is on by default even while TLS is off, so setting TLS alone gives a verified
  // link.
  EXPECT_TRUE(g_IrcSettings->TlsVerify);
  EXPECT_FALSE(g_IrcSettings->Sasl);
  EXPECT_EQ(TakeConsole(), "");
}

// The README's IRC.ini examples load as an operator who copies them expects:
// every value whole, no comment read as part of one, nothing on the console.
TEST_F(IrcSecuritySettingsTest, TheReadmesExamplesLoadAsWritten) {
  std::ifstream readme(std::string(BROX_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.good());
  std::vector<std::string> examples;
  std::string line, block;
  bool inside = false;
  // A block opens at a line that is exactly the ini fence and closes at a bare fence. Blocks that
  // begin with something other than [IRC] are dropped.
  while (std::getline(readme, line)) {
    if (!inside && line == "```ini") {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      if (block.rfind("[IRC]", 0) == 0) examples.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  // Without this check, a README with no matching block would pass with nothing tested.
  ASSERT_FALSE(examples.empty());
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    WriteConfig("IRC.ini", example);
    TakeConsole();
    LoadIrcSettings(kPath);
    const IrcSettings* s = g_IrcSettings;
    ASSERT_NE(s, nullptr);
    // Keys an example leaves out are null and skipped. A space or semicolon in one of these values
    // would mean that a trailing comment was read into it.
    for (const char* value : {s->Host, s->Nick, s->NSPassword, s->SaslAccount})
      if (value) {
        EXPECT_EQ(std::string(value).find(';'), std::string::npos) << value;
        EXPECT_EQ(std::string(value).find(' '), std::string::npos) << value;
      }
    EXPECT_EQ(TakeConsole(), "");
  }
}

}  // namespace
}  // namespace brox_test
