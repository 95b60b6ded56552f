// Player self-service commands in hostsim: profile settings that reach the
// Players row and the next page or join, donations that move exactly what
// they say (never more than the giver has, never to the other team, never
// making or losing a credit), the team-change queue, and pages through the
// host that stay one console command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

// The refusal of a text too long for one console command.
constexpr const char* kConsoleTooLong =
    "That is too long for the server's console (255 characters): nothing was sent.";

// Start(true) opens the chat world with this nick holding '@', and the IRC tests fetch their
// client by the same name.
constexpr const char* kIrcMod = "SomeMod_irc";  // "SomeMod SomeMod_irc @" in the sample

// Each test calls Start itself, since only some of them need IRC. Alice is the default speaker;
// the other players are joined by the test that needs them, on the team it needs.
class SelfService : public ::testing::Test {
 protected:
  void Start(bool irc = false) {
    WorldOptions options = irc ? ChatWorld({}, {{kIrcMod, '@'}}) : OfflineChatWorld();
    world_ = std::make_unique<BroxWorld>(options);
    // Only the IRC variant needs ngircd, so the offline tests still run where it is not installed.
    // The check stands before world_->Start() so that its absence is reported as a skip and not as
    // a failed start.
    if (irc && !NgircdServer::Available()) GTEST_SKIP() << "ngircd is missing";
    ASSERT_TRUE(world_->Start()) << world_->Error();
    alice_ = Join(L"Alice", 0);
    world_->Run(1.0);
  }

  hostsim::Server& Srv() { return world_->Server(); }
  // The tests look the player up again for each access and keep only ids, so no HostPlayer pointer
  // is held across a disconnect or a map load.
  HostPlayer* P(int id) { return Srv().Player(id); }
  // EXPECT, not ASSERT: a fatal gtest assertion needs a function that returns void, and this one
  // has to hand back the id.
  int Join(const std::wstring& name, int team) {
    int id = Srv().Connect(name, "127.0.0.2", team, kColourClient);
    EXPECT_GT(id, 0);
    return id;
  }
  // A position in the player's log: take it before the action under test and pass it to SeenSince,
  // which then leaves out what was logged earlier.
  size_t Mark(const std::wstring& name) { return Srv().PlayerLogLines(name).size(); }

  // `name` (player `id`) types `text`: everything he saw afterwards.
  std::vector<std::string> Say(int id, const std::wstring& name, const std::string& text) {
    // Marked before Chat, because the reply may be logged while Chat is still running. No world
    // time is run between the call and the reading, so a command tested this way has to answer at
    // once.
    size_t seen = Mark(name);
    EXPECT_FALSE(Srv().Chat(id, 0, hostsim::Widen(text))) << text;
    return SeenSince(Srv(), name, seen);
  }
  std::vector<std::string> Alice(const std::string& text) { return Say(alice_, L"Alice", text); }

  // The three columns come back joined by '|'. A new player reads "|00FF00|yo1.wav": an empty join
  // message, then the default page colour and sound.
  std::string Profile(const std::string& nick) {
    std::vector<std::string> rows =
        world_->Sql("SELECT JOINMSG, PPageC, PPageS FROM Players WHERE Nick = '" + nick + "';");
    // No row or a duplicate one gives "rows: 0" or "rows: 2", which matches no expected profile
    // and puts the count into the failure message.
    return rows.size() == 1 ? rows[0] : "rows: " + std::to_string(rows.size());
  }

  // Credits are floats and the tests compare them with EXPECT_EQ, so a share or a remainder must
  // come out exactly, not just nearly.
  float Credits(int id) { return P(id)->Credits; }

  std::unique_ptr<BroxWorld> world_;
  // Has to be assigned again after each rejoin, since the server hands out an id per connection
  // and Alice() types as whoever holds this one.
  int alice_ = -1;
};

