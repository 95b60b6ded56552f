// Player intervention commands, shown by what they do to hostsim's world:
// the team, the bandwidth, the vehicle left or destroyed, the credits, the
// score, the explosives. Each is run in game by a moderator and on IRC (a real
// ngircd) by a channel operator who is on the moderator list.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

// Runs each command from two sides, in game and on IRC, and checks the caller's answer, the pages
// the target reads and the state hostsim holds afterwards. On() sends a line through Game() or
// Irc(), while Answer() and Caller() build the texts expected on that side. Log positions are
// taken before a command is sent, so only what it caused is compared. Both sides of a test act on
// the same world, so what the game round leaves behind is there when the IRC round starts.
constexpr const char* kIrcMod = "SomeMod_irc";  // "SomeMod SomeMod_irc @" in the sample

// googletest builds a new fixture for each test, so each one starts with its own world: Mod and
// Carl on team 1, Bob on team 0.
class Intervention : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<BroxWorld>(ChatWorld({}, {{kIrcMod, '@'}}));
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so no test goes on with
    // ids that are still -1.
    if (!NgircdServer::Available()) GTEST_SKIP() << "ngircd is missing";
    ASSERT_TRUE(world_->Start()) << world_->Error();
    mod_ = Join(L"Mod", 1);
    bob_ = Join(L"Bob", 0);
    carl_ = Join(L"Carl", 1);
    // Mod's right to use commands in game comes from his record; the '@' given to kIrcMod above is
    // a separate status, in the channel.
    ASSERT_TRUE(SetRecord(mod_, '@'));
    world_->Run(6.0);
    // Answers are read after the join reports, which may still be on their way.
    ASSERT_TRUE(AwaitJoinReports(*world_, world_->User(kIrcMod), {"Mod", "Bob", "Carl"}, true));
  }

  hostsim::Server& Srv() { return world_->Server(); }
  HostPlayer* P(int id) { return Srv().Player(id); }

  int Join(const std::wstring& name, int team) {
    int id = Srv().Connect(name, "127.0.0.2", team, kColourClient);
    // EXPECT rather than ASSERT, because googletest's fatal assertions work only in functions that
    // return void. A failed join is reported here and its id is still returned.
    EXPECT_GT(id, 0);
    return id;
  }

  // Mod types `text` in game: his pages afterwards.
  std::vector<std::string> Game(const std::string& text) {
    // The log length before the chat is the index of the first new line, so pages from earlier
    // commands are left out.
    size_t seen = Srv().PlayerLogLines(L"Mod").size();
    EXPECT_FALSE(Srv().Chat(mod_, 0, hostsim::Widen(text)));  // a command line is not shown
    return Starting(SeenSince(Srv(), L"Mod", seen), "[page");
  }

  // The IRC moderator says `text`: the channel's lines afterwards.
  std::vector<std::string> Irc(const std::string& text, size_t lines = 1) {
    IrcTestClient& user = world_->User(kIrcMod);
    // Lines already on their way are read in before `from` is taken; otherwise a late answer to an
    // earlier command would count as an answer to this one.
    user.Collect(std::chrono::milliseconds(30));
    size_t from = user.Received().size();
    user.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text);
    // Mod's own command lines in game reach the channel too, on their own time.
    return AwaitAnswers(*world_, user, kPublicChannel, from, lines);
  }

  // Runs `text` on `side` ("game" or "irc"); the caller's answers.
  std::vector<std::string> On(const std::string& side, const std::string& text, size_t lines = 1) {
    // `lines` matters only on IRC, where answers have to be waited for; Game() returns whatever
    // pages it finds.
    return side == "game" ? Game(text) : Irc(text, lines);
  }

  // Pages `name` got since entry `from`.
  std::vector<std::string> PagesOf(const std::wstring& name, size_t from) {
    return Starting(SeenSince(Srv(), name, from), "[page");
  }
  // A position in the player's log, to be taken before the command and handed to PagesOf() after
  // it.
  size_t Mark(const std::wstring& name) { return Srv().PlayerLogLines(name).size(); }

  std::unique_ptr<BroxWorld> world_;
  // Host player ids, -1 until SetUp has joined the players.
  int mod_ = -1, bob_ = -1, carl_ = -1;
};

std::string Page(const std::string& text) { return kPage + text; }
std::string Error(const std::string& text) { return kErrorPage + text; }
std::string Line(const std::string& text) { return "PRIVMSG " + text; }

