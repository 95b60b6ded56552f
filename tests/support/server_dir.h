// A server directory's config/ made from the shipped sample configuration,
// with chosen keys changed through the plug-in's own INI writer, so every test
// runs with every section the plug-in needs (all command sections included)
// and states only what it changes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brox::test {

// One key of a file in config/: `file` is "Brox.ini", "IRC.ini", ...
struct IniKey {
  std::string file;
  std::string section;
  std::string key;
  std::string value;
};

// The settings tests run with unless they say otherwise: no extra base
// defences (DefenceChance -1), so no map load builds objects by chance.
std::vector<IniKey> TestDefaults();

// Copies the sample Brox.ini, IRC.ini, Sounds.ini and Strings.ini into
// `dir`/config (created when missing) and writes `keys` in order. Returns
// false (with the reason in *error when given) when a file or key could not
// be written.
bool WriteSampleConfig(const std::filesystem::path& dir, const std::vector<IniKey>& keys = {},
                       std::string* error = nullptr);
// Writes one key into `dir`/config/<file> with the plug-in's writer.
bool SetIniKey(const std::filesystem::path& dir, const IniKey& key);
// Removes the first line of `key` in `section` (names without regard to
// case), for tests of a missing key; the writer itself never deletes. True
// when a line was removed.
bool RemoveIniKey(const std::filesystem::path& dir, const std::string& file,
                  const std::string& section, const std::string& key);

}  // namespace brox::test
