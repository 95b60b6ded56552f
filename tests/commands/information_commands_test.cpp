// The information commands in game and on IRC: the same answer on both
// sides (a page to the player, a line to the channel), and the rules, which
// are said to every player whoever asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/command_world.h"
#include "commands/dispatch.h"
#include "commands/registry.h"
#include "config/in_process_host.h"
#include "players/player_table.h"
#include "runtime/start_time.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"

namespace brox::test {
namespace {

// The answer to `text`: the player's pages and the channel's lines.
struct Answers {
  // Each entry keeps its leading "[page" tag and any colour bytes, so tests compare against kPage
  // plus the answer.
  std::vector<std::string> game;
  // Each entry begins with "PRIVMSG " followed by the text, without sender or channel.
  std::vector<std::string> irc;
};

// Puts the same text first as game chat, then on IRC, one after the other, so the two answers
// cannot be mixed up. `ircLines` is how many channel lines to wait for; a test that looks only at
// the pages passes 0.
Answers Ask(BroxWorld& world, int player, const std::wstring& name, IrcTestClient& user,
            const std::string& text, size_t ircLines) {
  size_t seen = world.Server().PlayerLogLines(name).size();
  world.Server().Chat(player, 0, hostsim::Widen(text));
  Answers answers;
  // The world is not run between the chat and this read, so the page must already be in the
  // player's log when Chat returns.
  answers.game = Starting(SeenSince(world.Server(), name, seen), "[page");
  // The channel reads the line's relay first; what the channel read before it
  // (join reports and the like) is no answer.
  const std::string relay =
      "\x03"
      "15: " +
      text;
  size_t from = user.Received().size();
  world.RunUntil([&] {
    user.Collect(std::chrono::milliseconds(2));
    std::vector<std::string> lines = user.Received();
    // `from` moves only once the relay is found, so a failed poll scans the same entries again
    // together with whatever has arrived since.
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(std::string(" PRIVMSG ") + kPublicChannel + " :") == std::string::npos)
        continue;
      size_t at = lines[i].find(relay);
      // The relay must end the line. For "!viewjoin" a relayed "!viewjoin Alice" does not count,
      // because text follows the match.
      if (at != std::string::npos && at + relay.size() == lines[i].size()) {
        from = i + 1;
        return true;
      }
    }
    return false;
  });
  // Sent only after the wait for the relay, so that what the channel reads from `from` on belongs
  // to the IRC question and not to the game one.
  user.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text);
  answers.irc = AwaitAnswers(world, user, kPublicChannel, from, ircLines);
  return answers;
}

// "dd/mm/YYYY HH:MM:SS"
bool IsLocalTime(const std::string& text) {
  // A 0 in the shape stands for any digit; every other character must match itself. Only the form
  // is checked, not the ranges, so "99/99/9999 99:99:99" passes too.
  const std::string shape = "00/00/0000 00:00:00";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  return true;
}

// Uses the time zone of the test process, which the plug-in shares, so a change of TZ moves both
// clocks together. The text has 19 characters and fits the buffer easily.
std::string LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
  return text;
}

// Keys that give every command section of the sample Brox.ini except
// `shown` the access `access`, so help lists only what a test is about.
std::vector<IniKey> HideCommandsExcept(const std::set<std::string>& shown, const char* access) {
  // If the sample cannot be opened the loop never runs and the result is empty, which hides no
  // command at all.
  std::ifstream sample(std::string(BROX_SOURCE_DIR) + "/config/Brox.ini");
  std::vector<IniKey> keys;
  std::string section;
  for (std::string line; std::getline(sample, line);) {
    // Remembers the name between the brackets: for "[help]" the closing bracket is at 5, so four
    // characters from position 1 are taken.
    if (!line.empty() && line[0] == '[') section = line.substr(1, line.find(']') - 1);
    // A section counts as a command when one of its lines begins with exactly "Trigger="; sections
    // without one, such as general settings, get no Access key.
    if (line.rfind("Trigger=", 0) == 0 && !shown.count(section))
      keys.push_back({"Brox.ini", section, "Access", access});
  }
  return keys;
}