// The caller's answer on `side`: a page in his colour (or the error colour),
// or the channel line.
std::string Answer(const std::string& side, const std::string& text, bool error = false) {
  // `error` changes nothing on IRC. An IRC error that is coloured must carry its colour code in
  // `text`, as the usage replies in the tests below do.
  if (side == "irc") return Line(text);
  return error ? Error(text) : Page(text);
}

// The caller as the target is told of him.
std::string Caller(const std::string& side) { return side == "game" ? "Mod" : "SomeMod_irc@IRC"; }

TEST_F(Intervention, ForceTeamChangeMovesTheTargetToTheOtherTeamAndTellsHim) {
  for (const char* side : {"game", "irc"}) {
    for (int from : {0, 1}) {
      SCOPED_TRACE(testing::Message() << side << ", from team " << from);
      // The team is set directly, so each round has a known start: from 0 the text must say GDI
      // and the team become 1, from 1 it must say Nod and become 0.
      P(bob_)->Team = from;
      const char* to = from == 0 ? "GDI" : "Nod";
      size_t seen = Mark(L"Bob");
      EXPECT_EQ(On(side, "!ftc bob"),
                std::vector<std::string>{
                    Answer(side, std::string("You have changed Bob to team ") + to)});
      EXPECT_EQ(P(bob_)->Team, 1 - from);
      EXPECT_EQ(PagesOf(L"Bob", seen),
                std::vector<std::string>{Page(Caller(side) + " has changed you to team " + to)});
      EXPECT_NE(Srv().ConsoleText().find("Bob changed teams to " + std::string(to)),
                std::string::npos);
    }
  }
}

// There are two kinds of refusal. A word that is not all digits gets "Invalid number entered.",
// while digits out of range get the usage reply. Leading zeros are accepted, so 0001 sets 1, and
// words after the number are ignored.
TEST_F(Intervention, BandwidthShowsTheNumbersOrSetsWhatIsAllDigits) {
  P(bob_)->Ping = 80;
  // A named string, because the case table keeps only a pointer to its characters.
  const std::string tooLong = "!bw bob " + std::string(250, '9');  // no console command holds it
  // The rows run in order on the same Bob, so a refused row expects the value of the last accepted
  // one: 64000 stays through all the refusals until 1000000 is set. Moving a row changes what its
  // neighbours must expect.
  struct Case {
    const char* side;
    const char* text;
    std::string answer;
    bool error;
    int bandwidth;  // afterwards
  } cases[] = {
      {"game", "!bw bob", "Bob's bandwidth is currently set to: 250000. Ping is: 80. KBPS is: 250",
       false, 250000},
      {"irc", "!bandwidth Bob",
       "Bob's bandwidth is currently set to: 250000. Ping is: 80. KBPS is: 250", false, 250000},
      {"game", "!bw bob 5000", "Set Bob's bandwidth to 5000", false, 5000},
      {"irc", "!bw bob 64000 extra", "Set Bob's bandwidth to 64000", false, 64000},
      {"game", "!bw bob 5k", "Invalid number entered.", true, 64000},
      {"irc", "!bw bob -5", "Invalid number entered.", true, 64000},
      {"game", "!bw bob +5", "Invalid number entered.", true, 64000},
      {"game", "!bw bob  5", "Invalid number entered.", true, 64000},  // word 2 is empty
      {"game", "!bw bob 5;quit", "Invalid number entered.", true, 64000},
      // Only a bandwidth the host takes: 1 to 1000000 bits per second.
      {"irc", tooLong.c_str(),
       "\x03"
       "04Not enough arguments for !bw. Usage: !bw <player> [bps]",
       true, 64000},
      {"game", "!bw bob 0",
       "Not enough arguments. Type !help or see the usage of !bw. Usage: !bw <player> [bps]", true,
       64000},
      {"irc", "!bw bob 1000001",
       "\x03"
       "04Not enough arguments for !bw. Usage: !bw <player> [bps]",
       true, 64000},
      {"game", "!bw bob 99999999999999999999",
       "Not enough arguments. Type !help or see the usage of !bw. Usage: !bw <player> [bps]", true,
       64000},
      {"irc", "!bw bob 1000000", "Set Bob's bandwidth to 1000000", false, 1000000},
      {"game", "!bw bob 0001", "Set Bob's bandwidth to 1", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.side << " \"" << c.text << "\"");
    EXPECT_EQ(On(c.side, c.text), std::vector<std::string>{Answer(c.side, c.answer, c.error)});
    EXPECT_EQ(P(bob_)->Bandwidth, c.bandwidth);
  }
  // The ";quit" row must not reach the console as a second command.
  EXPECT_FALSE(Srv().QuitRequested());
}

