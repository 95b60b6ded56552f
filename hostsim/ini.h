// The host's INI reader. Rules: section and key names match without regard to
// letter case; whitespace around names and values is trimmed; lines whose
// first non-blank character is ';' or '#' are comments; "key=value" splits at
// the first '='; lines that are neither a section header nor a key are
// ignored, as are keys before the first section; a key that appears twice in a
// section (or a section that appears twice) reads as its first occurrence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostkit/host_types.h"

struct HostIni {
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  std::vector<Section> sections;
};

namespace hostsim {

// Parses INI text (never fails: malformed lines are ignored).
HostIni ParseIni(std::string_view text);
// Reads a file; nullopt when it cannot be read.
std::optional<HostIni> ReadIniFile(const std::string& path);
// The value of section/key (first occurrence), or null when missing.
const std::string* IniFind(const HostIni& ini, std::string_view section, std::string_view key);

// Getters with the host's conversions. A missing key, or a value that is not
// a number (int, float) or not one of 1/0, true/false, yes/no (bool, any
// letter case), gives `fallback`. Integers and floats are read from the start
// of the value ("12abc" reads 12).
int IniInt(const HostIni* ini, const char* section, const char* key, int fallback);
float IniFloat(const HostIni* ini, const char* section, const char* key, float fallback);
bool IniBool(const HostIni* ini, const char* section, const char* key, bool fallback);
// Copies the value (or `fallback`, null meaning "") into buffer: at most
// size-1 bytes, cut before a UTF-8 sequence that would not fit whole, and a
// terminator. Returns the bytes copied; 0 with nothing written when buffer is
// null or size < 1.
int IniString(const HostIni* ini, const char* section, const char* key, const char* fallback,
              char* buffer, int size);

// Length of the longest prefix of text[0..length) that is at most `limit`
// bytes and does not split a UTF-8 sequence.
size_t Utf8Prefix(const char* text, size_t length, size_t limit);

}  // namespace hostsim