// The page that `!version` gives Alice: shows her colour and sound.
std::vector<std::string> VersionPage(const std::string& colour, const std::string& sound) {
  // The version line is a literal, so it must change along with the plug-in's version. The colour
  // is three decimal parts, such as "255,0,0".
  std::vector<std::string> seen = {"[page " + colour + "] Brox version 0.6.1 written by Marlo."};
  // An empty `sound` means that no sound line may follow the page at all.
  if (!sound.empty()) seen.push_back("[sound] " + sound);
  return seen;
}

// Checks each colour twice: as the text stored in the row and as the colour of the next page,
// since one could be right without the other.
TEST_F(SelfService, SetColourStoresTheColourAndColoursTheNextPageAcrossMapsAndRejoins) {
  Start();
  // The rows build on one another: a refused word must leave the stored text and the colour of the
  // row before it, so a row added or moved changes what the later refusals expect. A null refusal
  // means that the command is accepted without a reply.
  struct Case {
    const char* word;
    const char* refusal;  // in the colour she had
    // The text is kept as typed: "0x00ff00" keeps its prefix and "80" is not padded to six digits.
    const char* stored;   // PPageC afterwards
    // The word is read as one hexadecimal number, red in the high byte: "80" is 0x000080, so
    // 0,0,128, and "102030" gives 16,32,48.
    const char* colour;   // of the next page
  } cases[] = {
      {"ff0000", nullptr, "ff0000", "255,0,0"},
      {"#00ff00", "Invalid colour, please use HTML style colour codes.", "ff0000", "255,0,0"},
      {"0x00ff00", nullptr, "0x00ff00", "0,255,0"},
      {"ff8000'x", "Invalid colour, please use HTML style colour codes.", "0x00ff00", "0,255,0"},
      {"1'", "Invalid colour, please use HTML style colour codes.", "0x00ff00", "0,255,0"},
      {"-1", "Invalid colour, please use HTML style colour codes.", "0x00ff00", "0,255,0"},
      {"0x", "Invalid colour, please use HTML style colour codes.", "0x00ff00", "0,255,0"},
      {"zz", "Invalid colour, please use HTML style colour codes.", "0x00ff00", "0,255,0"},
      {"fffffff", "Invalid colour, please use HTML style colour codes.", "0x00ff00", "0,255,0"},
      {"80", nullptr, "80", "0,0,128"},
      {"DeFault", nullptr, "00ff00", "0,255,0"},  // the test's Message_Colour, six digits
      {"102030", nullptr, "102030", "16,32,48"},
  };
  // Follows the colour in force, starting with a new player's, because a refusal is itself paged
  // in the colour that she had before the command.
  std::string colour = "0,255,0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<std::string> answer = Alice(std::string("!setcolour ") + c.word);
    if (c.refusal) {
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer[0], "[page " + colour + "] " + c.refusal);
    } else {
      // answer[0] is evaluated only when the expectation fails, which means that there is an
      // element, so the empty case does not index an empty vector.
      EXPECT_TRUE(answer.empty()) << answer[0];
    }
    EXPECT_EQ(Profile("Alice"), std::string("|") + c.stored + "|yo1.wav");
    EXPECT_EQ(Alice("!version"), VersionPage(c.colour, "yo1.wav"));
    colour = c.colour;
  }
  // Nothing is set again from here on: the last colour of the table has to survive first a map
  // load and then a new connection.
  Srv().LoadMap("C&C_Under.mix");
  EXPECT_EQ(Alice("!version"), VersionPage("16,32,48", "yo1.wav"));
  Srv().Disconnect(alice_);
  alice_ = Join(L"Alice", 0);
  EXPECT_EQ(Alice("!version"), VersionPage("16,32,48", "yo1.wav"));
}

