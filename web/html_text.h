// Text helpers of the web panel: HTML escaping of texts that come from
// players, IRC users and the database, and small parsing helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brox::web {

// `text` made safe for HTML element content and quoted attribute values:
// & < > " ' escaped; IRC formatting (colour \x03 with its digits, bold,
// underline, italic, reverse, reset) removed; other control bytes shown as
// the text \xNN; bytes that are not UTF-8 read as Latin-1.
std::string Html(std::string_view text);
// The same text without escaping, for plain contexts (titles in tests).
std::string StripFormatting(std::string_view text);
// Percent-encodes `text` for a URL query value.
std::string UrlEncode(std::string_view text);
// A number from a query value, clamped to [low, high]; `fallback` when the
// text is not a whole decimal number.
int64_t ParseInt(const std::string& text, int64_t fallback, int64_t low, int64_t high);
// "2026-12-18 23:45 UTC" for seconds since 1970.
std::string FormatTime(int64_t seconds);
// "1h 02m 03s".
std::string FormatDuration(int64_t seconds);

}  // namespace brox::web