TEST_F(Intervention, EjectLetsTheTargetOutAndDestroyVehicleWrecksItTellingOnlyTheTarget) {
  int dan = Join(L"Dan", 0);  // Bob's teammate, a passenger
  // Dan's join report also goes to the channel; read later, it could be mistaken for the answer to
  // an IRC command.
  ASSERT_TRUE(AwaitJoinReports(*world_, world_->User(kIrcMod), {"Dan"}, false));
  for (const char* side : {"game", "irc"}) {
    SCOPED_TRACE(side);
    GameObject* buggy = Srv().CreateObject("CnC_Nod_Buggy", Vector3{1, 2, 3});
    // Bob enters first and Dan second, which makes Dan the passenger who must keep his seat when
    // Bob is ejected.
    ASSERT_EQ(Srv().EnterVehicle(bob_, buggy), buggy);
    ASSERT_EQ(Srv().EnterVehicle(dan, buggy), buggy);
    size_t bobSeen = Mark(L"Bob"), danSeen = Mark(L"Dan");

    EXPECT_EQ(On(side, "!eject bob"),
              std::vector<std::string>{Answer(side, "Bob was kicked from the vehicle he was in.")});
    EXPECT_EQ(Srv().GetVehicleOf(P(bob_)->Soldier), nullptr);
    EXPECT_EQ(Srv().GetVehicleOf(P(dan)->Soldier), buggy);  // the passenger stays
    EXPECT_EQ(On(side, "!eject bob"),
              std::vector<std::string>{Answer(side, "Bob is not in a vehicle.", true)});
    // With Bob on foot the two commands word their refusal differently: "is not" for !eject,
    // "isn't" for !dv.
    EXPECT_EQ(On(side, "!dv bob"),
              std::vector<std::string>{Answer(side, "Bob isn't in a vehicle.", true)});
    EXPECT_TRUE(PagesOf(L"Bob", bobSeen).empty());  // an eject is not told

    // Bob goes back into the same buggy. His log mark is still the one from before the eject, so
    // the single page expected below covers all four commands of the round.
    ASSERT_EQ(Srv().EnterVehicle(bob_, buggy), buggy);
    EXPECT_EQ(On(side, "!dv bob"),
              std::vector<std::string>{Answer(side, "You destroyed Bob's vehicle")});
    EXPECT_FALSE(Srv().IsValidObject(buggy));
    EXPECT_EQ(
        PagesOf(L"Bob", bobSeen),
        std::vector<std::string>{Page("Your vehicle was destroyed by " + Caller(side) + ".")});
    // Dan was still in the buggy when it was destroyed, yet only the player named in the command
    // is told.
    EXPECT_TRUE(PagesOf(L"Dan", danSeen).empty());
    // The vehicle is wrecked but the target's soldier remains.
    EXPECT_NE(P(bob_)->Soldier, nullptr);
    Srv().RunFrame();
  }
}

TEST_F(Intervention, RefundAddsExactlyWhatIsWrittenInDigits) {
  P(bob_)->Credits = 250.5f;
  // `credits` is read only for accepted rows; a refused row is compared with the balance taken
  // just before it, so its 0 means nothing.
  struct Case {
    const char* side;
    const char* text;
    bool accepted;
    float credits;  // afterwards
  } cases[] = {
      {"game", "!refund bob 500", true, 750.5f},
      {"irc", "!refund bob 0", true, 750.5f},
      {"game", "!refund bob 16777216", true, 750.5f + 16777216.0f},
      {"game", "!refund bob -50", false, 0},
      {"irc", "!refund bob 5e2", false, 0},
      {"game", "!refund bob +5", false, 0},
      {"game", "!refund bob 1.5", false, 0},
      {"game", "!refund bob  5", false, 0},        // an empty word is no amount
      {"game", "!refund bob 16777217", false, 0},  // past what a float holds exactly
      {"irc", "!refund bob 99999999999", false, 0},
      {"game", "!refund bob 4294967296", false, 0},  // 2^32 wraps to 0 in 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.side << " \"" << c.text << "\"");
    float before = P(bob_)->Credits;
    size_t seen = Mark(L"Bob");
    // The amount as typed, for example "500" from "!refund bob 500", since both messages repeat
    // it.
    std::string amount = std::string(c.text).substr(std::string("!refund bob ").size());
    std::vector<std::string> answer = On(c.side, c.text);
    if (c.accepted) {
      EXPECT_EQ(answer, std::vector<std::string>{
                            Answer(c.side, "You have refunded Bob with " + amount + " credits")});
      EXPECT_EQ(PagesOf(L"Bob", seen),
                std::vector<std::string>{
                    Page(Caller(c.side) + " has refunded you with " + amount + " credits")});
      EXPECT_EQ(P(bob_)->Credits, c.credits);
      // 16777216 is 2^24, above which floats are 2 apart, so the sum 16777966.5 is held as
      // 16777966. The expected value is added in float too and rounds alike; the balance is then
      // put back to a small one.
      if (std::string(c.text) == "!refund bob 16777216") P(bob_)->Credits = 750.5f;
    } else {
      EXPECT_EQ(answer, std::vector<std::string>{Answer(c.side, "Invalid number", true)});
      EXPECT_EQ(P(bob_)->Credits, before);
      EXPECT_TRUE(PagesOf(L"Bob", seen).empty());
    }
  }
  // No third word at all gets the usage reply, unlike the empty word in the table, which gets
  // "Invalid number".
  EXPECT_EQ(Game("!refund bob"),
            std::vector<std::string>{Error("Not enough arguments. Type !help or see the usage of "
                                           "!refund. Usage: !refund <player> <amount>")});
}

