#include "support/brox_world.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace brox::test {
namespace {

constexpr const char* kDefaultBroxIni =
    "[Brox]\n"
    "DefenceChance = -1\n"
    "[colour]\n"
    "Message_Colour = 00FF00\n";
constexpr const char* kDefaultStrings =
    "[Strings]\n"
    "01 = Usage: :command:\n"
    "02 = No such player (:command:)\n"
    "03 = Several players match (:command:)\n"
    "04 = Usage: :command:\n"
    "05 = No such player (:command:)\n"
    "06 = Several players match (:command:)\n"
    "07 = Brox :version: is here\n";

std::string IrcIni(int port) {
  return "[IRC]\nHost = 127.0.0.1\nPort = " + std::to_string(port) +
         "\nNick = Brox\nNSPassword = secret-pass\nC01 = " + kAdminChannel +
         " None a\nC02 = " + kPublicChannel + " None p\n";
}

bool IsPrivmsgTo(const std::string& line, const std::string& channel) {
  return line.find(" PRIVMSG " + channel + " :") != std::string::npos;
}

std::string TextOf(const std::string& line) {
  size_t at = line.find(" :", 1);
  return at == std::string::npos ? "" : line.substr(at + 2);
}

}  // namespace

BroxWorld::BroxWorld(WorldOptions options)
    : options_(std::move(options)), old_(fs::current_path()) {
  char pattern[] = "/tmp/brox-world-XXXXXX";
  dir_ = mkdtemp(pattern);
  fs::create_directories(dir_ / "config");
}

BroxWorld::~BroxWorld() {
  if (server_) server_->UnloadPlugin();
  server_.reset();
  admin_.Close();
  public_.Close();
  ircd_.Stop();
  fs::current_path(old_);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool BroxWorld::Start() {
  std::map<std::string, std::string> files = {{"Brox.ini", kDefaultBroxIni},
                                              {"Strings.ini", kDefaultStrings}};
  if (options_.irc) {
    if (!NgircdServer::Available()) return error_ = "ngircd is not installed", false;
    if (!ircd_.Start()) return error_ = "ngircd: " + ircd_.Error(), false;
    files["IRC.ini"] = IrcIni(ircd_.Port());
    if (!admin_.Connect(ircd_.Port(), "AdminWatch") || !admin_.Join(kAdminChannel) ||
        !public_.Connect(ircd_.Port(), "PublicWatch") || !public_.Join(kPublicChannel))
      return error_ = "watchers could not join", false;
  } else {
    files["IRC.ini"] = IrcIni(1);  // refused at once: no IRC
  }
  for (const auto& [name, text] : options_.files) files[name] = text;
  for (const auto& [name, text] : files)
    if (!text.empty()) std::ofstream(dir_ / "config" / name) << text;
  fs::current_path(dir_);

  hostsim::ServerOptions serverOptions;
  serverOptions.echoConsole = false;
  server_ = std::make_unique<hostsim::Server>(serverOptions);
  if (!server_->LoadPlugin(std::string(BROX_BIN_DIR) + "/Brox.so"))
    return error_ = "load: " + server_->LoadError(), false;
  for (int value : options_.random) server_->QueueRandom(value);
  server_->Start();
  if (!options_.irc) return true;
  // The plug-in joins on the welcome and learns the members from NAMES; the
  // greeting in each channel comes right after its JOIN.
  if (WaitForChannelText(admin_, kAdminChannel, "is here", 10000ms).empty() ||
      WaitForChannelText(public_, kPublicChannel, "is here", 10000ms).empty())
    return error_ = "the plug-in did not join its channels", false;
  Run(0.5);  // one more drain: the NAMES replies
  return true;
}

void BroxWorld::Run(double seconds) {
  for (double t = 0; t < seconds - 1e-9; t += 0.1) {
    server_->AdvanceTime(0.1);
    std::this_thread::sleep_for(1ms);
  }
}

bool BroxWorld::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds wallLimit) {
  auto deadline = std::chrono::steady_clock::now() + wallLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    server_->AdvanceTime(0.1);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string BroxWorld::WaitForChannelText(IrcTestClient& watcher, const std::string& channel,
                                          const std::string& text,
                                          std::chrono::milliseconds wallLimit) {
  std::string found;
  RunUntil(
      [&] {
        for (const std::string& line : watcher.Received())
          if (IsPrivmsgTo(line, channel) && line.find(text) != std::string::npos) {
            found = line;
            return true;
          }
        // Pull what has arrived without waiting long.
        watcher.WaitFor(
            [&](const std::string& line) {
              return IsPrivmsgTo(line, channel) && line.find(text) != std::string::npos;
            },
            5ms);
        return false;
      },
      wallLimit);
  return found;
}

std::vector<std::string> BroxWorld::ChannelTexts(IrcTestClient& watcher,
                                                 const std::string& channel) {
  watcher.Collect(50ms);
  std::vector<std::string> texts;
  for (const std::string& line : watcher.Received())
    if (IsPrivmsgTo(line, channel)) texts.push_back(TextOf(line));
  return texts;
}

std::vector<std::string> BroxWorld::Sql(const std::string& query) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir_ / "Brox.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_exec(
      db, query.c_str(),
      [](void* out, int columns, char** values, char**) {
        std::string row;
        for (int i = 0; i < columns; ++i) {
          if (i) row.push_back('|');
          row.append(values[i] ? values[i] : "NULL");
        }
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

bool BroxWorld::SqlExec(const std::string& statements) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2((dir_ / "Brox.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                SQLITE_OK &&
            sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

WorldOptions Offline(std::map<std::string, std::string> files) {
  WorldOptions options;
  options.irc = false;
  options.files = std::move(files);
  return options;
}

}  // namespace brox::test
