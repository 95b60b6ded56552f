/*
 * Prepares untrusted text for pages and links, and converts between numbers and text. Html and
 * StripFormatting are one byte-by-byte pass, Clean, built with and without escaping, so they agree
 * on which bytes are dropped, rewritten or kept. The functions share no state, so request handlers
 * may call them at the same time.
 */
#include "html_text.h"

#include <cstdio>
#include <ctime>

namespace brox::web {

namespace {

// Length of the UTF-8 sequence at `p`, or 0 when it is not one.
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // within bounds.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips the digits of a colour code after \x03 ("4", "04", "4,1", "04,12").
size_t SkipColour(std::string_view s, size_t i) {
  for (int k = 0; k < 2 && i < s.size() && IsDigit(s[i]); ++k) ++i;
  // The comma belongs to the code only when a digit follows: "4,12hi" leaves "hi", while "4, hi"
  // leaves ", hi". At most two digits are taken on each side, so "123" leaves "3".
  if (i + 1 < s.size() && s[i] == ',' && IsDigit(s[i + 1])) {
    ++i;
    for (int k = 0; k < 2 && i < s.size() && IsDigit(s[i]); ++k) ++i;
  }
  return i;
}

bool IsFormatting(unsigned char c) {
  return c == 0x02 || c == 0x0f || c == 0x16 || c == 0x1d || c == 0x1f || c == 0x11 || c == 0x1e;
}

template <bool kEscape>
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x03) {
      i = SkipColour(s, i + 1);
      continue;
    }
    // Must come before the control byte test below, which would otherwise print these codes as
    // \xNN.
    if (IsFormatting(c)) {
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = Utf8Length(s, i);
      if (n) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        // Latin-1 byte as its UTF-8 form.
        out += static_cast<char>(0xc0 | (c >> 6));
        // For example 0xE9 becomes 0xC3 0xA9.
        out += static_cast<char>(0x80 | (c & 0x3f));
        ++i;
      }
      continue;
    }
    if constexpr (kEscape) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out += static_cast<char>(c);
      }
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string Html(std::string_view text) { return Clean<true>(text); }
std::string StripFormatting(std::string_view text) { return Clean<false>(text); }

std::string UrlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, since a negative char would index outside kHex. The result
  // holds only letters, digits and - _ . ~ %, so it can stand in an href without going through
  // Html.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int64_t ParseInt(const std::string& text, int64_t fallback, int64_t low, int64_t high) {
  // Eighteen characters, sign included, always fit in int64_t, so the loop cannot overflow.
  if (text.empty() || text.size() > 18) return fallback;
  int64_t value = 0;
  size_t i = 0;
  bool negative = text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return fallback;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return fallback;
    value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  // Only parsed numbers are clamped. The fallback is returned as given, so a caller can pass -1
  // with a low of 0 to recognise bad text.
  return value < low ? low : value > high ? high : value;
}

std::string FormatTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

std::string FormatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[40];
  // Hours are not split into days: 3723 gives "1h 02m 03s" and 90000 gives "25h 00m 00s".
  std::snprintf(text, sizeof text, "%lldh %02lldm %02llds", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

}  // namespace brox::web
