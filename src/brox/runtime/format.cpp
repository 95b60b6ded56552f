#include "runtime/format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brox {
namespace {

// Appends bytes to a bounded buffer; remembers that output was cut.
struct Sink {
  char* buffer;
  size_t size;  // including the terminator
  // Stays at or below size - 1, so the room computed in Append cannot wrap.
  size_t length = 0;

  void Append(const char* text, size_t n) {
    if (size == 0) return;
    // One byte is held back for the terminator: with size 8 and length 5, two more bytes fit.
    size_t room = size - 1 - length;
    if (n > room) n = room;
    std::memcpy(buffer + length, text, n);
    length += n;
  }
  void Finish() {
    if (size == 0) return;
    // The cut may have left half a UTF-8 sequence at the end.
    length = Utf8CutLength(buffer, length);
    buffer[length] = '\0';
  }
};

// Writes 1 to 4 bytes without a terminator, so `out` needs room for 4. Surrogates and values above
// 0x10FFFF become U+FFFD. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
size_t EncodeUtf8(uint32_t c, char* out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Whether `c` (not NUL) is one of `set`: the format's own small loop in
// place of a library call, as the parsing runs on every conversion.
bool IsOneOf(char c, const char* set) {
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}

// Appends a plain integer conversion ("%d", "%u", "%ld", "%lld", "%zu",
// "%x", "%X": no flag, width or precision) of `bits` (its magnitude when
// `negative`) as the C library writes it. The feed's texts are mostly such
// numbers, and the game thread formats them with cold caches: snprintf's
// code is large, this is a few lines.
void AppendPlainInteger(Sink& sink, char conversion, unsigned long long bits, bool negative) {
  const unsigned base = conversion == 'x' || conversion == 'X' ? 16 : 10;
  const char* digits = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char text[24];
  size_t at = sizeof(text);
  do {
    text[--at] = digits[bits % base];
    bits /= base;
  } while (bits != 0);
  if (negative) text[--at] = '-';
  sink.Append(text + at, sizeof(text) - at);
}

// Whether the conversion at spec[0, specLength) is a plain integer one that
// AppendPlainInteger writes.
bool IsPlainInteger(size_t specLength, const char* lengthStart, size_t lengthChars,
                    char conversion) {
  if (!IsOneOf(conversion, "diuxX") || specLength != 2 + lengthChars) return false;
  if (lengthChars == 0) return true;
  if (lengthChars == 1) return IsOneOf(*lengthStart, "lzjt");
  return lengthChars == 2 && lengthStart[0] == 'l' && lengthStart[1] == 'l';
}

}  // namespace

// Looks only at the last sequence before the limit. For the bytes 61 E2 82 AC and limit 3, it
// steps back over 82 to the lead E2, which needs 3 bytes but has 2, so the result is 1.
size_t Utf8CutLength(const char* text, size_t limit) {
  size_t length = strnlen(text, limit);
  // The text ended before the limit, so nothing was cut.
  if (length < limit) return length;
  // Step back over continuation bytes to the start of the last sequence and
  // keep it only when it is complete.
  size_t start = length;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 &&
         length - start < 3)
    --start;
  // Continuation bytes with no lead before them are kept as they are.
  if (start == 0) return length;
  unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (need == 1) return length;
  return (length - (start - 1) >= need) ? length : start - 1;
}

size_t WideToUtf8(const wchar_t* text, char* buffer, size_t size) {
  Sink sink{buffer, size};
  if (!text) text = L"(null)";
  char bytes[4];
  for (; *text; ++text) {
    size_t n = EncodeUtf8(static_cast<uint32_t>(*text), bytes);
    // A character goes in whole or not at all, and the first one that does not fit ends the text,
    // so no shorter one can follow a gap.
    if (sink.length + n > size - 1) break;
    sink.Append(bytes, n);
  }
  sink.Finish();
  return sink.length;
}

