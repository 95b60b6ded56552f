// The server console (commands typed by the operator or sent by the plug-in)
// and the simulation commands ("sim ...") of the hostsim program.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "server.h"
#include "text.h"

namespace hostsim {
namespace {

// Longest console command in characters. ConsoleInput and ExecuteLine check it before they call
// ConsoleCommand, which does not check it itself; "sim" lines are exempt.
constexpr size_t kConsoleCommandMax = 255;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 1023 characters. Long listings are therefore built by appending to a
// std::string, with Format used only for their single lines.
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Any team other than 0 and 1 gives "-", so -1 and 2 look the same in the output.
const char* TeamText(int team) { return team == 0 ? "Nod" : team == 1 ? "GDI" : "-"; }

// Accepts 0 to 1000000 and leaves id untouched on failure. It also reads plain numbers such as
// bandwidth, vehicle limit, frame rate and ping, so that range holds for them too.
bool ParseId(const std::string& word, int& id) {
  long long value = 0;
  if (!ParseInt(word, value) || value < 0 || value > 1000000) return false;
  id = static_cast<int>(value);
  return true;
}

bool ParseColour(const std::string& word, int rgb[3]) {
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t comma = word.find(',', start);
    // The first two numbers must be followed by a comma and the third must not: "1,2" fails at the
    // second number and "1,2,3,4" at the third.
    if ((i < 2) != (comma != std::string::npos)) return false;
    long long value = 0;
    if (!ParseInt(word.substr(start, i < 2 ? comma - start : std::string::npos), value) ||
        value < 0 || value > 255) {
      return false;
    }
    rgb[i] = static_cast<int>(value);
    // After the third number comma is npos and this sum wraps to 0, but the loop ends there and
    // start is not read again.
    start = comma + 1;
  }
  return true;
}

}  // namespace

// ---- console commands ------------------------------------------------------------

void Server::ConsoleInput(const char* command) {
  // A null command is ignored without a message. The caller gets no result from this function, so
  // a refusal or an error shows only in the printed line.
  if (command == nullptr) return;
  size_t length = std::strlen(command);
  if (length > kConsoleCommandMax) {
    Print(Format("[hostsim] Console command refused: %zu characters (at most 255)\n", length));
    return;
  }
  ConsoleCommand(command);
}

