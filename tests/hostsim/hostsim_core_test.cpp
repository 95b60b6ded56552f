// hostsim's core: loading a plug-in through its entry points, the
// ScriptCommands table, bhs.so, the console, message boxes, the thread check
// and the INI reader.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "allocator.h"
#include "ini.h"
#include "support/hostsim_fixture.h"

namespace {

using hostsim_test::HostsimFixture;

std::string TestPlugin() { return HostsimFixture::BinPath("hostsim_testplugin.so"); }

class HostsimCore : public HostsimFixture {};

// Checks follow the life of the plug-in: version and table are accepted, the start hook runs, the
// level loads, and unloading reports success and leaves no plug-in behind.
TEST_F(HostsimCore, LoadsThePluginInTheDesignedOrderAndUnloadsIt) {
  hostsim::Server& server = StartServer({}, TestPlugin());
  EXPECT_STREQ(server.VersionRecord().Version, "2.0.2");
  EXPECT_STREQ(server.PluginInfo().Name, "TestPlugin");
  EXPECT_TRUE(server.ScriptCommandsAccepted());
  EXPECT_TRUE(ConsoleHas("[test] started"));
  // The level loads after start-up, and its hook reaches the plug-in.
  EXPECT_TRUE(ConsoleHas("[test] level loaded C&C_Field.mix"));
  server.UnloadPlugin();
  EXPECT_TRUE(ConsoleHas("[test] unloading"));
  EXPECT_TRUE(server.LastUnloadResult());
  EXPECT_FALSE(server.PluginLoaded());
}

// Of these pairs only size 816 with version 174 is accepted; one step off in either value is
// refused. The table still shows the offered numbers, so the refusal is the plug-in's decision and
// not a correction by the server.
TEST_F(HostsimCore, TableSizeAndVersionCanBePresentedDifferently) {
  struct Case {
    uint32_t size, version;
    bool accepted;
  } cases[] = {{816, 174, true}, {816, 175, false}, {815, 174, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.version));
    hostsim::ServerOptions options;
    options.tableSize = c.size;
    options.tableVersion = c.version;
    hostsim::Server& server = StartServer(options, TestPlugin());
    EXPECT_EQ(server.Table().Size, c.size);
    EXPECT_EQ(server.Table().Version, c.version);
    EXPECT_EQ(server.ScriptCommandsAccepted(), c.accepted);
    // Each case needs a server of its own, since the size and version are given at its start.
    StopServer();
  }
}

// Uses a bhs library without two of the names. The plug-in shows one message box for each, with
// the name as caption; comparing the whole list also checks their order and that no other name was
// missed.
TEST_F(HostsimCore, MissingBhsNamesAreNotFoundByThePlugin) {
  StartServer({}, TestPlugin(), BinPath("bhs_missing.so"));
  std::vector<std::string> captions;
  for (const auto& box : Boxes()) {
    EXPECT_EQ(box.text, "Error getting function address from bhs.so");
    captions.push_back(box.caption);
  }
  EXPECT_EQ(captions, (std::vector<std::string>{"GetPlayerKbps", "GetPlayerBandwidth"}));
}

TEST_F(HostsimCore, RepeatedLoadAndUnloadLeaksNoHostBlocks) {
  // Counted before the first server exists and compared after every round, so a leak is reported
  // in the round that caused it instead of adding up unseen.
  size_t before = hostsim::HostAllocator::LiveBlocks();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    hostsim::Server& server = StartServer({}, TestPlugin());
    ASSERT_TRUE(server.ExecuteLine("sim join Alice"));
    ASSERT_TRUE(server.ExecuteLine("sim create Invisible_Object"));
    HostPlayer* alice = server.PlayerByName(L"Alice");
    ASSERT_NE(alice, nullptr);
    server.AttachScript(alice->Soldier, "TimerScript", "1,7,1");
    // Two seconds of game time let the script's timer run, so the blocks used by timers are part
    // of the count.
    server.AdvanceTime(2);
    StopServer();
    EXPECT_EQ(hostsim::HostAllocator::LiveBlocks(), before);
  }
}

// One server object takes three failed loads in a row: a missing plug-in, a good plug-in with a
// missing bhs library, and a library that exists but lacks the plug-in entry points. None may
// leave it marked as loaded.
TEST_F(HostsimCore, ABadPluginPathIsALoadErrorNotACrash) {
  hostsim::Server server;
  EXPECT_FALSE(server.LoadPlugin(WorkDir() + "/nothing.so", BinPath("bhs.so")));
  EXPECT_NE(server.LoadError().find("nothing.so"), std::string::npos);
  EXPECT_FALSE(server.LoadPlugin(TestPlugin(), WorkDir() + "/nobhs.so"));
  // A library that is no plug-in.
  EXPECT_FALSE(server.LoadPlugin(BinPath("bhs.so")));
  EXPECT_FALSE(server.PluginLoaded());
  server.UnloadPlugin();  // harmless
}

