// The TLS test network itself: its servers leave nothing behind. inspircd
// crashes in its own exit when SIGTERM stops it and raises its own core
// limit; a test run from the repository with core dumps allowed once left
// its core file there.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/inspircd.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// "core" files (the kernel's default name, with or without the pid) in `folder`.
std::set<std::string> CoreFiles(const fs::path& folder) {
  std::set<std::string> found;
  std::error_code failed;
  for (const auto& entry : fs::directory_iterator(folder, failed)) {
    const std::string name = entry.path().filename().string();
    if (name == "core" || name.rfind("core.", 0) == 0) found.insert(name);
  }
  return found;
}

// The soft limit on core files of process `pid`, as /proc shows it.
std::string CoreLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line))
    if (line.rfind("Max core file size", 0) == 0) return line;
  return "";
}

// Allows core dumps while the test runs (as a developer's shell may), and
// works in a folder of its own, where a core would land before the mend.
class CoresAllowed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved_), 0);
    struct rlimit allowed = saved_;
    allowed.rlim_cur = allowed.rlim_max;
    setrlimit(RLIMIT_CORE, &allowed);
    ASSERT_FALSE(workdir_.Path().empty());
    old_ = fs::current_path();
    fs::current_path(workdir_.Path());
  }
  void TearDown() override {
    fs::current_path(old_);
    setrlimit(RLIMIT_CORE, &saved_);
  }

  struct rlimit saved_ {};
  brox::test::TempDir workdir_{"cwd"};
  fs::path old_;
};

TEST_F(CoresAllowed, StoppedServersLeaveNoCoreFileAndCannotDumpOne) {
  brox::test::InspircdNetwork network;
  BROX_START_TLS_NETWORK(network);
  for (pid_t pid : {network.ServerPid(), network.ServicesPid()}) {
    SCOPED_TRACE(pid == network.ServerPid() ? "inspircd" : "atheme");
    const std::string limit = CoreLimit(pid);
    EXPECT_NE(limit.find(" 0 "), std::string::npos) << limit;
  }
  network.Stop();
  EXPECT_TRUE(CoreFiles(workdir_.Path()).empty());
  EXPECT_TRUE(CoreFiles(network.Folder()).empty());
}

}  // namespace
