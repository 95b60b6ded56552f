// A 64-player match in hostsim fast mode, timed from the game thread's side:
// every call hostsim makes into the plug-in (hooks, script events and timers
// with the IRC drain, the chat entry) is measured, and the benchmark reports
// the median, the 99th percentile and the longest call, overall and per kind,
// in wall time and in the game thread's CPU time, with the number of times
// the game thread blocked inside a call (a lock another thread held, a file
// wait) and was preempted (a wait for a core, which wall time counts). The
// goals: join p99 <= 300 us, overall p99 <= 150 us, no call over 1 ms of
// CPU, and no blocking.
//
// The match: chat on most frames (plain, team and private lines, sound
// words, and the commands of the registered families), IRC users sending
// commands to the public channel (when ngircd is installed), a player leaving
// and another joining every five seconds; Brox.db holds 100,000 Bans rows,
// 1,000,000 Players rows, 1,000,000 Log rows and 100,000 NodeBans rows. The
// log and node-ban searches are open to everybody here, so that they run
// (with texts that match nothing: every row is read, off the game thread). Put BROX_BENCH_DIR on a
// disk file system (the default is /tmp).
//
// Chat reaches the plug-in through its chat patch, or, while the plug-in does
// not patch the chat routine, through the chat-bridge build's dispatcher
// (reported as "chat route").
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_db.h"
#include "call_timings.h"
#include "server.h"
#include "support/ngircd.h"
#include "support/server_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kPlayers = 64;
constexpr int kFrames = 20000;        // about 11 minutes of game time
constexpr int kTurnoverFrames = 150;  // a leave and a join every 5 s
constexpr int kBans = 100000;
constexpr int kProfiles = 1000000;
constexpr int kLogRows = 1000000;

// Rows as a long-running server would have them.
bool FillDatabase(const fs::path& file) {
  brox_bench::RowWriter writer(file);
  const int ban = writer.Prepare(
      "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES (?, ?, 'Mod', 'cheating', 0)");
  const int profile =
      writer.Prepare("INSERT INTO Players VALUES (?, 'hello all', '00FF00', 'none')");
  const int log = writer.Prepare("INSERT INTO Log VALUES ('Ban', ?, ?)");
  const int node = writer.Prepare(
      "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES (?, ?, 'proxy', 'Mod', "
      "'12/17/08')");
  for (int i = 0; writer.Ok() && i < kProfiles; ++i) {
    writer.Insert(profile, {"Known" + std::to_string(i)});
    if (i < kBans) {
      const std::string banned = "Banned" + std::to_string(i);
      const std::string ip = brox_bench::NumberedAddress(i);
      writer.Insert(ban, {banned, ip});
      writer.Insert(node, {banned, ip});
    }
    if (i < kLogRows)
      writer.Insert(log, {"Mod banned Banned" + std::to_string(i % kBans) + " for cheating", i});
  }
  return writer.Commit();
}

// Hands chat to the bridge build's dispatcher unless the plug-in patched the
// chat routine itself. Returns how chat reaches the plug-in.
std::string RouteChat(hostsim::Server& server, const std::string& plugin) {
  unsigned char first = 0;
  if (server.Code().Mapped() && server.Code().Read(hostsim::image::kChatSite, &first, 1) &&
      first != 0x68)
    return "chat patch";
  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto dispatch =
      handle ? reinterpret_cast<hostsim::Server::ChatFilter>(dlsym(handle, "BroxTestDispatchChat"))
             : nullptr;
  if (handle) dlclose(handle);
  if (!dispatch) return "";
  server.SetChatFilter(dispatch);
  return "chat bridge";
}

// clang-format off
const wchar_t* const kChat[] = {
    L"gg", L"lol", L"anyone got a tank?", L"!version", L"!time", L"!website", L"nice shot",
    L"rush the refinery", L"!rules", L"%s %n 100% 'quoted'", L"!Version", L"brb", L"!site",
    L"defend the base", L"haha", L"!help", L"!rotation", L"!nextmap", L"!ping", L"!viewjoin",
    L"!delnodeban nobody-matches-this", L"!vlimit", L"!mlimit",
    L"!killme", L"!mute Fresh2", L"!block Known7 veh char", L"!unblock Fresh4", L"!shun Fresh",
    L"!setjoin hello 'all' 100%", L"!setcolour ff8000", L"!setsound none", L"!donate Fresh 10",
    L"!tdonate 60", L"!rtc", L"!page Fresh2 hi", L"!ftc Known", L"!bw Fresh", L"!bw Fresh 5000",
    L"!eject Fresh", L"!refund Known 5", L"!dv Fresh", L"!zero Known", L"!disarm Fresh",
    L"!spectate",
    L"!showmods", L"!server", L"!auth", L"!players",
};
const char* const kIrcCommands[] = {
    "!version", "!time", "!website", "!VERSION", "!rules", "!help", "!viewjoin Known42",
    "!ping", "!rotation", "hello there",
    "!ftc Known", "!bw Fresh", "!refund Known 5", "!zero Fresh", "!page Fresh2 hi", "!rtc",
    "!banlog", "!logsearch nobody-matches-this",
    "!findnodeban nobody-matches-this", "!delnodeban nobody-matches-this", "!vlimit", "!mlimit",
    "!gameinfo", "!players", "!playerinfo", "!stats Known", "!buildings", "!vehicles",
    "!showmods", "!modlist", "!server", "!auth",
};
// clang-format on