TEST_F(Intervention, ZeroClearsThePointsTheScoreTheKillsAndTheDeaths) {
  for (const char* side : {"game", "irc"}) {
    SCOPED_TRACE(side);
    HostPlayer* bob = P(bob_);
    bob->Score = 120;
    bob->Kills = 7;
    bob->Deaths = 3;
    bob->Headshots = 2;
    // The points in Bob's record are kept apart from the host's Score, so both are filled here and
    // both are checked after the command.
    ASSERT_EQ(RecordPoints(bob_, 40), 40);
    size_t seen = Mark(L"Bob");
    EXPECT_EQ(On(side, "!zero bob"),
              std::vector<std::string>{Answer(side, "You have set Bob's score to zero.")});
    EXPECT_EQ(RecordPoints(bob_), 0);
    EXPECT_EQ(bob->Score, 0);
    EXPECT_EQ(bob->Kills, 0);
    EXPECT_EQ(bob->Deaths, 0);
    EXPECT_EQ(bob->Headshots, 0);
    // On IRC this one message writes "@irc" in lower case.
    std::string who = side == std::string("game") ? "Mod" : "SomeMod_irc@irc";
    EXPECT_EQ(PagesOf(L"Bob", seen),
              std::vector<std::string>{Page(who + " has set your score to zero.")});
  }
  // A target without a record.
  ForgetRecord(bob_);
  // Bob is still in the game and found by name; only his record is gone, and that alone makes the
  // command fail.
  EXPECT_EQ(Game("!zero bob"), std::vector<std::string>{Error("Internal error. Please report.")});
  // The literal is split after \x03 because a hex escape takes in every hex digit that follows, so
  // "\x034" would be one character and not a colour byte and a 4.
  EXPECT_EQ(Irc("!zero bob"), std::vector<std::string>{Line("\x03"
                                                            "4Internal error. Please report.")});
}

TEST_F(Intervention, DisarmRemovesEveryC4AndBeaconOfTheTargetAndNothingElse) {
  // Counts by owner over all objects in the world, so Bob's and Carl's explosives can be told
  // apart.
  auto explosivesOf = [&](int id) {
    int count = 0;
    for (GameObject* object : Srv().Objects())
      if ((Srv().IsC4(object) || Srv().IsBeacon(object)) && object->OwnerId == id) ++count;
    return count;
  };
  for (const char* side : {"game", "irc"}) {
    SCOPED_TRACE(side);
    Srv().SelectWeapon(bob_, "Weapon_NukeBeacon_Player");
    ASSERT_NE(Srv().PlaceBeacon(bob_, nullptr, false), nullptr);
    ASSERT_NE(Srv().PlaceC4(bob_, "timed", nullptr), nullptr);
    // Carl's is remote: a timed one may go off by itself while the IRC
    // answer is awaited.
    Srv().SelectWeapon(carl_, "Weapon_MineRemote_Player");
    ASSERT_NE(Srv().PlaceC4(carl_, "remote", nullptr), nullptr);
    // Exactly two, a beacon and a C4; in the IRC round this also shows that nothing of Bob's was
    // left from the game round.
    ASSERT_EQ(explosivesOf(bob_), 2);
    size_t seen = Mark(L"Bob");
    EXPECT_EQ(
        On(side, "!disarm bob"),
        std::vector<std::string>{Answer(side, "All of Bob's C4 and beacons have been disarmed.")});
    // The count is taken one frame later, so the test does not require the objects to be gone
    // within the command itself.
    Srv().RunFrame();
    EXPECT_EQ(explosivesOf(bob_), 0);
    // At least one, not exactly one: Carl places another charge each round and nothing here
    // removes the earlier one.
    EXPECT_GE(explosivesOf(carl_), 1);
    EXPECT_EQ(PagesOf(L"Bob", seen),
              std::vector<std::string>{
                  Page("All your C4 and beacons have been disarmed by " + Caller(side))});
  }
  // Nothing placed: both messages all the same.
  size_t seen = Mark(L"Bob");
  EXPECT_EQ(Game("!disarm bob"),
            std::vector<std::string>{Page("All of Bob's C4 and beacons have been disarmed.")});
  EXPECT_EQ(PagesOf(L"Bob", seen).size(), 1u);
}

