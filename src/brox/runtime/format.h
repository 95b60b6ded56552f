// printf-style formatting with "%S" for wide (UTF-32) texts, written as UTF-8.
// glibc's own %ls depends on the locale, so the plug-in formats wide texts
// itself. A null text argument is written as "(null)".
#pragma once

#include <cstdarg>
#include <cstddef>

// Marks a printf-style function so the compiler checks every call's format
// against its arguments: `fmt` is the 1-based position of the format, `args`
// that of the first variadic argument (0 for a va_list). clang checks "%S"
// against wchar_t*. g++ knows "%S" too, but under -Wpedantic it also reports
// every "%S" as not ISO C++, through -Wformat itself (no flag of its own), so
// g++ builds go without the check; the clang build checks every call.
#if defined(__clang__)
#define BROX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define BROX_PRINTF(fmt, args)
#endif

namespace brox {

// Rewrites a converted "%S" argument, text[0, length) in place; returns its
// new length (never longer).
using WideTextFilter = size_t (*)(char* text, size_t length);

// Formats into `buffer` (size bytes including the terminator). Output longer
// than size-1 bytes is cut at a UTF-8 character boundary. Returns the length
// written. Every "%S" argument passes through `filter` when one is given.
size_t BroxFormatV(char* buffer, size_t size, const char* format, va_list args,
                   WideTextFilter filter = nullptr) BROX_PRINTF(3, 0);
size_t BroxFormat(char* buffer, size_t size, const char* format, ...) BROX_PRINTF(3, 4);

// Length of the longest prefix of `text` that is at most `limit` bytes and does
// not split a UTF-8 sequence.
size_t Utf8CutLength(const char* text, size_t limit);

// Converts a wide text to UTF-8 into `buffer` (cut at a character boundary).
size_t WideToUtf8(const wchar_t* text, char* buffer, size_t size);

}  // namespace brox
