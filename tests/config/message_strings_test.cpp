// The operator's message texts: which keys load, and the placeholders.
#include "settings/message_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "config/in_process_host.h"
#include "runtime/heap.h"

using namespace brox;

namespace {

class MessageStrings : public brox_test::InProcessHost {
 protected:
  // The slots that hold a text of `file` after loading it (not a built-in one).
  std::string LoadedSlots(const std::string& file) {
    WriteConfig("Strings.ini", file);
    FreeMessageStrings();
    LoadMessageStrings();
    std::string slots;
    for (int n = 1; n <= kMessageSlots; ++n) {
      const char* text = GetMessageString(n);
      if (text[0] == '\0' || text == BuiltInMessageString(n)) continue;
      if (!slots.empty()) slots += ",";
      slots += std::to_string(n);
    }
    return slots;
  }
  std::string Expand(int n, const char* nick, const char* command) {
    char* text = ExpandMessage(n, nick, command);
    std::string copy = text;
    BroxFree(text);
    return copy;
  }
};

// Both ends are included, and the section header is left to the caller. Numbers are padded to two
// digits: 1 gives "01=text 1", while 100 gives the three-digit key "100=text 100".
std::string NumberedKeys(int from, int to) {
  std::string text;
  for (int n = from; n <= to; ++n) {
    char line[32];
    std::snprintf(line, sizeof line, "%.2d=text %d\n", n, n);
    text += line;
  }
  return text;
}

TEST_F(MessageStrings, LoadsTheRunOfKeysFrom01) {
  struct Case {
    const char* name;
    std::string file;
    std::string slots;
  };
  // Loading stops at the first key that is missing, empty or blank: with 06 absent, 07 is not
  // loaded although it stands in the file.
  const Case cases[] = {
      {"01 to 05 and 07", "[Strings]\n" + NumberedKeys(1, 5) + "07=seven\n", "1,2,3,4,5"},
      {"03 empty", "[Strings]\n01=a\n02=b\n03=\n04=d\n", "1,2"},
      {"03 only blanks", "[Strings]\n01=a\n02=b\n03=   \n04=d\n", "1,2"},
      {"120 keys", "[Strings]\n" + NumberedKeys(1, 120),
       [] {
         // Of the 120 keys only 01 to 99 have a slot, so the expected list ends at 99.
         std::string all;
         for (int n = 1; n <= 99; ++n) all += (n > 1 ? "," : "") + std::to_string(n);
         return all;
       }()},
      {"keys of another section", "[Other]\n01=x\n[Strings]\n02=y\n", ""},
      {"section and keys in any letter case, one-digit key", "[STRINGS]\n01=a\n2=b\n", "1"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadedSlots(c.file), c.slots);
  }
  // The last case above left the table empty, so the long file is loaded again.
  LoadedSlots("[Strings]\n" + NumberedKeys(1, 120));
  EXPECT_STREQ(GetMessageString(99), "text 99");
  // Numbers without a slot give an empty text, not a null pointer. 100 and 101 did stand in the
  // file.
  for (int n : {0, -1, 100, 101, 1000}) {
    SCOPED_TRACE(n);
    EXPECT_STREQ(GetMessageString(n), "");
  }
}

TEST_F(MessageStrings, ValuesKeepTheirBytesAndAreCutAt255) {
  std::string long300(300, 'x');
  // 200 two-byte characters: 400 bytes, cut to whole characters.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  // The literal is split after \x03 because a hex escape takes in every hex digit that follows,
  // here the "04c" of "04colour".
  LoadedSlots(
      "[Strings]\n01=100% \"quoted\" 'single' \x03"
      "04colour \xe2\x98\x83\n02=" +
      long300 + "\n03=" + wide + "\n");
  EXPECT_STREQ(GetMessageString(1),
               "100% \"quoted\" 'single' \x03"
               "04colour \xe2\x98\x83");
  EXPECT_EQ(std::string(GetMessageString(2)), std::string(255, 'x'));
  std::string cut = GetMessageString(3);
  // 127 characters of two bytes make 254 bytes; byte 255 would be half a character, so it is
  // dropped.
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_TRUE(brox_test::IsWholeUtf8(cut));
}

TEST_F(MessageStrings, ExpandFillsNickThenCommand) {
  LoadedSlots(
      "[Strings]\n"
      "01=:command: needs more, try :command: again\n"
      "02=Sorry :nick:, no :command:\n"
      "03=:NICK: and :Command: stay\n"
      "04=:nick::nick:\n"
      "05=no placeholders 100%\n"
      "06=:nick\n");
  struct Case {
    int n;
    const char* nick;
    const char* command;
    const char* want;
  };
  const Case cases[] = {
      {1, "Bob", "!ban", "!ban needs more, try !ban again"},
      {2, "Bob", "!ban", "Sorry Bob, no !ban"},
      // A name holding ":nick:" is shown once: the search goes on behind
      // each replacement.
      {2, ":nick:", "!ban", "Sorry :nick:, no !ban"},
      {3, "Bob", "!ban", ":NICK: and :Command: stay"},
      {4, "ab", "", "abab"},
      {5, "Bob", "!ban", "no placeholders 100%"},
      {6, "Bob", "!ban", ":nick"},
      {2, nullptr, nullptr, "Sorry , no "},
      {2, "Zo\xc3\xab 100%s", "!b%d", "Sorry Zo\xc3\xab 100%s, no !b%d"},
      {7, "Bob", "!ban", ""},  // an empty slot gives an empty text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Expand(c.n, c.nick, c.command), c.want);
  }
}

TEST_F(MessageStrings, RehashReplacesTheTableAsAWhole) {
  LoadedSlots("[Strings]\n" + NumberedKeys(1, 19));
  EXPECT_STREQ(GetMessageString(IrcAccessDenied), "text 9");
  // Key 09 removed: the run now ends at 08.
  EXPECT_EQ(LoadedSlots("[Strings]\n" + NumberedKeys(1, 8) + NumberedKeys(10, 19)),
            "1,2,3,4,5,6,7,8");
  // Keys 10 to 19 are still in the file but lie behind the gap, and no text of the earlier load
  // may show through.
  EXPECT_STREQ(GetMessageString(IrcAccessDenied), "");
  EXPECT_STREQ(GetMessageString(ConnectNewReserved), "");
}

// The notices that were written in the code before they came from the file:
// a file that stops short of their keys gives the old texts, one that has
// them gives its own.
TEST_F(MessageStrings, NoticesKeepTheirBuiltInTextsWhenTheFileLacksThem) {
  const std::pair<int, const char*> builtIn[] = {
      {CommandsTooFast, "You are giving commands too fast: they are dropped for a while."},
      {LinesTooFast, "You are sending lines too fast: they are dropped for a while."},
      {AccountNotChecked, "Your services account could not be checked: the command was not run."},
      {AccountCheckTimedOut,
       "Your services account could not be checked in time: the command was not run."},
  };
  for (const std::string& file :
       {"[Strings]\n" + NumberedKeys(1, 19), "[Strings]\n" + NumberedKeys(1, 21), std::string()}) {
    SCOPED_TRACE(file.substr(file.size() > 12 ? file.size() - 12 : 0));
    LoadedSlots(file);
    for (const auto& [n, text] : builtIn) {
      SCOPED_TRACE(n);
      if (file.find(std::to_string(n) + "=") != std::string::npos)
        EXPECT_EQ(GetMessageString(n), "text " + std::to_string(n));
      else
        EXPECT_STREQ(GetMessageString(n), text);
    }
  }
  EXPECT_STREQ(BuiltInMessageString(ConnectNewReserved), "");
}

TEST_F(MessageStrings, MissingFileIsFatal) {
  // The load runs in a child process, so its exit with code 1 does not end the test program.
  EXPECT_EXIT(LoadMessageStrings(), testing::ExitedWithCode(1),
              "Error!: /config/Strings.ini not found");
}

}  // namespace
