// Purchases reported to the administrators' channels: the buyer's colour,
// the article, failed purchases left out; the public channel hears none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

// Plays six purchases for two players through one running server and compares what both IRC
// channels received after each of them.
TEST(PurchaseAnnouncements, GoToTheAdministratorsWithTheirArticleAndNotWhenTheyFail) {
  BroxWorld world;
  BROX_START_WORLD(world);
  hostsim::Server& server = world.Server();
  int gdi = server.Connect(L"Chris", "127.0.0.2", 1);
  // A name with a printf conversion and both kinds of quote: the expected texts hold it unchanged,
  // so formatting or quoting that altered it would fail the test.
  int nod = server.Connect(L"Q%s\"'", "127.0.0.3", 0);
  ASSERT_GT(gdi, 0);
  ASSERT_GT(nod, 0);
  // The output restarts once players are in; their join reports come first.
  ASSERT_TRUE(
      AwaitTexts(world, world.Admin(), kAdminChannel, JoinReportTexts({"Chris", "Q%s\"'"}, true)));
  // One purchase: the player id from Connect, the preset, the credits held beforehand and the
  // exact admin channel messages expected. An empty list also means that the purchase itself must
  // fail.
  struct Case {
    int buyer;
    const char* preset;
    int credits;
    // The literals are split after \x03 because a hex escape takes in every hex digit that
    // follows: "\x034Q" would be the single character 0x34 and then Q, not the colour byte and a
    // 4.
    std::vector<std::string> said;
  } cases[] = {
      {gdi,
       "CnC_GDI_Humm-vee",
       1000,
       {"PRIVMSG \x03"
        "8Chris bought a Humm-vee\x03"}},
      {gdi,
       "CnC_GDI_Engineer_2SF",
       1000,
       {"PRIVMSG \x03"
        "8Chris bought a Hotwire\x03"}},
      {gdi,
       "CnC_POW_IonCannonBeacon_Player",
       1000,
       {"PRIVMSG \x03"
        "8Chris bought an Ion Cannon Beacon\x03"}},
      {nod,
       "CnC_Nod_Light_Tank",
       1000,
       {"PRIVMSG \x03"
        "4Q%s\"' bought a Light Tank\x03"}},
      {nod,
       "CnC_Nod_Engineer_0",
       0,
       {"PRIVMSG \x03"
        "4Q%s\"' bought an Engineer\x03"}},
      {nod, "CnC_Nod_Flame_Tank", 10, {}},  // too poor: the purchase fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    // Set again for each row, so the price of an earlier purchase does not carry over to the next
    // one.
    server.SetPlayerMoney(c.buyer, static_cast<float>(c.credits));
    // Late lines of the previous purchase are taken in before the sizes below are noted; otherwise
    // they would count as answers to this one.
    world.Admin().Collect(std::chrono::milliseconds(30));
    world.Public().Collect(std::chrono::milliseconds(30));
    size_t adminFrom = world.Admin().Received().size();
    size_t publicFrom = world.Public().Received().size();
    // The expected result comes from the message list: the Flame Tank row at 10 credits has none,
    // so Buy must return false.
    EXPECT_EQ(server.Buy(c.buyer, c.preset), !c.said.empty());
    EXPECT_EQ(AwaitMessages(world, world.Admin(), kAdminChannel, adminFrom, c.said.size()), c.said);
    // Checked after the wait on the admin channel, which gives a stray public message time to
    // arrive.
    EXPECT_TRUE(MessagesTo(world.Public(), kPublicChannel, publicFrom).empty());
  }
}

}  // namespace
}  // namespace brox::test