// Being a set, it is walked in alphabetical order, not in the order written here: help comes
// first, then nextmap and ping. The long-list help test relies on help being first.
const std::set<std::string> kInformation = {"help",   "version", "rotation", "nextmap", "rules",
                                            "server", "website", "viewjoin", "time",    "ping"};

// Runs a full world with an IRC user "Asker" and a player Alice. A test calls StartWith before
// anything else, since world_ is null and alice_ is -1 until then; after that Ask puts a question
// on both sides.
class InformationCommands : public ::testing::Test {
 protected:
  // `keys` are set on top of the sample configuration and `removed` are taken out of it. Both must
  // be known before the world is built, which is why this is not done in SetUp.
  void StartWith(std::vector<IniKey> keys, std::vector<IniKey> removed = {}) {
    WorldOptions options = ChatWorld(std::move(keys), {{"Asker", 0}});
    options.removed = std::move(removed);
    world_ = std::make_unique<BroxWorld>(options);
    if (!NgircdServer::Available()) GTEST_SKIP() << "ngircd is missing";
    ASSERT_TRUE(world_->Start()) << world_->Error();
    alice_ = world_->Server().Connect(L"Alice", "127.0.0.2", 0, kColourClient);
    ASSERT_GT(alice_, 0);
    world_->Run(6.0);  // past the join and map-load reports
  }
  Answers Ask(const std::string& text, size_t ircLines = 1) {
    // The qualified name is needed: inside the class, plain Ask would find this member and hide
    // the free function.
    return brox::test::Ask(*world_, alice_, L"Alice", world_->User("Asker"), text, ircLines);
  }
  std::unique_ptr<BroxWorld> world_;
  int alice_ = -1;
};

