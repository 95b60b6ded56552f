// A hostsim server in this process with the plug-in's code (brox_static)
// bound straight to it: GameHost's operations reach the server through the
// real ScriptCommands table and the real bhs.so, so tests can call settings,
// database and player functions directly and see what the host saw.
//
// The working directory is the fixture's temporary folder with an empty
// config/. At the end every plug-in structure these tests use is freed and
// the private heap must be empty: a leak fails the test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/database.h"
#include "host/game_host.h"
#include "players/player_table.h"
#include "runtime/heap.h"
#include "server.h"
#include "settings/main_settings.h"
#include "settings/message_strings.h"
#include "support/hostsim_fixture.h"

namespace brox_test {

class InProcessHost : public hostsim_test::HostsimFixture {
 protected:
  void SetUp() override {
    HostsimFixture::SetUp();
    // As in a freshly loaded plug-in (the previous test freed every list).
    brox::g_MainSettings = brox::MainSettings{};
    hostsim::ServerOptions options;
    options.codeImage = false;
    options.echoConsole = false;
    host_ = std::make_unique<hostsim::Server>(options);
    bhs_ = dlopen(BinPath("bhs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bhs_, nullptr) << dlerror();
    auto install = reinterpret_cast<BhsInstall_fn>(dlsym(bhs_, "BhsInstall"));
    ASSERT_NE(install, nullptr);
    install(&host_->Bhs());
    brox::GameHost::BindScriptCommands(&host_->Table());
    brox::GameHost::BindBhs(bhs_, nullptr, nullptr);
  }

  void TearDown() override {
    brox::ShutdownConfiguration();
    brox::FreePlayerTable();
    brox::DbClose();
    EXPECT_EQ(brox::HeapBytesInUse(), 0u) << "plug-in heap blocks left behind";
    brox::GameHost::Unbind();
    host_.reset();
    if (bhs_) dlclose(bhs_);
    HostsimFixture::TearDown();
  }

  hostsim::Server& Host() { return *host_; }

  // Console text printed since the previous call.
  std::string TakeConsole() {
    std::string text = host_->ConsoleText();
    std::string fresh = text.substr(std::min(consoleSeen_, text.size()));
    consoleSeen_ = text.size();
    return fresh;
  }

  // Copies a file of the shipped sample configuration into config/.
  void CopySample(const std::string& name) {
    std::ifstream in(std::string(BROX_SOURCE_DIR) + "/config/" + name, std::ios::binary);
    ASSERT_TRUE(in.good()) << name;
    std::stringstream text;
    text << in.rdbuf();
    WriteConfig(name, text.str());
  }

  // The smallest valid configuration: Brox.ini and Strings.ini with the
  // given texts.
  void WriteMinimalConfig(const std::string& brox = "[Brox]\n",
                          const std::string& strings = "[Strings]\n01=usage\n") {
    WriteConfig("Brox.ini", brox);
    WriteConfig("Strings.ini", strings);
  }

 private:
  std::unique_ptr<hostsim::Server> host_;
  void* bhs_ = nullptr;
  size_t consoleSeen_ = 0;
};

// True when `text` is whole UTF-8 (no sequence cut short).
inline bool IsWholeUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (need == 0 || i + need > text.size()) return false;
    for (size_t k = 1; k < need; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += need;
  }
  return true;
}

}  // namespace brox_test
