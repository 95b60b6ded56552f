/*
 * Prepares the config folder of a test server directory and edits single INI keys in it.
 * WriteSampleConfig copies the source tree's sample files and then applies the given keys through
 * SetIniKey, while RemoveIniKey deletes a key by rewriting its file.
 */
#include "support/server_dir.h"

#include <strings.h>

#include <fstream>
#include <sstream>

#include "settings/profile_writer.h"

namespace fs = std::filesystem;

namespace brox::test {
namespace {

constexpr const char* kSampleFiles[] = {"Brox.ini", "IRC.ini", "Sounds.ini", "Strings.ini"};

// Also strips '\r', so lines from files with CRLF endings compare cleanly: " [IRC]\r" becomes
// "[IRC]".
std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Tests of the commands give many as one person at machine speed: the
// command budget is off for them (its own tests turn it on).
std::vector<IniKey> TestDefaults() {
  return {{"Brox.ini", "Brox", "DefenceChance", "-1"}, {"IRC.ini", "IRC", "CommandBurst", "0"}};
}

bool SetIniKey(const fs::path& dir, const IniKey& key) {
  fs::path path = dir / "config" / key.file;
  return WriteProfileString(path.c_str(), key.section.c_str(), key.key.c_str(), key.value.c_str());
}

// The samples are copied first, overwriting earlier ones, so the keys land on top of them. It
// stops at the first failure and leaves what was already written.
bool WriteSampleConfig(const fs::path& dir, const std::vector<IniKey>& keys, std::string* error) {
  std::error_code failed;
  fs::create_directories(dir / "config", failed);
  for (const char* file : kSampleFiles) {
    fs::copy_file(fs::path(BROX_SOURCE_DIR) / "config" / file, dir / "config" / file,
                  fs::copy_options::overwrite_existing, failed);
    // A folder that could not be created is reported here too, since the first copy into it fails.
    if (failed) {
      if (error) *error = std::string("cannot copy ") + file + ": " + failed.message();
      return false;
    }
  }
  for (const IniKey& key : keys) {
    if (!SetIniKey(dir, key)) {
      if (error) *error = "cannot write " + key.file + " [" + key.section + "] " + key.key;
      return false;
    }
  }
  return true;
}

// Names match without regard to case. Only the first match is dropped, and a file without one is
// not rewritten.
bool RemoveIniKey(const fs::path& dir, const std::string& file, const std::string& section,
                  const std::string& key) {
  fs::path path = dir / "config" / file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  std::ostringstream out;
  bool inSection = false;
  bool removed = false;
  while (std::getline(in, line)) {
    std::string trimmed = Trimmed(line);
    if (!trimmed.empty() && trimmed[0] == '[') {
      size_t close = trimmed.find(']');
      // For "[IRC]" the bracket is at 4, so substr(1, 3) gives "IRC". A header with no closing
      // bracket ends the current section.
      inSection =
          close != std::string::npos && SameName(Trimmed(trimmed.substr(1, close - 1)), section);
    } else if (inSection && !removed && !trimmed.empty() && trimmed[0] != ';' &&
               trimmed[0] != '#') {
      size_t equals = trimmed.find('=');
      if (equals != std::string::npos && SameName(Trimmed(trimmed.substr(0, equals)), key)) {
        removed = true;
        continue;
      }
    }
    // Writes the untrimmed line, so indentation, comments and any '\r' survive.
    out << line << '\n';
  }
  in.close();
  if (!removed) return false;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out.str();
  return true;
}

}  // namespace brox::test