void BM_Match(benchmark::State& state) {
  const fs::path dir = brox_bench::MakeScratchDir("brox-match-bench");
  if (dir.empty()) return state.SkipWithError("no scratch folder");
  fs::path old = fs::current_path();

  brox::test::NgircdServer ircd;
  bool irc = brox::test::NgircdServer::Available() && ircd.Start();
  std::vector<brox::test::IniKey> keys = brox::test::TestDefaults();
  keys.push_back({"IRC.ini", "IRC", "Port", std::to_string(irc ? ircd.Port() : 1)});
  for (const char* search : {"banlog", "logsearch", "findnodeban", "deletenodeban"})
    keys.push_back({"Brox.ini", search, "Access", ""});
  // Players look their join messages up, so the match times the query.
  keys.push_back({"Brox.ini", "viewjoin", "Access", ""});
  if (!brox::test::WriteSampleConfig(dir, keys)) return state.SkipWithError("no configuration");
  std::vector<std::unique_ptr<brox::test::IrcTestClient>> users;
  for (int i = 0; irc && i < 3; ++i) {
    users.push_back(std::make_unique<brox::test::IrcTestClient>());
    if (!users.back()->Connect(ircd.Port(), "User" + std::to_string(i)) ||
        !users.back()->Join("#brox"))
      return state.SkipWithError("IRC users could not join");
  }
  fs::current_path(dir);

  brox_bench::CallTimings timings;
  std::map<std::wstring, std::vector<double>> chatByLine;
  std::string route;
  for (auto _ : state) {
    hostsim::ServerOptions options;
    options.echoConsole = false;
    hostsim::Server server(options);
    std::string plugin = std::string(BROX_BIN_DIR) + "/BroxChatBridge.so";
    if (!server.LoadPlugin(plugin)) return state.SkipWithError("the plug-in did not load");
    route = RouteChat(server, plugin);
    if (route.empty()) return state.SkipWithError("no way for chat into the plug-in");
    server.Start();
    server.ExecuteLine("sim maxplayers 127");
    if (!FillDatabase(dir / "Brox.db")) return state.SkipWithError("could not fill Brox.db");
    // The bot joins and learns the members before the match starts.
    for (int i = 0; irc && i < 30; ++i) {
      server.AdvanceTime(0.1);
      std::this_thread::sleep_for(10ms);
    }

    void* bridge = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto setRecord =
        bridge
            ? reinterpret_cast<bool (*)(int, char, bool, bool)>(dlsym(bridge, "BroxTestSetRecord"))
            : nullptr;
    if (bridge) dlclose(bridge);  // the server keeps the library loaded
    std::mt19937 random(7);
    std::vector<int> ids;
    int joined = 0;
    auto join = [&] {
      // Half the newcomers have a profile among the million, half are new.
      std::wstring name = (joined % 2 ? L"Known" + std::to_wstring(joined * 7919 % kProfiles)
                                      : L"Fresh" + std::to_wstring(joined));
      std::string address =
          "127.0." + std::to_string(joined / 200 % 200) + "." + std::to_string(joined % 200 + 2);
      ++joined;
      int id = server.Connect(name, address, joined % 2, 4.0f);
      if (id <= 0) return;
      ids.push_back(id);
      // Credits to give away, and every fourth player a moderator, so the
      // donations and the moderators' commands run their whole way.
      server.Player(id)->Credits = 1000;
      if (joined % 4 == 0 && setRecord) setRecord(id, '@', false, false);
    };
    for (int i = 0; i < kPlayers; ++i) join();

    server.SetPluginCallTimer(&timings);
    for (int frame = 0; frame < kFrames; ++frame) {
      if (!ids.empty() && random() % 10 < 8) {
        int sender = ids[random() % ids.size()];
        int type = static_cast<int>(random() % 6);  // mostly public
        const wchar_t* text = kChat[random() % std::size(kChat)];
        timings.TakeLastChat();
        if (type == 2)
          server.Chat(sender, 2, text, ids[random() % ids.size()]);
        else
          server.Chat(sender, type == 1 ? 1 : 0, text);
        // The same call once more under its line, to see which lines cost.
        double us = timings.TakeLastChat();
        if (us >= 0) chatByLine[text].push_back(us);
      }
      if (irc && frame % 20 == 0) {
        brox::test::IrcTestClient& user = *users[static_cast<size_t>(frame / 20) % users.size()];
        user.Send(std::string("PRIVMSG #brox :") +
                  kIrcCommands[static_cast<size_t>(frame / 20) % std::size(kIrcCommands)]);
      }
      if (irc && frame % 200 == 0)
        for (auto& user : users) user->Collect(0ms);  // keep their sockets drained
      if (frame % kTurnoverFrames == 0 && !ids.empty()) {
        size_t leaving = random() % ids.size();
        server.Disconnect(ids[leaving]);
        ids.erase(ids.begin() + static_cast<long>(leaving));
        join();
      }
      server.RunFrame();
      if (frame % 1000 == 0) server.ForgetHistory();
    }
    server.SetPluginCallTimer(nullptr);
    server.UnloadPlugin();
  }
  fs::current_path(old);
  fs::remove_all(dir);

  brox_bench::ReportCallTimings(state, timings,
                                "chat route: " + route + "; IRC: " + (irc ? "ngircd" : "none"));
  std::fprintf(stderr, "chat lines:\n");
  for (auto& [line, values] : chatByLine) {
    std::fprintf(stderr, "  %-24ls %6zu %10.1f %10.1f %10.1f\n", line.c_str(), values.size(),
                 brox_bench::Percentile(values, 0.50), brox_bench::Percentile(values, 0.99),
                 brox_bench::Longest(values));
  }
}
BENCHMARK(BM_Match)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