TEST_F(SelfService, SetSoundStoresAFileNameThatEveryLaterPagePlays) {
  Start();
  // 64 characters are one too many; substr(1) below makes the 63 that are still accepted.
  const std::string long64(64, 'a');
  // As with the colours, a refused row expects the sound of the row before it. The literals are
  // split after \x03 because a hex escape takes in all hex digits that follow, so an unsplit
  // "\x034" would be a single escape.
  struct Case {
    std::string word;
    const char* refusal;
    std::string sound;  // stored and played ("none": not played)
  } cases[] = {
      {"beep.wav", nullptr, "beep.wav"},
      {"none", nullptr, "none"},
      {"default", nullptr, "yo1.wav"},
      {"%s'\xc3\xa9\x03"
       "4.wav",
       nullptr,
       "%s'\xc3\xa9\x03"
       "4.wav"},
      {long64, "The sound file name is too long.",
       "%s'\xc3\xa9\x03"
       "4.wav"},
      {long64.substr(1), nullptr, long64.substr(1)},
      {"../secret.wav", "Invalid sound file name.", long64.substr(1)},
      {"a\\b.wav", "Invalid sound file name.", long64.substr(1)},
      {"NONE", nullptr, "NONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<std::string> answer = Alice("!setsound " + c.word);
    // The whole answer is compared, so a refusal must be exactly one page with no sound line after
    // it.
    if (c.refusal)
      EXPECT_EQ(answer, std::vector<std::string>{std::string(kErrorPage) + c.refusal});
    else
      EXPECT_TRUE(answer.empty());
    EXPECT_EQ(Profile("Alice"), "|00FF00|" + c.sound);
    // The word silences the page in either case, while the row keeps it as it was typed.
    bool silent = c.sound == "none" || c.sound == "NONE";
    EXPECT_EQ(Alice("!version"), VersionPage("0,255,0", silent ? "" : c.sound));
  }
  // The table ends with "NONE", which plays nothing, so a sound is set again to have something to
  // hear after the map load and the rejoin.
  Alice("!setsound beep.wav");
  Srv().LoadMap("C&C_Under.mix");
  EXPECT_EQ(Alice("!version"), VersionPage("0,255,0", "beep.wav"));
  Srv().Disconnect(alice_);
  alice_ = Join(L"Alice", 0);
  EXPECT_EQ(Alice("!version"), VersionPage("0,255,0", "beep.wav"));
}

// Bob is the witness: the join message is read from his log, as other players see it.
TEST_F(SelfService, SetjoinStoresTheTextExactlyAndTheNextJoinShowsItAsOneCommand) {
  Start();
  int bob = Join(L"Bob", 1);
  struct Case {
    std::string typed;   // after "!setjoin "
    // Differs from the typed text only at the end, where a trailing blank is dropped; inner double
    // blanks, quotes, '%' and line breaks stay as they are.
    std::string stored;  // JOINMSG
    // A line break becomes a blank here. Left in, "hi\nquit" would put a second line, "quit", into
    // the console text.
    std::string shown;   // what Bob sees at Alice's next join
  } cases[] = {
      {"hello  there ", "hello  there", "[host] [Alice]: hello  there"},
      {"it's 100% %s \x03"
       "4red \xc3\xa9t\xc3\xa9",
       "it's 100% %s \x03"
       "4red \xc3\xa9t\xc3\xa9",
       "[host] [Alice]: it's 100% %s \x03"
       "4red \xc3\xa9t\xc3\xa9"},
      {"hi\nquit", "hi\nquit", "[host] [Alice]: hi quit"},
      {"'); DROP TABLE Players; --", "'); DROP TABLE Players; --",
       "[host] [Alice]: '); DROP TABLE Players; --"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The page shows the text as the join does: on one line.
    std::string oneLine = c.shown.substr(std::string("[host] [Alice]: ").size());
    EXPECT_EQ(Alice("!setjoin " + c.typed),
              (std::vector<std::string>{"[page 0,255,0] Your join message was set to: " + oneLine,
                                        "[sound] yo1.wav"}));
    EXPECT_EQ(Profile("Alice"), c.stored + "|00FF00|yo1.wav");
    Srv().Disconnect(alice_);
    // Marked after Alice has left and before she is back, so only her new join falls into the
    // range.
    size_t seen = Mark(L"Bob");
    alice_ = Join(L"Alice", 0);
    // Comparing the whole filtered list also proves that the message was announced once and not
    // split over two host lines.
    EXPECT_EQ(Starting(SeenSince(Srv(), L"Bob", seen), "[host]"),
              std::vector<std::string>{c.shown});
    EXPECT_FALSE(Srv().QuitRequested());
  }
  // A map change keeps it; one that the announcement could not hold is refused.
  Srv().LoadMap("C&C_Under.mix");
  // "msg [Alice]: " takes 13 of the 255 characters, which leaves 242 for the text; this one has
  // 243. The room depends on the length of the nick.
  std::string tooLong(255 - std::string("msg [Alice]: ").size() + 1, 'x');
  EXPECT_EQ(Alice("!setjoin " + tooLong),
            std::vector<std::string>{std::string(kErrorPage) + "Your join message is too long."});
  // The refused text leaves the last message of the table in place, which also shows that the map
  // load kept it.
  EXPECT_EQ(Profile("Alice"), "'); DROP TABLE Players; --|00FF00|yo1.wav");
  // 242 characters: together with the prefix they fill the console line exactly.
  std::string longest = tooLong.substr(1);
  Alice("!setjoin " + longest);
  Srv().Disconnect(alice_);
  size_t seen = Mark(L"Bob");
  alice_ = Join(L"Alice", 0);
  EXPECT_EQ(Starting(SeenSince(Srv(), L"Bob", seen), "[host]"),
            std::vector<std::string>{"[host] [Alice]: " + longest});
  EXPECT_GT(bob, 0);
}

// Sends the same command from the game and from IRC, and checks both ends: what Bob receives and
// what the sender is told.
TEST_F(SelfService, PageGoesThroughTheHostAsOneCommandFromGameAndIrc) {
  Start(true);
  int bob = Join(L"Bob", 1);
  ASSERT_TRUE(SetRecord(alice_, '%'));
  world_->Run(6.0);
  // The join reports go to IRC too. Waiting for them here keeps them from being taken for answers
  // to the commands further down.
  ASSERT_TRUE(AwaitJoinReports(*world_, world_->User(kIrcMod), {"Alice", "Bob"}, true));
  // The closing bracket matters: "[page]" is a page without a colour, while the plug-in's own
  // replies start with "[page 0,255,0]" and do not match.
  auto pagesOfBob = [&](size_t from) { return Starting(SeenSince(Srv(), L"Bob", from), "[page]"); };
  size_t seen = Mark(L"Bob");
  // The answer repeats the name as typed, "bob", although the player is Bob; "%s" and the double
  // blank must arrive unchanged.
  EXPECT_EQ(Starting(Alice("!page bob hello %s  there"), "[page"),
            std::vector<std::string>{std::string(kPage) + "Page sent to bob."});
  EXPECT_EQ(pagesOfBob(seen), std::vector<std::string>{"[page] hello %s  there"});
  seen = Mark(L"Bob");
  Alice("!page Bob hi\nquit");
  EXPECT_EQ(pagesOfBob(seen), std::vector<std::string>{"[page] hi quit"});
  EXPECT_FALSE(Srv().QuitRequested());
  EXPECT_EQ(Alice("!page bob"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Not enough arguments. Type !help or see the usage of !page. "
                                     "Usage: !page <full name> <text>"});

  IrcTestClient& mod = world_->User(kIrcMod);
  // Takes in what is already on its way, so that the count read below marks the start of the
  // answer.
  mod.Collect(std::chrono::milliseconds(30));
  seen = Mark(L"Bob");
  size_t sent = mod.Received().size();
  mod.Send(std::string("PRIVMSG ") + kPublicChannel +
           " :!page bob from irc \x03"
           "4red");
  // The line travels over a real connection, so the world has to run until it arrives; in-game
  // chat is answered within the call instead.
  EXPECT_TRUE(world_->RunUntil([&] { return !pagesOfBob(seen).empty(); }));
  EXPECT_EQ(pagesOfBob(seen), std::vector<std::string>{"[page] from irc \x03"
                                                       "4red"});
  EXPECT_EQ(AwaitAnswers(*world_, mod, kPublicChannel, sent, 1),
            std::vector<std::string>{"PRIVMSG Page sent to bob."});
  size_t from = mod.Received().size();
  mod.Send(std::string("PRIVMSG ") + kPublicChannel + " :!page bob");
  EXPECT_EQ(AwaitAnswers(*world_, mod, kPublicChannel, from, 1),
            std::vector<std::string>{
                "PRIVMSG \x03"
                "04Not enough arguments for !page. Usage: !page <full name> <text>"});
  // One too long for the console is refused, and Bob gets nothing.
  seen = Mark(L"Bob");
  EXPECT_EQ(Starting(Alice("!page bob " + std::string(400, 'x')), "[page"),
            std::vector<std::string>{std::string(kErrorPage) + kConsoleTooLong});
  EXPECT_TRUE(pagesOfBob(seen).empty());
  EXPECT_GT(bob, 0);
}

TEST_F(SelfService, AJoinMessageWithLineBreaksReachesIrcAsOneLine) {
  Start(true);
  world_->Run(6.0);  // past the join and map-load reports
  // CR LF ends a message in the IRC protocol, so a raw break would make the rest of the text a
  // line of its own. Each break character becomes one blank, hence two blanks after "hi" in the
  // expected line and one before "quit".
  Alice("!setjoin hi\r\nPRIVMSG #brox :injected\nquit");
  Srv().Disconnect(alice_);
  IrcTestClient& watcher = world_->Public();
  watcher.Collect(std::chrono::milliseconds(30));
  size_t from = watcher.Received().size();
  alice_ = Join(L"Alice", 0);
  // The flood limits pace the join reports: this one takes about 5 s.
  std::string line =
      world_->WaitForChannelText(watcher, kPublicChannel, "[Alice]:", std::chrono::seconds(60));
  EXPECT_NE(line.find("Host:\x03 [Alice]: hi  PRIVMSG #brox :injected quit"), std::string::npos)
      << line;
  // Looks at the messages since before the join as well, because the line found above would not
  // show an additional one sent beside it.
  for (const std::string& text : AwaitMessages(*world_, watcher, kPublicChannel, from, 1))
    EXPECT_NE(text, "PRIVMSG injected");
  EXPECT_FALSE(Srv().QuitRequested());
}

TEST_F(SelfService, TheInGameCommandsAreNotAvailableOnIrc) {
  Start(true);
  world_->Run(6.0);
  IrcTestClient& mod = world_->User(kIrcMod);
  ASSERT_TRUE(AwaitJoinReports(*world_, mod, {"Alice"}, true));
  for (const char* text : {"!setjoin hi", "!setcolour ff0000", "!setsound none", "!donate alice 5",
                           "!tdonate 5", "!rtc"}) {
    SCOPED_TRACE(text);
    mod.Collect(std::chrono::milliseconds(30));
    size_t from = mod.Received().size();
    mod.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text);
    // "!rtc" has no blank: find gives npos, and substr then returns the whole text.
    std::string trigger = std::string(text).substr(0, std::string(text).find(' '));
    EXPECT_EQ(
        AwaitMessages(*world_, mod, kPublicChannel, from, 1),
        std::vector<std::string>{"PRIVMSG SomeMod_irc, " + trigger + " can only be used in game."});
  }
  // Read after all six commands: the three profile settings among them must have left Alice's row
  // alone.
  EXPECT_EQ(Profile("Alice"), "|00FF00|yo1.wav");
}

TEST_F(SelfService, DonateMovesExactlyTheAmountToATeammateOrNothingAtAll) {
  Start();
  int bob = Join(L"Bob", 0);
  int carl = Join(L"Carl", 1);
  const std::string notValid = std::string(kErrorPage) + "Not a valid amount.";
  // Unlike the profile tables, these rows are independent, since the loop sets all balances anew
  // for each.
  struct Case {
    const char* text;
    std::string answer;  // Alice's first page
    float moved;         // from Alice to Bob
    // Rows that leave this out start Alice at 1000; only the 16777216 row needs more.
    float has = 1000;    // Alice's credits before
  } cases[] = {
      {"!donate bob 100", "[page 0,255,0] You have donated 100 to Bob", 100},
      {"!donate Bo 0", notValid, 0},
      {"!donate bob 00", notValid, 0},
      // The largest amount taken, every credit of it exact as a float.
      {"!donate bob 16777216", "[page 0,255,0] You have donated 16777216 to Bob", 16777216,
       16777216},
      {"!donate bob 1000", "[page 0,255,0] You have donated 1000 to Bob", 1000},  // all she has
      {"!donate bob 1001", std::string(kErrorPage) + "You don't have enough credits.", 0},
      {"!donate carl 10", std::string(kErrorPage) + "Carl is not on your team.", 0},
      {"!donate alice 10", std::string(kErrorPage) + "You cannot donate to yourself!", 0},
      {"!donate bob -5", notValid, 0},
      {"!donate bob +5", notValid, 0},
      {"!donate bob 1.5", notValid, 0},
      {"!donate bob 5e2", notValid, 0},
      {"!donate bob  5", notValid, 0},          // word 2 is empty
      {"!donate bob 4294967396", notValid, 0},  // 100 once cut to 32 bits
      {"!donate bob 99999999999999999999", notValid, 0},
      {"!donate bob 16777217", notValid, 0},
      {"!donate nobody 5",
       std::string(kErrorPage) + "!donate - no player in game matches that name.", 0},
      {"!donate bob",
       std::string(kErrorPage) + "Not enough arguments. Type !help or see the usage of !donate. "
                                 "Usage: !donate <player> <amount>",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    P(alice_)->Credits = c.has;
    // The half credit shows that a donation adds to the balance without cutting it to a whole
    // number.
    P(bob)->Credits = 50.5f;
    P(carl)->Credits = 7;
    size_t bobSeen = Mark(L"Bob");
    std::vector<std::string> answer = Alice(c.text);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], c.answer);
    EXPECT_EQ(Credits(alice_), c.has - c.moved);
    // The expected sum is worked out in float like the balance itself: 50.5 + 16777216 has no
    // exact float, so an expectation in another type would not compare equal.
    EXPECT_EQ(Credits(bob), 50.5f + c.moved);
    EXPECT_EQ(Credits(carl), 7);
    bool given = c.answer.find("You have donated") != std::string::npos;
    // Bob is paged only when credits moved; a refusal must stay between the plug-in and Alice.
    EXPECT_EQ(Starting(SeenSince(Srv(), L"Bob", bobSeen), "[page").size(), given ? 1u : 0u);
  }
  // A target who leaves in the same frame as the donation is not found, and
  // nothing is taken.
  P(alice_)->Credits = 1000;
  Srv().Disconnect(bob);
  EXPECT_EQ(Alice("!donate bob 10")[0],
            std::string(kErrorPage) + "!donate - no player in game matches that name.");
  EXPECT_EQ(Credits(alice_), 1000);
}

