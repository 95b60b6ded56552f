// printf-style formatting with "%S" for wide (UTF-32) texts, written as UTF-8.
// glibc's own %ls depends on the locale, so the plug-in formats wide texts
// itself. A null text argument is written as "(null)".
#pragma once

#include <cstdarg>
#include <cstddef>

namespace brox {

// Formats into `buffer` (size bytes including the terminator). Output longer
// than size-1 bytes is cut at a UTF-8 character boundary. Returns the length
// written.
size_t BroxFormatV(char* buffer, size_t size, const char* format, va_list args);
// No printf format attribute: the checker does not know "%S" as a wide text.
size_t BroxFormat(char* buffer, size_t size, const char* format, ...);

// Length of the longest prefix of `text` that is at most `limit` bytes and does
// not split a UTF-8 sequence.
size_t Utf8CutLength(const char* text, size_t limit);

// Converts a wide text to UTF-8 into `buffer` (cut at a character boundary).
size_t WideToUtf8(const wchar_t* text, char* buffer, size_t size);

}  // namespace brox
