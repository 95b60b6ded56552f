#include "support/brox_world.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace brox::test {
namespace {

// The sample IRC.ini joins kAdminChannel (class a) and kPublicChannel (p).
// Pacing off: the test server's own flood limit paces the bot, and the tests
// read the channels as the game runs.
std::vector<IniKey> IrcKeys(int port) {
  // Start puts these keys before the test's own, so a test that names one of them again has its
  // value written later.
  return {{"IRC.ini", "IRC", "Host", "127.0.0.1"},
          {"IRC.ini", "IRC", "Port", std::to_string(port)},
          {"IRC.ini", "IRC", "Nick", "Brox"},
          {"IRC.ini", "IRC", "NSPassword", "secret-pass"},
          {"IRC.ini", "IRC", "FloodLineTime", "0"},
          {"IRC.ini", "IRC", "C01", std::string(kAdminChannel) + " None a"},
          {"IRC.ini", "IRC", "C02", std::string(kPublicChannel) + " None p"}};
}

// The space and colon after the name end the match there: " PRIVMSG #brox :" is not found in a
// line sent to #brox-admin.
bool IsPrivmsgTo(const std::string& line, const std::string& channel) {
  return line.find(" PRIVMSG " + channel + " :") != std::string::npos;
}

// The search starts at 1 to pass over the colon that opens the prefix. In ":Brox!u@h PRIVMSG #brox
// :hi : all" the first " :" is the one before "hi", so the result is "hi : all"; a line without
// one gives an empty text.
std::string TextOf(const std::string& line) {
  size_t at = line.find(" :", 1);
  return at == std::string::npos ? "" : line.substr(at + 2);
}

}  // namespace

BroxWorld::BroxWorld(WorldOptions options)
    : options_(std::move(options)), old_(fs::current_path()) {
  // A writable array, since mkdtemp puts the directory's real name in place of the X characters.
  char pattern[] = "/tmp/brox-world-XXXXXX";
  dir_ = mkdtemp(pattern);
  fs::create_directories(dir_ / "config");
}

