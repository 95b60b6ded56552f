// Boots (bans, kicks, refusals at the join) that a map load falls into: the
// kick still comes on the next map, and only to the player it was meant for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

bool Saw(hostsim::Server& server, const std::wstring& name, const std::string& text) {
  for (const std::string& line : server.PlayerLogLines(name))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

struct BootCase {
  const char* what;
  // Starts the boot of the player named Target; returns his id.
  std::function<int(BroxWorld&, int mod)> begin;
  const char* shown;  // the text he sees before the kick; null: no boot
};

// Each boot begins half a second before a game over, so the map load comes
// between its start and its kick (1.5 s).
TEST(PendingBoot, AMapLoadBetweenTheBootAndTheKickLosesNoKick) {
  auto says = [](BroxWorld& world, int id, const std::wstring& text) {
    world.Server().Chat(id, 0, text);
  };
  const BootCase cases[] = {
      {"a ban",
       [&](BroxWorld& world, int mod) {
         int id = world.Server().Connect(L"Target", "127.0.0.3", 1, kColourClient);
         says(world, mod, L"!ban Target cheating");
         return id;
       },
       "[admin] You were banned by Mod for 'cheating'"},
      {"a boot",
       [&](BroxWorld& world, int mod) {
         int id = world.Server().Connect(L"Target", "127.0.0.3", 1, kColourClient);
         says(world, mod, L"!boot Target camping");
         return id;
       },
       "[admin] camping"},
      {"a banned player's join",
       [](BroxWorld& world, int) {
         world.SqlExec(
             "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Target', '10.9.9.9', 'Mod', "
             "'spam', 1);");
         return world.Server().Connect(L"Target", "127.0.0.3", 1, kColourClient);
       },
       "[admin] You were banned by Mod for: spam"},
      {"an outdated client's join",
       [](BroxWorld& world, int) {
         return world.Server().Connect(L"Target", "127.0.0.3", 1, 2.5f);
       },
       "[admin] The minimum required custom scripts.dll is 2.60."},
      // The boot script attached by anyone else (a map, another plug-in).
      {"a BroxBoot script on an object of the map",
       [](BroxWorld& world, int) {
         hostsim::Server& server = world.Server();
         int id = server.Connect(L"Target", "127.0.0.3", 1, kColourClient);
         GameObject* object = server.CreateObject("Invisible_Object", Vector3{3, 4, 0});
         server.AttachScript(object, "BroxBoot", (std::to_string(id) + ",go, now").c_str());
         EXPECT_TRUE(server.IsValidObject(object));  // the script leaves its object alone
         EXPECT_TRUE(server.ScriptNames(object).empty());
         return id;
       },
       "[admin] go, now"},
      // He leaves before the kick and somebody takes his id under the same
      // name: the boot was not meant for the newcomer.
      {"a boot whose player left",
       [&](BroxWorld& world, int mod) {
         int id = world.Server().Connect(L"Target", "127.0.0.3", 1, kColourClient);
         says(world, mod, L"!boot Target camping");
         world.Run(0.2);
         world.Server().Disconnect(id);
         return world.Server().Connect(L"Target", "127.0.0.4", 1, kColourClient);
       },
       nullptr},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.what);
    BroxWorld world(OfflineChatWorld({{"Brox.ini", "Brox", "Require_scripts", "2.6"}}));
    ASSERT_TRUE(world.Start()) << world.Error();
    hostsim::Server& server = world.Server();
    int mod = server.Connect(L"Mod", "127.0.0.2", 0, kColourClient);
    ASSERT_GT(mod, 0);
    ASSERT_TRUE(SetRecord(mod, '@'));
    world.Run(1.0);
    int target = c.begin(world, mod);
    ASSERT_GT(target, 0);
    world.Run(0.5);
    ASSERT_NE(server.PlayerByName(L"Target"), nullptr) << "kicked before the game over";
    server.EndGame(2);
    if (c.shown) {
      EXPECT_TRUE(world.RunUntil([&] { return server.PlayerByName(L"Target") == nullptr; }));
      EXPECT_TRUE(Saw(server, L"Target", c.shown)) << c.shown;
      // Kicked once, and his name let in again at once.
      EXPECT_FALSE(server.IsKicked(L"Target"));
      int kicks = 0;
      for (const std::string& line : server.PlayerLogLines(L"Target"))
        if (line.find("[kicked]") != std::string::npos) ++kicks;
      EXPECT_EQ(kicks, 1);
    } else {
      world.Run(3.0);
      EXPECT_EQ(server.PlayerByName(L"Target") ? server.PlayerByName(L"Target")->Id : -1, target);
      EXPECT_FALSE(Saw(server, L"Target", "[admin]"));
      EXPECT_FALSE(Saw(server, L"Target", "[kicked]"));
    }
    EXPECT_NE(server.PlayerByName(L"Mod"), nullptr);
  }
}

}  // namespace
}  // namespace brox::test
