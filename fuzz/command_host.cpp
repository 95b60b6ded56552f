/*
 * Builds one server on the first call and returns that same object afterwards. The order matters:
 * the working directory moves to a fresh folder first, the host is then created, bound and
 * started, and the plug-in's own tables load last. A failed Require aborts instead of returning a
 * half-built host.
 */
#include "command_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "commands/registry.h"
#include "host/game_host.h"
#include "players/player_table.h"
#include "server.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"
#include "settings/profile_writer.h"

namespace fs = std::filesystem;

namespace brox_fuzz {
namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz host: %s\n", what);
  std::abort();
}

// The server folder, removed when the run ends normally (a crash leaves it
// for a look; the crash input itself goes where -artifact_prefix says).
fs::path g_serverDir;

void RemoveServerDir() {
  // The error_code overload reports failure without throwing; an exception escaping an exit
  // handler would terminate a run that had ended normally.
  std::error_code ignored;
  fs::remove_all(g_serverDir, ignored);
}

}  // namespace

hostsim::Server& StartCommandHost() {
  static std::unique_ptr<hostsim::Server> server;
  if (server) return *server;
  char pattern[] = "/tmp/brox-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so the path is taken from the array only after this call.
  Require(mkdtemp(pattern) != nullptr, "no temporary folder");
  fs::path dir = pattern;
  g_serverDir = dir;
  std::atexit(RemoveServerDir);
  fs::create_directories(dir / "config");
  for (const char* file : {"Brox.ini", "IRC.ini", "Sounds.ini", "Strings.ini"})
    fs::copy_file(fs::path(BROX_SOURCE_DIR) / "config" / file, dir / "config" / file,
                  fs::copy_options::overwrite_existing);
  Require(chdir(dir.c_str()) == 0, "cannot enter the server folder");
  // The relative path resolves inside the new folder because of the chdir above, so the source
  // tree's copy stays unchanged.
  Require(brox::WriteProfileString("config/Brox.ini", "Brox", "DefenceChance", "-1"),
          "cannot write Brox.ini");

  hostsim::ServerOptions options;
  options.echoConsole = false;
  options.codeImage = false;
  server = std::make_unique<hostsim::Server>(options);
  // RTLD_NOW makes an unresolved symbol fail here, not midway through an input. The handle is
  // never closed, keeping the installed functions mapped.
  void* bhs = dlopen(BROX_BIN_DIR "/bhs.so", RTLD_NOW | RTLD_LOCAL);
  Require(bhs != nullptr, "cannot load bhs.so");
  auto install = reinterpret_cast<BhsInstall_fn>(dlsym(bhs, "BhsInstall"));
  Require(install != nullptr, "bhs.so has no BhsInstall");
  install(&server->Bhs());
  brox::GameHost::BindScriptCommands(&server->Table());
  brox::GameHost::BindBhs(bhs, nullptr, nullptr);
  server->Start();

  brox::LoadMessageStrings();
  brox::InitConfiguration();
  brox::CreatePlayerTable();
  brox::RegisterCommands();
  return *server;
}

}  // namespace brox_fuzz
