// The panel's settings file and its accounts file.
//
// Settings ("brox-web --config FILE"), INI style, section [Web]:
//   Listen, Port          address and port to listen on (127.0.0.1, 8080)
//   Database              the game server's Brox.db
//   DatabaseConnection    a fleet's PostgreSQL database in place of Brox.db:
//                         libpq's connection text, as Brox.ini's [Database]
//                         Connection (empty: Brox.db)
//   State                 the plug-in's state file (Brox.state beside Brox.db)
//   Accounts              staff accounts file
//   CommandSettings       the game server's Brox.ini: staff pages take their
//                         levels from its commands (unban, logsearch,
//                         findnodeban, banlog); optional
//   SessionMinutes        a login ends after this long without a request (30)
//   SessionHours          and after this long in any case (12)
//   LoginFailures         failed logins an address may make in 15 minutes (5)
//   TrustProxy            take the client's address from X-Forwarded-For when
//                         the request comes from loopback (false)
//   SecureCookies         mark cookies Secure, for a panel behind TLS (false)
//   PageSize              rows a page (50)
//   CreateIndexes         create the indexes the pages sort by at start (true)
// Relative paths are taken from the settings file's folder.
//
// Accounts: one account a line, "NAME LEVEL HASH", where LEVEL is one of the
// access characters + % @ & ~ and HASH a libsodium password hash; '#' starts
// a comment line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brox::web {

// Access levels as the commands count them: none 0, + 1, % 2, @ 3, & 4, ~ 5.
int AccessLevelOf(char level);
char AccessChar(int level);

struct Account {
  std::string name;
  int level = 0;
  std::string hash;
};

struct WebConfig {
  std::string listen = "127.0.0.1";
  int port = 8080;
  std::string database = "Brox.db";
  std::string databaseConnection;  // empty: `database` is read
  std::string state = "Brox.state";
  std::string accounts = "web-accounts.txt";
  int sessionMinutes = 30;
  int sessionHours = 12;
  int loginFailures = 5;
  bool trustProxy = false;
  bool secureCookies = false;
  int pageSize = 50;
  bool createIndexes = true;
  // Levels the staff pages need.
  int logLevel = 2;
  int nodeBanLevel = 2;
  int banLevel = 2;
  int unbanLevel = 3;
};

// Reads `path`; false with *error set when it cannot be read or a value is
// wrong.
bool LoadWebConfig(const std::string& path, WebConfig* config, std::string* error);

// The accounts of `path` (an empty list when the file is missing).
std::vector<Account> LoadAccounts(const std::string& path);
// Names are 1 to 32 of A-Z a-z 0-9 . _ -
bool ValidAccountName(const std::string& name);
// Sets (adds or replaces) one account and rewrites the file through a
// temporary file and a rename, mode 0600. False with *error on failure.
bool SaveAccount(const std::string& path, const Account& account, std::string* error);

}  // namespace brox::web
