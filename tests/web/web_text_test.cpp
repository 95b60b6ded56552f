// What the panel makes of texts from players, IRC users and the database
// before they reach a page, and how its logins end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "auth.h"
#include "config.h"
#include "html_text.h"

namespace {

using brox::web::Html;

// Some literals are split right after a hex escape because such an escape takes in every hex digit
// that follows: "\x0304" would be one escape, not the colour byte and "04". The case holding a NUL
// gives its length, 6, since a plain literal would end at that NUL.
TEST(Html, StrangersTextIsEscapedAndStrippedOfFormatting) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"quotes", "a\"b'c&d", "a&quot;b&#39;c&amp;d"},
      {"colour with both numbers",
       "\x03"
       "04,12red\x03 plain",
       "red plain"},
      {"colour that is only the byte",
       "\x03"
       "a",
       "a"},
      {"colour digits beyond two stay",
       "\x03"
       "123",
       "3"},
      {"comma without a background",
       "\x03"
       "4,x",
       ",x"},
      {"bold, underline, italic, reverse, reset",
       "\x02"
       "b\x1f"
       "u\x1d"
       "i\x16"
       "r\x0f",
       "buir"},
      {"other control bytes shown", std::string("a\nb\0c\x7f", 6), "a\\x0Ab\\x00c\\x7F"},
      {"UTF-8 kept", "J\xc3\xbcrgen", "J\xc3\xbcrgen"},
      {"Latin-1 made UTF-8", "J\xfcrgen", "J\xc3\xbcrgen"},
      {"broken UTF-8 read as Latin-1", "\xe2\x82", "\xc3\xa2\xc2\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Html(c.in), c.out);
  }
}

// Levels are positions in the string counted from 1, so '+' is 1 and '~' is 5, and the two
// functions must undo each other over that range.
TEST(Accounts, LevelsAreTheCommandsAccessCharacters) {
  const char levels[] = "+%@&~";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(levels[i]);
    EXPECT_EQ(brox::web::AccessLevelOf(levels[i]), i + 1);
    EXPECT_EQ(brox::web::AccessChar(i + 1), levels[i]);
  }
  // A character outside the list gives 0, below the lowest real level.
  EXPECT_EQ(brox::web::AccessLevelOf('p'), 0);
}

// Operators copy the README's web.ini: every value in it must read as written
// (a comment after a value would be taken as part of it).
TEST(Settings, TheReadmesSampleReadsAsItIsWritten) {
  std::ifstream readme(std::string(BROX_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << readme.rdbuf();
  const std::string all = text.str();
  const size_t start = all.find("```ini\n[Web]\n");
  ASSERT_NE(start, std::string::npos);
  const size_t body = all.find('\n', start) + 1;
  const std::string sample = all.substr(body, all.find("```", body) - body);

  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("brox-web-sample-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "web");
  std::filesystem::create_directories(root / "server" / "config");
  std::filesystem::copy_file(std::string(BROX_SOURCE_DIR) + "/config/Brox.ini",
                             root / "server" / "config" / "Brox.ini");
  std::ofstream(root / "web" / "web.ini") << sample;

  brox::web::WebConfig config;
  std::string error;
  const bool loaded =
      brox::web::LoadWebConfig((root / "web" / "web.ini").string(), &config, &error);
  std::filesystem::remove_all(root);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(config.sessionMinutes, 30);
  EXPECT_EQ(config.sessionHours, 12);
  EXPECT_EQ(config.loginFailures, 5);
  EXPECT_FALSE(config.trustProxy);
  EXPECT_FALSE(config.secureCookies);
  EXPECT_EQ(config.pageSize, 50);
  EXPECT_TRUE(config.createIndexes);
  EXPECT_EQ(config.databaseConnection, "");
}

// Time is moved with Advance, so no limit is waited for. Five failures are allowed here, so the
// one wrong password does not throttle the logins after it.
TEST(Sessions, ALoginEndsWhenIdleOrTooOldAndAWrongOneLeavesNone) {
  std::vector<brox::web::Account> accounts = {
      {"admin", 3, brox::web::HashPassword("the password")}};
  brox::web::Auth auth(accounts, std::chrono::minutes(30), std::chrono::hours(2), 5);
  std::string token;
  EXPECT_EQ(auth.Login("10.0.0.1", "admin", "wrong", &token), brox::web::Auth::LoginResult::kWrong);
  EXPECT_TRUE(token.empty());
  ASSERT_EQ(auth.Login("10.0.0.1", "admin", "the password", &token),
            brox::web::Auth::LoginResult::kOk);
  auto session = auth.Find(token);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->level, 3);
  EXPECT_EQ(session->csrf.size(), 64u);
  EXPECT_NE(session->csrf, token);

  // Used every 20 minutes it lasts, until two hours have passed in all.
  for (int i = 0; i < 5; ++i) {
    // Five steps reach 100 minutes, and each Find restarts the 30 idle minutes, so neither limit
    // is hit.
    auth.Advance(std::chrono::minutes(20));
    EXPECT_TRUE(auth.Find(token)) << i;
  }
  // The sixth step makes 120 minutes plus the real time since the login, just over the two hours,
  // although the session was never idle for long.
  auth.Advance(std::chrono::minutes(20));
  EXPECT_FALSE(auth.Find(token));

  ASSERT_EQ(auth.Login("10.0.0.1", "admin", "the password", &token),
            brox::web::Auth::LoginResult::kOk);
  // 31 minutes is past the idle limit but far below two hours, so this ends the session by
  // idleness alone.
  auth.Advance(std::chrono::minutes(31));
  EXPECT_FALSE(auth.Find(token));
  // This token has the right length, so it passes the size check and fails in the lookup itself.
  EXPECT_FALSE(auth.Find(std::string(64, 'a')));
}

TEST(Sessions, FailedLoginsAreCountedPerAddressAndAgeOut) {
  std::vector<brox::web::Account> accounts = {{"admin", 3, brox::web::HashPassword("pw")}};
  brox::web::Auth auth(accounts, std::chrono::minutes(30), std::chrono::hours(2), 2);
  std::string token;
  using R = brox::web::Auth::LoginResult;
  EXPECT_EQ(auth.Login("10.0.0.1", "admin", "x", &token), R::kWrong);
  // An unknown name counts against the address just as a wrong password does.
  EXPECT_EQ(auth.Login("10.0.0.1", "nobody", "x", &token), R::kWrong);
  // Two failures reach the limit of 2, so even the right password is refused.
  EXPECT_EQ(auth.Login("10.0.0.1", "admin", "pw", &token), R::kThrottled);
  EXPECT_EQ(auth.Login("10.0.0.2", "admin", "pw", &token), R::kOk);
  auth.Advance(std::chrono::minutes(16));
  EXPECT_EQ(auth.Login("10.0.0.1", "admin", "pw", &token), R::kOk);
}

}  // namespace
