// Brox.ini and Sounds.ini: what loads, the console messages of bad lines,
// the map sections, the rehash, and writing keys back.
#include "settings/main_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/in_process_host.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "settings/message_strings.h"

using namespace brox;

namespace {

// Start and RehashNow drive the two ways the settings get loaded, and both fill the global
// g_MainSettings. The helpers flatten its lists into strings, so one EXPECT_EQ compares a whole
// list, order included, and prints it on failure.
class MainSettingsTest : public brox_test::InProcessHost {
 protected:
  // Loads settings from scratch (start-up) with the given Brox.ini.
  void Start(const std::string& brox) {
    // This writes Brox.ini and Strings.ini but no Sounds.ini. A test that wants sounds at start-up
    // writes that file before it calls Start.
    WriteMinimalConfig(brox);
    LoadMessageStrings();
    InitConfiguration();
  }
  // The lambda captures nothing and gets the fixture back through ctx. Clearing the list first
  // means that replies_ holds the answers of the latest rehash alone.
  void RehashNow() {
    replies_.clear();
    Rehash([](const char* text,
              void* ctx) { static_cast<MainSettingsTest*>(ctx)->replies_.push_back(text); },
           this);
  }
  // Access is a single character, so an entry reads like its line in the file: "Alpha alpha_irc
  // @".
  std::vector<std::string> Moderators() {
    std::vector<std::string> out;
    for (const ModeratorEntry& entry : g_MainSettings.Moderators)
      out.push_back(std::string(entry.GameNick) + " " + entry.IrcNick + " " + entry.Access);
    return out;
  }
  // Entries without text are left out, so the size of the result counts names and not places in
  // the list.
  std::vector<std::string> Reserved() {
    std::vector<std::string> out;
    for (const HeapText& nick : g_MainSettings.ReservedSlotNicks)
      if (nick) out.push_back(nick.Get());
    return out;
  }
  // %g drops trailing zeros, so 12.0 prints as "12" and 0.25 as "0.25". The expected strings must
  // be written in that short form.
  static std::vector<std::string> Positions(const HeapList<Vector3>& list) {
    std::vector<std::string> out;
    for (const Vector3& p : list) {
      char text[96];
      std::snprintf(text, sizeof text, "%g,%g,%g", p.X, p.Y, p.Z);
      out.push_back(text);
    }
    return out;
  }
  std::vector<std::string> replies_;
};

// The parts come out in decimal, red first: the INI value ff8000 reads "255,128,0".
std::string Colour(const RgbColour& c) {
  return std::to_string(c.Red) + "," + std::to_string(c.Green) + "," + std::to_string(c.Blue);
}

TEST_F(MainSettingsTest, ShippedSampleConfigurationLoadsWhole) {
  for (const char* file : {"Brox.ini", "Sounds.ini", "Strings.ini"}) CopySample(file);
  LoadMessageStrings();
  InitConfiguration();
  LoadMapSettings("C&C_Field.mix");
  const MainSettings& s = g_MainSettings;
  EXPECT_EQ(s.AnnounceMessages.Count(), 3);
  EXPECT_STREQ(s.AnnounceMessages[2].Get(), "Cheating is punished with a permanent ban.");
  EXPECT_EQ(s.AnnounceInterval, 300);
  EXPECT_EQ(Moderators(), (std::vector<std::string>{"ServerOwner Owner ~", "HeadAdmin HeadAdmin &",
                                                    "SomeMod SomeMod_irc @", "Helper Helper %"}));
  EXPECT_EQ(s.DefenceChance, 50);
  EXPECT_EQ(s.Require_scripts, 0.0f);
  EXPECT_EQ(Colour(s.MessageColour), "0,0,255");
  EXPECT_EQ(Colour(s.ErrorColour), "255,0,0");
  EXPECT_STREQ(s.PPage_Sound, "yo1.wav");
  EXPECT_FALSE(s.No_Pending);
  EXPECT_FALSE(s.Start_Button_Fix);
  EXPECT_STREQ(s.Rules, "No team killing, no base camping, no cheating. Be nice to each other.");
  EXPECT_STREQ(s.Website, "https://www.example.org/");
  EXPECT_STREQ(s.ScriptsDownload, "https://www.brox-server.org/downloads/scripts");
  EXPECT_EQ(Reserved(), (std::vector<std::string>{"ServerOwner", "HeadAdmin"}));
  ASSERT_EQ(s.SoundTriggers.Count(), 5);
  auto* first = &s.SoundTriggers[0];
  EXPECT_STREQ(first->Trigger, "lol");
  EXPECT_STREQ(first->Sound, "laugh1.wav");
  ASSERT_EQ(CrateEffects.Count(), 1);
  auto* effect = &CrateEffects[0];
  EXPECT_STREQ(effect->Name, "test");
  EXPECT_EQ(effect->Low, 0);
  EXPECT_EQ(effect->High, 100);
  EXPECT_EQ(Positions(s.NodDefences), (std::vector<std::string>{"-10.5,42,0.25", "12,40.75,0"}));
  EXPECT_EQ(Positions(s.GdiDefences), (std::vector<std::string>{"8,-120.5,1", "-6.25,-118,1"}));
  EXPECT_STREQ(s.MapRules, "No tunnel beacons.");
  for (int n = GameUsage; n <= AccountCheckTimedOut; ++n) {
    SCOPED_TRACE(n);
    EXPECT_STRNE(GetMessageString(n), "");
    // The sample's notices say what the built-in texts say.
    if (BuiltInMessageString(n)[0] != '\0') {
      EXPECT_NE(GetMessageString(n), BuiltInMessageString(n)) << "not in the sample";
      EXPECT_STREQ(GetMessageString(n), BuiltInMessageString(n));
    }
  }
  // Nothing in the sample is reported as malformed.
  std::string console = TakeConsole();
  EXPECT_EQ(console.find("Error loading"), std::string::npos) << console;
  EXPECT_EQ(console.find("Malformed"), std::string::npos) << console;
  EXPECT_EQ(console.find("Unable to load"), std::string::npos) << console;
}

TEST_F(MainSettingsTest, ModeratorLinesAndTheirMessages) {
  // 45 bytes of two-byte characters: the game nick is cut to 38 bytes.
  std::string longNick;
  for (int i = 0; i < 22; ++i) longNick += "\xc3\xa9";
  Start(
      "[Moderators]\n"
      "01=OnlyTwo words\n"
      "02=Alpha alpha_irc @admin\n"
      "03=Beta beta letter\n"
      "04=Gamma gamma ~ extra words\n"
      "05=Delta  delta @\n"
      "06=" +
      longNick + " " + std::string(80, 'i') +
      " %\n"
      "07=Eps eps\n"
      "09=AfterGap gap @\n");
  std::string console = TakeConsole();
  EXPECT_NE(console.find("Error loading moderator #01 syntax error: <Game nick> <IRC nick> "
                         "<access>\n"),
            std::string::npos);
  EXPECT_NE(console.find("Error loading moderator #03 invalid access. Valid characters are: + % "
                         "@ & ~\n"),
            std::string::npos);
  // "Delta  delta @": split at single spaces, the third word is "delta".
  EXPECT_NE(console.find("Error loading moderator #05 invalid access."), std::string::npos);
  EXPECT_NE(console.find("Error loading moderator #07 syntax error"), std::string::npos);
  EXPECT_EQ(console.find("#09"), std::string::npos);  // the list ends at 08
  std::vector<std::string> mods = Moderators();
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[0], "Alpha alpha_irc @");
  EXPECT_EQ(mods[1], "Gamma gamma ~");
  auto* cut = &g_MainSettings.Moderators[2];
  // The 38 bytes are 19 whole two-byte characters, so the cut does not split one. The IRC nick on
  // the same line has its own limit and goes from 80 bytes to 69.
  EXPECT_EQ(std::string(cut->GameNick), longNick.substr(0, 38));
  EXPECT_EQ(std::string(cut->IrcNick), std::string(69, 'i'));
  EXPECT_EQ(cut->Access, '%');

