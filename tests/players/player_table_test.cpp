// Player records against an in-process hostsim and a real Brox.db: creation
// with the profile, the level-load rebuild, ranks, and the lookups.
#include "players/player_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/in_process_host.h"
#include "db/database.h"
#include "runtime/heap.h"
#include "settings/main_settings.h"

using namespace brox;

namespace {

// Gives each test a host, a settings file, a database and an empty player table. The default
// colour 112233 is 17,34,51 in decimal, which is the value the tests expect wherever no profile
// colour applies.
class PlayerTableTest : public brox_test::InProcessHost {
 protected:
  void SetUp() override {
    InProcessHost::SetUp();
    WriteMinimalConfig("[colour]\nMessage_Colour=112233\n[Brox]\nPPage_Sound=default.wav\n");
    LoadMessageStrings();
    InitConfiguration();
    StartDatabase();
    CreatePlayerTable();
    // Throws away what the start printed, so that DbReports sees only the output of the test.
    TakeConsole();
  }
  void Sql(const char* statement) {
    // Passed through "%s" so that a percent sign in the statement is not taken for a format. The
    // error text belongs to the caller and is null on success.
    char* error = DbQuery(nullptr, "%s", statement);
    EXPECT_EQ(error, nullptr) << error;
    BroxFree(error);
  }
  // Rows of a query as "a|b|c" lines.
  std::vector<std::string> Rows(const char* statement) {
    DbResult result{};
    char* error = DbQuery(&result, "%s", statement);
    EXPECT_EQ(error, nullptr) << error;
    BroxFree(error);
    std::vector<std::string> rows;
    for (int r = 0; r < result.count; ++r) {
      PtrArray* row = DbRow(&result, r);
      std::string line;
      for (int c = 0; c < row->count; ++c)
        line += (c ? "|" : "") + std::string(static_cast<DbCell*>(row->items[c])->Value);
      rows.push_back(line);
    }
    // The cells were copied into strings above, so the rows stay valid after this.
    DbFreeResult(&result);
    return rows;
  }
  // The database reports printed since the previous call (the host prints
  // its own lines too).
  std::string DbReports() {
    std::string text = TakeConsole();
    std::string reports;
    // Cuts out each report from its first word through its newline. If the last one had no
    // newline, npos + 1 wraps to 0 and the length becomes huge, so substr takes the rest of the
    // text.
    for (size_t at = text.find("Sqlite error: "); at != std::string::npos;
         at = text.find("Sqlite error: ", at + 1))
      reports += text.substr(at, text.find('\n', at) + 1 - at);
    return reports;
  }
  static std::string Colour(const PlayerRecord* r) {
    return std::to_string(r->PageRed) + "," + std::to_string(r->PageGreen) + "," +
           std::to_string(r->PageBlue);
  }
  // A record placed by hand, as an earlier map left it.
  PlayerRecord* Place(int slot, const char* name) {
    // Only the id, access and name are filled in, and HostPlayer is not tied to anyone. The table
    // takes over the record. What the slot held before is not freed, so use an empty slot.
    auto* record = static_cast<PlayerRecord*>(BroxAlloc(sizeof(PlayerRecord)));
    record->Id = slot;
    record->Access = 'p';
    std::snprintf(record->Name, sizeof record->Name, "%s", name);
    PlayerTable[slot] = record;
    return record;
  }
};

TEST_F(PlayerTableTest, JoinBuildsTheRecordFromHostAndProfile) {
  // The doubled quote is SQL's way to write O'Neil, and the bytes c3 ab are the UTF-8 form of the
  // last letter of the fourth name.
  Sql("INSERT INTO Players(Nick, JOINMSG, PPageC, PPageS) VALUES "
      "('Orange', '', 'ff8000', 'x.wav'), ('BadHex', '', 'zz', 'y.wav'), "
      "('O''Neil', '', '00ff00', 'quote.wav'), ('Zo\xc3\xab', '', 'FFFFFF', 'z.wav');");
  struct Case {
    const wchar_t* name;
    const char* narrow;
    const char* colour;
    const char* sound;
  };
  // ff8000 splits into ff, 80 and 00, so 255,128,0. A bad colour costs only the colour: BadHex
  // still gets its own sound. A player without a row gets the sound "none", not the default from
  // the settings.
  const Case cases[] = {
      {L"Orange", "Orange", "255,128,0", "x.wav"},
      {L"BadHex", "BadHex", "17,34,51", "y.wav"},  // not hexadecimal: default colour
      {L"NoRow", "NoRow", "17,34,51", "none"},
      {L"O'Neil", "O'Neil", "0,255,0", "quote.wav"},
      {L"Zo\u00eb", "Zo\xc3\xab", "255,255,255", "z.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow);
    int id = Host().Connect(c.name);
    ASSERT_GT(id, 0);
    // Set before the record is made, because the record takes the host's count as its starting
    // point in LastHeadshots.
    Host().Player(id)->Headshots = 4;
    PlayerRecord* record = CreatePlayerRecord(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(PlayerTable[id], record);
    EXPECT_EQ(record->Id, id);
    EXPECT_EQ(record->Points, 0);
    EXPECT_STREQ(record->Name, c.narrow);
    EXPECT_EQ(record->HostPlayer, Host().Player(id));
    EXPECT_EQ(record->LastHeadshots, 4);
    EXPECT_EQ(record->Access, 'p');
    EXPECT_FALSE(record->Muted || record->Shunned || record->BlockBeacons ||
                 record->BlockCharacters || record->BlockVehicles);
    EXPECT_EQ(Colour(record), c.colour);
    EXPECT_STREQ(record->PageSound, c.sound);
    EXPECT_STREQ(record->Node, "");
  }
  // A name with a quote that went into the query unescaped would have left an error here.
  EXPECT_EQ(DbReports(), "");
}

TEST_F(PlayerTableTest, JoinWithoutHostPlayerOrProfileTable) {
  // Negative, unused and far too large ids: nobody is connected under any of them, and both calls
  // must answer null without touching memory outside the table.
  for (int id : {-1, 5, 127, 128, 1000}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(CreatePlayerRecord(id), nullptr);
    EXPECT_EQ(GetPlayerRecord(id), nullptr);
  }
  // A profile query that fails still gives a record with the defaults.
  Sql("DROP TABLE Players;");
  int id = Host().Connect(L"Lonely");
  PlayerRecord* record = CreatePlayerRecord(id);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Colour(record), "17,34,51");
  EXPECT_STREQ(record->PageSound, "none");
  // Exactly one report: the failed query is told once and does not stop the join.
  EXPECT_EQ(DbReports(), "Sqlite error: no such table: Players\n");
  // Joining again replaces the record instead of leaking the first one (the
  // heap check at the end of the test sees any leak).
  EXPECT_NE(CreatePlayerRecord(id), nullptr);
}

// Twenty two-byte characters make 40 bytes: a record that kept 39 bytes made
// these two names one.
TEST_F(PlayerTableTest, NamesSharingTheirFirst39BytesStayTwoPlayers) {
  // The names are 41 bytes long and differ only in the last one, so any cut by bytes at 40 or less
  // would make them equal.
  const std::wstring stem(20, L'\u00e9');
  std::string narrowStem;
  for (int i = 0; i < 20; ++i) narrowStem += "\xc3\xa9";
  const std::string nameA = narrowStem + "A", nameB = narrowStem + "B";
  int a = Host().Connect(stem + L"A");
  int b = Host().Connect(stem + L"B");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  PlayerRecord* recordA = CreatePlayerRecord(a);
  PlayerRecord* recordB = CreatePlayerRecord(b);
  ASSERT_TRUE(recordA && recordB);
  EXPECT_EQ(std::string(recordA->Name), nameA);
  EXPECT_EQ(std::string(recordB->Name), nameB);
  EXPECT_EQ(FindPlayerRecordByName(nameA.c_str()), recordA);
  EXPECT_EQ(FindPlayerRecordByName(nameB.c_str()), recordB);
  // The shared beginning alone finds nobody, so the lookup compares whole names.
  EXPECT_EQ(FindPlayerRecordByName(narrowStem.c_str()), nullptr);

  // The rebuild pairs each old record with its own player.
  recordB->Muted = true;
  // One mark on each record, so a mix-up would show on either side. The points are map state and
  // are gone after the rebuild.
  recordA->Points = 7;
  RebuildPlayerRecords();
  // Fetched again, since the pointers from before the rebuild must not be relied on.
  ASSERT_TRUE(GetPlayerRecord(a) && GetPlayerRecord(b));
  EXPECT_FALSE(GetPlayerRecord(a)->Muted);
  EXPECT_TRUE(GetPlayerRecord(b)->Muted);

  GetPlayerRecord(a)->Points = 3;
  GetPlayerRecord(b)->Points = 5;
  UpdateAllPlayerRanks();
  // Two rows with their own points; names that fell together would have given a single row.
  EXPECT_EQ(Rows("SELECT Nick, Points FROM Ranks ORDER BY Nick"),
            (std::vector<std::string>{nameA + "|3", nameB + "|5"}));
}

// The limit counts characters, not bytes: 39 characters of four bytes are 156 bytes and all of
// them must fit, with the terminator, into kPlayerNameBytes.
TEST_F(PlayerTableTest, ARecordKeeps39WholeCharactersOfAName) {
  struct Case {
    const char* what;
    std::string name;
    std::string kept;
  };
  const std::string four = "\xf0\x9f\x98\x80";  // one character, four bytes
  std::string fortyFour, thirtyNineFour;
  for (int i = 0; i < 40; ++i) fortyFour += four;
  for (int i = 0; i < 39; ++i) thirtyNineFour += four;
  const Case cases[] = {
      {"empty", "", ""},
      {"short ASCII", "Bob", "Bob"},
      {"39 ASCII characters", std::string(39, 'x'), std::string(39, 'x')},
      {"40 ASCII characters", std::string(40, 'x'), std::string(39, 'x')},
      {"40 four-byte characters", fortyFour, thirtyNineFour},
      {"ASCII then two-byte", std::string(38, 'x') + "\xc3\xa9\xc3\xa9",
       std::string(38, 'x') + "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char field[kPlayerNameBytes];
    // Filled with a visible character so that a missing terminator shows up as trailing # signs.
    std::memset(field, '#', sizeof field);
    CopyPlayerName(field, c.name.c_str());
    EXPECT_EQ(std::string(field), c.kept);
    // A cut in the middle of a character would leave broken UTF-8. In the last case 38 letters and
    // one two-byte character make 39, and the second such character is dropped whole.
    EXPECT_TRUE(brox_test::IsWholeUtf8(field));
  }
}

TEST_F(PlayerTableTest, PendingNamesAreAddedOnceAndLeaveAtJoin) {
  EXPECT_TRUE(AddPendingName("Waiter"));
  EXPECT_FALSE(AddPendingName("Waiter"));
  EXPECT_TRUE(AddPendingName("waiter"));  // exact comparison
  EXPECT_TRUE(AddPendingName("Other"));
  EXPECT_EQ(PendingNames.Count(), 3);
  int id = Host().Connect(L"Waiter");
  // The join takes exactly "Waiter" off the list; "waiter" is another name and stays.
  ASSERT_NE(CreatePlayerRecord(id), nullptr);
  EXPECT_FALSE(IsPendingName("Waiter"));
  EXPECT_TRUE(IsPendingName("waiter"));
  EXPECT_TRUE(IsPendingName("Other"));
  RemovePendingName("Other");
  // Removing a name that is not there changes nothing: 3 names less Waiter and Other leave 1.
  RemovePendingName("Nobody");
  EXPECT_EQ(PendingNames.Count(), 1);
  RebuildPlayerRecords();  // a level load empties the list
  EXPECT_EQ(PendingNames.Count(), 0);
  EXPECT_FALSE(IsPendingName(nullptr));
  EXPECT_FALSE(AddPendingName(nullptr));
}

TEST_F(PlayerTableTest, LevelLoadKeepsModerationStateAndResetsTheMap) {
  int muted = Host().Connect(L"Muted");
  PlayerRecord* old = CreatePlayerRecord(muted);
  ASSERT_NE(old, nullptr);
  old->Muted = true;
  old->Access = '%';
  old->BlockBeacons = old->BlockVehicles = true;
  old->Shunned = true;
  old->ScriptsVersion = 2.5f;
  old->PageRed = 1;
  old->PageGreen = 2;
  old->PageBlue = 3;
  std::snprintf(old->PageSound, sizeof old->PageSound, "mine.wav");
  // Points, node and headshots belong to the old map. The stored 9 must give way to the host's
  // present 2, or the next comparison would start from the wrong count.
  old->Points = 77;
  std::snprintf(old->Node, sizeof old->Node, "10.0.0.1");
  old->LastHeadshots = 9;
  Host().Player(muted)->Headshots = 2;
  // Someone the table has no record for yet, and a record of a player who left.
  int fresh = Host().Connect(L"Fresh");
  // Slot 100 has no host player. The rebuild neither moves nor frees such a record, which is why
  // the same pointer is expected at the end.
  PlayerRecord* gone = Place(100, "Gone");

  RebuildPlayerRecords();
  PlayerRecord* now = GetPlayerRecord(muted);
  ASSERT_NE(now, nullptr);
  EXPECT_STREQ(now->Name, "Muted");
  EXPECT_TRUE(now->Muted);
  EXPECT_EQ(now->Access, '%');
  EXPECT_TRUE(now->BlockBeacons && now->BlockVehicles && !now->BlockCharacters);
  EXPECT_TRUE(now->Shunned);
  EXPECT_EQ(now->ScriptsVersion, 2.5f);
  EXPECT_EQ(Colour(now), "1,2,3");
  EXPECT_STREQ(now->PageSound, "mine.wav");
  EXPECT_EQ(now->Points, 0);
  EXPECT_STREQ(now->Node, "");
  EXPECT_EQ(now->LastHeadshots, 2);
  EXPECT_EQ(now->HostPlayer, Host().Player(muted));

  PlayerRecord* made = GetPlayerRecord(fresh);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->Name, "Fresh");
  EXPECT_EQ(made->Access, 'p');
  EXPECT_FALSE(made->Muted);
  EXPECT_EQ(Colour(made), "17,34,51");
  // Differs from a join, where a player without a profile row gets "none".
  EXPECT_STREQ(made->PageSound, "default.wav");  // the default page sound setting

  EXPECT_EQ(GetPlayerRecord(100), gone);  // left in place
}

TEST_F(PlayerTableTest, LevelLoadWithSwappedIdsKeepsBothPlayersState) {
  // The host now has Alice at 1 and Bob at 2; the records of the last map
  // have them the other way round.
  int alice = Host().Connect(L"Alice");
  int bob = Host().Connect(L"Bob");
  // Place below uses fixed slots, so the test makes sense only if the host gave out exactly these
  // ids.
  ASSERT_EQ(alice, 1);
  ASSERT_EQ(bob, 2);
  Place(1, "Bob")->Muted = true;
  Place(2, "Alice")->Shunned = true;
  // Old records are matched by name, not by slot. A rebuild that wrote slot 1 before it had read
  // Bob's old record there would lose his mute.
  RebuildPlayerRecords();
  ASSERT_NE(GetPlayerRecord(1), nullptr);
  ASSERT_NE(GetPlayerRecord(2), nullptr);
  EXPECT_STREQ(GetPlayerRecord(1)->Name, "Alice");
  EXPECT_TRUE(GetPlayerRecord(1)->Shunned);
  EXPECT_FALSE(GetPlayerRecord(1)->Muted);
  EXPECT_STREQ(GetPlayerRecord(2)->Name, "Bob");
  EXPECT_TRUE(GetPlayerRecord(2)->Muted);
  EXPECT_FALSE(GetPlayerRecord(2)->Shunned);
  // The id has to follow the new slot, as the state was carried over from a record with the other
  // id.
  EXPECT_EQ(GetPlayerRecord(1)->Id, 1);
  EXPECT_EQ(GetPlayerRecord(2)->Id, 2);
}

TEST_F(PlayerTableTest, GameOverAddsTheMapToRanks) {
  // The values are the name, points, kills, deaths, vehicle kills and building kills. With the map
  // added, Veteran has 100 + 5 = 105 points and 10 + 1 = 11 kills.
  Sql("INSERT INTO Ranks VALUES('Veteran', 100, 10, 20, 3, 4);");
  struct Player {
    const wchar_t* name;
    int points, kills, deaths, vehicleKills, buildingKills;
  };
  const Player players[] = {
      {L"Veteran", 5, 1, 2, 3, 4}, {L"Rookie", 7, 8, 9, 10, 11}, {L"O'Neil", 1, 0, 0, 0, 1}};
  for (const Player& p : players) {
    int id = Host().Connect(p.name);
    ASSERT_NE(CreatePlayerRecord(id), nullptr);
    HostPlayer* host = Host().Player(id);
    host->Kills = p.kills;
    host->Deaths = p.deaths;
    host->VehicleKills = p.vehicleKills;
    host->BuildingKills = p.buildingKills;
    // Points are kept in the player record, while the other four numbers are read from the host's
    // player.
    AddPlayerPoints(id, p.points);
  }
  UpdateAllPlayerRanks();
  const char* query =
      "SELECT Nick, Points, Kills, Deaths, VehicleKills, BuildingKills FROM Ranks ORDER BY Nick;";
  // Sorted by name, so the result does not depend on the slots. Rookie and O'Neil had no row, so
  // theirs were created.
  EXPECT_EQ(Rows(query), (std::vector<std::string>{"O'Neil|1|0|0|0|1", "Rookie|7|8|9|10|11",
                                                   "Veteran|105|11|22|6|8"}));
  // A player leaving updates his own row once more.
  UpdatePlayerRanks(FindPlayerRecordByName("Rookie"));
  UpdatePlayerRanks(nullptr);
  EXPECT_EQ(Rows("SELECT Points, Kills FROM Ranks WHERE Nick = 'Rookie';"),
            std::vector<std::string>{"14|16"});
  EXPECT_EQ(DbReports(), "");

  // Without the Ranks table: reported, nothing else happens.
  Sql("DROP TABLE Ranks;");
  UpdateAllPlayerRanks();
  // Only the start of the output is compared, so more reports may follow for the other players.
  EXPECT_EQ(DbReports().find("Sqlite error: no such table: Ranks\n"), 0u);
}

TEST_F(PlayerTableTest, PointsLookupsAndFreeing) {
  int id = Host().Connect(L"Scorer");
  PlayerRecord* record = CreatePlayerRecord(id);
  EXPECT_EQ(AddPlayerPoints(id, 5), record);
  EXPECT_EQ(AddPlayerPoints(id, -2), record);
  EXPECT_EQ(record->Points, 3);
  // Adding points to an empty slot or to an id outside the table gives null and creates no record.
  EXPECT_EQ(AddPlayerPoints(99, 5), nullptr);
  EXPECT_EQ(AddPlayerPoints(-1, 5), nullptr);
  EXPECT_EQ(AddPlayerPoints(500, 5), nullptr);

  // Two records with one name: the lower slot wins; names compare exactly.
  PlayerRecord* low = Place(10, "Twin");
  Place(20, "Twin");
  EXPECT_EQ(FindPlayerRecordByName("Twin"), low);
  EXPECT_EQ(FindPlayerRecordByName("twin"), nullptr);
  EXPECT_EQ(FindPlayerRecordByName(nullptr), nullptr);
  // With the lower slot empty, the search goes on and finds the second Twin at 20.
  FreePlayerRecord(10);
  EXPECT_EQ(GetPlayerRecord(10), nullptr);
  EXPECT_EQ(FindPlayerRecordByName("Twin"), GetPlayerRecord(20));

  // After this the table pointer is null, and the lookups and the rebuild must still be callable,
  // since they may run when no table exists.
  FreePlayerTable();
  EXPECT_EQ(PlayerTable, nullptr);
  EXPECT_TRUE(PendingNames.Empty());
  EXPECT_EQ(GetPlayerRecord(id), nullptr);
  EXPECT_EQ(FindPlayerRecordByName("Twin"), nullptr);
  RebuildPlayerRecords();  // nothing to rebuild, no fault
}

}  // namespace