// Returns true when the command was carried out or the line was blank, and false after printing an
// error. Verbs are matched in lower case, while the arguments keep their case.
bool Server::ConsoleCommand(const std::string& raw) {
  std::string command = raw;
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  std::vector<std::string> words = Words(command);
  if (words.empty()) return true;
  std::string verb = Lower(words[0]);
  // Prints and returns false, so a branch can report and leave in one return statement.
  auto error = [&](const std::string& text) {
    Print("[hostsim] " + text + "\n");
    return false;
  };
  auto usage = [&](const char* form) { return error(std::string("Usage: ") + form); };
  // False means only that the id is missing or malformed. A well-formed id that nobody has gives
  // true with a null player, so the branches test twice: first for the usage text, then for "No
  // player with id".
  auto playerArg = [&](HostPlayer*& player) {
    int id = 0;
    if (words.size() < 2 || !ParseId(words[1], id)) return false;
    player = Player(id);
    return true;
  };
  HostPlayer* player = nullptr;

  if (verb == "msg") {
    std::string text = RestAfterWords(command, 1);
    Print("Host: " + text + "\n");
    Broadcast("host", text);
    // depth_ is raised for as long as the plug-in runs. The inner block ends the PluginCall first,
    // then depth_ falls, and only then does Settle() run.
    ++depth_;
    if (library_.IsOpen() && library_.Entry().SSGM_Host_Hook != nullptr) {
      PluginCall call(*this, "hook");
      library_.Entry().SSGM_Host_Hook(0, 0, text.c_str());
    }
    --depth_;
    Settle();
    return true;
  }
  if (verb == "amsg") {
    std::string text = RestAfterWords(command, 1);
    Print("Admin: " + text + "\n");
    Broadcast("admin", text);
    return true;
  }
  if (verb == "pamsg" || verb == "ppage" || verb == "sndp") {
    if (words.size() < 3 || !playerArg(player)) {
      // The temporary string lives until the whole call is over, and usage() copies it into its
      // own text, so passing its c_str() is fine.
      return usage(verb == "sndp" ? "sndp ID SOUND" : (verb + " ID TEXT").c_str());
    }
    if (player == nullptr) return error("No player with id " + words[1]);
    std::string text = RestAfterWords(command, 2);
    // The three verbs differ only in the kind of log entry the player gets: pamsg writes "admin",
    // ppage "page" and sndp "sound".
    AddLog(player->Id, verb == "pamsg" ? "admin" : verb == "ppage" ? "page" : "sound", text);
    return true;
  }
  if (verb == "cmsgp") {
    int rgb[3];
    if (words.size() < 4 || !playerArg(player) || !ParseColour(words[2], rgb)) {
      return usage("cmsgp ID R,G,B TEXT");
    }
    if (player == nullptr) return error("No player with id " + words[1]);
    // The colour travels in the entry's kind: "cmsgp 3 255,0,0 Hello" logs the kind "page 255,0,0"
    // with the text "Hello".
    AddLog(player->Id, Format("page %d,%d,%d", rgb[0], rgb[1], rgb[2]), RestAfterWords(command, 3));
    return true;
  }
  if (verb == "snda") {
    if (words.size() < 2) return usage("snda SOUND");
    Broadcast("sound", RestAfterWords(command, 1));
    return true;
  }
  if (verb == "page") {
    if (words.size() < 3) return usage("page NAME TEXT");
    // Unlike ppage this looks the player up by name, and the name is a single word because the
    // text starts right after it.
    player = PlayerByName(Widen(words[1]));
    if (player == nullptr) return error("No player named " + words[1]);
    AddLog(player->Id, "page", RestAfterWords(command, 2));
    return true;
  }
  if (verb == "kick") {
    if (words.size() != 2 || !playerArg(player)) return usage("kick ID");
    if (player == nullptr) return error("No player with id " + words[1]);
    // The refusal and the log entry both read the player's record, so they come before
    // RemovePlayer(). The name stays refused until "allow" lifts it.
    roster_.Refuse(player->Name);
    AddLog(player->Id, "kicked", "You were kicked from the server");
    RemovePlayer(player->Id, "kicked");
    return true;
  }
  if (verb == "allow") {
    if (words.size() != 2) return usage("allow NAME");
    if (!roster_.Allow(Widen(words[1]))) return error(words[1] + " is not refused");
    Print(words[1] + " may join again\n");
    return true;
  }
  if (verb == "team2") {
    int team = 0;
    // ParseId has already turned down negative numbers, so only the upper end is left to test.
    if (words.size() != 3 || !playerArg(player) || !ParseId(words[2], team) || team > 1) {
      return usage("team2 ID TEAM (0 Nod, 1 GDI)");
    }
    if (player == nullptr) return error("No player with id " + words[1]);
    // Naming the team the player is already in changes nothing and still counts as success.
    if (player->Team != team) {
      player->Team = team;
      // The chosen character goes with the old team, since each soldier preset belongs to one
      // team.
      player->Character.clear();
      if (player->Soldier != nullptr) {
        // He leaves the vehicle while his soldier still exists; the soldier is destroyed after
        // that.
        ExitVehicle(player->Id);
        DestroyObject(player->Soldier);  // he respawns in the new team, no death counted
      }
      Print(player->NarrowName + " changed teams to " + TeamText(team) + "\n");
      AddLog(player->Id, "host", std::string("You were moved to ") + TeamText(team));
    }
    Settle();
    return true;
  }
  if (verb == "setbw") {
    int bandwidth = 0;
    if (words.size() != 3 || !playerArg(player) || !ParseId(words[2], bandwidth)) {
      return usage("setbw ID BITS_PER_SECOND");
    }
    if (player == nullptr) return error("No player with id " + words[1]);
    player->Bandwidth = bandwidth;
    // Whole thousands only: 56700 bits per second gives 56.
    player->Kbps = bandwidth / 1000;
    return true;
  }
  if (verb == "mlimit") {
    long long limit = 0;
    if (words.size() != 2 || !ParseInt(words[1], limit)) return usage("mlimit N");
    // Only the low eight bits count, so 300 gives 44 and -1 gives 255. The line printed next shows
    // the value kept, not the one typed.
    mineLimit_ = static_cast<uint8_t>(limit & 0xFF);  // the server keeps it in one byte
    Print(Format("Mine limit set to %d\n", mineLimit_));
    return true;
  }
  if (verb == "vlimit") {
    int limit = 0;
    if (words.size() != 2 || !ParseId(words[1], limit)) return usage("vlimit N");
    vehicleLimit_ = limit;
    Print(Format("Vehicle limit set to %d\n", vehicleLimit_));
    return true;
  }
  if (verb == "gameover" || verb == "restart") {
    if (!mapLoaded_) return error("No game is running");
    // Neither verb ends the game in this branch: each leaves a request in the pending fields and
    // then calls Settle(). "sim gameover" calls EndGame() directly instead.
    if (verb == "gameover") {
      gameOverPending_ = true;
      pendingWinType_ = 2;
      pendingWinner_ = -2;
    } else {
      restartPending_ = true;
    }
    Settle();
    return true;
  }
  if (verb == "quit") {
    Print("Server shutting down\n");
    // Only sets the flag; the command still returns normally to its caller.
    quit_ = true;
    return true;
  }
  return error("Unknown console command: " + words[0]);
}

