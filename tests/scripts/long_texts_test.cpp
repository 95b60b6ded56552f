// Texts at the console's limit reach the player shortened, never not at all:
// pages, private messages and kick reasons in hostsim, with the plug-in's
// chat dispatcher and a real ngircd.
#include <string>
#include <vector>

#include "commands/ban_world.h"

namespace brox::test {
namespace {

constexpr size_t kConsoleLimit = 255;

// What a player sees of `text` sent with the console command prefix `prefix`:
// the longest start that fits the limit with it, at a character boundary.
std::string Fitted(const std::string& prefix, const std::string& text) {
  size_t room = kConsoleLimit - prefix.size();
  if (text.size() <= room) return text;
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

class LongTexts : public BanWorldTest {
 protected:
  void SetUp() override {
    StartWorld();
    if (IsSkipped() || HasFatalFailure()) return;
    alice_ = Join(L"Alice", "127.0.0.3");
    bob_ = Join(L"Bob", "127.0.0.4");
    old_ = Server().Connect(L"Oldclient", "127.0.0.5", -1, 0.0f);  // reports no scripts version
    ASSERT_GT(alice_, 0);
    ASSERT_GT(bob_, 0);
    ASSERT_GT(old_, 0);
  }
  std::string Colour(int id) const { return "cmsgp " + std::to_string(id) + " 0,255,0 "; }

  int alice_ = -1;
  int bob_ = -1;
  int old_ = -1;
};

// A private message, coloured or plain, of any length up to what the chat
// holds: the receiver gets its start (and his page sound), whole characters
// only. Before, a text that filled the page left the colour page out and
// only the sound came.
TEST_F(LongTexts, APrivateMessageOfAnyLengthArrivesCut) {
  const std::string e = "\xc3\xa9";  // two bytes
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += e;
  struct Case {
    const char* what;
    std::string text;
    bool colour;  // to Bob, who gets coloured pages, or to the old client
  } cases[] = {
      {"short", "see you at the bridge", true},
      {"230 characters", std::string(230, 'x'), true},
      {"240 characters to an old client", std::string(240, 'y'), false},
      {"two-byte characters over the limit", accents, true},
      {"two-byte characters to an old client", accents + "z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const wchar_t* to = c.colour ? L"Bob" : L"Oldclient";
    const int receiver = c.colour ? bob_ : old_;
    size_t seen = Server().PlayerLogLines(to).size();
    EXPECT_FALSE(Server().Chat(alice_, 2, hostsim::Widen(c.text), receiver));
    const std::string page = "[PM] Alice: " + c.text;
    const std::vector<std::string> got = SeenSince(Server(), to, seen);
    if (c.colour) {
      EXPECT_EQ(Starting(got, "[page"),
                std::vector<std::string>{std::string(kPage) + Fitted(Colour(receiver), page)});
      EXPECT_EQ(Starting(got, "[sound]").size(), 1u);
    } else {
      EXPECT_EQ(got, std::vector<std::string>{
                         "[page] " + Fitted("ppage " + std::to_string(receiver) + " ", page)});
    }
  }
}

// A command's confirmation longer than a page holds is shown cut.
TEST_F(LongTexts, ALongSetjoinIsConfirmed) {
  const std::string text(240, 'j');
  size_t seen = Server().PlayerLogLines(L"Mod").size();
  Server().Chat(mod_, 0, hostsim::Widen("!setjoin " + text));
  EXPECT_EQ(
      Starting(SeenSince(Server(), L"Mod", seen), "[page"),
      std::vector<std::string>{std::string(kPage) +
                               Fitted(Colour(mod_), "Your join message was set to: " + text)});
}

// A long kick reason: he is shown its start, then kicked.
TEST_F(LongTexts, ALongBootReasonIsShownBeforeTheKick) {
  std::string reason;
  for (int i = 0; reason.size() < 349; ++i) reason += "w\xc3\xa9rd" + std::to_string(i) + " ";
  reason.resize(349);
  EXPECT_TRUE(ModSays(hostsim::Widen("!boot Bob " + reason)).empty());
  ASSERT_TRUE(GoneSoon(L"Bob"));
  const std::string shown = Fitted("pamsg " + std::to_string(bob_) + " ", reason);
  EXPECT_LT(shown.size(), reason.size());
  EXPECT_EQ(Starting(Server().PlayerLogLines(L"Bob"), "[admin]"),
            std::vector<std::string>{"[admin] " + shown});
  EXPECT_TRUE(SeenHas(L"Bob", "[kicked]"));
}

}  // namespace
}  // namespace brox::test
