// The SASL login machine alone: scripted server lines in, sent lines out.
#include "irc/sasl.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace brox::test {
namespace {

// Drives a SaslLogin through table-driven dialogues and three narrower tests, with no socket
// involved. Begin receives Collect and a vector as its context, so each line the machine sends
// lands in that vector during the Begin, Feed or Abandon call that caused it. The tests clear the
// vector between calls to tie an answer to one input. Order matters: Begin first, then the
// capability offer and its acknowledgement, then the challenge, and last the numeric result that
// settles Outcome and Reason.
constexpr const char* kPassword = "pw-Secret42";
// base64 of "BroxBot\0BroxBot\0pw-Secret42"
constexpr const char* kPlainBlob = "QnJveEJvdABCcm94Qm90AHB3LVNlY3JldDQy";

// One exchange: feed server, then compare the lines sent and Feed's return value. An empty sent
// list is a real expectation, that the machine stays silent, and not a skipped check.
struct Step {
  std::string server;             // a line from the server
  std::vector<std::string> sent;  // what the machine must send in answer
  // Defaults to true so that rows spell out only the lines Feed must leave to other handlers, such
  // as PING, NOTICE or the 001 welcome.
  bool consumed = true;           // Feed's answer
};

// The steps run in order on a fresh SaslLogin; outcome and reason are checked once, after the last
// step. A row may stop halfway and expect Pending.
struct Dialogue {
  const char* name;
  SaslMechanism mechanism;
  const char* account;
  std::vector<Step> steps;
  SaslOutcome outcome;
  const char* reason;  // part of Reason(); "" for none
};

// The context must be the vector given to Begin, since the cast is unchecked. push_back builds a
// std::string from the line, so the pointer need only be valid during the call.
void Collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// Here the challenge arrives as ":+", the trailing-parameter form, while other tests send a bare
// "+"; both must draw the same answer.
const std::vector<Step> kOffer = {
    {":irc.test CAP * LS :multi-prefix sasl=PLAIN,EXTERNAL", {"CAP REQ :sasl"}},
    {":irc.test CAP * ACK :sasl", {"AUTHENTICATE PLAIN"}},
    {"AUTHENTICATE :+", {std::string("AUTHENTICATE ") + kPlainBlob}},
};

// Works on a copy of kOffer, so the shared opening stays unchanged for the next row.
std::vector<Step> OfferThen(std::vector<Step> rest) {
  std::vector<Step> steps = kOffer;
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// Covers success, refusal, missing support and unfinished logins, each on its own machine so that
// no state carries over from one row to the next.
TEST(SaslLogin, DialoguesEndAsTheServerSays) {
  // An asterisk after LS means more capability lines follow, so that step expects no answer yet. A
  // bare "sasl" without a mechanism list is enough to request it, but a list lacking ours ends
  // negotiation with CAP END. In the 908 row the mechanism list draws no reply; the following 904
  // triggers CAP END, yet the reason must still cite 908, the more specific cause.
  const std::vector<Dialogue> dialogues = {
      {"plain login succeeds", SaslMechanism::Plain, "BroxBot",
       OfferThen({{":irc.test 900 BroxBot BroxBot!b@h BroxBot :You are now logged in", {}},
                  {":irc.test 903 BroxBot :SASL authentication successful", {"CAP END"}}}),
       SaslOutcome::LoggedIn, ""},
      {"wrong password is refused", SaslMechanism::Plain, "BroxBot",
       OfferThen({{":irc.test 904 BroxBot :SASL authentication failed", {"CAP END"}}}),
       SaslOutcome::Failed, "did not accept the account and password (904)"},
      {"too long", SaslMechanism::Plain, "BroxBot",
       OfferThen({{":irc.test 905 BroxBot :SASL message too long", {"CAP END"}}}),
       SaslOutcome::Failed, "(905)"},
      {"mechanism list then failure",
       SaslMechanism::Plain,
       "BroxBot",
       {{":irc.test CAP * LS :sasl", {"CAP REQ :sasl"}},
        {":irc.test CAP * ACK :sasl", {"AUTHENTICATE PLAIN"}},
        {":irc.test 908 BroxBot EXTERNAL :are available SASL mechanisms", {}},
        {":irc.test 904 BroxBot :SASL authentication failed", {"CAP END"}}},
       SaslOutcome::Failed,
       "does not offer SASL PLAIN (908)"},
      {"server without sasl",
       SaslMechanism::Plain,
       "BroxBot",
       {{":irc.test CAP * LS :multi-prefix away-notify", {"CAP END"}}},
       SaslOutcome::Unavailable,
       "does not offer SASL"},
      {"sasl offered on the last of several lines",
       SaslMechanism::Plain,
       "BroxBot",
       {{":irc.test CAP * LS * :multi-prefix away-notify", {}},
        {":irc.test CAP * LS :account-notify sasl=PLAIN", {"CAP REQ :sasl"}},
        {":irc.test CAP BroxBot ACK :sasl ", {"AUTHENTICATE PLAIN"}}},
       SaslOutcome::Pending,
       ""},
      {"our mechanism is not in the offer",
       SaslMechanism::Plain,
       "BroxBot",
       {{":irc.test CAP * LS :sasl=EXTERNAL,SCRAM-SHA-256", {"CAP END"}}},
       SaslOutcome::Unavailable,
       "does not offer SASL PLAIN"},
      {"capability refused",
       SaslMechanism::Plain,
       "BroxBot",
       {{":irc.test CAP * LS :sasl", {"CAP REQ :sasl"}},
        {":irc.test CAP * NAK :sasl", {"CAP END"}}},
       SaslOutcome::Failed,
       "refused the sasl capability"},
      {"server without CAP gets no CAP END",
       SaslMechanism::Plain,
       "BroxBot",
       {{":irc.test 421 * CAP :Unknown command", {}}},
       SaslOutcome::Unavailable,
       "does not know CAP"},
      {"welcome before any answer ends the login and is not consumed",
       SaslMechanism::Plain,
       "BroxBot",
       {{":irc.test 001 BroxBot :Welcome", {}, false}},
       SaslOutcome::Unavailable,
       "without SASL"},
      {"external with the certificate's own account",
       SaslMechanism::External,
       "",
       {{"CAP * LS :sasl=PLAIN,EXTERNAL", {"CAP REQ :sasl"}},
        {"CAP * ACK sasl", {"AUTHENTICATE EXTERNAL"}},
        {"AUTHENTICATE +", {"AUTHENTICATE +"}},
        {":irc.test 903 * :SASL authentication successful", {"CAP END"}}},
       SaslOutcome::LoggedIn,
       ""},
      {"external names the account",
       SaslMechanism::External,
       "BroxBot",
       {{"CAP * LS :sasl", {"CAP REQ :sasl"}},
        {"CAP * ACK :sasl", {"AUTHENTICATE EXTERNAL"}},
        {"AUTHENTICATE +", {"AUTHENTICATE QnJveEJvdA=="}},
        {":irc.test 904 * :SASL authentication failed", {"CAP END"}}},
       SaslOutcome::Failed,
       "did not accept the client certificate (904)"},
      {"unrelated lines pass through",
       SaslMechanism::Plain,
       "BroxBot",
       {{":irc.test NOTICE * :*** Looking up your hostname...", {}, false},
        {"PING :irc.test", {}, false},
        {":irc.test CAP * LS :sasl", {"CAP REQ :sasl"}}},
       SaslOutcome::Pending,
       ""},
  };
  for (const Dialogue& dialogue : dialogues) {
    SCOPED_TRACE(dialogue.name);
    std::vector<std::string> sent;
    SaslLogin login;
    // sent is declared before login and so outlives it, which matters because the machine holds
    // its address as the callback context.
    login.Begin(dialogue.mechanism, dialogue.account, kPassword, Collect, &sent);
    // Begin itself must send the opening request, before any server line. ASSERT stops the whole
    // test here, so later rows do not run if this fails.
    ASSERT_EQ(sent, std::vector<std::string>{"CAP LS 302"});
    for (const Step& step : dialogue.steps) {
      SCOPED_TRACE(step.server);
      // Without this, lines from Begin or an earlier step would be counted as answers to this one.
      sent.clear();
      EXPECT_EQ(login.Feed(step.server.c_str()), step.consumed);
      EXPECT_EQ(sent, step.sent);
    }
    EXPECT_EQ(login.Outcome(), dialogue.outcome);
    // A substring match, so rows pin only the telling part of the text. An empty expected reason
    // is found at position 0 and therefore passes whatever Reason returns.
    EXPECT_NE(std::string(login.Reason()).find(dialogue.reason), std::string::npos)
        << login.Reason();
    // Reason must not contain the password, whatever the outcome.
    EXPECT_EQ(std::string(login.Reason()).find(kPassword), std::string::npos);
  }
}

// Once 903 has settled the login, Feed must return false even for lines it would have consumed
// earlier, and a late 904 must not turn LoggedIn into Failed.
TEST(SaslLogin, EndedLoginIgnoresFurtherLines) {
  std::vector<std::string> sent;
  SaslLogin login;
  login.Begin(SaslMechanism::Plain, "BroxBot", kPassword, Collect, &sent);
  login.Feed(":irc.test CAP * LS :sasl");
  login.Feed(":irc.test CAP * ACK :sasl");
  login.Feed("AUTHENTICATE +");
  login.Feed(":irc.test 903 BroxBot :SASL authentication successful");
  sent.clear();
  // A second challenge or result after the end sends nothing, and the welcome
  // goes to the normal handler.
  EXPECT_FALSE(login.Feed("AUTHENTICATE +"));
  EXPECT_FALSE(login.Feed(":irc.test 904 BroxBot :SASL authentication failed"));
  EXPECT_FALSE(login.Feed(":irc.test 001 BroxBot :Welcome"));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(login.Outcome(), SaslOutcome::LoggedIn);
}

// The first Abandon ends the login and fixes the reason; the second must neither send another CAP
// END nor replace that text.
TEST(SaslLogin, AbandonSendsCapEndOnce) {
  std::vector<std::string> sent;
  SaslLogin login;
  login.Begin(SaslMechanism::Plain, "BroxBot", kPassword, Collect, &sent);
  login.Feed(":irc.test CAP * LS :sasl");
  // Drops the CAP LS and CAP REQ lines, leaving only what Abandon sends.
  sent.clear();
  login.Abandon("no answer in time");
  login.Abandon("again");
  EXPECT_EQ(sent, std::vector<std::string>{"CAP END"});
  EXPECT_EQ(login.Outcome(), SaslOutcome::Failed);
  EXPECT_STREQ(login.Reason(), "no answer in time");
}

// Regression: a payload whose base64 form fills its last 400-character line
// exactly must be followed by "AUTHENTICATE +", or the server waits for more.
TEST(SaslLogin, PayloadFillingWholeLinesEndsWithPlus) {
  // Lengths only; the test builds the strings. For 100/99 the payload is 2 * 100 + 99 + 2 = 301
  // bytes, which encodes to 4 * 101 = 404 characters and splits into 400 and 4. For 100/98 it is
  // 300 bytes and exactly 400 characters, so the closing "+" appears as a line of length 1.
  struct Case {
    size_t account;
    size_t password;
    std::vector<size_t> lines;  // lengths of the AUTHENTICATE payloads
  };
  // base64 length = 4 * ceil((2 * account + password + 2) / 3)
  const std::vector<Case> cases = {
      {100, 98, {400, 1}},       // exactly 400: "+" follows
      {100, 99, {400, 4}},       // 401: a short second line
      {250, 98, {400, 400, 1}},  // exactly 800
      {7, 11, {36}},             // the usual short login
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.account << "/" << c.password);
    std::string account(c.account, 'A');
    std::string password(c.password, 'p');
    std::vector<std::string> sent;
    SaslLogin login;
    login.Begin(SaslMechanism::Plain, account.c_str(), password.c_str(), Collect, &sent);
    login.Feed("CAP * LS :sasl");
    login.Feed("CAP * ACK :sasl");
    sent.clear();
    login.Feed("AUTHENTICATE +");
    std::vector<size_t> lengths;
    std::string joined;
    for (const std::string& line : sent) {
      // rfind with position 0 can match only at the start, which makes it a prefix test. The 13
      // below is the length of that prefix, including its space.
      ASSERT_EQ(line.rfind("AUTHENTICATE ", 0), 0u) << line;
      std::string payload = line.substr(13);
      lengths.push_back(payload.size());
      // A lone "+" is a marker and not data; joining it would spoil the base64 groups of four.
      if (payload != "+") joined += payload;
    }
    EXPECT_EQ(lengths, c.lines);
    // The joined payload decodes to authzid NUL authcid NUL password.
    std::vector<unsigned char> decoded(joined.size());
    // Decoding the joined text shows that the split lost or reordered nothing, which the lengths
    // alone cannot prove.
    int size =
        EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                        static_cast<int>(joined.size()));
    ASSERT_GT(size, 0);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three:
    // 303 for the 301-byte case. The true length is therefore computed from the inputs.
    size_t length = 2 * c.account + c.password + 2;
    // The explicit length keeps the embedded NULs, at which a plain C string conversion would
    // stop.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.data()), length),
              account + '\0' + account + '\0' + password);
  }
}

}  // namespace
}  // namespace brox::test