// ---- the hostsim program's lines -----------------------------------------------------

bool Server::ExecuteLine(const std::string& line) {
  std::string text = TrimText(line);
  // Blank lines and lines starting with "#" count as success, so a script may hold comments.
  if (text.empty() || text[0] == '#') return true;
  std::vector<std::string> words = Words(text);
  // Tested before the length check below, so a "sim" line may be longer than 255 characters.
  if (Lower(words[0]) == "sim") return SimCommand(RestAfterWords(text, 1));
  if (text.size() > kConsoleCommandMax) {
    Print(Format("[hostsim] Console command refused: %zu characters (at most 255)\n", text.size()));
    return false;
  }
  return ConsoleCommand(text);
}

// A player by name, or an object by "#serial".
GameObject* Server::ObjectArg(const std::string& word) {
  // Null stands for several cases the caller cannot tell apart: a malformed number, a serial below
  // 1, an unknown serial or name, and a player who has no soldier at the moment.
  if (!word.empty() && word[0] == '#') {
    long long serial = 0;
    if (!ParseInt(word.substr(1), serial) || serial < 1) return nullptr;
    return ObjectBySerial(static_cast<uint64_t>(serial));
  }
  HostPlayer* player = PlayerByName(Widen(word));
  return player != nullptr ? player->Soldier : nullptr;
}

