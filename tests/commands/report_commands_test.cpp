// The game reports on IRC, read from the live game: a match with both teams,
// an inactive player and one without a record, damaged and destroyed
// buildings, driven, empty and damaged vehicles. Every expectation is
// rebuilt from hostsim's own views of the same moment ("sim objects", "sim
// players", "sim stats", "sim info"), not from the plug-in's code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

constexpr char kC = '\x03';

std::string Colour(int colour) { return std::string(1, kC) + std::to_string(colour); }

// The line as the IRC server hands it on: it drops trailing spaces.
std::string Trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// A percentage with one decimal.
std::string Percent(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Seconds since 1970 as local time, "HH:MM:SS".
std::string LocalClock(long seconds) {
  std::time_t value = seconds;
  std::tm local{};
  localtime_r(&value, &local);
  char text[64];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// Seconds since 1970 as local time, "H.M.S" without leading zeros.
std::string DotClock(long seconds) {
  std::time_t value = seconds;
  std::tm local{};
  localtime_r(&value, &local);
  return std::to_string(local.tm_hour) + "." + std::to_string(local.tm_min) + "." +
         std::to_string(local.tm_sec);
}

// Sets the process's time zone (a POSIX TZ text, no zone files needed).
void UseZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// One object of "sim objects".
struct SimObject {
  std::string serial;  // "#N"
  std::string preset;
  std::string team;  // Nod, GDI or -
  double health, maxHealth, shield, maxShield;
  bool dead;
};

class Reports : public ::testing::Test {
 protected:
  void SetUp() override { UseZone("UTC0"); }
  void TearDown() override { UseZone("UTC0"); }

  void Start(WorldOptions options = ChatWorld({}, {{"Watcher", 0}})) {
    world_ = std::make_unique<BroxWorld>(std::move(options));
    BROX_START_WORLD(*world_);
    struct Join {
      const wchar_t* name;
      int team;
      float version;
    } joins[] = {{L"Alice", 1, 4.0f},
                 {L"Bob", 0, 4.0f},
                 {L"Carol", 1, 2.5f},
                 {L"Dan", 0, 4.0f},
                 {L"Eve", 0, 4.0f}};
    for (const Join& join : joins) {
      int id = Server().Connect(join.name, "127.0.0.2", join.team, join.version);
      ASSERT_GT(id, 0);
      ids_[hostsim::Narrow(join.name)] = id;
    }
    world_->Run(6.0);
  }
  hostsim::Server& Server() { return world_->Server(); }

  // The console lines a hostsim command printed.
  std::vector<std::string> Sim(const std::string& command) {
    size_t before = Server().ConsoleLines().size();
    Server().ExecuteLine(command);
    std::vector<std::string> lines = Server().ConsoleLines();
    std::vector<std::string> out;
    for (size_t i = before; i < lines.size(); ++i) {
      std::stringstream split(lines[i]);
      for (std::string line; std::getline(split, line);) out.push_back(line);
    }
    return out;
  }
  std::vector<SimObject> Objects() {
    std::vector<SimObject> objects;
    for (const std::string& line : Sim("sim objects")) {
      std::stringstream words(line);
      SimObject o{};
      std::string health, shield;
      if (!(words >> o.serial) || o.serial[0] != '#') continue;
      words >> o.preset >> o.team >> health >> shield;
      std::sscanf(health.c_str(), "%lf/%lf", &o.health, &o.maxHealth);
      std::sscanf(shield.c_str(), "%lf/%lf", &o.shield, &o.maxShield);
      o.dead = line.find(" dead") != std::string::npos;
      objects.push_back(o);
    }
    return objects;
  }
  // The display name a player would be shown: the preset's translation, or
  // the name the server's settings give the untranslated harvesters.
  std::string Shown(const std::string& preset) {
    static const std::map<std::string, std::string> kSettings = {
        {"CnC_GDI_Harvester", "GDI Harvester"}, {"CnC_Nod_Harvester", "Nod Harvester"}};
    const hostsim::Preset* p = Server().FindPreset(preset);
    if (p && !p->translated.empty()) return p->translated;
    auto it = kSettings.find(preset);
    return it == kSettings.end() ? "" : it->second;
  }
  std::string Created(const std::string& preset) {
    for (const std::string& line : Sim("sim create " + preset + " 5 5 0")) {
      std::stringstream words(line);
      std::string created, serial;
      if (words >> created >> serial && created == "created") return serial;
    }
    ADD_FAILURE() << "no " << preset;
    return "";
  }

  // What the watcher got in the channel for `text`, waiting for `count`
  // lines (the server's flood limits pace them: the first answer after the
  // join reports takes seconds); game announcements relayed back are left out.
  std::vector<std::string> Ask(const std::string& text, size_t count = 1) {
    IrcTestClient& watcher = world_->User("Watcher");
    watcher.Collect(std::chrono::milliseconds(30));
    size_t from = watcher.Received().size();
    watcher.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text);
    auto answers = [&] {
      std::vector<std::string> out;
      for (const std::string& line : MessagesTo(watcher, kPublicChannel, from))
        if (!IsGameReport(line)) out.push_back(line);
      return out;
    };
    world_->RunUntil(
        [&] {
          watcher.Collect(std::chrono::milliseconds(2));
          return answers().size() >= count;
        },
        std::chrono::seconds(60));
    world_->Run(0.2);
    watcher.Collect(std::chrono::milliseconds(30));
    return answers();
  }

  // The building lines as the sim's objects say they must read.
  std::vector<std::string> ExpectedBuildings() {
    std::string gdi, nod;
    for (const SimObject& o : Objects()) {
      const hostsim::Preset* p = Server().FindPreset(o.preset);
      if (!p || p->kind != hostsim::ObjectKind::Building || o.health <= 0) continue;
      std::string entry = Shown(o.preset) + " (" + Percent(o.health / o.maxHealth * 100) + "%), ";
      (o.team == "GDI" ? gdi : nod) += entry;
    }
    if (gdi.empty() && nod.empty()) return {"PRIVMSG No buildings found in-game."};
    for (std::string* list : {&gdi, &nod})
      if (!list->empty()) list->resize(list->size() - 2);
    return {"PRIVMSG " + Colour(8) + gdi, "PRIVMSG " + Colour(4) + nod};
  }
  // The vehicle line; `drivers` names the recorded driver of a serial.
  std::string ExpectedVehicles(const std::map<std::string, std::string>& drivers) {
    std::string list;
    for (const SimObject& o : Objects()) {
      const hostsim::Preset* p = Server().FindPreset(o.preset);
      if (!p || p->kind != hostsim::ObjectKind::Vehicle || p->vehicleKind == 4) continue;
      int colour = o.team == "GDI" ? 8 : 4;
      auto driver = drivers.find(o.serial);
      list += Colour(colour) + Shown(o.preset) + " (" +
              Percent((o.health + o.shield) / (o.maxHealth + o.maxShield) * 100) + "%" +
              (driver == drivers.end() ? "" : " " + driver->second) + ")" + kC + ", ";
    }
    if (list.empty()) return "PRIVMSG No vehicles found in-game.";
    return "PRIVMSG " + list.substr(0, list.size() - 2);
  }

  std::unique_ptr<BroxWorld> world_;
  std::map<std::string, int> ids_;
};

TEST_F(Reports, BuildingsAndVehiclesAreTheLiveObjectsOfTheMatch) {
  Start();
  std::map<std::string, std::string> serials;  // preset -> serial of the map's buildings
  for (const SimObject& o : Objects()) serials[o.preset] = o.serial;
  // A damaged GDI refinery (shield first, then health), a destroyed Nod
  // power plant.
  Sim("sim damage " + serials["mp_GDI_Refinery"] + " 1000");
  Sim("sim damage " + serials["mp_Nod_Power_Plant"] + " 5000");
  // A driven tank, an empty damaged buggy, a tank driven by a player without
  // a record, and a guard tower (kind 4, never listed).
  std::string tank = Created("CnC_GDI_Medium_Tank");
  std::string buggy = Created("CnC_Nod_Buggy");
  std::string light = Created("CnC_Nod_Light_Tank");
  Created("gdi_guard_tower");
  Sim("sim enter Alice " + tank);
  Sim("sim enter Eve " + light);
  Sim("sim damage " + buggy + " 150");
  ForgetRecord(ids_["Eve"]);

  struct Step {
    const char* what;
    std::vector<std::string> commands;  // sim commands run before the reports
  } steps[] = {
      {"damaged and destroyed buildings", {}},
      {"every Nod building destroyed or gone",
       {"sim destroy " + serials["mp_Hand_of_Nod"], "sim destroy " + serials["mp_Nod_Airstrip"],
        "sim destroy " + serials["mp_Nod_Refinery"], "sim destroy " + serials["mp_Nod_Obelisk"]}},
      {"no building and no vehicle left",
       {"sim destroy " + serials["mp_GDI_Barracks"], "sim destroy " + serials["mp_GDI_War_Factory"],
        "sim destroy " + serials["mp_GDI_Refinery"], "sim destroy " + serials["mp_GDI_Power_Plant"],
        "sim destroy " + serials["mp_GDI_Advanced_Guard_Tower"],
        "sim destroy " + serials["mp_Nod_Power_Plant"], "sim destroy " + tank,
        "sim destroy " + buggy, "sim destroy " + light,
        "sim destroy " + serials["CnC_GDI_Harvester"],
        "sim destroy " + serials["CnC_Nod_Harvester"]}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const std::string& command : step.commands) Sim(command);
    // Still the same match: no map load has put the buildings back.
    ASSERT_EQ(Objects().front().serial == serials["mp_GDI_Barracks"],
              std::string(step.what) != "no building and no vehicle left");
    std::vector<std::string> buildings = ExpectedBuildings();
    EXPECT_EQ(Ask("!buildings", buildings.size()), buildings);
    std::string vehicles = ExpectedVehicles({{tank, "Alice"}});
    EXPECT_EQ(Ask("!vehicles"), std::vector<std::string>{vehicles});
  }
}

TEST_F(Reports, TheFirstMatchStateReadsAsDesigned) {
  Start();
  std::map<std::string, std::string> serials;
  for (const SimObject& o : Objects()) serials[o.preset] = o.serial;
  Sim("sim damage " + serials["mp_GDI_Refinery"] + " 1000");
  // A Nod ruin and the four other Nod buildings gone: the game goes on
  // (hostsim ends it when the last standing building of a team is killed).
  Sim("sim damage " + serials["mp_Nod_Power_Plant"] + " 5000");
  for (const char* nod : {"mp_Hand_of_Nod", "mp_Nod_Airstrip", "mp_Nod_Refinery", "mp_Nod_Obelisk"})
    Sim("sim destroy " + serials[nod]);
  std::string tank = Created("CnC_GDI_Medium_Tank");
  Sim("sim enter Alice " + tank);
  EXPECT_EQ(Ask("!bl", 2),
            (std::vector<std::string>{
                "PRIVMSG \x03"
                "8Barracks (100.0%), Weapons Factory (100.0%), Tiberium Refinery (75.0%), Power "
                "Plant (100.0%), Advanced Guard Tower (100.0%)",
                "PRIVMSG \x03"
                "4"}));
  EXPECT_EQ(Ask("!vehicles"), std::vector<std::string>{"PRIVMSG \x03"
                                                       "8GDI Harvester (100.0%)\x03, \x03"
                                                       "4Nod Harvester (100.0%)\x03, \x03"
                                                       "8Medium Tank (100.0% Alice)\x03"});
}

TEST_F(Reports, AVehicleListLongerThanAnIrcLineIsSentInSeveralWithoutLosingOne) {
  Start();
  for (int i = 0; i < 24; ++i) Created(i % 2 ? "CnC_GDI_Mammoth_Tank" : "CnC_Nod_Mobile_Artillery");
  std::string whole = ExpectedVehicles({});
  std::vector<std::string> lines = Ask("!vehicles", 3);
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (const std::string& line : lines) {
    std::string text = line.substr(std::string("PRIVMSG ").size());
    EXPECT_LE(text.size(), 340u);
    // Every line ends with a whole entry.
    EXPECT_EQ(text.back(), kC) << text;
    joined += (joined.empty() ? "" : ", ") + text;
  }
  EXPECT_EQ("PRIVMSG " + joined, whole);
}

TEST_F(Reports, PlayerReportsFollowTheHostAndTheRecords) {
  Start();
  hostsim::Server& server = Server();
  ASSERT_TRUE(SetRecord(ids_["Carol"], '@'));
  ForgetRecord(ids_["Eve"]);  // in the host's list, no record yet
  server.Player(ids_["Dan"])->Active = false;
  server.Player(ids_["Alice"])->Kills = 3;
  server.Player(ids_["Alice"])->Deaths = 1;
  server.Player(ids_["Bob"])->Deaths = 4;
  server.Player(ids_["Bob"])->Ping = 80;
  Sim("sim credits Alice 1234");
  Sim("sim credits Bob 55.6");

  EXPECT_EQ(Ask("!players"),
            std::vector<std::string>{"PRIVMSG Players in-game: " + Colour(8) + "Alice" + kC + " " +
                                     Colour(4) + "Bob" + kC + " " + Colour(8) + "@Carol" + kC});

  // The statistics lines as "sim players" and "sim stats" give them.
  struct Row {
    std::string name, team, credits;
  };
  std::vector<Row> rows;
  for (const std::string& line : Sim("sim players")) {
    std::stringstream words(line);
    std::string id;
    Row row;
    if (words >> id >> row.name >> row.team >> row.credits && id != "players:") rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 5u);
  auto statsOf = [&](const std::string& name) {
    std::map<std::string, std::string> values;
    std::vector<std::string> lines = Sim("sim stats " + name);
    std::stringstream words(lines.empty() ? "" : lines[0]);
    std::string key, value;
    words >> key >> key;  // "stats NAME:"
    while (words >> key >> value) values[key] = value;
    return values;
  };
  double before = server.GameTime();
  std::vector<std::string> info = Ask("!playerinfo", 4);
  double after = server.GameTime();
  ASSERT_EQ(info.size(), 4u);  // Eve has no record; Dan, inactive, is listed
  size_t line = 0;
  for (const Row& row : rows) {
    if (row.name == "Eve") continue;
    SCOPED_TRACE(row.name);
    HostPlayer* player = server.PlayerByName(hostsim::Widen(row.name));
    std::map<std::string, std::string> stats = statsOf(row.name);
    std::string head = "PRIVMSG " + std::string(1, kC) + (row.team == "GDI" ? "8" : "4") +
                       row.name + ": Scripts: " + (row.name == "Carol" ? "2.50" : "4.00") +
                       " Brox points: 0 Kills: " + stats["kills"] + " Deaths: " + stats["deaths"] +
                       " Money: " + row.credits + " Ping: " + std::to_string(player->Ping) +
                       " Total time: ";
    ASSERT_LT(line, info.size());
    const std::string& got = info[line++];
    ASSERT_EQ(got.substr(0, head.size()), head);
    std::string total = got.substr(head.size());
    ASSERT_EQ(total.back(), kC);
    total.pop_back();
    bool inWindow = false;
    for (long s = static_cast<long>(before - player->JoinTime);
         s <= static_cast<long>(after - player->JoinTime); ++s)
      inWindow = inWindow || total == LocalClock(s);
    EXPECT_TRUE(inWindow) << total;
  }

  std::vector<std::string> bob = Ask("!stats bo");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].rfind("PRIVMSG " + Colour(4) +
                             "Stats for Bob: Scripts: 4.00 Brox points: 0 Kills: 0 Deaths: 4 "
                             "Money: 56 Ping: 80 Total time: ",
                         0),
            0u)
      << bob[0];
  struct Case {
    const char* text;
    std::vector<std::string> reply;
  } cases[] = {
      {"!stats",
       {"PRIVMSG \x03"
        "04Not enough arguments for !stats. Usage: !stats <player>"}},
      {"!stats Nobody",
       {"PRIVMSG \x03"
        "04!stats - no player in game matches that name."}},
      {"!stats a",
       {"PRIVMSG \x03"
        "04!stats - several players match that name, please type more of it."}},
      {"!stats Eve", {}},  // no record: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Ask(c.text, c.reply.size()), c.reply);
  }
}

