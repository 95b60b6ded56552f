// IRC commands through a real ngircd: channel messages of members reach the
// dispatcher, triggers match without regard to case, both the channel status
// and the moderator entry must reach a command's access, refusals are notices,
// and lines from strangers run nothing they do not name.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commands/command_world.h"

namespace brox::test {
namespace {

constexpr const char* kVersionReply = "PRIVMSG Brox version 0.6.1 written by Marlo.";

// The greeting the bot says in each channel it joins, whenever that is.
bool IsGreeting(const std::string& message) {
  return message.find(" is here. Type !help for the commands.") != std::string::npos;
}

// Says `text` in the public channel as `user` and returns what the channel
// (as `user` reads it) and `user` himself got from the plug-in for it. The
// user then types !killme, which the plug-in answers on IRC with a reply
// naming him; the answers are the messages before that reply. The plug-in
// answers lines in the order they came, on one connection, so once his
// marker's reply is in, every answer to `text` is in too, and so is an
// answer there should not have been.
struct Answer {
  std::vector<std::string> channel;  // PRIVMSG/NOTICE texts to kPublicChannel
  std::vector<std::string> notices;  // texts sent to the user's nick
};

// The marker replies the plug-in has been asked for in one world, by text,
// and how many times.
using Markers = std::map<std::string, size_t>;

Answer Say(BroxWorld& world, Markers& markers, IrcTestClient& user, const std::string& text) {
  // Every earlier line, by anybody, was answered before its marker's reply:
  // once this user has all of those, what follows belongs to this line.
  EXPECT_TRUE(world.RunUntil([&] {
    user.Collect(std::chrono::milliseconds(2));
    std::vector<std::string> all = MessagesTo(user, kPublicChannel);
    for (const auto& [reply, count] : markers)
      if (static_cast<size_t>(std::count(all.begin(), all.end(), reply)) < count) return false;
    return true;
  })) << "earlier answers did not arrive before "
      << text;
  const size_t from = user.Received().size();
  user.Send(std::string("PRIVMSG ") + kPublicChannel + " :" + text);
  user.Send(std::string("PRIVMSG ") + kPublicChannel + " :!killme");
  const std::string marker = "PRIVMSG " + user.Nick() + ", !killme can only be used in game.";
  ++markers[marker];
  // The index of the line that carried the marker's reply.
  size_t end = from;
  EXPECT_TRUE(world.RunUntil([&] {
    user.Collect(std::chrono::milliseconds(2));
    for (end = from; end < user.Received().size(); ++end) {
      std::vector<std::string> rest = MessagesTo(user, kPublicChannel, end);
      if (!rest.empty() && rest.front() == marker &&
          MessagesTo(user, kPublicChannel, end + 1).size() < rest.size())
        return true;
    }
    return false;
  })) << "no reply to the marker after "
      << text;
  // The messages of the lines from `from` to `end`.
  auto before = [&](const std::string& target) {
    std::vector<std::string> all = MessagesTo(user, target, from);
    all.resize(all.size() - MessagesTo(user, target, end).size());
    return all;
  };
  Answer answer;
  for (std::string& message : before(kPublicChannel))
    if (!IsGreeting(message)) answer.channel.push_back(std::move(message));
  answer.notices = before(user.Nick());
  return answer;
}

TEST(IrcCommands, TriggersMatchWithoutRegardToCaseAndOnlyWithTheirMark) {
  BroxWorld world(ChatWorld({{"Brox.ini", "website", "Trigger", "!website site"}}, {{"Plain", 0}}));
  BROX_START_WORLD(world);
  Markers markers;
  IrcTestClient& plain = world.User("Plain");
  struct Case {
    const char* text;
    std::vector<std::string> channel;
  } cases[] = {
      {"!version", {kVersionReply}},
      {"!VERSION", {kVersionReply}},
      {"!VeRsIoN with extra words", {kVersionReply}},
      {"!WEBSITE", {"PRIVMSG https://www.example.org/"}},
      {"site", {}},  // a trigger without "!" never runs on IRC
      {"!versions", {}},
      {" !version", {}},
      {"hello !version", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Answer answer = Say(world, markers, plain, c.text);
    EXPECT_EQ(answer.channel, c.channel);
    EXPECT_TRUE(answer.notices.empty());
  }
}

TEST(IrcCommands, BothTheChannelStatusAndTheModeratorEntryMustReachTheCommandsAccess) {
  BroxWorld world(ChatWorld(
      {
          {"Brox.ini", "version", "Access", "+"},
          {"Brox.ini", "Moderators", "01", "GameMod ModOnly ~"},
          {"Brox.ini", "Moderators", "02", "GameBoth BOTH +"},  // nick without regard to case
          {"Brox.ini", "Moderators", "03", "GameHalf HalfMod %"},
          {"Brox.ini", "Moderators", "04", ""},
      },
      {{"OpOnly", '@'}, {"ModOnly", 0}, {"Both", '+'}, {"HalfMod", '~'}, {"Plain", 0}}));
  BROX_START_WORLD(world);
  Markers markers;
  struct Case {
    const char* nick;
    const char* text;
    bool runs;
  } cases[] = {
      {"OpOnly", "!version", false},   // @ in the channel, no moderator entry
      {"ModOnly", "!version", false},  // founder entry, no channel status
      {"Both", "!version", true},     {"HalfMod", "!version", true}, {"Plain", "!version", false},
      {"Plain", "!website", true},  // a command without access is open to every member
      {"OpOnly", "!website", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nick) + " " + c.text);
    IrcTestClient& user = world.User(c.nick);
    Answer answer = Say(world, markers, user, c.text);
    if (c.runs) {
      EXPECT_EQ(answer.channel.size(), 1u);
      EXPECT_TRUE(answer.notices.empty());
    } else {
      EXPECT_TRUE(answer.channel.empty());
      EXPECT_EQ(answer.notices, std::vector<std::string>{std::string("NOTICE Sorry ") + c.nick +
                                                         ", you are not allowed to use !version."});
    }
  }
}

TEST(IrcCommands, ASharedTriggerRunsTheFirstCommandTheSpeakerMayRunAfterARefusalForEachBefore) {
  BroxWorld world(ChatWorld({{"Brox.ini", "version", "Trigger", "!Info !info"},
                             {"Brox.ini", "version", "Access", "@"},
                             {"Brox.ini", "website", "Trigger", "!info"},
                             {"Brox.ini", "Moderators", "01", "GameOp Op @"},
                             {"Brox.ini", "Moderators", "02", ""}},
                            {{"Op", '@'}, {"Plain", 0}}));
  BROX_START_WORLD(world);
  Markers markers;
  // Each equal trigger of the refused command gets its own notice.
  Answer plain = Say(world, markers, world.User("Plain"), "!INFO");
  EXPECT_EQ(plain.notices,
            (std::vector<std::string>{"NOTICE Sorry Plain, you are not allowed to use !Info.",
                                      "NOTICE Sorry Plain, you are not allowed to use !info."}));
  EXPECT_EQ(plain.channel, std::vector<std::string>{"PRIVMSG https://www.example.org/"});
  // The first command the speaker may run is the only one that runs.
  Answer op = Say(world, markers, world.User("Op"), "!info");
  EXPECT_TRUE(op.notices.empty());
  EXPECT_EQ(op.channel, std::vector<std::string>{kVersionReply});
}

// Lines from strangers: nothing may crash, end the link, start another IRC
// line, or run a command the line does not name.
TEST(IrcCommands, StrangersLinesRunNothingTheyDoNotName) {
  BroxWorld world(ChatWorld({}, {{"Plain", 0}}));
  BROX_START_WORLD(world);
  Markers markers;
  IrcTestClient& plain = world.User("Plain");
  const std::string lines[] = {
      "!",
      "! version",
      "!!version",
      "!\x03"
      "4version",
      "!version\x01"
      "ACTION",
      "!rules%s%n%s",
      "!" + std::string(400, 'x'),
      std::string("!ver\xff\xfe") + "sion",
      "!'; DROP TABLE Bans; --",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 40));
    Answer answer = Say(world, markers, plain, line);
    EXPECT_TRUE(answer.channel.empty());
    EXPECT_TRUE(answer.notices.empty());
  }
  // Extra words, even long ones, are ignored by a command that takes none;
  // the reply is one line.
  Answer answer = Say(world, markers, plain,
                      "!version " + std::string(300, 'y') +
                          " \x03"
                          "4x\x02");
  EXPECT_EQ(answer.channel, std::vector<std::string>{kVersionReply});
  // The rules went nowhere in game either.
  EXPECT_EQ(world.Server().ConsoleText().find("Map rules:"), std::string::npos);
}

}  // namespace
}  // namespace brox::test
