// Writing single Brox.ini keys back: only the key's bytes change.
#include "settings/profile_writer.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ini.h"
#include "support/temp_dir.h"

using namespace brox;
namespace fs = std::filesystem;

namespace {

// The tests put a known text into Brox.ini in a temporary folder, write one key through
// WriteProfileString and compare the resulting file byte for byte. Put and Get go around the
// writer, so the expected text never depends on the code under test. The later tests look at what
// surrounds the write: refused arguments, file permissions, temporary files left in the folder,
// and whether the host's INI parser finds the new value and still finds the old ones.
class ProfileWriter : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test writes to a path without a
    // folder.
    ASSERT_FALSE(folder_.Path().empty());
    dir_ = folder_.Path();
    path_ = folder_.File("Brox.ini");
  }
  void Put(const std::string& text) {
    // Opening the stream empties the file first, so a case starts from exactly this text, whatever
    // the case before it left.
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  std::string Get() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Write(const char* section, const char* key, const char* value) {
    return WriteProfileString(path_.c_str(), section, key, value);
  }
  // Files in the folder other than Brox.ini (temporary files left behind).
  int StrayFiles() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename() != "Brox.ini") ++count;
    return count;
  }
  brox::test::TempDir folder_{"ini"};
  std::string dir_;
  std::string path_;
};

