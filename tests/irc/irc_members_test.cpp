// Who is in the bot's channels and with which status: every JOIN, PART, KICK,
// QUIT, NICK and MODE is followed, NAMES replies are collected whole, and the
// server's PREFIX decides what a status is.
#include "irc/irc_state_fixture.h"

namespace brox::test {
namespace {

using Members = std::vector<std::string>;

TEST_F(StateWireTest, EveryMembershipEventLeavesTheListAsTheServerSaysItIs) {
  Deliver(Welcome() + JoinLines("#admin", "@BroxBot ~Owner @Op +Voice Plain") +
          JoinLines("#public", "BroxBot @Op Plain") +
          ":irc.test CAP BroxBot ACK :multi-prefix\r\n");
  struct Case {
    const char* what;
    std::string lines;
    Members admin;
    Members pub;
  } cases[] = {
      {"a newcomer has no status",
       ":New!u@h JOIN #admin\r\n",
       {"@BroxBot", "~Owner", "@Op", "+Voice", "Plain", "New"},
       {"BroxBot", "@Op", "Plain"}},
      {"a part leaves the other channel alone",
       ":Plain!u@h PART #admin :bye\r\n",
       {"@BroxBot", "~Owner", "@Op", "+Voice", "New"},
       {"BroxBot", "@Op", "Plain"}},
      {"a kick takes the victim only",
       ":Owner!u@h KICK #admin New :out\r\n",
       {"@BroxBot", "~Owner", "@Op", "+Voice"},
       {"BroxBot", "@Op", "Plain"}},
      {"a quit leaves every channel",
       ":Op!u@h QUIT :gone\r\n",
       {"@BroxBot", "~Owner", "+Voice"},
       {"BroxBot", "Plain"}},
      {"a nick change keeps the statuses",
       ":Voice!u@h NICK :Loud\r\n",
       {"@BroxBot", "~Owner", "+Loud"},
       {"BroxBot", "Plain"}},
      {"a NICK without its new nick changes nothing",
       ":Loud!u@h NICK\r\n:Loud!u@h NICK :\r\n",
       {"@BroxBot", "~Owner", "+Loud"},
       {"BroxBot", "Plain"}},
      {"modes with parameters stay aligned",
       ":Owner!u@h MODE #admin +lko-v+ob 10 key Loud Loud *!*@bad\r\n",
       {"@BroxBot", "~Owner", "@Loud"},
       {"BroxBot", "Plain"}},
      {"a second status is kept beside the first",
       ":Owner!u@h MODE #admin +v Loud\r\n",
       {"@BroxBot", "~Owner", "@+Loud"},
       {"BroxBot", "Plain"}},
      {"losing the higher status leaves the lower",
       ":Owner!u@h MODE #admin -o Loud\r\n",
       {"@BroxBot", "~Owner", "+Loud"},
       {"BroxBot", "Plain"}},
      {"an unset key and limit take no nick",
       ":Owner!u@h MODE #admin -lk+h * Loud\r\n",
       {"@BroxBot", "~Owner", "%+Loud"},
       {"BroxBot", "Plain"}},
      {"a JOIN of a known nick clears his statuses",
       ":Loud!u@h JOIN :#admin\r\n",
       {"@BroxBot", "~Owner", "Loud"},
       {"BroxBot", "Plain"}},
      {"names differing in case are the same member",
       ":PLAIN!u@h PART #Public\r\n",
       {"@BroxBot", "~Owner", "Loud"},
       {"BroxBot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Deliver(c.lines);
    EXPECT_EQ(MembersOf("#admin"), c.admin);
    EXPECT_EQ(MembersOf("#public"), c.pub);
  }
}

// The case: @RealOp quits, a stranger registers as RealOp and joins;
// his command must not reach the dispatcher with the operator's status.
TEST_F(StateServerTest, AStrangerTakingAQuitOperatorsNickDoesNotInheritHisStatus) {
  IrcTestClient& owner = Client("Owner");
  ASSERT_TRUE(owner.Join("#admin"));
  // Held by its own pointer so that the connection can be ended in mid-test, which frees the nick
  // for the second client.
  auto realOp = std::make_unique<IrcTestClient>();
  ASSERT_TRUE(realOp->Connect(server_.Port(), "RealOp"));
  ASSERT_TRUE(realOp->Join("#admin"));
  owner.Send("MODE #admin +o RealOp");
  // The status must be set on the server before the bot starts, so that the bot learns it from the
  // NAMES reply to its own JOIN.
  ASSERT_TRUE(owner.WaitForText("MODE #admin +o RealOp").size());
  StartBot("BroxBot", {{"#admin", "None", 'a'}});
  // Without this wait the test could pass for the wrong reason: a bot that never knew the operator
  // status has none to hand on.
  ASSERT_TRUE(PumpUntil([] { return ModeIn("#admin", "RealOp") == '@'; }));

  realOp->Send("QUIT :bye");
  realOp.reset();
  // 'x' stands for a nick that is not in the list, unlike 0, a member without status. Waiting for
  // it makes sure the bot has handled the QUIT before the nick is used again.
  ASSERT_TRUE(PumpUntil([] { return ModeIn("#admin", "RealOp") == 'x'; }));
  IrcTestClient& stranger = Client("RealOp");
  ASSERT_TRUE(stranger.Join("#admin"));
  stranger.Send("PRIVMSG #admin :!ban Owner");
  ASSERT_TRUE(PumpUntil([] { return !DispatchedMessages().empty(); }));
  EXPECT_EQ(DispatchedMessages()[0].Nick, "RealOp");
  EXPECT_EQ(DispatchedMessages()[0].Mode, 0);
  EXPECT_EQ(DispatchedMessages()[0].Text, "!ban Owner");
}

// The case: 40 members, whose NAMES reply spans several 353 lines;
// only the last line's members were known. (Nicks much longer than these make
// ngircd cut its 353 lines with "[CUT]", losing a member on the server's side.)
TEST_F(StateServerTest, ANamesReplyOverSeveralLinesIsKeptWhole) {
  IrcTestClient& owner = Client("Owner");
  ASSERT_TRUE(owner.Join("#big"));
  std::vector<std::string> nicks = {"Owner"};
  for (int i = 0; i < 39; ++i) {
    char nick[32];
    // Each nick has 18 characters, so 39 of them with separating spaces need about 740 bytes, more
    // than the 512 an IRC line may hold.
    std::snprintf(nick, sizeof(nick), "Member%02dLongerNick", i);
    ASSERT_TRUE(Client(nick).Join("#big"));
    nicks.push_back(nick);
  }
  // The owner's own JOIN has already brought a NAMES reply. Its lines are counted here so that
  // they can be subtracted below.
  int lines = 0;
  for (const std::string& line : owner.Received()) lines += line.find(" 353 ") != line.npos;
  StartBot("BroxBot", {{"#big", "None", 'a'}});
  // 41 is the owner, the 39 clients and the bot itself.
  ASSERT_TRUE(PumpUntil([] { return MembersOf("#big").size() == 41u; }))
      << MembersOf("#big").size() << " members known";
  Members members = MembersOf("#big");
  for (const std::string& nick : nicks) {
    SCOPED_TRACE(nick);
    // The owner created the channel and so is its operator; he is listed with "@", the others by
    // bare nick.
    EXPECT_NE(std::find(members.begin(), members.end(), nick == "Owner" ? "@Owner" : nick),
              members.end());
  }
  // The fixture is big enough to show the fault: the reply takes several lines.
  std::vector<std::string> names = owner.Names("#big");
  EXPECT_EQ(names.size(), 41u);
  int replyLines = 0;
  for (const std::string& line : owner.Received()) replyLines += line.find(" 353 ") != line.npos;
  EXPECT_GT(replyLines - lines, 1);
}

TEST_F(StateWireTest, ANamesReplyTakesEffectOnlyWhenComplete) {
  // The bot's own JOIN makes the channel entry, still without members.
  Deliver(Welcome() + ":BroxBot!u@h JOIN :#admin\r\n");
  std::string part1 = ":irc.test 353 BroxBot = #admin :@BroxBot A1 A2\r\n";
  std::string part2 = ":irc.test 353 BroxBot = #admin :+B1 B2\r\n";
  Deliver(part1 + part2);
  EXPECT_EQ(MembersOf("#admin"), Members{}) << "before 366";
  Deliver(":irc.test 366 BroxBot #admin :End of NAMES list\r\n");
  // Members of both 353 lines are present in the order sent, so the second line added to the first
  // instead of replacing it.
  EXPECT_EQ(MembersOf("#admin"), (Members{"@BroxBot", "A1", "A2", "+B1", "B2"}));
  // A reply for a channel the bot is not in makes no entry.
  Deliver(":irc.test 353 BroxBot = #other :X Y\r\n:irc.test 366 BroxBot #other :End\r\n");
  EXPECT_EQ(MembersOf("#other"), Members{"<none>"});
}

TEST_F(StateWireTest, ANamesReplyIsCollectedOnlyForAJoinedChannelAndOnlyUpToTheBound) {
  // Lines for a channel before the bot's JOIN of it are not kept for its list.
  Deliver(Welcome() + ":irc.test 353 BroxBot = #admin :Early1 Early2\r\n" +
          ":BroxBot!u@h JOIN :#admin\r\n:irc.test 366 BroxBot #admin :End of NAMES list\r\n");
  EXPECT_EQ(MembersOf("#admin"), Members{});
  // A reply of 9000 names (and a server that never ends it) keeps 8192.
  Deliver(":BroxBot!u@h JOIN :#public\r\n");
  std::string reply;
  for (int line = 0; line < 150; ++line) {
    reply += ":irc.test 353 BroxBot = #admin :";
    for (int i = 0; i < 60; ++i) reply += "N" + std::to_string(line * 60 + i) + " ";
    reply += "\r\n";
    if (line % 30 == 29) reply = (Deliver(reply), "");
  }
  Deliver(reply + ":irc.test 366 BroxBot #admin :End of NAMES list\r\n");
  Members members = MembersOf("#admin");
  ASSERT_EQ(members.size(), 8192u);
  EXPECT_EQ(members.front(), "N0");
  EXPECT_EQ(members.back(), "N8191");
  // Joins past the bound are not listed either; a part makes room again.
  Deliver(":Late!u@h JOIN #admin\r\n");
  EXPECT_EQ(MembersOf("#admin").size(), 8192u);
  Deliver(":N0!u@h PART #admin\r\n:Late!u@h JOIN #admin\r\n");
  EXPECT_EQ(MembersOf("#admin").back(), "Late");
}

TEST_F(StateWireTest, TheServersPrefixDecidesWhatAStatusIs) {
  struct Case {
    const char* what;
    const char* features;
    const char* names;
    const char* mode;  // then applied
    Members expected;
    // Mode is one character, the highest status held: "@+Op" gives '@'. It is 0 for "%Odd", where
    // % is no announced prefix and stays part of the nick, and also for "!Top", although the list
    // shows its "!".
    std::vector<char> modes;  // Mode of each member, in order
  } cases[] = {
      {"operators and voices only",
       "PREFIX=(ov)@+",
       "@Op +Voice %Odd",
       ":x MODE #admin +v Op",
       {"@+Op", "+Voice", "%Odd"},
       {'@', '+', 0}},
      {"a status above the owner",
       "PREFIX=(Yqaohv)!~&@%+",
       "!~Chief !Top",
       ":x MODE #admin -Y Chief",
       {"~Chief", "!Top"},
       {'~', 0}},
      {"no prefixes at all",
       "PREFIX=",
       "@Op Plain",
       ":x MODE #admin +o Plain",
       {"@Op", "Plain"},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // PREFIX belongs to a connection, so each case gets a new one and inherits neither prefixes
    // nor members.
    Reconnect();
    Deliver(Welcome("BroxBot", c.features) + JoinLines("#admin", c.names) +
            ":irc.test CAP BroxBot ACK :multi-prefix\r\n" + c.mode + "\r\n");
    EXPECT_EQ(MembersOf("#admin"), c.expected);
    Members members = MembersOf("#admin");
    // Bounded by both lengths, so a list of the wrong size is reported by the comparison above and
    // not read past its end.
    for (size_t i = 0; i < members.size() && i < c.modes.size(); ++i) {
      // The lock is held while the live list is read through raw pointers. #admin is the only
      // channel joined here, hence item 0.
      MutexLock<RecursiveMutex> guard(IrcLock());
      auto* joined = static_cast<JoinedChannel*>(g_Irc->JoinedChannels->items[0]);
      EXPECT_EQ(static_cast<ChannelMember*>(joined->Members->items[i])->Mode, c.modes[i])
          << members[i];
    }
  }
}

// Without multi-prefix a NAMES reply shows only the highest status, so a
// member who loses it may still hold a lower one: the bot asks again.
TEST_F(StateWireTest, LosingTheOnlyKnownStatusWithoutMultiPrefixAsksForNamesAgain) {
  Deliver(Welcome() + JoinLines("#admin", "@BroxBot @Op +Voice"));
  // "+" was the only status known for Voice, so the bot cannot tell whether a lower one remains
  // and sends NAMES.
  EXPECT_EQ(Deliver(":x!u@h MODE #admin -v Voice\r\n"), "NAMES #admin\n");
  EXPECT_EQ(Deliver(":x!u@h MODE #admin +v Op\r\n"), "") << "gaining needs no refresh";
  EXPECT_EQ(Deliver(":x!u@h MODE #admin -o Op\r\n"), "") << "+v is still known";
  // No NAMES reply was delivered, so the list shows what the MODE lines alone made of it.
  EXPECT_EQ(MembersOf("#admin"), (Members{"@BroxBot", "+Op", "Voice"}));
}

TEST_F(StateServerTest, ChannelStatusReachesTheDispatcherAsItChanges) {
  IrcTestClient& owner = Client("Owner");
  ASSERT_TRUE(owner.BecomeOperator());
  ASSERT_TRUE(owner.Join("#admin"));
  IrcTestClient& user = Client("User");
  ASSERT_TRUE(user.Join("#admin"));
  StartBot("BroxBot", {{"#admin", "None", 'a'}});
  ASSERT_TRUE(PumpUntil([] { return ModeIn("#admin", "User") == 0; }));
  struct Case {
    const char* modes;  // set by the owner before User speaks
    // The modes add up from case to case: after +v and +o the higher '@' is reported, and -o
    // brings back the '+' that was there all along.
    char expected;
  } cases[] = {
      {"+v User", '+'}, {"+o User", '@'}, {"-o User", '+'}, {"+a User", '&'}, {"-av User User", 0}};
  int said = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes);
    owner.Send(std::string("MODE #admin ") + c.modes);
    // Waits for the server to announce the change, matching only sign and first letter, such as
    // "-a" for "-av". The bot is then sent the MODE before the message that User speaks next.
    ASSERT_FALSE(
        owner.WaitForText(std::string("MODE #admin ") + std::string(c.modes).substr(0, 2)).empty());
    user.Send("PRIVMSG #admin :!whoami " + std::to_string(said));
    ++said;
    // Dispatched messages accumulate over the cases, so the total must reach the number said
    // before the last one is the message just sent.
    ASSERT_TRUE(
        PumpUntil([&] { return DispatchedMessages().size() == static_cast<size_t>(said); }));
    EXPECT_EQ(DispatchedMessages().back().Mode, c.expected);
  }
}

}  // namespace
}  // namespace brox::test