// The amount is divided by the number of teammates without the giver, rounded down, and only the
// shares handed out are taken: 10 among four is 2 each, so 8 leave Alice.
TEST_F(SelfService, TdonateSharesAmongTeammatesAndKeepsTheRemainder) {
  Start();
  std::vector<int> mates = {Join(L"Bob", 0), Join(L"Dan", 0), Join(L"Eve", 0), Join(L"Fay", 0)};
  int carl = Join(L"Carl", 1);  // alone on GDI
  const std::string invalid = std::string(kErrorPage) + "Invalid amount";
  const std::string poor = std::string(kErrorPage) + "You don't have enough money.";
  struct Case {
    const char* text;
    // The balance can decide the answer even when no number is given: "!tdonate all" is an invalid
    // amount at 1000 credits but too little money at 0.5.
    float credits;  // Alice's before
    std::string answer;
    float share;  // each of the four teammates gets
  } cases[] = {
      {"!tdonate 100", 1000, "[page 0,255,0] You have donated 100 to your team.", 25},
      {"!tdonate 12abc", 1000, "[page 0,255,0] You have donated 12 to your team.", 3},
      {"!tdonate +12", 1000, "[page 0,255,0] You have donated 12 to your team.", 3},
      {"!tdonate 10", 1000, "[page 0,255,0] You have donated 8 to your team.", 2},  // 2 kept
      {"!tdonate 1000", 1000, "[page 0,255,0] You have donated 1000 to your team.", 250},
      {"!tdonate 1001", 1000, poor, 0},
      {"!tdonate 3", 1000, invalid, 0},  // a share of nothing
      {"!tdonate 1.5", 1000, invalid, 0},
      {"!tdonate 0", 1000, invalid, 0},
      {"!tdonate -100", 1000, invalid, 0},
      {"!tdonate abc", 1000, invalid, 0},
      {"!tdonate  100", 1000, invalid, 0},  // word 1 is empty
      {"!tdonate 4294967396", 1000, invalid, 0},
      {"!tdonate 99999999999999999999", 1000, invalid, 0},
      {"!tdonate all", 1000, invalid, 0},
      {"!tdonate HALF", 1000, invalid, 0},
      {"!tdonate all", 0.5f, poor, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    P(alice_)->Credits = c.credits;
    for (int id : mates) P(id)->Credits = 1;
    P(carl)->Credits = 1;
    std::vector<size_t> seen;
    // All marks are taken before the command, because one command pages the four teammates
    // together.
    for (int id : mates) seen.push_back(Mark(P(id)->Name));
    std::vector<std::string> answer = Alice(c.text);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], c.answer);
    // Four shares, not the amount typed: after "!tdonate 10" she has 992, not 990.
    EXPECT_EQ(Credits(alice_), c.credits - 4 * c.share);
    for (size_t i = 0; i < mates.size(); ++i) {
      EXPECT_EQ(Credits(mates[i]), 1 + c.share);
      std::vector<std::string> pages =
          Starting(SeenSince(Srv(), P(mates[i])->Name, seen[i]), "[page");
      if (c.share > 0)
        EXPECT_EQ(pages,
                  std::vector<std::string>{"[page 0,255,0] Alice has donated " +
                                           std::to_string(static_cast<int>(c.share)) + " to you."});
      else
        EXPECT_TRUE(pages.empty());
    }
    EXPECT_EQ(Credits(carl), 1);
  }
  // 10 on a team of four: 3 each, and the credit left over stays with Alice.
  Srv().Disconnect(mates.back());
  // The loops below go through this list, so the id of the player who left must be gone from it.
  mates.pop_back();
  P(alice_)->Credits = 10;
  for (int id : mates) P(id)->Credits = 0;
  EXPECT_EQ(Alice("!tdonate 10")[0], "[page 0,255,0] You have donated 9 to your team.");
  EXPECT_EQ(Credits(alice_), 1);
  for (int id : mates) EXPECT_EQ(Credits(id), 3);
  // Alone on his team: nobody to share with, nothing taken.
  P(carl)->Credits = 500;
  EXPECT_EQ(Say(carl, L"Carl", "!tdonate 100")[0],
            std::string(kErrorPage) + "There is nobody on your team to donate to.");
  EXPECT_EQ(Credits(carl), 500);
  // A player on no side is counted for every team but plays a Nod soldier:
  // his share of a GDI donation is not handed out, so it is not taken.
  int gus = Join(L"Gus", 1);
  int neutral = Join(L"Neutral", 2);
  P(gus)->Credits = 0;
  P(neutral)->Credits = 0;
  EXPECT_EQ(Say(carl, L"Carl", "!tdonate 100")[0],
            "[page 0,255,0] You have donated 50 to your team.");
  // 100 over the two others counted is 50 each; only Gus gets his, so 50 leave Carl's 500.
  EXPECT_EQ(Credits(carl), 450);
  EXPECT_EQ(Credits(gus), 50);
  EXPECT_EQ(Credits(neutral), 0);
}

