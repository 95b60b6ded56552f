// The bot's own lines are never taken for somebody's when the server (with
// echo-message) or a bouncer sends them back: under its nick in any letter
// case of the server's case mapping, or under the nick it has just left with
// a text it sent.
#include "irc/irc_state_fixture.h"

namespace brox::test {
namespace {

std::vector<std::string> DispatchedTexts() {
  std::vector<std::string> texts;
  for (const DispatchedMessage& message : DispatchedMessages())
    texts.push_back(message.Nick + ": " + message.Text);
  return texts;
}

TEST_F(StateWireTest, TheBotsOwnLinesComingBackReachNoDispatcher) {
  Reconnect("Brox[1]");
  Deliver(Welcome("Brox[1]") + ":Brox[1]!u@h JOIN :#public\r\n" +
          ":irc.test 353 Brox[1] = #public :Brox[1] Plain\r\n" +
          ":irc.test 366 Brox[1] #public :End of NAMES list\r\n");
  DispatchedMessages().clear();
  IrcPrivmsg("#public", "relayed from the game");
  PumpUntilSent("PRIVMSG #public :relayed from the game\n");
  struct Case {
    const char* what;
    std::string lines;
    std::vector<std::string> dispatched;  // since the case before
  } cases[] = {
      {"an echo under its nick", ":Brox[1]!u@h PRIVMSG #public :relayed from the game\r\n", {}},
      {"an echo under its nick in another case (rfc1459: [] are {})",
       ":BROX{1}!u@h PRIVMSG #public :!gameover\r\n",
       {}},
      {"somebody else saying the same text is heard",
       ":Plain!u@h PRIVMSG #public :relayed from the game\r\n",
       {"Plain: relayed from the game"}},
      {"after a nick change, the echo of a line sent before it under the old nick",
       ":Brox[1]!u@h NICK :BroxBot\r\n"
       ":Brox[1]!u@h PRIVMSG #public :relayed from the game\r\n",
       {}},
      {"its new nick is its own", ":broxbot!u@h PRIVMSG #public :anything\r\n", {}},
      // Whoever takes the old nick then is somebody else (he must join first).
      {"a newcomer under the old nick with a text of his own is heard",
       ":Brox[1]!u@h JOIN #public\r\n:Brox[1]!u@h PRIVMSG #public :I am new here\r\n",
       {"Brox[1]: I am new here"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DispatchedMessages().clear();
    Deliver(c.lines);
    EXPECT_EQ(DispatchedTexts(), c.dispatched);
  }
}

}  // namespace
}  // namespace brox::test