  // The lookup goes from the IRC nick to the game nick: "gamma" gives "Gamma". A null nick is
  // accepted and simply finds nothing.
  char gameNick[40] = "unchanged";
  EXPECT_TRUE(FindModeratorGameNick("gamma", gameNick));
  EXPECT_STREQ(gameNick, "Gamma");
  EXPECT_FALSE(FindModeratorGameNick("GAMMA", gameNick));  // exact comparison
  EXPECT_FALSE(FindModeratorGameNick("nobody", gameNick));
  EXPECT_FALSE(FindModeratorGameNick(nullptr, gameNick));

  ModeratorEntry added{};
  std::snprintf(added.GameNick, sizeof added.GameNick, "Temp");
  std::snprintf(added.IrcNick, sizeof added.IrcNick, "temp_irc");
  added.Access = '+';
  // The result is the new number of entries, the three loaded from the file plus this one. The
  // lookup below finds the entry without any reload.
  EXPECT_EQ(AddModerator(added), 4);
  EXPECT_TRUE(FindModeratorGameNick("temp_irc", gameNick));
  EXPECT_STREQ(gameNick, "Temp");
}

TEST_F(MainSettingsTest, ColoursParseAsHexadecimalAndBadTextKeepsThePrevious) {
  struct Case {
    const char* value;
    const char* message;
    const char* error;
  };
  // The order of the rows matters, because each rehash starts from the colour the row before left:
  // "nothex" expects the 1,2,3 set by "0x010203". In the last row 0x123456789 is cut to 0x456789,
  // which is 69, 103, 137.
  const Case cases[] = {
      {"00FF00", "0,255,0", "255,0,0"},        // only the middle two set
      {"ff8000", "255,128,0", "255,0,0"},      // lower case
      {"0x010203", "1,2,3", "255,0,0"},        // what "%lx" accepts
      {"nothex", "1,2,3", "255,0,0"},          // the previous colour stays
      {"123456789", "69,103,137", "255,0,0"},  // only the low 24 bits count
  };
  // This first file has no Message_Colour_Error, so ErrorColour gets its default of 255,0,0. The
  // "zz" in the later files then has to leave that value alone.
  Start("[colour]\nMessage_Colour=" + std::string(cases[0].value) + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WriteConfig("Brox.ini",
                std::string("[colour]\nMessage_Colour=") + c.value + "\nMessage_Colour_Error=zz\n");
    RehashNow();
    EXPECT_EQ(Colour(g_MainSettings.MessageColour), c.message);
    EXPECT_EQ(Colour(g_MainSettings.ErrorColour), c.error);  // "zz" keeps the default
  }
}