TEST_F(Intervention, SpectateIsSwallowedInGameAndNotAvailableOnIrc) {
  size_t bobSeen = Mark(L"Bob");
  size_t shown = Srv().ShownChat().size();
  EXPECT_TRUE(Game("!spectate").empty());
  EXPECT_EQ(Srv().ShownChat().size(), shown);
  // All of Bob's new log lines are checked, not just pages, so no other kind of message may reach
  // him either.
  EXPECT_TRUE(SeenSince(Srv(), L"Bob", bobSeen).empty());
  EXPECT_EQ(Irc("!spectate"),
            std::vector<std::string>{Line("SomeMod_irc, !spectate can only be used in game.")});
}

TEST_F(Intervention, EveryCommandAnswersAMissingUnknownOrAmbiguousTarget) {
  int tom = Join(L"Tom", 0);
  int tommy = Join(L"Tommy", 1);
  ASSERT_GT(tom, 0);
  ASSERT_GT(tommy, 0);
  ASSERT_TRUE(AwaitJoinReports(*world_, world_->User(kIrcMod), {"Tom", "Tommy"}, false));
  const char* triggers[] = {"!ftc", "!bw", "!eject", "!refund", "!dv", "!zero", "!disarm"};
  // What the usage reply shows after the trigger.
  const std::map<std::string, std::string> kSyntax = {
      {"!ftc", " <player>"},   {"!bw", " <player> [bps]"},
      {"!eject", " <player>"}, {"!refund", " <player> <amount>"},
      {"!dv", " <player>"},    {"!zero", " <player>"},
      {"!disarm", " <player>"}};
  for (const char* trigger : triggers) {
    for (const char* side : {"game", "irc"}) {
      SCOPED_TRACE(testing::Message() << side << " " << trigger);
      std::string t = trigger;
      bool game = side == std::string("game");
      // !refund needs an amount as well; without it the answer would be the usage reply and the
      // target would never be looked up.
      std::string extra = t == "!refund" ? " 5" : "";
      EXPECT_EQ(On(side, t),
                std::vector<std::string>{
                    game ? Error("Not enough arguments. Type !help or see the usage of " + t +
                                 ". Usage: " + t + kSyntax.at(t))
                         : Line("\x03"
                                "04Not enough arguments for " +
                                t + ". Usage: " + t + kSyntax.at(t))});
      EXPECT_EQ(
          On(side, t + " nobody" + extra),
          std::vector<std::string>{game ? Error(t + " - no player in game matches that name.")
                                        : Line("\x03"
                                               "04" +
                                               t + " - no player in game matches that name.")});
      // A name matches when it contains the text: "o" is in Mod, Bob, Tom and Tommy, while
      // "nobody" above is in none of them.
      EXPECT_EQ(
          On(side, t + " o" + extra),
          std::vector<std::string>{
              game ? Error(t + " - several players match that name, please type more of it.")
                   : Line("\x03"
                          "04" +
                          t + " - several players match that name, please type more of it.")});
      // Quotes, percent signs, colour bytes and non-ASCII match nobody.
      EXPECT_EQ(On(side, t +
                             " 'x%s\x03"
                             "4\xc3\xa9" +
                             extra)
                    .size(),
                1u);
    }
  }
  // Both still have the team they joined with, so no refused !ftc moved one of the several
  // matches.
  EXPECT_EQ(P(tom)->Team, 0);
  EXPECT_EQ(P(tommy)->Team, 1);
  EXPECT_FALSE(Srv().QuitRequested());
}

}  // namespace
}  // namespace brox::test
