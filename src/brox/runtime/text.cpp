/*
 * Cuts text into words at a separator, joins words back together and edits heap text in place.
 * Splitting and joining come in two forms with the same rules: one over a raw PtrArray, which the
 * caller gives back through FreeWords, and one over Words, whose elements own their text. Both
 * splitters copy through CopyWord, so the length limit holds for either form.
 */
#include "runtime/text.h"

#include <cstring>

#include "runtime/heap.h"

namespace brox {
namespace {

// Cuts at kMaxWordChars instead of refusing, so a run of 2000 characters becomes one word of 1023
// and the rest is dropped.
char* CopyWord(const char* start, size_t length) {
  if (length > kMaxWordChars) length = kMaxWordChars;
  char* word = static_cast<char*>(BroxAlloc(length + 1));
  std::memcpy(word, start, length);
  return word;
}

}  // namespace

PtrArray* SplitString(const char* text, char separator) {
  PtrArray* words = PtrArrayCreate();
  if (!text) return words;
  const char* start = text;
  for (const char* p = text; *p; ++p) {
    if (*p == separator) {
      PtrArrayPush(words, CopyWord(start, static_cast<size_t>(p - start)));
      start = p + 1;
    }
  }
  // The loop pushes a word only on meeting a separator, so the tail is left to this line: "a,b"
  // adds "b" here, "a," adds nothing.
  if (*start) PtrArrayPush(words, CopyWord(start, std::strlen(start)));
  return words;
}

void FreeWords(PtrArray* words) { PtrArrayDestroy(words); }

const char* WordAt(const PtrArray* words, int i) {
  if (!words || i < 0 || i >= words->count) return nullptr;
  return static_cast<const char*>(words->items[i]);
}

char* JoinTokensFrom(PtrArray* words, int n) {
  if (!words || n < 0 || words->count <= n) return nullptr;
  size_t length = 0;
  // The extra 1 per word pays for the space before the next word or, at the last word, for the
  // terminator: "ab" and "c" need 3 + 2 = 5 bytes.
  for (int i = n; i < words->count; ++i) length += std::strlen(WordAt(words, i)) + 1;
  char* joined = static_cast<char*>(BroxAlloc(length));
  char* out = joined;
  for (int i = n; i < words->count; ++i) {
    if (i > n) *out++ = ' ';
    size_t wordLength = std::strlen(WordAt(words, i));
    std::memcpy(out, WordAt(words, i), wordLength);
    out += wordLength;
  }
  *out = '\0';
  return joined;
}

Words SplitWords(const char* text, char separator) {
  Words words;
  if (!text) return words;
  const char* start = text;
  for (const char* p = text; *p; ++p) {
    if (*p == separator) {
      words.Push(CopyWord(start, static_cast<size_t>(p - start)));
      start = p + 1;
    }
  }
  if (*start) words.Push(CopyWord(start, std::strlen(start)));
  return words;
}

const char* WordAt(const Words& words, int i) {
  const HeapText* word = words.At(i);
  return word ? word->Get() : nullptr;
}

HeapText JoinTokensFrom(const Words& words, int n) {
  if (n < 0 || words.Count() <= n) return HeapText();
  size_t length = 0;
  for (int i = n; i < words.Count(); ++i) length += std::strlen(words[i].Get()) + 1;
  char* joined = static_cast<char*>(BroxAlloc(length));
  char* out = joined;
  for (int i = n; i < words.Count(); ++i) {
    if (i > n) *out++ = ' ';
    size_t wordLength = std::strlen(words[i].Get());
    std::memcpy(out, words[i].Get(), wordLength);
    out += wordLength;
  }
  *out = '\0';
  return HeapText(joined);
}

bool IsNumber(const char* text) {
  if (!text) return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

char* ReplaceAll(char* text, const char* placeholder, const char* replacement) {
  // An empty placeholder matches at every position, so with a replacement to insert the loop below
  // would never end.
  if (!text || !placeholder || !*placeholder) return text;
  if (!replacement) replacement = "";
  size_t placeholderLength = std::strlen(placeholder);
  size_t replacementLength = std::strlen(replacement);
  size_t textLength = std::strlen(text);
  if (textLength < placeholderLength) return text;
  size_t position = 0;
  while (position + placeholderLength <= textLength) {
    char* found = std::strstr(text + position, placeholder);
    if (!found) break;
    size_t at = static_cast<size_t>(found - text);
    size_t newLength = textLength - placeholderLength + replacementLength;
    // Growing comes before the move, so the tail has room; shrinking waits until after it, so the
    // tail is not cut off.
    if (replacementLength > placeholderLength)
      text = static_cast<char*>(BroxRealloc(text, newLength + 1));
    // The + 1 takes the terminator along. For "%n" to "Bob" in "x%n!", 2 bytes move from offset 3
    // to 4.
    std::memmove(text + at + replacementLength, text + at + placeholderLength,
                 textLength - at - placeholderLength + 1);
    std::memcpy(text + at, replacement, replacementLength);
    if (replacementLength < placeholderLength)
      text = static_cast<char*>(BroxRealloc(text, newLength + 1));
    textLength = newLength;
    position = at + replacementLength;
  }
  return text;
}

}  // namespace brox