// SetUp has reset g_MainSettings, so there is no earlier colour to keep. An empty value counts as
// unparsable too: it gives black and not the red that a missing key gives.
TEST_F(MainSettingsTest, UnparsableColourAtStartUpLeavesBlack) {
  Start("[colour]\nMessage_Colour=green\nMessage_Colour_Error=\n");
  EXPECT_EQ(Colour(g_MainSettings.MessageColour), "0,0,0");
  EXPECT_EQ(Colour(g_MainSettings.ErrorColour), "0,0,0");
}

TEST_F(MainSettingsTest, ReservedSlotsEndAtTheFirstGapAndRehashShrinksThem) {
  // Slot03 is absent, so Slot04 is not reached.
  Start("[Brox]\nSlot01=One\nSlot02=Two\nSlot04=Four\n");
  EXPECT_EQ(Reserved(), (std::vector<std::string>{"One", "Two"}));
  std::string thirty = "[Brox]\n";
  for (int n = 1; n <= 30; ++n)
    thirty += "Slot" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "=Nick" +
              std::to_string(n) + "\n";
  WriteConfig("Brox.ini", thirty);
  // The list grows from 2 names to 30 here and shrinks to 1 below. A rehash replaces the old
  // names; if it added to them, both counts would be wrong.
  RehashNow();
  EXPECT_EQ(Reserved().size(), 30u);
  WriteConfig("Brox.ini", "[Brox]\nSlot01=Only\n");
  RehashNow();
  EXPECT_EQ(Reserved(), std::vector<std::string>{"Only"});
  // All 99 places can be used, and no more.
  std::string all = "[Brox]\n";
  // "%.2d" pads to two digits, giving Slot01 to Slot99 and then Slot100 to Slot120. The numbers
  // past 99 are there to show that reading stops.
  for (int n = 1; n <= 120; ++n) {
    char line[32];
    std::snprintf(line, sizeof line, "Slot%.2d=N%d\n", n, n);
    all += line;
  }
  WriteConfig("Brox.ini", all);
  RehashNow();
  EXPECT_EQ(Reserved().size(), 99u);
  // Slots are numbered from 1 and the list from 0, so Slot99 is at index 98.
  EXPECT_STREQ(g_MainSettings.ReservedSlotNicks[98].Get(), "N99");
}