size_t BroxFormatV(char* buffer, size_t size, const char* format, va_list args,
                   WideTextFilter filter) {
  Sink sink{buffer, size};
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* run = p;
      while (*p && *p != '%') ++p;
      sink.Append(run, static_cast<size_t>(p - run));
      continue;
    }
    // Parse one conversion: %[flags][width][.precision][length]conversion.
    const char* specStart = p++;
    while (*p && IsOneOf(*p, "-+ #0")) ++p;
    int starWidth = 0, starPrecision = 0;
    bool hasStarWidth = false, hasStarPrecision = false;
    if (*p == '*') {
      hasStarWidth = true;
      starWidth = va_arg(args, int);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        hasStarPrecision = true;
        starPrecision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') ++p;
      }
    }
    const char* lengthStart = p;
    while (*p && IsOneOf(*p, "hlLqjzt")) ++p;
    size_t lengthChars = static_cast<size_t>(p - lengthStart);
    char conversion = *p;
    if (!conversion) break;
    ++p;

    size_t specLength = static_cast<size_t>(p - specStart);
    if (IsPlainInteger(specLength, lengthStart, lengthChars, conversion)) {
      // Read at the width the C library reads it; for a signed one the
      // magnitude is taken in unsigned arithmetic (LLONG_MIN's included).
      const bool isSigned = conversion == 'd' || conversion == 'i';
      unsigned long long bits;
      if (lengthChars == 0)
        bits = isSigned ? static_cast<unsigned long long>(va_arg(args, int))
                        : va_arg(args, unsigned int);
      else if (lengthChars == 1)
        bits = isSigned ? static_cast<unsigned long long>(va_arg(args, long))
                        : va_arg(args, unsigned long);
      else
        bits = va_arg(args, unsigned long long);
      const bool negative = isSigned && static_cast<long long>(bits) < 0;
      AppendPlainInteger(sink, conversion, negative ? 0 - bits : bits, negative);
      continue;
    }
    char spec[32];
    if (specLength >= sizeof(spec)) continue;  // absurd spec: skip it
    std::memcpy(spec, specStart, specLength);
    spec[specLength] = '\0';

    char piece[512];
    int written = 0;
    // The spec was checked above to hold exactly one conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    auto emit = [&](auto value) {
      if (hasStarWidth && hasStarPrecision)
        written = std::snprintf(piece, sizeof(piece), spec, starWidth, starPrecision, value);
      else if (hasStarWidth)
        written = std::snprintf(piece, sizeof(piece), spec, starWidth, value);
      else if (hasStarPrecision)
        written = std::snprintf(piece, sizeof(piece), spec, starPrecision, value);
      else
        written = std::snprintf(piece, sizeof(piece), spec, value);
    };
    switch (conversion) {
      case '%':
        sink.Append("%", 1);
        break;
      case 'S':
      case 's': {
        bool wide = conversion == 'S' || (lengthChars == 1 && *lengthStart == 'l');
        const char* narrow = nullptr;
        char converted[2048];
        if (wide) {
          const wchar_t* w = va_arg(args, const wchar_t*);
          size_t n = WideToUtf8(w, converted, sizeof(converted));
          if (filter) converted[filter(converted, n)] = '\0';
          narrow = converted;
        } else {
          narrow = va_arg(args, const char*);
          if (!narrow) narrow = "(null)";
        }
        // Width and precision count bytes, as the C library does.
        size_t textLength = std::strlen(narrow);
        int precision = -1;
        if (hasStarPrecision) {
          precision = starPrecision;
        } else if (const char* dot = std::strchr(spec, '.')) {
          precision = std::atoi(dot + 1);
        }
        if (precision >= 0 && static_cast<size_t>(precision) < textLength)
          textLength = Utf8CutLength(narrow, static_cast<size_t>(precision));
        int width = 0;
        bool left = false;
        if (hasStarWidth) {
          width = starWidth;
        } else {
          const char* w = specStart + 1;
          while (*w && std::strchr("-+ #0", *w)) {
            if (*w == '-') left = true;
            ++w;
          }
          width = std::atoi(w);
        }
        if (width < 0) {
          left = true;
          width = -width;
        }
        size_t pad = static_cast<size_t>(width) > textLength ? width - textLength : 0;
        if (!left)
          for (size_t i = 0; i < pad; ++i) sink.Append(" ", 1);
        sink.Append(narrow, textLength);
        if (left)
          for (size_t i = 0; i < pad; ++i) sink.Append(" ", 1);
        break;
      }
      case 'c':
        emit(va_arg(args, int));
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (lengthChars == 2 && lengthStart[0] == 'l')
          emit(va_arg(args, long long));
        else if (lengthChars == 1 && (*lengthStart == 'l' || *lengthStart == 'z' ||
                                      *lengthStart == 'j' || *lengthStart == 't'))
          emit(va_arg(args, long));
        else
          emit(va_arg(args, int));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (lengthChars == 1 && *lengthStart == 'L')
          emit(va_arg(args, long double));
        else
          emit(va_arg(args, double));
        break;
      case 'p':
        emit(va_arg(args, void*));
        break;
      default:
        // Unknown conversion: written as it stands, no argument taken.
        sink.Append(spec, specLength);
        break;
    }
#pragma GCC diagnostic pop
    if (written > 0) {
      size_t n = static_cast<size_t>(written);
      sink.Append(piece, n < sizeof(piece) ? n : sizeof(piece) - 1);
    }
  }
  sink.Finish();
  return sink.length;
}

size_t BroxFormat(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = BroxFormatV(buffer, size, format, args);
  va_end(args);
  return length;
}

}  // namespace brox
