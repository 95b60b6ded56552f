// A fresh folder under /tmp for one test, removed with everything in it when
// the object goes. Path() is empty when the folder could not be made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace brox::test {

class TempDir {
 public:
  // `label` names the folder (/tmp/brox-<label>-XXXXXX), so a folder left by
  // a killed test tells which test made it.
  explicit TempDir(const char* label = "test") {
    std::string pattern = std::string("/tmp/brox-") + label + "-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // `name` inside the folder.
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace brox::test