TEST_F(HostsimCore, ConsoleOutputIsSplitIntoLinesAndDeliveredToTheHook) {
  hostsim::Server& server = StartServer({}, TestPlugin());
  // Text without a newline is held back until a later call completes the line, so the two pieces
  // come out as one line ending in "#1...Failed".
  server.ConsoleOutput("[Brox] Connect try #1...");
  EXPECT_FALSE(ConsoleHas("[Brox] Connect try #1..."));  // the line is not complete yet
  server.ConsoleOutput("Failed\nsecond line\n");
  EXPECT_TRUE(ConsoleHas("[Brox] Connect try #1...Failed"));
  EXPECT_TRUE(ConsoleHas("second line"));
  // Searching for both lines joined by their newline also checks that they are adjacent and in
  // order.
  EXPECT_NE(server.ConsoleText().find("[Brox] Connect try #1...Failed\nsecond line\n"),
            std::string::npos);
  std::string hook = ReadFile("console_hook.txt");
  EXPECT_NE(hook.find("[Brox] Connect try #1...Failed\nsecond line\n"), std::string::npos);
  // The server's own lines reach the hook too.
  EXPECT_NE(hook.find("Level C&C_Field.mix loaded\n"), std::string::npos);
}

TEST_F(HostsimCore, ConsoleOutputFromAnotherThreadReachesTheHookAtTheNextFrame) {
  hostsim::Server& server = StartServer({}, TestPlugin());
  // Joining at once means the worker has finished before the checks, so the outcome does not
  // depend on timing.
  std::thread([&] { server.ConsoleOutput("from the worker\n"); }).join();
  EXPECT_TRUE(ConsoleHas("from the worker"));
  // The text is on the console at once, but the hook has to run on the game thread and waits for
  // RunFrame.
  EXPECT_EQ(ReadFile("console_hook.txt").find("from the worker"), std::string::npos);
  server.RunFrame();
  EXPECT_NE(ReadFile("console_hook.txt").find("from the worker"), std::string::npos);
  EXPECT_TRUE(server.ThreadViolations().empty());
}

TEST_F(HostsimCore, HostOperationsOffTheGameThreadAreViolations) {
  // The violation below is the expected result here, so the fixture is told to accept it.
  AllowThreadViolations();
  hostsim::Server& server = StartServer({}, TestPlugin());
  ASSERT_TRUE(server.ExecuteLine("sim create Invisible_Object"));
  GameObject* object = server.Objects().back();
  // Attaching the script is enough to make the probe run: its calls from the other thread are done
  // when this returns.
  server.AttachScript(object, "ThreadProbe", "");
  // ConsoleOutput is allowed from any thread, GetPlayerCount is not.
  EXPECT_EQ(server.ThreadViolations(), std::vector<std::string>{"GetPlayerCount"});
  EXPECT_TRUE(ConsoleHas("[test] from another thread"));
}

TEST_F(HostsimCore, MessageBoxesAreRecorded) {
  hostsim::Server& server = StartServer({}, TestPlugin());
  server.Bhs().ShowMessageBox("Some text", "Caption");
  // An ASSERT, because the lines below index the first box.
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, "Some text");
  EXPECT_EQ(Boxes()[0].caption, "Caption");
}

TEST(HostsimAllocator, CatchesFreesOfForeignBlocks) {
  // The counter belongs to the whole process, so the test compares with its earlier value and not
  // with zero.
  size_t before = hostsim::HostAllocator::BadFrees();
  int local = 0;
  // The address of a stack variable was never handed out by the allocator. Free has to count it
  // and leave it alone; passing it to the real heap would be undefined behaviour.
  hostsim::HostAllocator::Free(&local);
  EXPECT_EQ(hostsim::HostAllocator::BadFrees(), before + 1);
  void* block = hostsim::HostAllocator::Allocate(10);
  EXPECT_TRUE(hostsim::HostAllocator::IsLive(block));
  hostsim::HostAllocator::Free(block);
  EXPECT_FALSE(hostsim::HostAllocator::IsLive(block));
}