// Takes the world down in reverse: the plug-in is unloaded while its server object and the IRC
// server still exist, then the clients close, then the IRC server stops. The old working directory
// is restored before the tree is deleted, so the process is not left in a removed directory.
BroxWorld::~BroxWorld() {
  if (server_) server_->UnloadPlugin();
  server_.reset();
  admin_.Close();
  public_.Close();
  users_.clear();
  ircd_.Stop();
  fs::current_path(old_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool BroxWorld::Start() {
  std::vector<IniKey> keys = TestDefaults();
  keys.push_back({"Brox.ini", "colour", "Message_Colour", "00FF00"});
  int port = 1;  // refused at once: no IRC
  if (options_.irc) {
    if (options_.ircPort != 0) {
      port = options_.ircPort;
    } else {
      if (!NgircdServer::Available()) return error_ = "ngircd is not installed", false;
      ircd_.SetPenalties(options_.ircFloodLimit);
      if (!ircd_.Start()) return error_ = "ngircd: " + ircd_.Error(), false;
      port = ircd_.Port();
    }
    ircPort_ = port;
    if (!admin_.Connect(port, "AdminWatch") || !admin_.Join(kAdminChannel) ||
        !public_.Connect(port, "PublicWatch") || !public_.Join(kPublicChannel))
      return error_ = "watchers could not join", false;
    if (!JoinUsers()) return false;
  }
  for (const IniKey& key : IrcKeys(port)) keys.push_back(key);
  for (const IniKey& key : options_.keys) keys.push_back(key);
  if (!WriteSampleConfig(dir_, keys, &error_)) return false;
  for (const IniKey& key : options_.removed)
    if (!RemoveIniKey(dir_, key.file, key.section, key.key))
      return error_ = "no key " + key.key + " in [" + key.section + "] of " + key.file, false;
  for (const auto& [name, text] : options_.files) {
    if (text.empty())
      fs::remove(dir_ / "config" / name);
    else
      std::ofstream(dir_ / "config" / name) << text;
  }
  fs::current_path(dir_);
  return Boot(0, 0);
}

bool BroxWorld::Restart() {
  size_t adminSeen = 0;
  size_t publicSeen = 0;
  if (options_.irc) {
    admin_.Collect(30ms);
    public_.Collect(30ms);
    adminSeen = admin_.Received().size();
    publicSeen = public_.Received().size();
  }
  server_->UnloadPlugin();
  server_.reset();
  return Boot(adminSeen, publicSeen);
}

bool BroxWorld::Boot(size_t adminSeen, size_t publicSeen) {
  hostsim::ServerOptions serverOptions;
  serverOptions.echoConsole = false;
  server_ = std::make_unique<hostsim::Server>(serverOptions);
  std::string plugin =
      std::string(BROX_BIN_DIR) + (options_.chat ? "/BroxChatBridge.so" : "/Brox.so");
  if (!server_->LoadPlugin(plugin)) return error_ = "load: " + server_->LoadError(), false;
  if (options_.chat && !RouteChat(plugin)) return false;
  for (int value : options_.random) server_->QueueRandom(value);
  server_->Start();
  if (!options_.irc) return true;
  // The plug-in joins on the welcome and learns the members from NAMES; the
  // greeting in each channel comes right after its JOIN.
  if (WaitForChannelText(admin_, kAdminChannel, "is here", 30000ms, adminSeen).empty() ||
      WaitForChannelText(public_, kPublicChannel, "is here", 30000ms, publicSeen).empty())
    return error_ = "the plug-in did not join its channels", false;
  Run(0.5);  // one more drain: the NAMES replies
  return true;
}

// The nick must be one of options.ircUsers and Start must have joined it; for an unknown nick the
// map's at() throws.
IrcTestClient& BroxWorld::User(const std::string& nick) { return *users_.at(nick); }

bool BroxWorld::JoinUsers() {
  static const std::map<char, char> kUserMode = {
      {'+', 'v'}, {'%', 'h'}, {'@', 'o'}, {'&', 'a'}, {'~', 'q'}};
  std::vector<std::string> expected;
  for (const WorldOptions::IrcUser& user : options_.ircUsers) {
    auto client = std::make_unique<IrcTestClient>();
    if (!client->Connect(ircPort_, user.nick) || !client->Join(kPublicChannel))
      return error_ = "IRC user " + user.nick + " could not join", false;
    users_[user.nick] = std::move(client);
    if (user.mode) expected.push_back(std::string(1, user.mode) + user.nick);
  }
  if (expected.empty()) return true;
  if (!public_.BecomeOperator())
    return error_ = "the public watcher could not become operator", false;
  for (const WorldOptions::IrcUser& user : options_.ircUsers)
    if (user.mode)
      public_.Send(std::string("MODE ") + kPublicChannel + " +" + kUserMode.at(user.mode) + " " +
                   user.nick);
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> names = public_.Names(kPublicChannel);
    bool all = true;
    for (const std::string& want : expected)
      all = all && std::find(names.begin(), names.end(), want) != names.end();
    if (all) return true;
  }
  return error_ = "the IRC server did not give the channel modes", false;
}

bool BroxWorld::RouteChat(const std::string& plugin) {
  // The chat site holds its original "push" while nothing patched it.
  unsigned char first = 0;
  // 0x68 is the x86 opcode of a push with a 32-bit operand. If the code image is not mapped or the
  // byte cannot be read, the site counts as unpatched and the filter route is taken.
  bool patched = server_->Code().Mapped() &&
                 server_->Code().Read(hostsim::image::kChatSite, &first, 1) && first != 0x68;
  if (!patched) {
    // RTLD_NOLOAD gives a handle only to a library that is already loaded, so the symbol comes
    // from the very instance the server runs and not from a second copy with its own state.
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto dispatch =
        handle
            ? reinterpret_cast<hostsim::Server::ChatFilter>(dlsym(handle, "BroxTestDispatchChat"))
            : nullptr;
    if (handle) dlclose(handle);  // the server keeps its own reference
    if (!dispatch) return error_ = "the chat bridge has no BroxTestDispatchChat", false;
    server_->SetChatFilter(dispatch);
  }
  // Reached on both routes, by the plug-in's own patch or by the filter set above.
  chatReachesPlugin_ = true;
  return true;
}

void BroxWorld::Run(double seconds) {
  // The small tolerance absorbs rounding: ten additions of 0.1 give slightly less than 1.0, and
  // without it Run(1.0) would make an eleventh step.
  for (double t = 0; t < seconds - 1e-9; t += 0.1) {
    server_->AdvanceTime(0.1);
    std::this_thread::sleep_for(1ms);
  }
}

// The condition is tested before the clock, so one that already holds returns true without moving
// game time. The limit is real time; the game time that passes depends on how many rounds fit into
// it.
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
                                          std::chrono::milliseconds wallLimit, size_t from) {
  std::string found;
  RunUntil(
      [&] {
        const std::vector<std::string>& lines = watcher.Received();
        for (size_t i = from; i < lines.size(); ++i)
          if (IsPrivmsgTo(lines[i], channel) && lines[i].find(text) != std::string::npos) {
            found = lines[i];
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
  // Waits in real time for lines already under way; game time stands still here, so run the world
  // first if the plug-in still has to act.
  watcher.Collect(50ms);
  std::vector<std::string> texts;
  for (const std::string& line : watcher.Received())
    if (IsPrivmsgTo(line, channel)) texts.push_back(TextOf(line));
  return texts;
}

// Values are joined as text: a row of 1, NULL and x becomes "1|NULL|x". A database that cannot be
// opened or a query that fails gives no error, only the rows gathered until then, often none.
std::vector<std::string> BroxWorld::Sql(const std::string& query) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir_ / "Brox.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    // SQLite hands out a connection even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    return rows;
  }
  // The plug-in's own threads (the search index, checkpoints) write too:
  // the test waits for them as any other client of the file would.
  sqlite3_busy_timeout(db, 30000);
  // The callback captures nothing so that it converts to a plain function pointer; the row list
  // travels through the void pointer instead.
  sqlite3_exec(
      db, query.c_str(),
      [](void* out, int columns, char** values, char**) {
        std::string row;
        for (int i = 0; i < columns; ++i) {
          if (i) row.push_back('|');
          row.append(values[i] ? values[i] : "NULL");
        }
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        // Any other value would make SQLite abort the query.
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

// Without the create flag a missing database is a failure and no empty file appears. The chain
// stops at the first failing step, and if one of several statements fails, those before it stay in
// effect unless the text opens a transaction itself.
bool BroxWorld::SqlExec(const std::string& statements) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2((dir_ / "Brox.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                SQLITE_OK &&
            sqlite3_busy_timeout(db, 30000) == SQLITE_OK &&
            sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

WorldOptions Offline(std::vector<IniKey> keys, std::map<std::string, std::string> files) {
  // Leaves the other options at their defaults; with irc false, Start points the plug-in at port 1
  // and skips the watchers, so ircUsers would not be joined.
  WorldOptions options;
  options.irc = false;
  options.keys = std::move(keys);
  options.files = std::move(files);
  return options;
}

}  // namespace brox::test
