/*
 * Turns INI text into sections of key and value strings, then answers typed lookups from them.
 * ParseIni merges repeated sections and keeps the first of repeated keys, so IniFind can stop at
 * its first match. The getters convert on each call, and the number and bool ones report a bad
 * value only by returning the fallback.
 */
#include "ini.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hostsim {
namespace {

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  // Sizes are compared first because the views need not be null-terminated, and so that "port"
  // does not match "ports".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

HostIni ParseIni(std::string_view text) {
  HostIni ini;
  HostIni::Section* current = nullptr;
  size_t position = 0;
  // Without a further newline, end becomes text.size() and position one more, which ends the loop:
  // "a=1" goes from 0 to 4.
  while (position <= text.size()) {
    size_t end = text.find('\n', position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(position, end - position));
    position = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        // Keys after a header without ']' are ignored until the next complete header, rather than
        // joining the section before it.
        current = nullptr;
        continue;
      }
      std::string name(Trim(line.substr(1, close - 1)));
      current = nullptr;
      for (auto& section : ini.sections) {
        if (SameName(section.name, name)) {
          current = &section;
          break;
        }
      }
      if (current == nullptr) {
        ini.sections.push_back({name, {}});
        current = &ini.sections.back();
      }
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos || current == nullptr) continue;
    std::string key(Trim(line.substr(0, equals)));
    if (key.empty()) continue;
    bool known = false;
    for (auto& existing : current->keys) {
      if (SameName(existing.first, key)) {
        known = true;
        break;
      }
    }
    if (!known) current->keys.emplace_back(key, std::string(Trim(line.substr(equals + 1))));
  }
  return ini;
}

std::optional<HostIni> ReadIniFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // Only a file that cannot be opened or read gives nullopt; an empty one gives a HostIni without
  // sections.
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return ParseIni(content.str());
}

// The result points into `ini`, so it lasts only until that is changed or destroyed.
const std::string* IniFind(const HostIni& ini, std::string_view section, std::string_view key) {
  for (const auto& candidate : ini.sections) {
    if (!SameName(candidate.name, section)) continue;
    for (const auto& entry : candidate.keys) {
      if (SameName(entry.first, key)) return &entry.second;
    }
    return nullptr;
  }
  return nullptr;
}

int IniInt(const HostIni* ini, const char* section, const char* key, int fallback) {
  if (ini == nullptr || section == nullptr || key == nullptr) return fallback;
  const std::string* value = IniFind(*ini, section, key);
  if (value == nullptr || value->empty()) return fallback;
  // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // value.
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(value->c_str(), &end, 10);
  // Where long has 64 bits, 3000000000 parses without ERANGE, and the INT32_MAX test is what turns
  // it into the fallback.
  if (end == value->c_str() || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
    return fallback;
  }
  return static_cast<int>(parsed);
}

float IniFloat(const HostIni* ini, const char* section, const char* key, float fallback) {
  if (ini == nullptr || section == nullptr || key == nullptr) return fallback;
  const std::string* value = IniFind(*ini, section, key);
  if (value == nullptr || value->empty()) return fallback;
  char* end = nullptr;
  float parsed = std::strtof(value->c_str(), &end);
  if (end == value->c_str()) return fallback;
  return parsed;
}

bool IniBool(const HostIni* ini, const char* section, const char* key, bool fallback) {
  if (ini == nullptr || section == nullptr || key == nullptr) return fallback;
  const std::string* value = IniFind(*ini, section, key);
  if (value == nullptr) return fallback;
  for (const char* yes : {"1", "true", "yes"}) {
    // The whole value must match, so "1x" gives the fallback here although IniInt reads it as 1.
    if (SameName(*value, yes)) return true;
  }
  for (const char* no : {"0", "false", "no"}) {
    if (SameName(*value, no)) return false;
  }
  return fallback;
}

size_t Utf8Prefix(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  // text[limit] is within the text because length > limit. For the bytes 61 C3 A9 with limit 2,
  // text[2] is a continuation byte, so cut drops to 1 and only 61 is kept.
  size_t cut = limit;
  // Step back over continuation bytes to the start of the sequence at `cut`.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

int IniString(const HostIni* ini, const char* section, const char* key, const char* fallback,
              char* buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  const char* source = fallback != nullptr ? fallback : "";
  if (ini != nullptr && section != nullptr && key != nullptr) {
    const std::string* value = IniFind(*ini, section, key);
    if (value != nullptr) source = value->c_str();
  }
  // size is at least 1 here, so the subtraction cannot wrap, and it leaves one byte for the
  // terminator.
  size_t length = Utf8Prefix(source, std::strlen(source), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, source, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace hostsim
