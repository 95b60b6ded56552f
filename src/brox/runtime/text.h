// Word and text helpers shared by the settings, the IRC link and the commands.
// All results live on the private heap and belong to the caller.
#pragma once

#include "runtime/heap.h"
#include "runtime/heap_list.h"
#include "runtime/ptr_array.h"

namespace brox {

constexpr int kMaxWordChars = 1023;

// Splits at every separator: two separators in a row give an empty word, a
// leading separator an empty word 0; the part after the last separator is a
// word only when it is not empty. A word holds at most 1023 characters.
PtrArray* SplitString(const char* text, char separator);
// Frees every word and the array (null is fine).
void FreeWords(PtrArray* words);
// Words n, n+1, ... joined with single spaces; null when there are not more
// than n words.
char* JoinTokensFrom(PtrArray* words, int n);
// Word i of `words`, or null past the end.
const char* WordAt(const PtrArray* words, int i);
// The typed form of the same: a list of owned words.
using Words = HeapList<HeapText>;
// SplitString's rule, as a list that frees its words.
Words SplitWords(const char* text, char separator);
// Word i of `words`, or null past the end.
const char* WordAt(const Words& words, int i);
// Words n, n+1, ... joined with single spaces; a null text when there are not
// more than n words.
HeapText JoinTokensFrom(const Words& words, int n);

// True for white space as the C locale has it: space, \t, \n, \v, \f, \r
// (never for a byte of a UTF-8 sequence).
constexpr bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// True when every character is a decimal digit (true for the empty text).
bool IsNumber(const char* text);
// Replaces every occurrence of `placeholder` in the heap text `text` by
// `replacement`; the search goes on behind each inserted replacement, so a
// replacement containing the placeholder is not expanded again. The text may
// move: continue with the result and do not use `text` again.
char* ReplaceAll(char* text, const char* placeholder, const char* replacement);

}  // namespace brox