// A player cannot colour, bolden or underline the bot's lines through his
// name: the list shows the name's text without his formatting bytes.
TEST_F(Reports, APlayersFormattingBytesAreLeftOutOfThePlayerList) {
  Start();
  const int id = Server().Connect(
      L"\x02"
      L"Bo\x1f"
      L"ld\x03"
      L"4x\x0f",
      "127.0.0.3", 1);
  ASSERT_GT(id, 0);
  world_->Run(1.0);
  std::vector<std::string> answer = Ask("!players");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_NE(answer[0].find(Colour(8) + "Bold4x" + kC), std::string::npos) << answer[0];
  for (char byte : {'\x02', '\x1f', '\x0f'})
    EXPECT_EQ(answer[0].find(byte), std::string::npos) << answer[0];
}

TEST_F(Reports, AFullServerOf127PlayersArrivesWholeInLinesThatFitIrc) {
  // The sample reserves two slots for its Slot nicks, which would keep the
  // last two of 127 out; the list comes in a burst of lines.
  WorldOptions options = ChatWorld({}, {{"Watcher", 0}});
  options.removed = {{"Brox.ini", "Brox", "Slot01", ""}, {"Brox.ini", "Brox", "Slot02", ""}};
  options.ircFloodLimit = false;
  Start(std::move(options));
  Sim("sim maxplayers 127");
  std::vector<std::string> names = {"Alice", "Bob", "Carol", "Dan", "Eve"};
  for (int i = static_cast<int>(names.size()); i < 127; ++i) {
    // Long names (31 characters, the most the host allows) fill the lines.
    std::string name = "Player" + std::to_string(1000 + i) + std::string(21, 'x');
    ASSERT_GT(Server().Connect(hostsim::Widen(name), "127.0.0.4", i % 2, 4.0f), 0) << name;
    names.push_back(name);
  }
  ASSERT_TRUE(AwaitJoinReports(*world_, world_->User("Watcher"), names, false));
  std::vector<std::string> lines = Ask("!players", 20);
  ASSERT_GT(lines.size(), 1u);
  std::vector<std::string> listed;
  for (const std::string& line : lines) {
    // With the server's prefix (":nick!user@host "), the channel and CR LF.
    EXPECT_LE(line.size() + 100 + std::string(kPublicChannel).size() + 2, 512u) << line;
    std::stringstream words(line.substr(std::string("PRIVMSG ").size()));
    for (std::string word; words >> word;) {
      if (word == "Players" || word == "in-game:") continue;
      // "\x03<colour><name>\x03"
      ASSERT_GE(word.size(), 3u);
      ASSERT_EQ(word.front(), kC);
      ASSERT_EQ(word.back(), kC);
      listed.push_back(word.substr(2, word.size() - 3));
    }
  }
  EXPECT_EQ(listed, names);
}