TEST_F(MainSettingsTest, SoundLinesAndTheCrateEffect) {
  WriteConfig("Sounds.ini",
              "[sounds]\n001=lol laugh.wav\n002=onlyone\n003=gg gg.wav extra words\n"
              "004=" +
                  std::string(150, 't') + " " + std::string(100, 's') + "\n006=late x.wav\n");
  Start("[Brox]\n");
  std::string console = TakeConsole();
  EXPECT_NE(console.find("[Brox]: Malformed sound string 002 \"onlyone\".\n"), std::string::npos)
      << console;
  const HeapList<SoundTrigger>& triggers = g_MainSettings.SoundTriggers;
  ASSERT_EQ(triggers.Count(), 3);
  auto* gg = &triggers[1];
  EXPECT_STREQ(gg->Trigger, "gg");
  EXPECT_STREQ(gg->Sound, "gg.wav");
  auto* cut = &triggers[2];
  // The trigger is cut from 150 bytes to 127, while the 100-byte sound name fits and stays whole.
  EXPECT_EQ(std::string(cut->Trigger), std::string(127, 't'));
  EXPECT_EQ(std::string(cut->Sound), std::string(100, 's'));
  EXPECT_EQ(CrateEffects.Count(), 1);

  // The "test" effect is there once: a rehash neither empties the list nor
  // adds another record that nothing reads, and the heap holds what it held.
  size_t heap = HeapBytesInUse();
  // Two rehashes in a row, compared with the heap use after start-up: a list that is not freed
  // before it is refilled would show up as growth.
  RehashNow();
  RehashNow();
  EXPECT_EQ(CrateEffects.Count(), 1);
  EXPECT_EQ(HeapBytesInUse(), heap);
  // One reply although two rehashes ran, because RehashNow clears the list before it starts.
  EXPECT_EQ(replies_, std::vector<std::string>{"Rehashed"});

  // Without Sounds.ini: no sounds, no new crate effect, no message.
  std::filesystem::remove("config/Sounds.ini");
  TakeConsole();
  RehashNow();
  EXPECT_EQ(g_MainSettings.SoundTriggers.Count(), 0);
  EXPECT_EQ(CrateEffects.Count(), 1);
  EXPECT_EQ(TakeConsole(), "");
}