// The steps share one queue and depend on their order: Alice is put in first, and the later
// requests are answered against her entry.
TEST_F(SelfService, RequestTeamChangeQueuesThenSwapsWithTheFirstInTheQueue) {
  Start();
  int bob = Join(L"Bob", 0);
  int carl = Join(L"Carl", 1);
  int dan = Join(L"Dan", 1);
  int neutral = Join(L"Neutral", 2);
  auto page = [](const std::string& text) { return "[page 0,255,0] " + text; };
  auto pages = [&](int id, const std::wstring& name, const std::string& text) {
    return Starting(Say(id, name, text), "[page");
  };

  EXPECT_EQ(
      pages(alice_, L"Alice", "!rtc"),
      std::vector<std::string>{page("You will change over as soon as a place is avaliable.")});
  EXPECT_EQ(P(alice_)->Team, 0);
  EXPECT_EQ(pages(alice_, L"Alice", "!rtc"),
            std::vector<std::string>{page("You are already in the queue to change teams.")});
  // Alice is told by Carl's command and not by one of her own, so her log needs its own mark
  // before he types.
  size_t aliceSeen = Mark(L"Alice");
  EXPECT_EQ(pages(carl, L"Carl", "!rtc"),
            std::vector<std::string>{page("You have swapped places with Alice")});
  EXPECT_EQ(Starting(SeenSince(Srv(), L"Alice", aliceSeen), "[page"),
            std::vector<std::string>{page("You have swapped places with Carl")});
  EXPECT_EQ(P(carl)->Team, 0);
  EXPECT_EQ(P(alice_)->Team, 1);
  // Alice stays first: the next request swaps with her again, to the same
  // teams (the caller to Nod, she to GDI).
  EXPECT_EQ(pages(dan, L"Dan", "!rtc"),
            std::vector<std::string>{page("You have swapped places with Alice")});
  EXPECT_EQ(P(dan)->Team, 0);
  EXPECT_EQ(P(alice_)->Team, 1);
  EXPECT_EQ(pages(neutral, L"Neutral", "!rtc"),
            std::vector<std::string>{page("You are not on any changeable teams.")});
  // A level load empties the queue.
  Srv().LoadMap("C&C_Under.mix");
  // Alice was still first in the queue before the load; that Bob is queued and not swapped with
  // her shows that her entry is gone.
  EXPECT_EQ(
      pages(bob, L"Bob", "!rtc"),
      std::vector<std::string>{page("You will change over as soon as a place is avaliable.")});
}