TEST_F(Reports, GameinfoSummarisesTheMatchInTheServersTimeZone) {
  Start();
  Server().Player(ids_["Dan"])->Active = false;
  for (const char* zone : {"UTC0", "XST-5:30"}) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    std::vector<std::string> view = Sim("sim info");
    ASSERT_FALSE(view.empty());
    unsigned before = 0, after = 0, frame = 0;
    int players = 0, maxPlayers = 0, fps = 0;
    double nod = 0, gdi = 0;
    char map[64] = "";
    ASSERT_EQ(
        std::sscanf(view[0].c_str(),
                    "info: map %63s time %u frame %u players %d/%d score Nod %lf GDI %lf fps %d",
                    map, &before, &frame, &players, &maxPlayers, &nod, &gdi, &fps),
        8)
        << view[0];
    std::vector<std::string> lines = Ask("!gi", 5);
    after = Server().Info().TimeValue;
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], Trimmed(std::string("PRIVMSG    Map : ") + map));
    bool inWindow = false;
    for (unsigned s = before; s <= after; ++s) {
      std::string clock = DotClock(s);
      char padded[64];
      std::snprintf(padded, sizeof padded, "PRIVMSG   Time : %-10s", clock.c_str());
      inWindow = inWindow || lines[1] == Trimmed(padded);
    }
    EXPECT_TRUE(inWindow) << lines[1];
    char fpsLine[64];
    std::snprintf(fpsLine, sizeof fpsLine, "PRIVMSG    FPS : %-10d", fps);
    EXPECT_EQ(lines[2], Trimmed(fpsLine));
    // Active players per team: Alice and Carol for GDI, Bob and Eve for Nod
    // (Dan is leaving).
    char team[128];
    std::snprintf(team, sizeof team, "PRIVMSG    GDI : %-10s %4s %.0f points",
                  ("2/" + std::to_string(maxPlayers) + " players").c_str(), " ", gdi);
    EXPECT_EQ(lines[3], Trimmed(team));
    std::snprintf(team, sizeof team, "PRIVMSG    NOD : %-10s %4s %.0f points",
                  ("2/" + std::to_string(maxPlayers) + " players").c_str(), " ", nod);
    EXPECT_EQ(lines[4], Trimmed(team));
  }
}

}  // namespace
}  // namespace brox::test