TEST_F(MainSettingsTest, MapSectionsAndTheirMessages) {
  Start(
      "[Brox]\n"
      "[Good]\nNodDefence=(10.5,-3,0.25) (12,4,0)\nGDIDefence=(1,2,3) (4,5)\nRules=Map rules\n"
      "[OnlyNod]\nNodDefence=(1,1,1)  (2,2,2) junk\n");
  // Start-up text is dropped so that the messages of the map load can be compared exactly.
  TakeConsole();
  LoadMapSettings("Good");
  EXPECT_EQ(Positions(g_MainSettings.NodDefences),
            (std::vector<std::string>{"10.5,-3,0.25", "12,4,0"}));
  // A bad position is skipped and the good ones beside it stay. "(4,5)" has two numbers where
  // three are needed.
  EXPECT_EQ(Positions(g_MainSettings.GdiDefences), std::vector<std::string>{"1,2,3"});
  EXPECT_EQ(TakeConsole(), "Malformed defence string \"(4,5)\"\n");
  EXPECT_STREQ(g_MainSettings.MapRules, "Map rules");

  // A map without a section: both keys are read and reported missing first,
  // then both "ERR" values are parsed and reported.
  LoadMapSettings("NoSuchMap");
  EXPECT_EQ(TakeConsole(),
            "Unable to load \"NodDefence\" from [NoSuchMap]\n"
            "Unable to load \"GDIDefence\" from [NoSuchMap]\n"
            "Malformed defence string \"ERR\"\n"
            "Malformed defence string \"ERR\"\n");
  // The positions of the previous map are gone: a load that finds no section must not leave the
  // defences of "Good" in place.
  EXPECT_TRUE(Positions(g_MainSettings.NodDefences).empty());
  EXPECT_TRUE(Positions(g_MainSettings.GdiDefences).empty());
  EXPECT_STREQ(g_MainSettings.MapRules, "None");

  // Double spaces give an empty word, reported like any bad token.
  LoadMapSettings("onlynod");  // section names match in any letter case
  EXPECT_EQ(Positions(g_MainSettings.NodDefences), (std::vector<std::string>{"1,1,1", "2,2,2"}));
  // This section has no GDIDefence, so the console also holds the messages for that key. The
  // checks therefore search for the two lines instead of comparing the whole text.
  std::string console = TakeConsole();
  EXPECT_NE(console.find("Malformed defence string \"\"\n"), std::string::npos) << console;
  EXPECT_NE(console.find("Malformed defence string \"junk\"\n"), std::string::npos) << console;

  // Brox.ini gone at a level load: a message, empty lists, the rules stay.
  LoadMapSettings("Good");
  // "Good" was loaded again just before, because OnlyNod has no Rules key. The lists are full and
  // MapRules is set when the file disappears, so the checks show what is cleared and what stays.
  std::filesystem::remove("config/Brox.ini");
  TakeConsole();
  LoadMapSettings("Good");
  EXPECT_EQ(TakeConsole(), "Unable to load new map settings from Brox.ini\n");
  EXPECT_TRUE(Positions(g_MainSettings.NodDefences).empty());
  EXPECT_STREQ(g_MainSettings.MapRules, "Map rules");
}

TEST_F(MainSettingsTest, LongValuesAreCutAtACharacterBoundary) {
  // 100 characters of 3 bytes make 300 bytes, longer than each of the limits tested below.
  std::string snowmen;  // 3-byte characters
  for (int i = 0; i < 100; ++i) snowmen += "\xe2\x98\x83";
  Start("[Brox]\nWebsite=" + snowmen + "\nRules=" + snowmen + "\nPPage_Sound=" + snowmen +
        "\n[AutoAnnounce]\n01=" + snowmen + "\n");
  struct Case {
    const char* name;
    std::string value;
    size_t bytes;
  };
  // The expected sizes are multiples of 3: 126 bytes are 42 characters, 255 are 85 and 63 are 21.
  // A cut in the middle of a character would change the size or fail the UTF-8 check.
  const Case cases[] = {
      {"Website", g_MainSettings.Website, 126},
      {"Rules", g_MainSettings.Rules, 255},
      {"PPage_Sound", g_MainSettings.PPage_Sound, 63},
      {"announcement", g_MainSettings.AnnounceMessages[0].Get(), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.size(), c.bytes);
    EXPECT_TRUE(brox_test::IsWholeUtf8(c.value));
  }
}