// Returns false for a wrong form, an unknown name or an action that could not be started, after
// printing why. Most verbs check the number of words before they look anything up, so a wrong form
// gives the usage text rather than a lookup error.
bool Server::SimCommand(const std::string& command) {
  std::vector<std::string> words = Words(command);
  auto error = [&](const std::string& text) {
    Print("[hostsim] " + text + "\n");
    return false;
  };
  if (words.empty()) return error("Usage: sim COMMAND ...");
  std::string verb = Lower(words[0]);
  auto usage = [&](const char* form) { return error(std::string("Usage: sim ") + form); };
  // Gives false both for a missing word and for an unknown name. The verbs therefore check the
  // word count first, so that a false here can be reported as "No player named".
  auto named = [&](size_t index, HostPlayer*& player) {
    if (words.size() <= index) return false;
    player = PlayerByName(Widen(words[index]));
    return player != nullptr;
  };
  HostPlayer* player = nullptr;
  HostPlayer* other = nullptr;

  if (verb == "join") {
    if (words.size() < 2 || words.size() > 5)
      return usage("join NAME [ADDRESS] [TEAM] [SCRIPTSVERSION]");
    std::string address = words.size() > 2 ? words[2] : "127.0.0.1";
    // Stays -1 when no team is given; the same value may also be typed.
    int team = -1;
    if (words.size() > 3) {
      std::string t = Lower(words[3]);
      long long value = 0;
      if (t == "gdi") {
        team = 1;
      } else if (t == "nod") {
        team = 0;
      } else if (ParseInt(t, value) && value >= -1 && value <= 2) {
        team = static_cast<int>(value);
      } else {
        return usage("join NAME [ADDRESS] [TEAM 0|1|2|-1|nod|gdi] [SCRIPTSVERSION]");
      }
    }
    double version = 0;
    // ParseFloat alone is not enough here: the finite check also turns down infinity and NaN
    // before the value is narrowed to float.
    if (words.size() > 4 && (!ParseFloat(words[4], version) || !std::isfinite(version))) {
      return usage("join NAME [ADDRESS] [TEAM] [SCRIPTSVERSION]");
    }
    unsigned a, b, c, d;
    char rest;
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4 || a > 255 ||
        b > 255 || c > 255 || d > 255) {
      return error("Not a dotted IPv4 address: " + address);
    }
    // Only a result above zero counts as joined, so a connection the server turns down makes the
    // line fail.
    return Connect(Widen(words[1]), address, team, static_cast<float>(version)) > 0;
  }
  if (verb == "leave") {
    if (words.size() != 2) return usage("leave NAME");
    if (!named(1, player)) return error("No player named " + words[1]);
    Disconnect(player->Id);
    return true;
  }
  if (verb == "say" || verb == "teamsay") {
    if (words.size() < 3) return usage((verb + " NAME TEXT").c_str());
    if (!named(1, player)) return error("No player named " + words[1]);
    // The second argument tells the kinds of chat apart: 0 for say, 1 for teamsay and 2 for pm
    // below. Only pm names a receiver; the others pass -1.
    Chat(player->Id, verb == "say" ? 0 : 1, Widen(RestAfterWords(command, 2)), -1);
    return true;
  }
  if (verb == "pm") {
    if (words.size() < 4) return usage("pm NAME TO TEXT");
    if (!named(1, player)) return error("No player named " + words[1]);
    if (!named(2, other)) return error("No player named " + words[2]);
    Chat(player->Id, 2, Widen(RestAfterWords(command, 3)), other->Id);
    return true;
  }
  if (verb == "kill") {
    if (words.size() < 3 || words.size() > 5)
      return usage("kill KILLER|- VICTIM [WEAPON] [headshot]");
    GameObject* killer = words[1] == "-" ? nullptr : ObjectArg(words[1]);
    // A null killer has two meanings, so the word is tested again: "-" asks for a death without a
    // killer, while any other word that finds nothing is an error.
    if (words[1] != "-" && killer == nullptr) return error("No killer " + words[1]);
    GameObject* victim = ObjectArg(words[2]);
    if (victim == nullptr) return error("No victim " + words[2]);
    bool headshot = false;
    // The optional words may come in either order. Any word other than "headshot" is taken as a
    // weapon name, and it needs a killer who is a player's soldier, not a vehicle, a building or
    // "-".
    for (size_t i = 3; i < words.size(); ++i) {
      if (EqualsNoCase(words[i], "headshot")) {
        headshot = true;
      } else if (killer != nullptr && killer->Kind == ObjectKind::Soldier && killer->PlayerId > 0) {
        // Selected before Kill() runs, so the killer already holds this weapon when the victim
        // dies.
        SelectWeapon(killer->PlayerId, words[i]);
      } else {
        return error("Only a player's soldier carries a weapon");
      }
    }
    if (!PlayAllowed()) return error("The game is not in progress: nobody can be hurt");
    Kill(victim, killer, headshot);
    return true;
  }
  if (verb == "damage") {
    double amount = 0;
    if (words.size() < 3 || words.size() > 5 || !ParseFloat(words[2], amount) ||
        !std::isfinite(amount)) {
      return usage("damage TARGET AMOUNT [DAMAGER|-] [WARHEAD]");
    }
    GameObject* target = ObjectArg(words[1]);
    if (target == nullptr) return error("No target " + words[1]);
    GameObject* damager = nullptr;
    if (words.size() > 3 && words[3] != "-") {
      damager = ObjectArg(words[3]);
      if (damager == nullptr) return error("No damager " + words[3]);
    }
    // Only a positive amount is held back while play is not allowed; zero and negative amounts go
    // on to Damage() at any time.
    if (amount > 0 && !PlayAllowed())
      return error("The game is not in progress: nobody can be hurt");
    Damage(target, static_cast<float>(amount), words.size() > 4 ? words[4] : "None", damager);
    return true;
  }
  if (verb == "buy") {
    if (words.size() != 3) return usage("buy NAME ITEM");
    if (!named(1, player)) return error("No player named " + words[1]);
    // An unknown item is an error, but a purchase that Buy() turns down is an ordinary outcome: it
    // is printed and the line still succeeds.
    if (FindPreset(words[2]) == nullptr) return error("No preset " + words[2]);
    bool bought = Buy(player->Id, words[2]);
    Print(player->NarrowName + (bought ? " bought " : " could not buy ") + words[2] + "\n");
    return true;
  }
  if (verb == "enter") {
    if (words.size() != 3) return usage("enter NAME #VEHICLE");
    if (!named(1, player)) return error("No player named " + words[1]);
    GameObject* vehicle = ObjectArg(words[2]);
    if (EnterVehicle(player->Id, vehicle) == nullptr) return error("Cannot enter " + words[2]);
    return true;
  }
  if (verb == "exit") {
    if (words.size() != 2) return usage("exit NAME");
    if (!named(1, player)) return error("No player named " + words[1]);
    ExitVehicle(player->Id);
    return true;
  }
  if (verb == "move") {
    // Left unset on purpose until parsed: the condition below returns unless all three conversions
    // succeed, so no unset value is used.
    double x, y, z;
    if (words.size() != 5 || !ParseFloat(words[2], x) || !ParseFloat(words[3], y) ||
        !ParseFloat(words[4], z)) {
      return usage("move NAME X Y Z");
    }
    if (!named(1, player)) return error("No player named " + words[1]);
    MovePlayer(player->Id, {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
    return true;
  }
  if (verb == "weapon") {
    if (words.size() != 3) return usage("weapon NAME WEAPON");
    if (!named(1, player)) return error("No player named " + words[1]);
    SelectWeapon(player->Id, words[2]);
    return true;
  }
  if (verb == "beacon") {
    if (words.size() < 2 || words.size() > 3) return usage("beacon NAME [pedestal|TARGET]");
    if (!named(1, player)) return error("No player named " + words[1]);
    // "pedestal" in any case is a keyword here, so a player with that name cannot be given as the
    // target by name.
    bool pedestal = words.size() == 3 && EqualsNoCase(words[2], "pedestal");
    GameObject* target = words.size() == 3 && !pedestal ? ObjectArg(words[2]) : nullptr;
    // Without a third word target is null too, and that is allowed. Only a word that was given and
    // matched nothing is an error.
    if (words.size() == 3 && !pedestal && target == nullptr) return error("No target " + words[2]);
    GameObject* beacon = PlaceBeacon(player->Id, target, pedestal);
    if (beacon == nullptr) return error(player->NarrowName + " has no beacon to place");
    Print(Format("%s placed a beacon #%" PRIu64 "\n", player->NarrowName.c_str(), beacon->Serial));
    return true;
  }
  if (verb == "c4") {
    if (words.size() < 3 || words.size() > 4)
      return usage("c4 NAME remote|timed|proximity [TARGET]");
    if (!named(1, player)) return error("No player named " + words[1]);
    GameObject* target = words.size() == 4 ? ObjectArg(words[3]) : nullptr;
    if (words.size() == 4 && target == nullptr) return error("No target " + words[3]);
    GameObject* c4 = PlaceC4(player->Id, words[2], target);
    if (c4 == nullptr) return error(player->NarrowName + " cannot place " + words[2] + " C4");
    Print(Format("%s placed C4 #%" PRIu64 "\n", player->NarrowName.c_str(), c4->Serial));
    return true;
  }
  if (verb == "pickup") {
    if (words.size() != 3) return usage("pickup NAME #POWERUP");
    if (!named(1, player)) return error("No player named " + words[1]);
    GameObject* powerup = ObjectArg(words[2]);
    // ObjectArg also accepts a player's name and returns his soldier, so the kind of object has to
    // be checked as well.
    if (powerup == nullptr || !IsPowerup(powerup)) return error("No powerup " + words[2]);
    PickUp(player->Id, powerup);
    return true;
  }
  if (verb == "detonate") {
    if (words.size() != 2) return usage("detonate NAME");
    if (!named(1, player)) return error("No player named " + words[1]);
    DetonateC4(player->Id);
    return true;
  }
  if (verb == "map") {
    // The name must leave room for its terminating zero, so the longest one allowed has
    // kMapNameChars - 1 characters.
    if (words.size() != 2 || words[1].size() >= kMapNameChars) return usage("map NAME");
    LoadMap(words[1]);
    return true;
  }
  if (verb == "gameover") {
    long long winType = 2;
    if (words.size() > 2 ||
        (words.size() == 2 && (!ParseInt(words[1], winType) || winType < 0 || winType > 100))) {
      return usage("gameover [WINTYPE]");
    }
    if (!mapLoaded_) return error("No game is running");
    EndGame(static_cast<int>(winType));
    return true;
  }
  if (verb == "rotation") {
    // The verb is one of the words, hence the extra one in the limit.
    if (words.size() < 2 || words.size() > 1 + static_cast<size_t>(kRotationSlots))
      return usage("rotation MAP [MAP ...]");
    // All names are checked before the rotation is touched, so a line with one name too long
    // changes nothing. SetRotation would cut such a name silently.
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].size() >= kMapNameChars) return error("Map name too long: " + words[i]);
    }
    SetRotation(std::vector<std::string>(words.begin() + 1, words.end()));
    return true;
  }
  if (verb == "wait") {
    double seconds = 0;
    // Written as !(seconds >= 0) so that NaN is refused as well: every comparison with NaN is
    // false, and seconds < 0 would let it through.
    if (words.size() != 2 || !ParseFloat(words[1], seconds) || !(seconds >= 0) || seconds > 1e7) {
      return usage("wait SECONDS");
    }
    AdvanceTime(seconds);
    return true;
  }
  if (verb == "frames") {
    long long frames = 0;
    if (words.size() != 2 || !ParseInt(words[1], frames) || frames < 0 || frames > 1000000000LL) {
      return usage("frames N");
    }
    RunFrames(static_cast<uint64_t>(frames));
    return true;
  }
  if (verb == "fps") {
    int fps = 0;
    // ParseId lets through 0 and numbers above 1000, so the real range check is the result of
    // SetFrameRate(); its refusal gives the same usage text.
    if (words.size() != 2 || !ParseId(words[1], fps) || !SetFrameRate(fps))
      return usage("fps N (1-1000)");
    return true;
  }
  if (verb == "seen") {
    if (words.size() != 2) return usage("seen NAME");
    // Looks in the logs rather than among the present players, so the entries of someone who has
    // left can still be listed.
    const std::vector<LogEntry>* log = PlayerLog(Widen(words[1]));
    if (log == nullptr) return error("No player named " + words[1] + " was ever here");
    std::string out = Format("seen %s: %zu\n", words[1].c_str(), log->size());
    for (const LogEntry& entry : *log) out += "  " + entry.Render() + "\n";
    Print(out);
    return true;
  }
  if (verb == "players") {
    if (words.size() != 1) return usage("players");
    std::string out = Format("players: %d\n", GetPlayerCount());
    for (HostPlayer* p : Players()) {
      out += Format("  %d %s %s %.0f %.0f\n", p->Id, p->NarrowName.c_str(), TeamText(p->Team),
                    static_cast<double>(p->Credits), static_cast<double>(p->Score));
    }
    Print(out);
    return true;
  }
  if (verb == "stats") {
    if (words.size() != 2) return usage("stats NAME");
    if (!named(1, player)) return error("No player named " + words[1]);
    Print(Format(
        "stats %s: team %s credits %.0f score %.0f kills %d deaths %d vehiclekills %d "
        "buildingkills %d headshots %d ingame %d\n",
        player->NarrowName.c_str(), TeamText(player->Team), static_cast<double>(player->Credits),
        static_cast<double>(player->Score), player->Kills, player->Deaths, player->VehicleKills,
        player->BuildingKills, player->Headshots, player->InGame ? 1 : 0));
    return true;
  }
  if (verb == "objects") {
    if (words.size() != 1) return usage("objects");
    std::string out;
    for (GameObject* object : Objects()) {
      out += Format("  #%" PRIu64 " %s %s %.0f/%.0f %.0f/%.0f", object->Serial,
                    object->Type->name.c_str(), TeamText(object->Team),
                    static_cast<double>(object->Health), static_cast<double>(object->MaxHealth),
                    static_cast<double>(object->Shield), static_cast<double>(object->MaxShield));
      if (object->PlayerId > 0) out += Format(" player %d", object->PlayerId);
      if (object->Dead) out += " dead";
      for (const std::string& name : ScriptNames(object)) out += " [" + name + "]";
      out += "\n";
    }
    // The count line goes through Format, but the list is joined on outside it, because Format
    // would cut a long list at 1023 characters.
    Print(Format("objects: %zu\n", Objects().size()) + out);
    return true;
  }
  if (verb == "create") {
    double x = 0, y = 0, z = 0;
    // The position is given in full or not at all; without one the object is created at 0, 0, 0.
    if ((words.size() != 2 && words.size() != 5) ||
        (words.size() == 5 &&
         (!ParseFloat(words[2], x) || !ParseFloat(words[3], y) || !ParseFloat(words[4], z)))) {
      return usage("create PRESET [X Y Z]");
    }
    GameObject* object = CreateObject(
        words[1].c_str(), {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
    if (object == nullptr) return error("No preset " + words[1]);
    Print(Format("created #%" PRIu64 " %s\n", object->Serial, object->Type->name.c_str()));
    return true;
  }
  if (verb == "destroy") {
    if (words.size() != 2) return usage("destroy #ID");
    // A player's name works here too and destroys his soldier.
    GameObject* object = ObjectArg(words[1]);
    if (object == nullptr) return error("No object " + words[1]);
    DestroyObject(object);
    return true;
  }
  if (verb == "credits") {
    double amount = 0;
    if (words.size() != 3 || !ParseFloat(words[2], amount) || !std::isfinite(amount))
      return usage("credits NAME AMOUNT");
    if (!named(1, player)) return error("No player named " + words[1]);
    // Sets the balance to this amount; it does not add to it.
    player->Credits = static_cast<float>(amount);
    return true;
  }
  if (verb == "ping") {
    int ping = 0;
    if (words.size() != 3 || !ParseId(words[2], ping)) return usage("ping NAME MILLISECONDS");
    if (!named(1, player)) return error("No player named " + words[1]);
    player->Ping = ping;
    return true;
  }
  if (verb == "maxplayers") {
    int limit = 0;
    if (words.size() != 2 || !ParseId(words[1], limit) || limit > kMaxPlayerId)
      return usage("maxplayers N (0-127)");
    // Only the limit is stored, so players already in the game stay even when there are more of
    // them than the new number.
    info_.MaxPlayers = limit;
    return true;
  }
  if (verb == "seed") {
    long long seed = 0;
    if (words.size() != 2 || !ParseInt(words[1], seed)) return usage("seed N");
    // Only the low 32 bits are used, so -1 and 4294967295 give the same seed.
    random_.seed(static_cast<uint32_t>(seed));
    return true;
  }
  if (verb == "info") {
    if (words.size() != 1) return usage("info");
    Print(Format("info: map %s time %u frame %u players %d/%d score Nod %.0f GDI %.0f fps %d\n",
                 info_.MapName, info_.TimeValue, info_.FrameCount, GetPlayerCount(),
                 info_.MaxPlayers, static_cast<double>(teamScore_[0]),
                 static_cast<double>(teamScore_[1]), clock_.Rate()));
    return true;
  }
  if (verb == "boxes") {
    std::string out;
    // Held in a local list so that the number printed and the lines below it come from the same
    // moment.
    std::vector<MessageBoxRecord> boxes = MessageBoxes();
    for (const auto& box : boxes) out += "  " + box.caption + ": " + box.text + "\n";
    Print(Format("boxes: %zu\n", boxes.size()) + out);
    return true;
  }
  if (verb == "random") {
    std::vector<int> values;
    // The values are collected first and queued only once all of them have parsed, so a bad word
    // leaves forcedRandom_ as it was.
    for (size_t i = 1; i < words.size(); ++i) {
      long long value = 0;
      if (!ParseInt(words[i], value) || value < INT32_MIN || value > INT32_MAX)
        return usage("random V [V ...]");
      values.push_back(static_cast<int>(value));
    }
    if (values.empty()) return usage("random V [V ...]");
    // Added behind values still waiting from earlier lines, which keep their place in front.
    forcedRandom_.insert(forcedRandom_.end(), values.begin(), values.end());
    return true;
  }
  if (verb == "dde") {
    std::string text = RestAfterWords(command, 1);
    // Stays false when no library is open or it has no such hook. The answer is only printed, and
    // the command itself succeeds either way.
    bool result = false;
    if (library_.IsOpen() && library_.Entry().SSGM_DDE_Hook != nullptr) {
      ++depth_;
      PluginCall call(*this, "hook");
      result = library_.Entry().SSGM_DDE_Hook(text.c_str());
      --depth_;
      Settle();
    }
    Print(std::string("dde: ") + (result ? "true" : "false") + "\n");
    return true;
  }
  if (verb == "echo") {
    Print(RestAfterWords(command, 1) + "\n");
    return true;
  }
  if (verb == "quit") {
    // Sets the same flag as the console's quit, but prints nothing.
    quit_ = true;
    return true;
  }
  return error("Unknown sim command: " + words[0]);
}

}  // namespace hostsim