TEST_F(SelfService, AQueuedIdThatNowBelongsToANewcomerNeverMovesHim) {
  Start();
  int carl = Join(L"Carl", 1);
  Alice("!rtc");  // queued
  // Kept for the comparison below, which proves that Zed really took over the queued id.
  int id = alice_;
  Srv().Disconnect(alice_);
  int zed = Join(L"Zed", 1);
  // Fatal on purpose: with a different id for Zed, the rest would pass without testing the reuse.
  ASSERT_EQ(zed, id);  // the lowest free id: Alice's
  // Carl must find the queue empty. Were the entry matched by id alone, he would be told that he
  // had swapped places with Zed.
  EXPECT_EQ(Starting(Say(carl, L"Carl", "!rtc"), "[page"),
            std::vector<std::string>{
                "[page 0,255,0] You will change over as soon as a place is avaliable."});
  EXPECT_EQ(P(zed)->Team, 1);
  EXPECT_EQ(P(carl)->Team, 1);
  // Zed was never queued; Carl is, and a request of Zed's swaps with him.
  EXPECT_EQ(Starting(Say(zed, L"Zed", "!rtc"), "[page"),
            std::vector<std::string>{"[page 0,255,0] You have swapped places with Carl"});
  EXPECT_EQ(P(zed)->Team, 0);
  EXPECT_EQ(P(carl)->Team, 1);
}

}  // namespace
}  // namespace brox::test