TEST_F(InformationCommands, VersionWebsiteAndTimeGiveTheSameTextOnBothSides) {
  StartWith({});
  struct Case {
    const char* text;
    std::string answer;
  } cases[] = {
      {"!version", "Brox version 0.6.1 written by Marlo."},
      {"!website", "https://www.example.org/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Answers answers = Ask(c.text);
    EXPECT_EQ(answers.game, std::vector<std::string>{kPage + c.answer});
    EXPECT_EQ(answers.irc, std::vector<std::string>{"PRIVMSG " + c.answer});
  }
  // The page is made at the very start of Ask, so its stamp is the second read here, or the
  // following one if the clock ticks in between; hence both readings are accepted below.
  std::string before = LocalNow();
  Answers time = Ask("!time");
  std::string after = LocalNow();
  const std::string prefix = "Server local time: ";
  ASSERT_EQ(time.game.size(), 1u);
  std::string page = time.game[0].substr(std::string(kPage).size());
  ASSERT_EQ(page.rfind(prefix, 0), 0u) << page;
  std::string stamp = page.substr(prefix.size());
  EXPECT_TRUE(IsLocalTime(stamp)) << page;
  EXPECT_TRUE(stamp == before || stamp == after) << page;
  ASSERT_EQ(time.irc.size(), 1u);
  std::string line = time.irc[0].substr(std::string("PRIVMSG ").size());
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // Only the form is checked on IRC, because that answer is made after the game round trip and may
  // carry a later second.
  EXPECT_TRUE(IsLocalTime(line.substr(prefix.size()))) << line;
}

TEST_F(InformationCommands, AWebsiteThatIsNotConfiguredIsNone) {
  // The key is removed, not set to an empty value. The question uses "!site", the second trigger
  // of the same command.
  StartWith({}, {{"Brox.ini", "Brox", "Website", ""}});
  Answers answers = Ask("!site");
  EXPECT_EQ(answers.game, std::vector<std::string>{std::string(kPage) + "None"});
  EXPECT_EQ(answers.irc, std::vector<std::string>{"PRIVMSG None"});
}

TEST_F(InformationCommands, RulesAreSaidToEveryPlayerWhoeverAsked) {
  StartWith({});
  int bob = world_->Server().Connect(L"Bob", "127.0.0.3", 1, kColourClient);
  ASSERT_GT(bob, 0);
  world_->Run(1.0);
  const std::vector<std::string> said = {
      "[host] No team killing, no base camping, no cheating. Be nice to each other.",
      "[host] Map rules: No tunnel beacons."};
  for (const char* side : {"game", "irc"}) {
    SCOPED_TRACE(side);
    // Bob is watched, not Alice, because he never asks: what reaches him was said to everyone.
    size_t seen = world_->Server().PlayerLogLines(L"Bob").size();
    IrcTestClient& asker = world_->User("Asker");
    // Drains what is already on its way, so that `from` starts behind it and the first pass leaves
    // little for the second.
    asker.Collect(std::chrono::milliseconds(30));
    size_t from = asker.Received().size();
    if (std::string(side) == "game") {
      EXPECT_FALSE(world_->Server().Chat(alice_, 0, L"!rules"));
    } else {
      asker.Send(std::string("PRIVMSG ") + kPublicChannel + " :!rules");
      // An IRC request needs the world to run before it has an effect, while the chat call above
      // has done its work on return. Two lines are awaited because the sample has general rules
      // and map rules.
      world_->RunUntil([&] {
        return Starting(SeenSince(world_->Server(), L"Bob", seen), "[host]").size() >= 2;
      });
    }
    EXPECT_EQ(Starting(SeenSince(world_->Server(), L"Bob", seen), "[host]"), said);
    // The channel hears the host's messages as relayed game events, and no
    // answer of its own.
    // (Join reports held until the bot's join may still be arriving.)
    for (const std::string& text : AwaitMessages(*world_, asker, kPublicChannel, from, 2)) {
      if (text.find(": !rules") != std::string::npos) continue;  // Alice's line, relayed
      // Leaves out lines that have nothing to do with the rules. The second search is needed
      // because the general rules text does not contain the word "rules".
      if (text.find("rules") == std::string::npos &&
          text.find("No team killing") == std::string::npos)
        continue;
      // What remains must be a relay of the host speaking; an answer sent to the channel itself
      // would lack "Host:".
      EXPECT_NE(text.find("Host:"), std::string::npos) << text;
    }
  }
}

// The words of `lines`, each after `prefix`, in order.
std::vector<std::string> WordsOf(const std::vector<std::string>& lines, const std::string& prefix) {
  // Splitting at white space drops the trailing blank that the in-game list carries, so both sides
  // can be compared word for word.
  std::vector<std::string> listed;
  for (const std::string& line : lines) {
    std::stringstream words(line.substr(prefix.size()));
    for (std::string word; words >> word;) listed.push_back(word);
  }
  return listed;
}

TEST_F(InformationCommands, HelpListsTheCommandsTheCallerMayUseOnHisSide) {
  // Help on IRC sorts by the character after the "!": digits, a-z, then the
  // rest by code (upper case last). The five other information commands and
  // every other family's command need ~.
  std::vector<IniKey> keys =
      HideCommandsExcept({"help", "version", "rotation", "nextmap", "rules"}, "~");
  // The triggers are chosen so that the orders differ. Plain character codes would put "!Kilo"
  // before "!bravo", but IRC help puts it last; in game the registration order stays, whatever the
  // triggers are.
  for (const IniKey& key : std::vector<IniKey>{{"Brox.ini", "help", "Trigger", "!help"},
                                               {"Brox.ini", "version", "Trigger", "!zulu"},
                                               {"Brox.ini", "rotation", "Trigger", "!bravo"},
                                               {"Brox.ini", "nextmap", "Trigger", "!Kilo"},
                                               {"Brox.ini", "rules", "Trigger", "!1up"}})
    keys.push_back(key);
  StartWith(keys);
  Answers plain = Ask("!help");
  EXPECT_EQ(plain.game,
            std::vector<std::string>{std::string(kPage) + "!help !zulu !bravo !Kilo !1up "});
  EXPECT_EQ(plain.irc, std::vector<std::string>{"PRIVMSG !1up !bravo !help !zulu !Kilo"});
  // A founder in game sees every command with an in-game side, in
  // registration order, over several lines of the page width.
  ASSERT_TRUE(SetRecord(alice_, '~'));
  // Only Alice's access was raised, so the IRC answer is of no interest here and no line is
  // awaited.
  Answers founder = Ask("!help", 0);
  EXPECT_GT(founder.game.size(), 1u);
  for (const std::string& line : founder.game)
    EXPECT_LE(line.size() - std::string(kPage).size(), 128u) << line;
  std::vector<std::string> listed = WordsOf(founder.game, kPage);
  // Each trigger once.
  std::map<std::string, int> times;
  for (const std::string& word : listed) ++times[word];
  for (const auto& [word, count] : times) EXPECT_EQ(count, 1) << word;
  size_t at = 0;
  for (const char* trigger : {"!help", "!zulu", "!bravo", "!Kilo", "!1up", "!server", "!website",
                              "!viewjoin", "!time", "!ping"}) {
    SCOPED_TRACE(trigger);
    // The search begins behind the previous match, so a trigger that is listed too early is not
    // found. Other families' commands may stand in between.
    auto it = std::find(listed.begin() + static_cast<long>(at), listed.end(), trigger);
    ASSERT_NE(it, listed.end());
    at = static_cast<size_t>(it - listed.begin()) + 1;
  }
}

TEST_F(InformationCommands, HelpBreaksLongListsIntoLinesWithoutLosingATrigger) {
  std::vector<IniKey> keys = HideCommandsExcept(kInformation, "~");
  std::vector<std::string> triggers;
  for (const std::string& name : kInformation) {
    // Pads each trigger to 23 characters: "!help" gets 18 x's. Ten of them with blanks take about
    // 240 characters, more than either line limit. No name may be longer than 22, or the
    // subtraction would wrap around.
    std::string trigger = "!" + name + std::string(22 - name.size(), 'x');
    triggers.push_back(trigger);
    keys.push_back({"Brox.ini", name, "Trigger", trigger});
    // An empty access opens the command to everybody, so that neither Alice nor Asker misses a
    // trigger for lack of rank.
    keys.push_back({"Brox.ini", name, "Access", ""});
  }
  StartWith(keys);
  // The first entry is the padded trigger of help itself, since kInformation is walked in
  // alphabetical order.
  Answers answers = Ask(triggers[0], 4);
  for (const auto& [lines, prefix, limit] :
       {std::tuple{answers.game, std::string(kPage), size_t{128}},
        std::tuple{answers.irc, std::string("PRIVMSG "), size_t{64}}}) {
    SCOPED_TRACE(prefix);
    EXPECT_GT(lines.size(), 1u);
    for (const std::string& line : lines) EXPECT_LE(line.size() - prefix.size(), limit) << line;
    std::vector<std::string> listed = WordsOf(lines, prefix);
    std::vector<std::string> expected = triggers;
    // Order is not the point here and differs between the sides, so both lists are sorted; a lost,
    // doubled or cut trigger still makes them unequal.
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
  }
}

TEST_F(InformationCommands, RotationAndNextmapFollowTheCurrentMap) {
  StartWith({});
  // The index counts from 0, so 2 brackets the third map, and the next map is the one at index 3.
  world_->Server().Info().CurrentMapIndex = 2;
  const std::string rotation =
      "C&C_Field.mix C&C_Under.mix [C&C_Islands.mix] C&C_Complex.mix C&C_City_Flying.mix";
  Answers answers = Ask("!rotation");
  EXPECT_EQ(answers.game, std::vector<std::string>{std::string(kPage) + rotation});
  EXPECT_EQ(answers.irc, std::vector<std::string>{"PRIVMSG " + rotation});  // no leading space
  EXPECT_EQ(Ask("!nextmap").irc,
            std::vector<std::string>{"PRIVMSG The next map will be: C&C_Complex.mix"});
  world_->Server().Info().CurrentMapIndex = 4;  // the last map: the first comes next
  Answers next = Ask("!next");
  EXPECT_EQ(next.game,
            std::vector<std::string>{std::string(kPage) + "The next map will be: C&C_Field.mix"});
}

TEST_F(InformationCommands, PingIsTheCallersInGameAndTheWholeAverageOnIrc) {
  StartWith({});
  int bob = world_->Server().Connect(L"Bob", "127.0.0.3", 1, kColourClient);
  ASSERT_GT(bob, 0);
  // 50 and 51 average 50.5, but the expected text is 50.0: the division is done in whole numbers
  // (101 / 2 = 50) and only the output has a decimal.
  world_->Server().Player(alice_)->Ping = 50;
  world_->Server().Player(bob)->Ping = 51;
  Answers answers = Ask("!ping");
  EXPECT_EQ(answers.game, std::vector<std::string>{std::string(kPage) + "Your ping is: 50"});
  EXPECT_EQ(answers.irc, std::vector<std::string>{"PRIVMSG Average ping: 50.0"});
  // Both players stay connected; with pings of 0 the IRC side still answers that nobody is in the
  // game.
  world_->Server().Player(alice_)->Ping = 0;
  world_->Server().Player(bob)->Ping = 0;
  EXPECT_EQ(Ask("!ping").irc, std::vector<std::string>{"PRIVMSG No players in-game"});
}

TEST_F(InformationCommands, ServerShowsTheHostsTextsAndTheUptimeInSingularAndPlural) {
  StartWith({});
  const GameInfo& info = world_->Server().Info();
  std::string head =
      "\x03"
      "3" +
      hostsim::Narrow(info.Owner) + " : " + hostsim::Narrow(info.Title) + " : Uptime ";
  struct Case {
    long uptime;
    const char* text;
  } cases[] = {
      {86400 + 3600 + 60 + 1, "1 day 1 hour, 1 minute and 1 second."},
      {2 * 86400 + 5 * 60, "2 days 0 hours, 5 minutes and 0 seconds."},
      {59, "0 days 0 hours, 0 minutes and 59 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Asked just after a second begins; the uptime is read as each answer
    // is made, so answers that came in a later second (a loaded machine)
    // are asked for again, a few times at most.
    Answers answers;
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::time_t start = std::time(nullptr);
      for (int i = 0; i < 1200 && std::time(nullptr) == start; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::time_t second = std::time(nullptr);
      SetStartTime(static_cast<int64_t>(second) - c.uptime);
      answers = Ask("!server");
      if (std::time(nullptr) == second) break;
    }
    EXPECT_EQ(answers.game, std::vector<std::string>{kPage + head + c.text});
    ASSERT_EQ(answers.irc.size(), 1u);
    EXPECT_EQ(answers.irc[0].rfind("PRIVMSG " + head, 0), 0u) << answers.irc[0];
  }
}

TEST_F(InformationCommands, TimeIsTheServersLocalTimeInItsZone) {
  StartWith({});
  // In POSIX zone strings the sign counts westwards, so "XST-5:30" is five and a half hours ahead
  // of UTC: 12:00 UTC reads 17:30. The half hour shows up code that handles whole hours only.
  for (const char* zone : {"UTC0", "XST-5:30"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    std::string before = LocalNow();
    Answers answers = Ask("!time");
    std::string after = LocalNow();
    ASSERT_EQ(answers.game.size(), 1u);
    std::string stamp = answers.game[0].substr(std::string(kPage).size() +
                                               std::string("Server local time: ").size());
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " " << before;
  }
  // The zone belongs to the whole process, so it is put back to UTC for the tests that follow.
  setenv("TZ", "UTC0", 1);
  tzset();
}

TEST_F(InformationCommands, ViewjoinReadsTheStoredJoinMessage) {
  // Everybody may use it here; the sample keeps it for moderators.
  StartWith({{"Brox.ini", "viewjoin", "Access", ""}});
  // Without a nick the game side can answer about the player who asked; an IRC user is no player,
  // so there the nick is required.
  Answers none = Ask("!viewjoin");
  EXPECT_EQ(none.game,
            std::vector<std::string>{std::string(kPage) + "You have no join message set."});
  EXPECT_EQ(none.irc, std::vector<std::string>{
                          "PRIVMSG \x03"
                          "04Not enough arguments for !viewjoin. Usage: !viewjoin [<nick>]"});
  // Alice's row exists since she joined and is only updated. The doubled quotes are SQL for one
  // quote, so 'real' is stored in single quotes. Quotes and percent signs must come back
  // unchanged.
  ASSERT_TRUE(
      world_->SqlExec("UPDATE Players SET JOINMSG = 'hi all, 100% ''real''' WHERE Nick = 'Alice';"
                      "INSERT INTO Players VALUES ('O''Neil%s', 'from afar', '', '');"));
  EXPECT_EQ(
      Ask("!viewjoin").game,
      std::vector<std::string>{std::string(kPage) + "Your join message is: hi all, 100% 'real'"});
  // Only the first word after the trigger is the nick: "Nobody extra" asks about Nobody, and the
  // last case looks up a nick that is a single quote.
  struct Case {
    const char* text;
    std::string answer;
  } cases[] = {
      {"!viewjoin Alice", "Alice's join message is: hi all, 100% 'real'"},
      {"!viewjoin alice", "alice has no join message set."},  // as the database compares
      {"!viewjoin O'Neil%s", "O'Neil%s's join message is: from afar"},
      {"!viewjoin Nobody extra", "Nobody has no join message set."},
      {"!viewjoin ' OR 1=1 --", "' has no join message set."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Ask(c.text).irc, std::vector<std::string>{"PRIVMSG " + c.answer});
  }
}

}  // namespace
}  // namespace brox::test

namespace brox::test {
namespace {

// The uptime report against an in-process host, with the start time set.
class ServerUptime : public brox_test::InProcessHost {
 protected:
  // The command list and the player table are freed while the host still exists, hence before the
  // base class takes it down.
  void TearDown() override {
    FreeCommands();
    FreePlayerTable();
    InProcessHost::TearDown();
  }
};

TEST_F(ServerUptime, CountsAreSingularOnlyForOne) {
  // The steps a full world does by itself are done by hand here, in order: the configuration files
  // must be on disk before they are loaded, and a player record needs a connected player.
  ASSERT_TRUE(WriteSampleConfig(WorkDir(), TestDefaults()));
  LoadMessageStrings();
  InitConfiguration();
  RegisterCommands();
  CreatePlayerTable();
  Host().Start();
  int id = Host().Connect(L"Alice");
  ASSERT_NE(CreatePlayerRecord(id), nullptr);
  struct Case {
    int64_t seconds;
    std::string uptime;
  } cases[] = {
      {86400 + 3600 + 60 + 1, "1 day 1 hour, 1 minute and 1 second."},
      {2 * 86400 + 5 * 60, "2 days 0 hours, 5 minutes and 0 seconds."},
      {0, "0 days 0 hours, 0 minutes and 0 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uptime);
    // The report follows within microseconds of setting the start.
    StartTime = static_cast<int64_t>(std::time(nullptr)) - c.seconds;
    size_t seen = Host().PlayerLogLines(L"Alice").size();
    // Calls the dispatcher directly, with the type and receiver of ordinary public chat. False
    // means the line is hidden, as for any command that ran.
    EXPECT_FALSE(DispatchGameChat(id, 0, L"!server", -1));
    std::vector<std::string> pages = SeenSince(Host(), L"Alice", seen);
    ASSERT_EQ(pages.size(), 1u);
    // Owner and title are the in-process host's own defaults, written out here, so the whole page
    // is compared, uptime included.
    EXPECT_EQ(pages[0],
              "[page] \x03"
              "3hostsim : hostsim game server : Uptime " +
                  c.uptime);
  }
}

}  // namespace
}  // namespace brox::test
