// Whom the channel members are logged in to, as the server tells it: the
// account capabilities are asked for when offered, extended-join, ACCOUNT and
// account tags set a member's account, and without them WHOX (354) or WHOIS
// (330, 318) is asked, for the nicks of moderator lines with an account only.
#include <cstring>

#include "irc/irc_state_fixture.h"
#include "settings/main_settings.h"

namespace brox::test {
namespace {

// The account of `nick` in `channel`: "?" while unknown, "" for none,
// "<no member>" when he is not listed.
std::string AccountIn(const std::string& channel, const std::string& nick) {
  MutexLock<RecursiveMutex> guard(IrcLock());
  for (int i = 0; g_Irc && i < g_Irc->JoinedChannels->count; ++i) {
    auto* joined = static_cast<JoinedChannel*>(g_Irc->JoinedChannels->items[i]);
    if (channel != joined->Name) continue;
    for (int j = 0; j < joined->Members->count; ++j) {
      auto* member = static_cast<ChannelMember*>(joined->Members->items[j]);
      if (nick == member->Nick) return member->AccountKnown ? member->Account : "?";
    }
  }
  return "<no member>";
}

class AccountsWireTest : public StateWireTest {
 protected:
  void SetUp() override {
    ModeratorEntry entry{};
    std::strcpy(entry.GameNick, "ModGame");
    std::strcpy(entry.IrcNick, "RealMod");
    entry.Access = '@';
    std::strcpy(entry.Account, "realacct");
    AddModerator(entry);
    ModeratorEntry plain{};
    std::strcpy(plain.GameNick, "Other");
    std::strcpy(plain.IrcNick, "PlainMod");
    plain.Access = '@';
    AddModerator(plain);
    StateWireTest::SetUp();
  }
  void TearDown() override {
    StateWireTest::TearDown();
    g_MainSettings.Moderators.Clear();
  }
};

TEST_F(AccountsWireTest, WithoutCapabilitiesOnlyTheAccountLinesNicksAreAskedByWhoxOrWhois) {
  struct Case {
    const char* what;
    const char* features;
    const char* asked;    // what the bot sends for RealMod
    std::string answer;   // the server's answer
    const char* account;  // RealMod's account afterwards
  } cases[] = {
      {"WHOX, logged in", "PREFIX=(ov)@+ WHOX", "WHO RealMod %tna,152\n",
       ":irc.test 354 BroxBot 152 RealMod realacct\r\n", "realacct"},
      {"WHOX, not logged in", "PREFIX=(ov)@+ WHOX", "WHO RealMod %tna,152\n",
       ":irc.test 354 BroxBot 152 RealMod 0\r\n", ""},
      {"WHOX, another client's token is not ours", "PREFIX=(ov)@+ WHOX", "WHO RealMod %tna,152\n",
       ":irc.test 354 BroxBot 999 RealMod realacct\r\n", "?"},
      {"WHOIS, logged in", "PREFIX=(ov)@+", "WHOIS RealMod\n",
       ":irc.test 330 BroxBot RealMod realacct :is logged in as\r\n"
       ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n",
       "realacct"},
      {"WHOIS, not logged in", "PREFIX=(ov)@+", "WHOIS RealMod\n",
       ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reconnect();
    std::string sent = Deliver(Welcome("BroxBot", c.features) +
                               JoinLines("#admin", "@BroxBot @RealMod @PlainMod Plain"));
    EXPECT_NE(sent.find(c.asked), std::string::npos) << sent;
    // PlainMod's line names no account, Plain is no moderator: nobody asks.
    EXPECT_EQ(sent.find("PlainMod\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find(" Plain\n"), std::string::npos) << sent;
    EXPECT_EQ(AccountIn("#admin", "RealMod"), "?");
    Deliver(c.answer);
    EXPECT_EQ(AccountIn("#admin", "RealMod"), c.account);
  }
}

TEST_F(AccountsWireTest, TheCapabilitiesOnOfferAreAskedForAndKeepEveryAccountCurrent) {
  std::string sent = Deliver(Welcome() + JoinLines("#admin", "@BroxBot Plain"));
  EXPECT_NE(sent.find("CAP LS 302\n"), std::string::npos) << sent;
  sent = Deliver(
      ":irc.test CAP BroxBot LS * :multi-prefix sasl=PLAIN account-notify\r\n"
      ":irc.test CAP BroxBot LS :away-notify extended-join account-tag draft/x\r\n");
  EXPECT_EQ(sent, "CAP REQ :account-notify\nCAP REQ :extended-join account-tag\n");
  Deliver(":irc.test CAP BroxBot ACK :account-notify extended-join account-tag\r\n");

  struct Case {
    const char* what;
    std::string lines;
    const char* account;  // RealMod's afterwards
  } cases[] = {
      {"a stranger takes the nick: he joins logged in to no account",
       ":RealMod!u@h JOIN #admin * :Real Name\r\n", ""},
      {"his message has no account tag", ":RealMod!u@h PRIVMSG #admin :!gameover\r\n", ""},
      {"he leaves; the real one joins logged in",
       ":RealMod!u@h PART #admin\r\n"
       ":RealMod!u@h JOIN #admin realacct :Real\r\n",
       "realacct"},
      {"he logs out", ":RealMod!u@h ACCOUNT *\r\n", ""},
      {"he logs in again", ":RealMod!u@h ACCOUNT realacct\r\n", "realacct"},
      {"a nick change keeps the account",
       ":RealMod!u@h NICK :Away\r\n"
       ":Away!u@h NICK :RealMod\r\n",
       "realacct"},
      {"a tagged message says the account",
       "@time=2026-12-19T00:00:00Z;account=otheracct :RealMod!u@h PRIVMSG #admin :!auth\r\n",
       "otheracct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Deliver(c.lines);
    EXPECT_EQ(AccountIn("#admin", "RealMod"), c.account);
  }
  // The tagged line reached the dispatcher as any other.
  ASSERT_FALSE(DispatchedMessages().empty());
  EXPECT_EQ(DispatchedMessages().back().Text, "!auth");
  EXPECT_EQ(DispatchedMessages().back().Nick, "RealMod");
}

// "nick: text (account)" of each message the dispatcher got since it was cleared.
std::vector<std::string> Dispatched() {
  std::vector<std::string> out;
  for (const DispatchedMessage& message : DispatchedMessages())
    out.push_back(message.Nick + ": " + message.Text + " (" + message.Account + ")");
  DispatchedMessages().clear();
  return out;
}

using Texts = std::vector<std::string>;

TEST_F(AccountsWireTest, WithoutAccountNotifyACommandOfAnAccountLineWaitsForAFreshAnswer) {
  const std::string command = ":RealMod!u@h PRIVMSG #admin :!gameover\r\n";
  struct Case {
    const char* what;
    const char* features;
    std::string before;    // lines from the server before the command
    const char* asked;     // what the bot sends about RealMod for the command
    std::string early;     // answers that must not release the command
    std::string answer;    // the answer to the bot's check
    const char* released;  // what reaches the dispatcher then
  } cases[] = {
      {"WHOIS: logged out since the last answer", "PREFIX=(ov)@+",
       ":irc.test 330 BroxBot RealMod realacct :is logged in as\r\n"
       ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n",
       "WHOIS RealMod\n", "", ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n",
       "RealMod: !gameover ()"},
      {"WHOIS: the answer to an earlier query is not the check's", "PREFIX=(ov)@+", "",
       "WHOIS RealMod\n",
       ":irc.test 330 BroxBot RealMod realacct :is logged in as\r\n"
       ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n",
       ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n", "RealMod: !gameover ()"},
      {"WHOIS: still logged in", "PREFIX=(ov)@+", "", "WHOIS RealMod\n",
       ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n",
       ":irc.test 330 BroxBot RealMod realacct :is logged in as\r\n"
       ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n",
       "RealMod: !gameover (realacct)"},
      {"WHOX: only the reply with the check's token counts", "PREFIX=(ov)@+ WHOX", "",
       "WHO RealMod %tna,153\n", ":irc.test 354 BroxBot 152 RealMod realacct\r\n",
       ":irc.test 354 BroxBot 153 RealMod 0\r\n", "RealMod: !gameover ()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reconnect();
    // The join asks about RealMod (an earlier query whose answer may come late).
    Deliver(Welcome("BroxBot", c.features) + JoinLines("#admin", "@BroxBot @RealMod @PlainMod") +
            c.before);
    Dispatched();
    std::string sent = Deliver(command);
    EXPECT_NE(sent.find(c.asked), std::string::npos) << sent;
    EXPECT_EQ(Dispatched(), Texts{}) << "the command waits for the answer";
    // His plain lines and another moderator's commands do not wait.
    sent =
        Deliver(":RealMod!u@h PRIVMSG #admin :hello\r\n:PlainMod!u@h PRIVMSG #admin :!rules\r\n");
    EXPECT_EQ(sent.find("RealMod"), std::string::npos) << "asked once: " << sent;
    EXPECT_EQ(Dispatched(), (Texts{"RealMod: hello (?)", "PlainMod: !rules (?)"}));
    Deliver(c.early);
    EXPECT_EQ(Dispatched(), Texts{});
    Deliver(c.answer);
    EXPECT_EQ(Dispatched(), Texts{c.released});
  }
}

TEST_F(AccountsWireTest, ACommandWhoseAccountCheckGetsNoAnswerIsRefused) {
  Deliver(Welcome("BroxBot", "PREFIX=(ov)@+") + JoinLines("#admin", "@BroxBot @RealMod"));
  Deliver(":RealMod!u@h PRIVMSG #admin :!gameover\r\n");
  EXPECT_NE(PumpUntilSent("NOTICE RealMod :Your services account could not be checked in time",
                          std::chrono::seconds(40))
                .find("could not be checked in time"),
            std::string::npos);
  // A late answer finds nothing held.
  Deliver(
      ":irc.test 330 BroxBot RealMod realacct :is logged in as\r\n"
      ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n"
      ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n");
  EXPECT_EQ(Dispatched(), Texts{});
}

TEST_F(AccountsWireTest, HeldCommandsSpendTheCommandBudgetAndShareOneQuery) {
  Deliver(Welcome("BroxBot", "PREFIX=(ov)@+") + JoinLines("#admin", "@BroxBot @RealMod") +
          ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n");
  Dispatched();
  std::string flood;
  for (int i = 0; i < 6; ++i) flood += ":RealMod!u@h PRIVMSG #admin :!gameover\r\n";
  std::string sent = Deliver(flood);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = sent.find(needle); at != std::string::npos; at = sent.find(needle, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("WHOIS RealMod\n"), 1u) << sent;
  EXPECT_EQ(count("NOTICE RealMod :You are giving commands too fast"), 1u) << sent;
  Deliver(
      ":irc.test 330 BroxBot RealMod realacct :is logged in as\r\n"
      ":irc.test 318 BroxBot RealMod :End of /WHOIS list.\r\n");
  // The default budget: four at once; they spend it once only.
  EXPECT_EQ(Dispatched(), Texts(4, "RealMod: !gameover (realacct)"));
}

TEST_F(AccountsWireTest, TheWarningAboutLinesWithoutAnAccountComesOnceTheServicesAreKnown) {
  ConsoleCapture console;
  const std::string warning = "Moderators lines of PlainMod name none";
  struct Step {
    const char* what;
    std::string lines;
    size_t warnings;  // said so far
  } steps[] = {
      {"capabilities before registration are the login's",
       ":irc.test CAP * LS :sasl account-notify\r\n", 0},
      {"the welcome says nothing of services", Welcome(), 0},
      {"an offer that goes on", ":irc.test CAP BroxBot LS * :multi-prefix sasl\r\n", 0},
      {"the end of the offer", ":irc.test CAP BroxBot LS :account-tag\r\n", 1},
      {"a later offer says nothing new", ":irc.test CAP BroxBot LS :sasl\r\n", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Deliver(step.lines);
    if (step.warnings) {
      EXPECT_TRUE(console.WaitFor(warning));
    }
    EXPECT_EQ(console.Count(warning), step.warnings) << console.Text();
  }
  // A network without services: no warning.
  Reconnect();
  Deliver(Welcome() + ":irc.test CAP BroxBot LS :multi-prefix away-notify\r\n");
  EXPECT_EQ(console.Count(warning), 1u) << console.Text();
}

}  // namespace
}  // namespace brox::test
