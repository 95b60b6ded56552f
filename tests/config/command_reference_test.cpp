// docs/COMMANDS.md against the command specs and the sample Brox.ini: one
// "### <name>" heading per command in registration order, each followed by a
// table row "| <triggers> | <access> | <where> |" and a "Syntax:" line that
// match what the plug-in registers and what the sample gives it. The sample's access is
// checked here too: commands that need access are never open, and the five commands
// that reach the database, the console, the IRC server and Brox.ini as
// typed need the highest level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/registry.h"

namespace brox::test {
namespace {

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sections of an INI file by lower-case name, keys by lower-case name; the
// first line of a key wins, as with the host's reader.
using Ini = std::map<std::string, std::map<std::string, std::string>>;

Ini ReadIni(const std::string& path) {
  Ini ini;
  std::string section;
  for (const std::string& raw : Lines(path)) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      section = Lower(Trim(line.substr(1, line.find(']') - 1)));
      ini[section];
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    ini[section].emplace(Lower(Trim(line.substr(0, equals))), Trim(line.substr(equals + 1)));
  }
  return ini;
}

// The words between backticks in `cell`.
std::vector<std::string> Quoted(const std::string& cell) {
  std::vector<std::string> words;
  for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
    size_t end = cell.find('`', at + 1);
    if (end == std::string::npos) break;
    words.push_back(cell.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return words;
}

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::stringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) cells.push_back(Trim(cell));
  if (!cells.empty() && cells.back().empty()) cells.pop_back();
  return cells;
}

// One command as the reference states it.
struct Entry {
  std::string name;
  std::vector<std::string> triggers;
  char access = 0;  // 0: "everybody"
  std::string where;
  bool hasRow = false;
  std::string syntax;  // the first text between backticks of its "Syntax:" line
};

std::vector<Entry> ReadReference(const std::string& path) {
  std::vector<Entry> entries;
  for (const std::string& line : Lines(path)) {
    if (line.rfind("### ", 0) == 0) {
      Entry entry;
      entry.name = Trim(line.substr(4));
      entries.push_back(entry);
      continue;
    }
    if (!entries.empty() && entries.back().syntax.empty() && line.rfind("Syntax: ", 0) == 0) {
      std::vector<std::string> quoted = Quoted(line);
      if (!quoted.empty()) entries.back().syntax = quoted[0];
      continue;
    }
    if (entries.empty() || entries.back().hasRow || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells = Cells(line);
    if (cells.size() != 3) continue;
    Entry& entry = entries.back();
    entry.hasRow = true;
    entry.triggers = Quoted(cells[0]);
    std::vector<std::string> access = Quoted(cells[1]);
    entry.access = access.empty() || access[0].empty() ? 0 : access[0][0];
    if (cells[1] == "everybody") entry.access = 0;
    entry.where = cells[2];
  }
  return entries;
}

// What the plug-in makes of a section: triggers split at spaces without
// empty words, access the first character when it is an access character.
std::vector<std::string> SampleTriggers(const std::string& value) {
  std::vector<std::string> words;
  std::stringstream in(value);
  for (std::string word; std::getline(in, word, ' ');)
    if (!word.empty()) words.push_back(word);
  return words;
}

char SampleAccess(const std::map<std::string, std::string>& section) {
  auto found = section.find("access");
  if (found == section.end() || found->second.empty()) return 0;
  char c = found->second[0];
  return std::string("+%@&~").find(c) != std::string::npos ? c : 0;
}

// The sides with a handler of their own, as the reference words them.
std::string WhereWords(const CommandSpec& spec) {
  bool game = spec.Game == CommandSide::Own;
  bool irc = spec.Irc == CommandSide::Own;
  return game && irc ? "game and IRC" : game ? "game" : irc ? "IRC" : "nowhere";
}

class CommandReference : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = CommandTable(&count_);
    sample_ = ReadIni(std::string(BROX_SOURCE_DIR) + "/config/Brox.ini");
    reference_ = ReadReference(std::string(BROX_SOURCE_DIR) + "/docs/COMMANDS.md");
  }
  const CommandSpec* const* rows_ = nullptr;
  int count_ = 0;
  Ini sample_;
  std::vector<Entry> reference_;
};

TEST_F(CommandReference, HasOneEntryPerRegisteredCommandInRegistrationOrder) {
  ASSERT_GT(count_, 0);
  for (int i = 0; i < count_ || i < static_cast<int>(reference_.size()); ++i) {
    if (i >= count_) {
      ADD_FAILURE() << "command " << reference_[i].name
                    << ": in docs/COMMANDS.md but not a registered command";
      continue;
    }
    if (i >= static_cast<int>(reference_.size())) {
      ADD_FAILURE() << "command " << rows_[i]->Name << ": missing from docs/COMMANDS.md";
      continue;
    }
    EXPECT_EQ(reference_[i].name, rows_[i]->Name)
        << "command " << rows_[i]->Name << ": docs/COMMANDS.md has " << reference_[i].name
        << " at its place (entry " << i + 1 << ")";
  }
}

TEST_F(CommandReference, TriggersAccessAndWhereMatchTheSampleAndTheTable) {
  for (const Entry& entry : reference_) {
    SCOPED_TRACE("command " + entry.name);
    const CommandSpec* row = nullptr;
    for (int i = 0; i < count_; ++i)
      if (entry.name == rows_[i]->Name) row = rows_[i];
    if (!row) continue;  // named by the order test
    ASSERT_TRUE(entry.hasRow) << "command " << entry.name
                              << ": no \"| Triggers | Access | Where |\" row";
    ASSERT_TRUE(sample_.count(entry.name))
        << "command " << entry.name << ": no section in Brox.ini";
    const auto& section = sample_.at(entry.name);
    EXPECT_EQ(entry.triggers, SampleTriggers(section.count("trigger") ? section.at("trigger") : ""))
        << "command " << entry.name << ": triggers differ from config/Brox.ini";
    EXPECT_EQ(entry.access, SampleAccess(section))
        << "command " << entry.name << ": access differs from config/Brox.ini";
    EXPECT_EQ(entry.where, WhereWords(*row))
        << "command " << entry.name << ": where differs from its spec";
    // The syntax as the usage reply shows it: one of the triggers, then the
    // spec's syntax.
    const size_t space = entry.syntax.find(' ');
    const std::string trigger = entry.syntax.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : entry.syntax.substr(space + 1);
    EXPECT_NE(std::find(entry.triggers.begin(), entry.triggers.end(), trigger),
              entry.triggers.end())
        << "command " << entry.name << ": its syntax starts with no trigger of it";
    EXPECT_EQ(rest, row->Syntax) << "command " << entry.name << ": syntax differs from its spec";
  }
}

TEST_F(CommandReference, TheSampleGivesEveryCommandThatNeedsAccessOneAndTheRawOnesTheTopLevel) {
  for (int i = 0; i < count_; ++i) {
    const CommandSpec& row = *rows_[i];
    SCOPED_TRACE(std::string("command ") + row.Name);
    ASSERT_TRUE(sample_.count(row.Name));
    char access = SampleAccess(sample_.at(row.Name));
    if (row.NeedsAccess) {
      EXPECT_NE(access, 0) << "command " << row.Name << " is open in the sample";
    }
  }
  for (const char* name : {"debug", "raw", "fds", "edit", "quit"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(sample_.count(name));
    EXPECT_EQ(SampleAccess(sample_.at(name)), '~') << "command " << name;
  }
}

}  // namespace
}  // namespace brox::test
