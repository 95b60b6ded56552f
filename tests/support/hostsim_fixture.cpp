/*
 * Gives each test its own working directory and at most one host server at a time, and looks at
 * the host's error records when the test ends. SetUp creates and enters the directory, the test
 * writes its files and calls StartServer, and the query helpers then read from that server. They
 * use the server pointer without a check, so they need StartServer to have run. TearDown reads the
 * server's records before destroying it and leaves the directory before deleting it.
 */
#include "hostsim_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "allocator.h"
#include "text.h"

namespace hostsim_test {

// A failed ASSERT ends SetUp and skips the test body, but gtest still calls TearDown, so each
// member is filled in as soon as its step has succeeded.
void HostsimFixture::SetUp() {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  previousDir_ = cwd;
  // The counter belongs to the allocator and not to one server, so TearDown compares it with this
  // starting value instead of zero.
  badFreesAtStart_ = hostsim::HostAllocator::BadFrees();
  char pattern[] = "/tmp/hostsim-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ASSERT_EQ(mkdir("config", 0755), 0);
}

void HostsimFixture::TearDown() {
  if (server_) {
    // Fetched before StopServer, which destroys the object that holds the list.
    std::vector<std::string> violations = server_->ThreadViolations();
    if (!allowViolations_) {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(violations.empty())
          << "host operation off the game thread: " << violations.front();
    }
  }
  // Comes before the count of bad frees, so that blocks freed while the plug-in unloads are
  // included.
  StopServer();
  EXPECT_EQ(hostsim::HostAllocator::BadFrees(), badFreesAtStart_)
      << "a block was freed that the host never gave out";
  // Empty when SetUp failed before it knew the old directory; there is nothing to go back to then.
  if (!previousDir_.empty()) {
    EXPECT_EQ(chdir(previousDir_.c_str()), 0);
  }
  // Setting HOSTSIM_KEEP_TEST_DIR to any value, even an empty one, keeps the files for inspection.
  if (!dir_.empty() && std::getenv("HOSTSIM_KEEP_TEST_DIR") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string HostsimFixture::BinPath(const std::string& file) {
  return std::string(BROX_BIN_DIR) + "/" + file;
}

// Creates missing parent folders and replaces an existing file. The ASSERT leaves this helper
// alone, so a test goes on after a failed write, marked as failed.
void HostsimFixture::WriteFile(const std::string& relative, const std::string& text) const {
  std::filesystem::path path = std::filesystem::path(dir_) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void HostsimFixture::WriteConfig(const std::string& name, const std::string& text) const {
  WriteFile("config/" + name, text);
}

// A file that cannot be opened reads as an empty text; use FileExists to tell the two apart.
std::string HostsimFixture::ReadFile(const std::string& relative) const {
  std::ifstream in(std::filesystem::path(dir_) / relative, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool HostsimFixture::FileExists(const std::string& relative) const {
  return std::filesystem::exists(std::filesystem::path(dir_) / relative);
}

hostsim::Server& HostsimFixture::StartServer(hostsim::ServerOptions options,
                                             const std::string& plugin, const std::string& bhs,
                                             bool startMap) {
  server_ = std::make_unique<hostsim::Server>(options);
  bool loaded = server_->LoadPlugin(plugin, bhs);
  // EXPECT rather than ASSERT, because a function that returns a reference cannot use the bare
  // return of ASSERT. After a failed load the caller still gets the server, without a map.
  EXPECT_TRUE(loaded) << server_->LoadError();
  if (loaded && startMap) server_->Start();
  return *server_;
}

// Does nothing without a server, so a test may call it early and TearDown may call it again.
void HostsimFixture::StopServer() {
  if (!server_) return;
  server_->UnloadPlugin();
  server_.reset();
}

// Goes on after a refused line, so one call reports every refusal.
void HostsimFixture::Run(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_TRUE(server_->ExecuteLine(line)) << "refused: " << line;
  }
}

std::vector<std::string> HostsimFixture::Console() const { return server_->ConsoleLines(); }

bool HostsimFixture::ConsoleHas(const std::string& fragment) const {
  return ConsoleCount(fragment) > 0;
}

// Counts lines, not occurrences: a line that holds the fragment twice adds one.
size_t HostsimFixture::ConsoleCount(const std::string& fragment) const {
  size_t count = 0;
  for (const std::string& line : Console()) {
    if (line.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

std::vector<std::string> HostsimFixture::Seen(const std::string& name) const {
  return server_->PlayerLogLines(hostsim::Widen(name));
}

bool HostsimFixture::SeenHas(const std::string& name, const std::string& fragment) const {
  for (const std::string& line : Seen(name)) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::vector<hostsim::MessageBoxRecord> HostsimFixture::Boxes() const {
  return server_->MessageBoxes();
}

// Returns -1 when no player has that name.
int HostsimFixture::PlayerId(const std::string& name) const {
  HostPlayer* player = server_->PlayerByName(hostsim::Widen(name));
  return player != nullptr ? player->Id : -1;
}

}  // namespace hostsim_test
