// The plug-in's folders are layers: a file includes only headers of its own
// layer or of the layers below it. Bottom up: runtime, host, settings and db,
// players, irc, commands, scripts, core.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::map<std::string, int> kLayers = {
    {"runtime", 0}, {"host", 1},     {"settings", 2}, {"db", 2},   {"players", 3},
    {"irc", 4},     {"commands", 5}, {"scripts", 6},  {"core", 7},
};

int LayerOf(const std::string& folder) {
  auto found = kLayers.find(folder);
  return found == kLayers.end() ? -1 : found->second;
}

// "file: problem" for every include under `root` that points to a higher
// layer, and for every file in a folder that is no layer (a new folder has to
// be given its place first).
std::vector<std::string> LayerViolations(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string extension = entry.path().extension().string();
    if (extension != ".h" && extension != ".cpp" && extension != ".S") continue;
    fs::path relative = fs::relative(entry.path(), root);
    std::string folder = relative.begin()->string();
    int own = LayerOf(folder);
    if (own < 0) {
      found.push_back(relative.string() + ": folder \"" + folder + "\" is no layer");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find_first_not_of(" \t");
      if (at == std::string::npos || line.compare(at, 8, "#include") != 0) continue;
      size_t open = line.find('"', at);
      size_t slash = open == std::string::npos ? open : line.find('/', open);
      if (slash == std::string::npos) continue;  // <system> or same-folder header
      std::string target = line.substr(open + 1, slash - open - 1);
      if (target == "hostkit") continue;  // the host kit sits below every layer
      int layer = LayerOf(target);
      if (layer > own || layer < 0)
        found.push_back(relative.string() + ": includes " + line.substr(open));
    }
  }
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(Layering, NoPluginFileIncludesALayerAboveItsOwn) {
  std::vector<std::string> violations = LayerViolations(fs::path(BROX_SOURCE_DIR) / "src/brox");
  EXPECT_TRUE(violations.empty()) << Joined(violations);
}

// The check itself, on a small tree: one upward include among allowed ones.
TEST(Layering, TheCheckReportsUpwardIncludesAndUnplacedFolders) {
  char pattern[] = "/tmp/brox-layers-XXXXXX";
  fs::path root = mkdtemp(pattern);
  auto write = [&](const std::string& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  write("settings/a.cpp",
        "#include \"settings/a.h\"\n#include \"db/b.h\"\n#include \"runtime/c.h\"\n"
        "#include <cstdio>\n#include \"hostkit/host_ops.h\"\n  #include \"irc/outbound.h\"\n");
  write("core/d.cpp", "#include \"scripts/e.h\"\n#include \"core/f.h\"\n");
  write("runtime/g.h", "#pragma once\n#include \"host/game_host.h\"\n");
  write("extra/h.cpp", "#include \"runtime/c.h\"\n");
  std::vector<std::string> violations = LayerViolations(root);
  std::sort(violations.begin(), violations.end());
  EXPECT_EQ(violations, (std::vector<std::string>{
                            "extra/h.cpp: folder \"extra\" is no layer",
                            "runtime/g.h: includes \"host/game_host.h\"",
                            "settings/a.cpp: includes \"irc/outbound.h\"",
                        }));
  fs::remove_all(root);
}

}  // namespace
