// Information commands: answers that change nothing, alike in game and on IRC.
#include <ctime>

#include "commands/actor.h"
#include "commands/families.h"
#include "irc/outbound.h"
#include "settings/main_settings.h"

namespace brox {
namespace {

constexpr const char* kVersion = "0.6.1";

class Version final : public SharedCommand {
  void Run(const CommandActor& actor) override {
    actor.Reply("Brox version %s written by Marlo.", kVersion);
  }
};

class Time final : public SharedCommand {
  void Run(const CommandActor& actor) override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[256] = "";
    if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
    actor.Reply("Server local time: %s", text);
  }
};

// Said to every player in game, from either side; IRC gets no answer.
class Rules final : public SharedCommand {
  void Run(const CommandActor&) override {
    SendConsoleCommand("msg %s", g_MainSettings.Rules);
    SendConsoleCommand("msg Map rules: %s", g_MainSettings.MapRules);
  }
};

class Website_ final : public SharedCommand {
  void Run(const CommandActor& actor) override { actor.Reply("%s", g_MainSettings.Website); }
};

const CommandEntry kEntries[] = {
    // name, class factory, arguments in game, arguments on IRC
    {"version", CreateCommand<Version>, 0, 0},
    {"rules", CreateCommand<Rules>, 0, 0},
    {"website", CreateCommand<Website_>, 0, 0},
    {"time", CreateCommand<Time>, 0, 0},
};

}  // namespace

const CommandFamily kInformationCommands = {kEntries, sizeof(kEntries) / sizeof(kEntries[0])};

}  // namespace brox