// Names of sections and keys are matched without regard to case and trimmed, so "[ Brox ]" and
// "[brox]" are one section. A repeated key keeps its first value, a line without '=' is skipped,
// and a key before the first section can't be looked up.
TEST(HostsimIni, ParsingRules) {
  HostIni ini = hostsim::ParseIni(
      "; comment\n"
      "# comment\n"
      "orphan=1\n"
      "[ Brox ]\n"
      "  Key = value with spaces  \n"
      "key=second\n"
      "Number=42abc\n"
      "Float=2.5\n"
      "Flag=Yes\n"
      "Off=false\n"
      "Odd=maybe\n"
      "Empty=\n"
      "no equals sign\n"
      "[brox]\n"
      "Later=ignored? no, merged\n"
      "[Other]\n"
      "Key=other\n");
  // Reading stops at the first character that is no digit: "42abc" gives 42. An empty value
  // further down gives the default, 7.
  EXPECT_EQ(hostsim::IniInt(&ini, "BROX", "number", 0), 42);
  EXPECT_FLOAT_EQ(hostsim::IniFloat(&ini, "brox", "float", 0), 2.5f);
  EXPECT_TRUE(hostsim::IniBool(&ini, "brox", "flag", false));
  EXPECT_FALSE(hostsim::IniBool(&ini, "brox", "off", true));
  // "maybe" is neither yes nor no, so the default comes back; asking with both defaults proves it.
  EXPECT_TRUE(hostsim::IniBool(&ini, "brox", "odd", true));
  EXPECT_FALSE(hostsim::IniBool(&ini, "brox", "odd", false));
  EXPECT_EQ(hostsim::IniInt(&ini, "brox", "empty", 7), 7);
  EXPECT_EQ(hostsim::IniInt(&ini, "brox", "missing", 7), 7);
  EXPECT_EQ(hostsim::IniInt(&ini, "", "orphan", 7), 7);
  char buffer[64];
  // The result is the length of the text without its terminator: "value with spaces" has 17
  // characters.
  EXPECT_EQ(hostsim::IniString(&ini, "brox", "KEY", "x", buffer, sizeof buffer), 17);
  EXPECT_STREQ(buffer, "value with spaces");  // first occurrence, trimmed
  EXPECT_EQ(hostsim::IniString(&ini, "other", "key", "x", buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "other");
  EXPECT_EQ(hostsim::IniString(&ini, "brox", "later", "", buffer, sizeof buffer), 19);
  // A null default counts as an empty string.
  EXPECT_EQ(hostsim::IniString(&ini, "brox", "missing", nullptr, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(HostsimIni, StringsAreCutWithoutSplittingUtf8) {
  HostIni ini = hostsim::ParseIni("[s]\nk=a\xC3\xA9z\n");  // "aéz"
  // The value takes 4 bytes plus the terminator, with the accented letter in bytes 2 and 3. A size
  // of 3 has room for two bytes, which would split that letter, so only "a" is kept; a size of 4
  // holds it whole.
  struct Case {
    int size;
    const char* expected;
  } cases[] = {{1, ""},          {2, "a"},          {3, "a"},
               {4, "a\xC3\xA9"}, {5, "a\xC3\xA9z"}, {64, "a\xC3\xA9z"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[64];
    // Filled with X so that a missing terminator would show up as trailing characters in the
    // comparison.
    std::memset(buffer, 'X', sizeof buffer);
    int length = hostsim::IniString(&ini, "s", "k", "", buffer, c.size);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.expected)));
  }
  char untouched = 'X';
  // With size 0 there is no room even for the terminator, so the buffer must not be touched.
  EXPECT_EQ(hostsim::IniString(&ini, "s", "k", "", &untouched, 0), 0);
  EXPECT_EQ(untouched, 'X');
}

TEST_F(HostsimCore, LoadIniReadsFilesAndReturnsNullForMissingOnes) {
  WriteConfig("Test.ini", "[A]\nb=3\n");
  hostsim::Server& server = StartServer({}, TestPlugin());
  EXPECT_EQ(server.LoadIni("config/missing.ini"), nullptr);
  HostIni* ini = server.LoadIni("config/Test.ini");
  ASSERT_NE(ini, nullptr);
  EXPECT_EQ(server.IniGetInt(ini, "a", "B", 0), 3);
  server.ReleaseIni(ini);
  HostIni* settings = server.GetSettingsIni();
  char buffer[64];
  server.IniGetString(settings, "Translated_Preset", "CnC_GDI_Harvester", "", buffer,
                      sizeof buffer);
  EXPECT_STREQ(buffer, "GDI Harvester");
  server.ReleaseIni(settings);  // not the plug-in's to release: still there
  EXPECT_EQ(server.GetSettingsIni(), settings);
}

TEST_F(HostsimCore, WideToNarrowIsUtf8InAHostBlock) {
  hostsim::Server& server = StartServer({}, TestPlugin());
  // The four characters need 1, 2, 3 and 4 bytes in UTF-8, which covers each encoding length.
  char* text = server.WideToNarrow(L"A\u00e9\u4e2d\U0001F600");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_TRUE(hostsim::HostAllocator::IsLive(text));
  // The block belongs to the caller and has to go back through the server's Free.
  server.Free(text);
  EXPECT_EQ(server.WideToNarrow(nullptr), nullptr);
}

}  // namespace
