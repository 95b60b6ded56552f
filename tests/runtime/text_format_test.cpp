// Formatting with wide texts, UTF-8 cuts, word splitting and placeholders.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/format.h"
#include "runtime/heap.h"
#include "runtime/text.h"

using namespace brox;

namespace {

// Tests formatting into fixed buffers, cutting UTF-8 text, splitting and joining words, and
// replacing placeholders, mostly through tables of input and wanted text. Words turns a split
// result into strings that a table can compare as a whole; it copies them before FreeWords
// releases the originals. Texts returned by JoinTokensFrom and ReplaceAll belong to the caller,
// who frees them with BroxFree.
std::vector<std::string> Words(const char* text) {
  PtrArray* words = SplitString(text, ' ');
  std::vector<std::string> out;
  for (int i = 0; i < words->count; ++i) out.emplace_back(WordAt(words, i));
  FreeWords(words);
  return out;
}

TEST(Format, WideTextsAndPrintfConversions) {
  char buffer[256];
  struct Case {
    std::string got;
    std::string want;
  };
  // BroxFormat's result as a string; the argument list is the format's.
#define F(...) (BroxFormat(buffer, sizeof(buffer), __VA_ARGS__), std::string(buffer))
  const Case cases[] = {
      {F("%S joined", L"Zo\u00eb\u2603"), "Zo\xc3\xab\xe2\x98\x83 joined"},
      {F("\x03%d%S\x03%d", 4, L"Nod", 3),
       "\x03"
       "4Nod\x03"
       "3"},
      {F("[%.2d] %c %%", 7, 'x'), "[07] x %"},
      {F("%.2f|%5s|%-4s|", 2.6, "ab", "c"), "2.60|   ab|c   |"},
      {F("%.3s/%.2S", "abcdef", L"wxyz"), "abc/wx"},
      {F("%ld %lld %u", 123456789012L, -5LL, 7u), "123456789012 -5 7"},
      {F("%s %S", static_cast<const char*>(nullptr), static_cast<const wchar_t*>(nullptr)),
       "(null) (null)"},
      {F("%*d|%.*s", 4, 42, 2, "xyz"), "  42|xy"},
      // Plain integers are written without the C library: its edges.
      {F("%d %d %i %d", 0, -1, INT_MAX, INT_MIN), "0 -1 2147483647 -2147483648"},
      {F("%u %u %x %X", 0u, UINT_MAX, 0xbeefu, 0xBEEFu), "0 4294967295 beef BEEF"},
      {F("%ld|%lld|%lu|%llu", LONG_MIN, LLONG_MIN, ULONG_MAX, ULLONG_MAX),
       "-9223372036854775808|-9223372036854775808|18446744073709551615|18446744073709551615"},
      {F("%zu %zd %lx %llX %jd", size_t{42}, ptrdiff_t{-42}, 255ul, 255ull, intmax_t{-7}),
       "42 -42 ff FF -7"},
      {F("%x %u", -1, -1), "ffffffff 4294967295"},
      {F("%hd %hhu %5d %-3d| %+d %05d", 70000, 300, 42, 7, 3, -42), "4464 44    42 7  | +3 -0042"},
  };
#undef F
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Format, CutsNeverSplitAUtf8Sequence) {
  // "a" then a three-byte snowman: a 3-byte buffer holds "a" and half a
  // snowman; the cut must drop the half.
  char small[3];
  // Two bytes are left beside the terminator; the returned 1 is the length after the cut.
  EXPECT_EQ(BroxFormat(small, sizeof(small), "a%S", L"\u2603"), 1u);
  EXPECT_STREQ(small, "a");
  char fits[5];
  EXPECT_EQ(BroxFormat(fits, sizeof(fits), "a%s", "\xe2\x98\x83"), 4u);
  // Two letters of two bytes each: a limit of 3 falls inside the second, so the cut goes back to
  // 2.
  EXPECT_EQ(Utf8CutLength("\xc3\xa9\xc3\xa9", 3), 2u);
  EXPECT_EQ(Utf8CutLength("abc", 10), 3u);
  EXPECT_EQ(Utf8CutLength("\xf0\x9f\x98\x80z", 4), 4u);
  EXPECT_EQ(Utf8CutLength("\xf0\x9f\x98\x80z", 3), 0u);
}

TEST(Text, SplitStringEdgeCases) {
  // A leading or doubled separator gives an empty word, a trailing one does not. So " " is one
  // empty word and "" is none.
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"!ban Bob cheating", {"!ban", "Bob", "cheating"}},
      {"a  b", {"a", "", "b"}},
      {" lead", {"", "lead"}},
      {"trail ", {"trail"}},
      {"", {}},
      {" ", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Words(c.text), c.words);
  }
  std::string longWord(1500, 'w');
  EXPECT_EQ(Words(longWord.c_str())[0].size(), static_cast<size_t>(kMaxWordChars));
}

TEST(Text, JoinTokensNumbersAndBlanks) {
  PtrArray* words = SplitString("!kick Bob for spam", ' ');
  char* reason = JoinTokensFrom(words, 2);
  EXPECT_STREQ(reason, "for spam");
  BroxFree(reason);
  // Index 4 equals the word count, so there is nothing to join and the result is null, not "".
  EXPECT_EQ(JoinTokensFrom(words, 4), nullptr);
  FreeWords(words);
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(IsBlank(c)) << int(c);
  // \x08 and \x0e lie just outside the range from tab to carriage return; \xa0 and \xc3 occur
  // inside UTF-8 sequences.
  for (char c : {'\0', 'a', '\x08', '\x0e', '\xa0', '\xc3'}) EXPECT_FALSE(IsBlank(c)) << int(c);
  EXPECT_TRUE(IsNumber(""));
  EXPECT_TRUE(IsNumber("0123"));
  EXPECT_FALSE(IsNumber("-1"));
  EXPECT_FALSE(IsNumber("12a"));
}

TEST(Text, ReplaceAllCases) {
  struct Case {
    const char* text;
    const char* placeholder;
    const char* replacement;
    const char* want;
  } cases[] = {
      {"use :command: or :command:", ":command:", "!ban", "use !ban or !ban"},
      // A replacement holding the placeholder is not expanded again.
      {"hi :nick:!", ":nick:", "a:nick:b", "hi a:nick:b!"},
      {":NICK: stays", ":nick:", "x", ":NICK: stays"},
      {"ab", ":nick:", "x", "ab"},
      {":colour:4red:colour:", ":colour:", "\x03",
       "\x03"
       "4red\x03"},
      {"long placeholder shrinks", "placeholder", "", "long  shrinks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the returned text is freed: the heap copy passed in is given up to ReplaceAll.
    char* result = ReplaceAll(HeapStrDup(c.text), c.placeholder, c.replacement);
    EXPECT_STREQ(result, c.want);
    BroxFree(result);
  }
}

}  // namespace