std::string ReadSample() {
  // A file that cannot be opened gives an empty string, which the caller has to check for.
  std::ifstream in(BROX_SOURCE_DIR "/config/Brox.ini", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The shipped, commented Brox.ini: writing a key changes exactly the bytes
// of its value, wherever it stands.
TEST_F(ProfileWriter, SampleBroxIniKeepsEveryOtherByte) {
  const std::string original = ReadSample();
  ASSERT_FALSE(original.empty());
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    std::string oldLine;  // as it stands in the file
    std::string newLine;
  };
  // Section and key names differ in letter case from the file in some cases, and the file's own
  // spelling must survive. Where a line such as "Access=@" could stand in several sections, the
  // old text takes in the section header too, so that it names one place only.
  const Case cases[] = {
      {"Brox", "Website", "http://new.example/", "Website=https://www.example.org/",
       "Website=http://new.example/"},
      {"BROX", "rules", "Be fair; 100% fun",
       "Rules=No team killing, no base camping, no "
       "cheating. Be nice to each other.",
       "Rules=Be fair; 100% fun"},
      {"colour", "Message_Colour", "00FF00", "Message_Colour=0000FF", "Message_Colour=00FF00"},
      {"C&C_Field.mix", "GDIDefence", "(1,2,3)", "GDIDefence=(8,-120.5,1) (-6.25,-118,1)",
       "GDIDefence=(1,2,3)"},
      {"ban", "Trigger", "!ban !b \xc3\xa9", "Trigger=!ban\n", "Trigger=!ban !b \xc3\xa9\n"},
      {"deletenodeban", "Access", "~",
       "[deletenodeban]\n; Lift one node ban, by number, part of a nick or whole node: "
       "!delnodeban <text>.\nTrigger=!delnodeban\nAccess=@",
       "[deletenodeban]\n; Lift one node ban, by number, part of a nick or whole node: "
       "!delnodeban <text>.\nTrigger=!delnodeban\nAccess=~"},
      {"help", "Access", "+", "[help]\n; List the commands you may use.\nTrigger=!help\nAccess=\n",
       "[help]\n; List the commands you may use.\nTrigger=!help\nAccess=+\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    Put(original);
    ASSERT_TRUE(Write(c.section, c.key, c.value));
    // The expected file is the original with one piece of text exchanged, so a changed comment,
    // blank line or line end anywhere else fails the comparison.
    std::string expected = original;
    size_t at = expected.find(c.oldLine);
    ASSERT_NE(at, std::string::npos);
    // With a second match, the replacement below might edit another place than the writer did, and
    // the comparison would mean nothing.
    ASSERT_EQ(expected.find(c.oldLine, at + 1), std::string::npos) << "old line not unique";
    expected.replace(at, c.oldLine.size(), c.newLine);
    EXPECT_EQ(Get(), expected);
    EXPECT_EQ(StrayFiles(), 0);
  }
}

TEST_F(ProfileWriter, ReplacesAddsKeysAndSectionsByTheReaderRules) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  // An existing key keeps its place and the blanks around its value; a new key goes right behind
  // the last key of its section, ahead of blank lines and comments that lead to the next one. A
  // section that appears twice is searched in both places before a key is added, so k is replaced
  // in the second [A]. An unclosed "[B" ends section A without opening another: the k=old below it
  // belongs to no section, and a new k is added behind x=1.
  const Case cases[] = {
      {"spaces around names and value stay", "[A]\n  Key  =  old value  \nx=1\n", "a", "KEY", "new",
       "[A]\n  Key  =  new  \nx=1\n"},
      {"first of two equal keys", "[A]\nk=1\nk=2\n", "A", "k", "9", "[A]\nk=9\nk=2\n"},
      {"comments and other sections do not count", "[B]\nk=b\n[A]\n;k=comment\n# k=hash\nk=a\n",
       "A", "k", "new", "[B]\nk=b\n[A]\n;k=comment\n# k=hash\nk=new\n"},
      {"empty value", "[A]\nk=\nz=1\n", "A", "k", "v", "[A]\nk=v\nz=1\n"},
      {"value emptied", "[A]\nk=v\n", "A", "k", "", "[A]\nk=\n"},
      {"new key after the section's last key", "[A]\nx=1\n\n; about B\n[B]\ny=2\n", "A", "k", "v",
       "[A]\nx=1\nk=v\n\n; about B\n[B]\ny=2\n"},
      {"new key in an empty section", "[A]\n[B]\n", "A", "k", "v", "[A]\nk=v\n[B]\n"},
      {"new key, last line without line end", "[A]\nx=1", "A", "k", "v", "[A]\nx=1\nk=v\n"},
      {"new section at the end", "; top\n[A]\nx=1\n", "New", "k", "v",
       "; top\n[A]\nx=1\n\n[New]\nk=v\n"},
      {"new section, file without final line end", "[A]\nx=1", "N", "k", "v",
       "[A]\nx=1\n\n[N]\nk=v\n"},
      {"CRLF file keeps CRLF", "[A]\r\nx=1\r\n", "A", "x", "2", "[A]\r\nx=2\r\n"},
      {"CRLF file, added key uses CRLF", "[A]\r\nx=1\r\n", "A", "y", "2", "[A]\r\nx=1\r\ny=2\r\n"},
      {"key in a repeated section", "[A]\nx=1\n[B]\n[A]\nk=old\n", "A", "k", "new",
       "[A]\nx=1\n[B]\n[A]\nk=new\n"},
      {"header with spaces", "[ A ]\nk=1\n", "A", "k", "2", "[ A ]\nk=2\n"},
      {"key with spaces inside", "[A]\nMy Key=1\n", "A", "my key", "2", "[A]\nMy Key=2\n"},
      {"value with = and ;", "[A]\nk=1\n", "A", "k", "a=b ; c", "[A]\nk=a=b ; c\n"},
      {"unclosed header ends the section", "[A]\nx=1\n[B\nk=old\n", "A", "k", "new",
       "[A]\nx=1\nk=new\n[B\nk=old\n"},
      {"keys before any section belong to none", "k=top\n[A]\n", "A", "k", "v",
       "k=top\n[A]\nk=v\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.before);
    ASSERT_TRUE(Write(c.section, c.key, c.value));
    EXPECT_EQ(Get(), c.after);
  }
}

TEST_F(ProfileWriter, MissingFileIsCreated) {
  ASSERT_TRUE(Write("Brox", "Website", "x"));
  // In a new file the header comes first, without the blank line that sets a new section off from
  // existing text.
  EXPECT_EQ(Get(), "[Brox]\nWebsite=x\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ProfileWriter, UnusableArgumentsLeaveTheFileAlone) {
  const std::string original = "[A]\nk=1\n";
  struct Case {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
  };
  // Each of these would read back as something else. A line feed would start new lines, here even
  // a new section; "k=z" would be read as key k with a value beginning with z; ";k" would be a
  // comment; and "]" would close the header early.
  const Case cases[] = {
      {"line feed in value", "A", "k", "1\n[Evil]\nx=1"},
      {"carriage return in value", "A", "k", "1\r"},
      {"line feed in key", "A", "k\nz", "1"},
      {"= in key", "A", "k=z", "1"},
      {"comment key", "A", ";k", "1"},
      {"empty key", "A", "", "1"},
      {"] in section", "A]x", "k", "1"},
      {"empty section", "", "k", "1"},
      {"null value", "A", "k", nullptr},
      {"null key", "A", nullptr, "1"},
      {"null section", nullptr, "k", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(original);
    EXPECT_FALSE(Write(c.section, c.key, c.value));
    // The refusal has to come before anything is written: the bytes are unchanged and no temporary
    // file remains.
    EXPECT_EQ(Get(), original);
    EXPECT_EQ(StrayFiles(), 0);
  }
}

TEST_F(ProfileWriter, ReplacesAtomicallyAndKeepsPermissions) {
  Put("[A]\nk=1\n");
  // 0600 differs from the 0644 that a newly created file gets, so finding it again afterwards
  // shows that the mode was taken over from the old file.
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(Write("A", "k", "2"));
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // A new file took the old one's place (rename), so a reader that had the
  // old file open never sees a half-written one.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(Get(), "[A]\nk=2\n");

  // A path that is a folder cannot be written; nothing is left behind.
  std::string folder = dir_ + "/sub";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_FALSE(WriteProfileString(folder.c_str(), "A", "k", "1"));
  // The writer creates a missing file but not a missing folder.
  EXPECT_FALSE(WriteProfileString((dir_ + "/missing/Brox.ini").c_str(), "A", "k", "1"));
  EXPECT_EQ(StrayFiles(), 1);  // just "sub"
}

// Whatever the writer writes, the host's own reader reads back: the written
// key holds the value and every other key reads as before.
TEST_F(ProfileWriter, TheHostReaderSeesTheWrittenValueAndNothingElseChanged) {
  // Besides the sample, these are awkward inputs: a repeated section, junk and comment lines, a
  // carriage return on one line only, an unclosed header, an empty file, and a header without a
  // line end.
  const std::string files[] = {
      ReadSample(),
      "[A]\nk=1\n[b]\nK = 2\n[A]\nz=3\n",
      "junk line\n  [ A ]  \n;k=no\n  k  =  spaced  \r\n[B\nk=lost\n[C]\n",
      "",
      "[A]",
  };
  struct KeyWrite {
    const char* section;
    const char* key;
    const char* value;
  };
  // The writes cover names in another letter case, sections that some of the files lack, a padded
  // value and an empty one.
  const KeyWrite writes[] = {
      {"A", "k", "new"},
      {"a", "Z", "zed"},
      {"B", "k", "bee"},
      {"C", "k", "  padded  "},
      {"Brox", "Website", "w"},
      {"ban", "Access", "@"},
      {"Fresh", "key", "x"},
      {"A", "new key", "\xc3\xa9"},
      {"colour", "Message_Colour", ""},
  };
  for (const std::string& file : files) {
    for (const KeyWrite& w : writes) {
      SCOPED_TRACE(std::string(w.section) + "/" + w.key + " in file of " +
                   std::to_string(file.size()) + " bytes");
      // Every write starts from the unchanged file, so the pairs of file and write do not affect
      // each other.
      Put(file);
      // The same parser reads the file before and after, so a difference comes from the write and
      // not from how the file is read.
      HostIni before = hostsim::ParseIni(file);
      ASSERT_TRUE(Write(w.section, w.key, w.value));
      HostIni after = hostsim::ParseIni(Get());
      // The reader drops blanks around a value, so "  padded  " comes back as "padded". For an
      // empty value both searches find nothing; the second then gives npos + 1, which is 0, and
      // the string stays empty.
      std::string trimmed = w.value;
      trimmed.erase(0, trimmed.find_first_not_of(' '));
      trimmed.erase(trimmed.find_last_not_of(' ') + 1);
      const std::string* got = hostsim::IniFind(after, w.section, w.key);
      // A null result means the key was not found, so this has to stop the test before the pointer
      // is used.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, trimmed);
      for (const auto& section : before.sections) {
        for (const auto& [key, value] : section.keys) {
          // The written key is the one that may change. It is skipped without regard to letter
          // case, since writing "B" changes the section spelled "[b]".
          if (strcasecmp(section.name.c_str(), w.section) == 0 &&
              strcasecmp(key.c_str(), w.key) == 0)
            continue;
          const std::string* now = hostsim::IniFind(after, section.name, key);
          ASSERT_NE(now, nullptr) << section.name << "/" << key;
          EXPECT_EQ(*now, value) << section.name << "/" << key;
        }
      }
    }
  }
}

}  // namespace
