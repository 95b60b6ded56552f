#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brox::web {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// section -> key -> value, names in lower case.
using Ini = std::map<std::string, std::map<std::string, std::string>>;

// Lines that are neither a section header nor contain '=' are skipped without an error. Keys ahead
// of the first header land in section "", and a repeated key keeps its last value. Comment signs
// count only at the start of a line: "Port = 8080 ; main" yields the value "8080 ; main".
bool ReadIni(const std::string& path, Ini* ini) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, section;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Lower(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    (*ini)[section][Lower(Trim(line.substr(0, eq)))] = Trim(line.substr(eq + 1));
  }
  return true;
}

// Any other word, and an empty value too, reads as false.
bool ParseBool(const std::string& v) {
  std::string l = Lower(v);
  return l == "1" || l == "true" || l == "yes" || l == "on";
}

// An empty path stays empty instead of becoming the base folder. With base "/etc/brox",
// "../Brox.db" gives "/etc/Brox.db".
std::string Resolve(const std::string& base, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return (std::filesystem::path(base) / path).lexically_normal().string();
}

}  // namespace

int AccessLevelOf(char level) {
  switch (level) {
    case '+':
      return 1;
    case '%':
      return 2;
    case '@':
      return 3;
    case '&':
      return 4;
    case '~':
      return 5;
    default:
      return 0;
  }
}

char AccessChar(int level) {
  // The leading blank shifts the characters so that the level itself is the index: kChars[3] is
  // '@'.
  static const char kChars[] = " +%@&~";
  return level >= 1 && level <= 5 ? kChars[level] : '-';
}

bool LoadWebConfig(const std::string& path, WebConfig* config, std::string* error) {
  Ini ini;
  if (!ReadIni(path, &ini)) {
    *error = "cannot read " + path;
    return false;
  }
  std::string base = std::filesystem::absolute(path).parent_path().string();
  auto& web = ini["web"];
  auto text = [&](const char* key, std::string* to) {
    auto it = web.find(key);
    if (it != web.end()) *to = it->second;
  };
  auto number = [&](const char* key, int* to, int low, int high) {
    auto it = web.find(key);
    if (it == web.end()) return true;
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end || v < low || v > high) {
      *error = std::string("bad value for ") + key + ": " + it->second;
      return false;
    }
    *to = static_cast<int>(v);
    return true;
  };
  auto flag = [&](const char* key, bool* to) {
    auto it = web.find(key);
    if (it != web.end()) *to = ParseBool(it->second);
  };
  text("listen", &config->listen);
  text("database", &config->database);
  text("databaseconnection", &config->databaseConnection);
  text("state", &config->state);
  text("accounts", &config->accounts);
  if (!number("port", &config->port, 0, 65535) ||
      !number("sessionminutes", &config->sessionMinutes, 1, 24 * 60) ||
      !number("sessionhours", &config->sessionHours, 1, 24 * 30) ||
      !number("loginfailures", &config->loginFailures, 1, 1000) ||
      !number("pagesize", &config->pageSize, 5, 500))
    return false;
  flag("trustproxy", &config->trustProxy);
  flag("securecookies", &config->secureCookies);
  flag("createindexes", &config->createIndexes);
  config->database = Resolve(base, config->database);
  config->state = Resolve(base, config->state);
  config->accounts = Resolve(base, config->accounts);

  std::string commands;
  text("commandsettings", &commands);
  if (!commands.empty()) {
    Ini brox;
    if (!ReadIni(Resolve(base, commands), &brox)) {
      *error = "cannot read " + commands;
      return false;
    }
    auto level = [&](const char* command, int* to) {
      auto s = brox.find(command);
      if (s == brox.end()) return;
      auto a = s->second.find("access");
      if (a != s->second.end() && a->second.size() == 1 && AccessLevelOf(a->second[0]))
        *to = AccessLevelOf(a->second[0]);
    };
    level("unban", &config->unbanLevel);
    level("logsearch", &config->logLevel);
    level("findnodeban", &config->nodeBanLevel);
    level("banlog", &config->banLevel);
  }
  return true;
}

bool ValidAccountName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-'))
      return false;
  return true;
}

std::vector<Account> LoadAccounts(const std::string& path) {
  std::vector<Account> accounts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Account a;
    std::string level;
    if (!(fields >> a.name >> level >> a.hash)) continue;
    if (!ValidAccountName(a.name) || level.size() != 1 || !AccessLevelOf(level[0])) continue;
    a.level = AccessLevelOf(level[0]);
    accounts.push_back(a);
  }
  return accounts;
}

bool SaveAccount(const std::string& path, const Account& account, std::string* error) {
  std::vector<Account> accounts = LoadAccounts(path);
  bool replaced = false;
  // Goes through the whole list, so a name that stands in the file twice is replaced in both
  // places.
  for (Account& a : accounts)
    if (a.name == account.name) {
      a = account;
      replaced = true;
    }
  if (!replaced) accounts.push_back(account);
  std::string temporary = path + ".tmp";
  {
    // With this mask the temporary file is created with mode 0600 at once, so the hashes are at no
    // moment readable by others. The old mask is put back before the error check, so that the
    // early return cannot leave it changed.
    mode_t old = umask(077);
    std::ofstream out(temporary, std::ios::trunc);
    umask(old);
    if (!out) {
      *error = "cannot write " + temporary;
      return false;
    }
    out << "# Staff accounts of the Brox web panel: NAME LEVEL HASH (brox-web --set-password)\n";
    for (const Account& a : accounts)
      out << a.name << ' ' << AccessChar(a.level) << ' ' << a.hash << '\n';
    // Write errors such as a full disk may show only when the buffer is written out; without this
    // check a cut-off file could replace the good one.
    out.flush();
    if (!out) {
      *error = "cannot write " + temporary;
      return false;
    }
  }
  // The mask has no effect on a temporary file left over from an earlier run, so the mode is set
  // again. The stream is closed by now, and the rename within one folder swaps old for new in a
  // single step.
  chmod(temporary.c_str(), 0600);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path;
    return false;
  }
  return true;
}

}  // namespace brox::web
