// The helpers commands share, against an in-process hostsim: finding the
// player a name means, and the display names of objects and presets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/helpers.h"
#include "config/in_process_host.h"
#include "runtime/heap.h"

namespace brox::test {
namespace {

class CommandHelpersTest : public brox_test::InProcessHost {
 protected:
  void SetUp() override {
    InProcessHost::SetUp();
    Host().Start();  // a map, so players are in the game
  }
  std::string Display(char* text) {
    std::string out = text ? text : "(none)";
    BroxFree(text);
    return out;
  }
};

TEST_F(CommandHelpersTest, FindPlayerByNamePrefersAnEqualNameAndRefusesTwoPartialOnes) {
  // Two list orders: an equal name wins wherever it stands.
  for (bool tomFirst : {true, false}) {
    SCOPED_TRACE(tomFirst ? "Tom first" : "Tommy first");
    int tom = -1, tommy = -1;
    if (tomFirst) {
      tom = Host().Connect(L"Tom");
      tommy = Host().Connect(L"Tommy");
    } else {
      tommy = Host().Connect(L"Tommy");
      tom = Host().Connect(L"Tom");
    }
    struct Case {
      const char* text;
      int id;
    } cases[] = {{"tom", tom},           {"TOM", tom},     {"omm", tommy},       {"tommy", tommy},
                 {"o", kSeveralPlayers}, {"x", kNoPlayer}, {"Tommy2", kNoPlayer}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(FindPlayerByName(c.text), c.id);
    }
    Host().Disconnect(tom);
    Host().Disconnect(tommy);
  }
  EXPECT_EQ(FindPlayerByName(nullptr), kNoPlayer);
}

TEST_F(CommandHelpersTest, AnEqualNameWinsEvenAfterTwoPartialMatchesAndAnEmptyNameNamesNobody) {
  // A cheater named "an" after Anna and Hank can still be named.
  int anna = Host().Connect(L"Anna");
  Host().Connect(L"Hank");
  int an = Host().Connect(L"an");
  struct Case {
    const char* text;
    int id;
  } cases[] = {{"an", an}, {"AN", an}, {"nn", anna}, {"a", kSeveralPlayers}, {"", kNoPlayer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindPlayerByName(c.text), c.id);
  }
  Host().Disconnect(an);
  EXPECT_EQ(FindPlayerByName("an"), kSeveralPlayers);
}

TEST_F(CommandHelpersTest, FindPlayerByNameSkipsPlayersNotInTheGameAndMatchesUtf8Text) {
  Host().Connect(L"Tomas");
  Host().Connect(L"Tomek");
  int tom = Host().Connect(L"Tom");
  EXPECT_EQ(FindPlayerByName("tom"), tom);
  EXPECT_EQ(FindPlayerByName("tome"), FindPlayerByName("Tomek"));
  EXPECT_EQ(FindPlayerByName("to"), kSeveralPlayers);
  // Players who are not in the game are not searched.
  HostPlayer* tomas = Host().PlayerByName(L"Tomas");
  ASSERT_NE(tomas, nullptr);
  tomas->InGame = false;
  EXPECT_EQ(FindPlayerByName("toma"), kNoPlayer);
  EXPECT_EQ(FindPlayerByName("tomas"), kNoPlayer);
  // Names are matched as UTF-8 text; quotes and percent signs are text.
  int quoted = Host().Connect(L"O'Ne%sil\x00e9");
  EXPECT_EQ(FindPlayerByName("'ne%s"), quoted);
  EXPECT_EQ(FindPlayerByName("il\xc3\xa9"), quoted);
}

TEST_F(CommandHelpersTest, DisplayNamesComeFromTheHostThenFromTheSettingsIni) {
  struct Case {
    const char* preset;
    std::string shown;
  } cases[] = {
      {"CnC_Nod_Buggy", "Buggy"},              // the host's translated name
      {"CnC_GDI_Harvester", "GDI Harvester"},  // [Translated_Preset] of the host settings
      {"No_Such_Preset", "(none)"},
      {nullptr, "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset ? c.preset : "(null)");
    EXPECT_EQ(Display(GetPresetDisplayName(c.preset)), c.shown);
  }
  GameObject* buggy = Host().CreateObject("CnC_Nod_Buggy", Vector3{1, 2, 3});
  GameObject* harvester = Host().CreateObject("CnC_GDI_Harvester", Vector3{4, 5, 6});
  EXPECT_EQ(Display(GetObjectDisplayName(buggy)), "Buggy");
  EXPECT_EQ(Display(GetObjectDisplayName(harvester)), "GDI Harvester");
  EXPECT_EQ(Display(GetObjectDisplayName(nullptr)), "(none)");
}

}  // namespace
}  // namespace brox::test
