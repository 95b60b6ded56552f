// Text helpers: UTF-8 narrow texts and wide (UTF-32) texts.
#pragma once

#include <string>
#include <vector>

namespace hostsim {

std::string Narrow(const std::wstring& text);
// Invalid UTF-8 bytes become U+FFFD.
std::wstring Widen(const std::string& text);
std::string Lower(std::string text);
std::wstring LowerWide(std::wstring text);
bool EqualsNoCase(const std::string& a, const std::string& b);
std::string TrimText(const std::string& text);
// Splits at runs of blanks.
std::vector<std::string> Words(const std::string& text);
// The rest of `text` after `count` words and the blanks behind them.
std::string RestAfterWords(const std::string& text, size_t count);
// Whole-text decimal integer; false when `text` is anything else.
bool ParseInt(const std::string& text, long long& value);
bool ParseFloat(const std::string& text, double& value);

}  // namespace hostsim
