// Searching and lifting node bans, with the plug-in in hostsim, a real
// ngircd and NodeBans rows in the real Brox.db. The searches run off the
// game thread; their answers come from the level clock.
#include <string>
#include <vector>

#include "commands/ban_world.h"

namespace brox::test {
namespace {

using namespace std::chrono_literals;

class NodeBanSearch : public BanWorldTest {
 protected:
  void SetUp() override {
    StartWorld();
    if (IsSkipped() || HasFatalFailure()) return;
    world_->Run(6.0);
  }
  // Rows with the given uIDs, nicks and nodes.
  void AddBans(const std::vector<std::tuple<int, std::string, std::string>>& rows) {
    std::string sql;
    for (const auto& [id, nick, node] : rows)
      sql += "INSERT INTO NodeBans VALUES (" + std::to_string(id) + ", '" + nick + "', '" + node +
             "', 'reason " + nick + "', 'Mod', '12/17/08');";
    ASSERT_TRUE(world_->SqlExec(sql));
  }
  std::vector<std::string> ModPagesAwait(size_t from, size_t count) {
    world_->RunUntil([&] { return ModPagesSince(from).size() >= count; }, 30000ms);
    world_->Run(0.3);
    return ModPagesSince(from);
  }
  std::vector<std::string> Ids() { return world_->Sql("SELECT uID FROM NodeBans ORDER BY uID"); }
};

// The search: a part of the nick or of the node, LIKE's wildcards kept, ten
// rows at most with the count first ("result" without "s" for one).
TEST_F(NodeBanSearch, FindNodeBanListsTenMatchesOfNickOrNodeWithTheCount) {
  std::vector<std::tuple<int, std::string, std::string>> rows;
  for (int i = 1; i <= 25; ++i)
    rows.push_back({i, "Range" + std::to_string(i), "10.1.2." + std::to_string(i)});
  rows.push_back({40, "O''Neil", "10.9.9.9"});
  rows.push_back({41, "Under_score", "10.8.8.8"});
  AddBans(rows);

  std::vector<std::string> range = OpSays("!findnodeban 10.1.2", 11);
  ASSERT_EQ(range.size(), 11u);
  EXPECT_EQ(range[0], "PRIVMSG Found 10 results.");
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(range[static_cast<size_t>(i)],
              "PRIVMSG ID: " + std::string(i < 10 ? "00" : "0") + std::to_string(i) +
                  " Nick: Range" + std::to_string(i) + " Node: 10.1.2." + std::to_string(i) +
                  " By: Mod Date: 12/17/08 Reason: reason Range" + std::to_string(i));
  struct Case {
    const char* search;
    std::vector<std::string> lines;
  } cases[] = {
      {"o'neil",
       {"PRIVMSG Found 1 result.",
        "PRIVMSG ID: 040 Nick: O'Neil Node: 10.9.9.9 By: Mod Date: 12/17/08 Reason: reason "
        "O'Neil"}},
      {"9.9.9 extra words",
       {"PRIVMSG Found 1 result.",
        "PRIVMSG ID: 040 Nick: O'Neil Node: 10.9.9.9 By: Mod Date: 12/17/08 Reason: reason "
        "O'Neil"}},
      {"r_score",
       {"PRIVMSG Found 1 result.",
        "PRIVMSG ID: 041 Nick: Under_score Node: 10.8.8.8 By: Mod "
        "Date: 12/17/08 Reason: reason Under_score"}},
      {"nobody", {"PRIVMSG No results found."}},
      {"%'%",
       {"PRIVMSG Found 1 result.",
        "PRIVMSG ID: 040 Nick: O'Neil Node: 10.9.9.9 By: Mod Date: 12/17/08 Reason: reason "
        "O'Neil"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(OpSays(std::string("!findnodeban ") + c.search, c.lines.size()), c.lines);
  }
  EXPECT_EQ(OpSays("!findnodeban", 1),
            std::vector<std::string>{
                "PRIVMSG \x03"
                "04Not enough arguments for !findnodeban. Usage: !findnodeban <text>"});
  EXPECT_EQ(ModSays(L"!findnodeban x"),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Mod, !findnodeban can only be used on IRC."});
}

// The deletion lifts exactly one ban: by number, by a part of a nick or by
// a whole node. Several matches or none lift nothing; the answer names the
// ban that was lifted, nick and node, so a text that matched another ban
// than the one meant shows at once.
TEST_F(NodeBanSearch, DeleteNodeBanLiftsOneBanAndSaysWhichOne) {
  AddBans({{1, "Alpha", "10.0.0.1"},
           {2, "Beta12", "10.0.0.2"},
           {12, "Gamma", "10.0.0.12"},
           {30, "Delta", "10.0.0.30"},
           {31, "Echo", "10.0.0.31"}});
  struct Case {
    const char* text;
    std::string answer;  // without the page prefix
    bool lifted;
    std::vector<std::string> left;
  } cases[] = {
      {"12",
       "More than 1 ban found. Please refine your search.",
       false,
       {"1", "2", "12", "30", "31"}},  // ban 12, and a nick containing 12
      {"10.0.0", "No bans matching your search found", false, {"1", "2", "12", "30", "31"}},
      {"10.0.0.12",
       "Ban ID: 12 Nick: Gamma Node: 10.0.0.12 was lifted.",
       true,
       {"1", "2", "30", "31"}},  // read as a number it is 10: no such ban
      {"eta1", "Ban ID: 2 Nick: Beta12 Node: 10.0.0.2 was lifted.", true, {"1", "30", "31"}},
      {"30", "Ban ID: 30 Nick: Delta Node: 10.0.0.30 was lifted.", true, {"1", "31"}},
      {"%", "More than 1 ban found. Please refine your search.", false, {"1", "31"}},
      {"'", "No bans matching your search found", false, {"1", "31"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t from = Server().PlayerLogLines(L"Mod").size();
    EXPECT_TRUE(ModSays(hostsim::Widen(std::string("!delnodeban ") + c.text)).empty());
    EXPECT_EQ(ModPagesAwait(from, 1),
              std::vector<std::string>{(c.lifted ? kPage : kErrorPage) + c.answer});
    EXPECT_EQ(Ids(), c.left);
  }
  EXPECT_EQ(OpSays("!DELNODEBAN echo", 1),
            std::vector<std::string>{"PRIVMSG Ban ID: 31 Nick: Echo Node: 10.0.0.31 was lifted."});
  EXPECT_EQ(OpSays("!delnodeban echo", 1),
            std::vector<std::string>{"PRIVMSG No bans matching your search found"});
  EXPECT_EQ(Ids(), std::vector<std::string>{"1"});
  // No log row for a deletion.
  EXPECT_TRUE(world_->Sql("SELECT * FROM Log").empty());
}

// Node-ban commands typed in one burst take effect in the typed order, and
// each answer says what its own command did: the second deletion of one ban
// finds none.
TEST_F(NodeBanSearch, TwoDeletionsOfOneBanInOneBurstLiftItOnceAndSaySo) {
  AddBans({{4, "Jack", "10.0.0.4"}, {5, "Jill", "10.0.0.5"}});
  size_t from = Server().PlayerLogLines(L"Mod").size();
  for (const wchar_t* text : {L"!delnodeban Jack", L"!delnodeban Jack"})
    EXPECT_TRUE(ModSays(text).empty());
  EXPECT_EQ(ModPagesAwait(from, 2),
            (std::vector<std::string>{
                std::string(kPage) + "Ban ID: 4 Nick: Jack Node: 10.0.0.4 was lifted.",
                std::string(kErrorPage) + "No bans matching your search found"}));
  EXPECT_EQ(Ids(), std::vector<std::string>{"5"});
}

// More searches than may be under way at once: the ones over the bound are
// refused at once and said so; every accepted one is answered.
TEST_F(NodeBanSearch, SearchesOverTheBoundAreRefusedAndTheOthersAnswered) {
  size_t from = Server().PlayerLogLines(L"Mod").size();
  for (int i = 0; i < 10; ++i) ModSays(L"!delnodeban nothing");
  std::vector<std::string> pages = ModPagesAwait(from, 10);
  int refused = 0, answered = 0;
  for (const std::string& page : pages) {
    if (page ==
        std::string(kErrorPage) + "Brox is busy with other searches, try again in a moment.")
      ++refused;
    if (page == std::string(kErrorPage) + "No bans matching your search found") ++answered;
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(answered, 8);
  // Once answered, searches are accepted again.
  from = Server().PlayerLogLines(L"Mod").size();
  ModSays(L"!delnodeban nothing");
  EXPECT_EQ(ModPagesAwait(from, 1), std::vector<std::string>{std::string(kErrorPage) +
                                                             "No bans matching your search found"});
}

// A search that fails says so: it does not claim that nothing matched.
TEST_F(NodeBanSearch, ASearchThatFailsSaysSo) {
  ASSERT_TRUE(world_->SqlExec("DROP TABLE NodeBans;"));
  size_t from = Server().PlayerLogLines(L"Mod").size();
  ModSays(L"!delnodeban 7");
  EXPECT_EQ(ModPagesAwait(from, 1),
            std::vector<std::string>{std::string(kErrorPage) +
                                     "Brox could not read the node bans: nothing was lifted."});
  EXPECT_EQ(OpSays("!findnodeban 10.0", 1),
            std::vector<std::string>{"PRIVMSG Brox could not search the node bans."});
}

// A moderator who leaves before his search is answered is not answered, and
// nobody who takes his id is; the ban he lifted is lifted all the same.
TEST_F(NodeBanSearch, AnAnswerForAPlayerWhoLeftGoesToNobody) {
  AddBans({{5, "Zulu", "10.0.0.5"}});
  ModSays(L"!delnodeban Zulu");
  Server().Disconnect(mod_);
  int next = Join(L"Newcomer", "127.0.0.30");
  ASSERT_EQ(next, mod_);
  // The deletion runs on the database thread: wait for it, then give the game
  // the frames in which its answer is handled.
  EXPECT_TRUE(world_->RunUntil([&] { return world_->Sql("SELECT * FROM NodeBans").empty(); }, 60s));
  world_->Run(1.0);
  EXPECT_FALSE(SeenHas(L"Newcomer", "was lifted"));
}

}  // namespace
}  // namespace brox::test