TEST_F(MainSettingsTest, WrittenKeysAreReadBackByTheHost) {
  CopySample("Brox.ini");
  // Writes the sample text back unchanged. The call is there for the small Strings.ini it adds,
  // which LoadMessageStrings needs.
  WriteMinimalConfig(ReadFile("config/Brox.ini"));
  LoadMessageStrings();
  InitConfiguration();
  // A two-byte character, a percent sign and quotes must come back unchanged, so the writer may
  // not treat the value as a format or strip anything from it.
  const std::string website = "http://zo\xc3\xab.example/100%25?a='b'";
  // Section and key are given in lower case on purpose: the value must still be the one read back
  // as Website.
  ASSERT_TRUE(WriteMainSetting("brox", "website", website.c_str()));
  // The sample uses two slots, so the third follows without a gap and is read. A higher number
  // would be lost behind the gap.
  ASSERT_TRUE(WriteMainSetting("Brox", "Slot03", "Third"));
  ASSERT_TRUE(WriteMainSetting("colour", "Message_Colour", "00FF00"));
  ASSERT_TRUE(WriteMainSetting("New_Map.mix", "Rules", "Written rules"));
  // A line break would split the value into two lines of the file, so it is refused. The check
  // after the rehash shows that the earlier website is still there.
  EXPECT_FALSE(WriteMainSetting("Brox", "Website", "two\nlines"));
  // Only the global sections change at a rehash; the map section at a level load.
  RehashNow();
  EXPECT_EQ(std::string(g_MainSettings.Website), website);
  EXPECT_EQ(Reserved(), (std::vector<std::string>{"ServerOwner", "HeadAdmin", "Third"}));
  EXPECT_EQ(Colour(g_MainSettings.MessageColour), "0,255,0");
  LoadMapSettings("New_Map.mix");
  EXPECT_STREQ(g_MainSettings.MapRules, "Written rules");
}

TEST_F(MainSettingsTest, RehashReadsBothFilesInOrderAndReplies) {
  Start("[AutoAnnounce]\n01=first\n02=second\nTime=30\n");
  EXPECT_EQ(g_MainSettings.AnnounceMessages.Count(), 2);
  // The new file has one message and no Time key. The interval therefore becomes the default of 60
  // and does not keep what Time=30 set.
  WriteConfig("Brox.ini", "[AutoAnnounce]\n01=only\n");
  WriteConfig("Strings.ini", "[Strings]\n01=new usage\n02=not found\n");
  RehashNow();
  EXPECT_EQ(replies_, std::vector<std::string>{"Rehashed"});
  ASSERT_EQ(g_MainSettings.AnnounceMessages.Count(), 1);
  EXPECT_STREQ(g_MainSettings.AnnounceMessages[0].Get(), "only");
  EXPECT_EQ(g_MainSettings.AnnounceInterval, 60);
  EXPECT_STREQ(GetMessageString(GamePlayerNotFound), "not found");
  // A null callback is allowed: the files are read again and the answer is dropped.
  Rehash(nullptr, nullptr);  // no reply wanted
}

TEST_F(MainSettingsTest, MissingBroxIniIsFatalAtStartUpAndAtRehash) {
  WriteConfig("Strings.ini", "[Strings]\n01=x\n");
  // EXPECT_EXIT runs its statement in a child process. The exit with status 1 ends that child, and
  // the settings in this process stay as they were, so the test can go on.
  EXPECT_EXIT(InitConfiguration(), testing::ExitedWithCode(1),
              "Error!: Unable to load global settings from Brox.ini");
  Start("[Brox]\n");
  std::filesystem::remove("config/Brox.ini");
  EXPECT_EXIT(RehashNow(), testing::ExitedWithCode(1),
              "Error!: Unable to load global settings from Brox.ini");
  // Brox.ini is put back first, so that Strings.ini is the one file missing and its own message is
  // the one that appears.
  WriteConfig("Brox.ini", "[Brox]\n");
  std::filesystem::remove("config/Strings.ini");
  EXPECT_EXIT(RehashNow(), testing::ExitedWithCode(1), "Error!: /config/Strings.ini not found");
}

}  // namespace
