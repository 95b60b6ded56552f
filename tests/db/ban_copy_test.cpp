// The copy of the bans beside Brox.db (db/pg_store.h): loaded at start-up
// and kept current by this server's writes, it answers the join gate and the
// node-ban lookup when the file cannot be read (replaced by one that is no
// database), where a failed read would otherwise count as no ban.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/ban_expiry.h"
#include "db/database.h"
#include "db/pg_store.h"
#include "runtime/heap.h"
#include "support/temp_dir.h"

namespace brox::test {
namespace {

namespace fs = std::filesystem;

DbBan MakeBan(const char* nick, const char* ip, int64_t expires) {
  DbBan ban{};
  std::snprintf(ban.Nick, sizeof ban.Nick, "%s", nick);
  std::snprintf(ban.Ip, sizeof ban.Ip, "%s", ip);
  std::snprintf(ban.WhoBy, sizeof ban.WhoBy, "%s", "Mod");
  std::snprintf(ban.Reason, sizeof ban.Reason, "%s", "cheat");
  ban.Time = 1;
  ban.Expires = expires;
  return ban;
}

int NodeBanRows(const char* node) {
  DbResult rows{nullptr, 0, 0};
  BroxFree(DbCopyQuery(&rows, "SELECT * FROM NodeBans WHERE Node = '%q';", node));
  const int count = rows.count;
  DbFreeResult(&rows);
  return count;
}

TEST(BanCopy, BansHoldWhenBroxDbCannotBeRead) {
  TempDir dir("bancopy");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.Path());
  testing::internal::CaptureStdout();
  StartDatabase();  // ./Brox.db
  ASSERT_EQ(DbAddBan(MakeBan("Stored", "10.0.0.1", 0), false), DbWrite::kStored);
  ASSERT_EQ(DbQuery(nullptr,
                    "INSERT INTO NodeBans(Nick, Node, Reason, Banner, Date) VALUES('N', "
                    "'192.0.2.7', 'r', 'M', 'd');"),
            nullptr);
  DbClose();
  // The next start loads them from the file; later writes join the copy.
  StartDatabase();
  ASSERT_TRUE(LocalCopyActive());
  ASSERT_EQ(DbAddBan(MakeBan("Later", "10.0.0.2", 0), false), DbWrite::kStored);
  ASSERT_EQ(DbAddBan(MakeBan("Ended", "10.0.0.3", BanClockNow() - 5), false), DbWrite::kStored);
  ASSERT_EQ(DbQuery(nullptr, "DELETE FROM Bans WHERE Nick = 'Later';"), nullptr);
  ASSERT_EQ(DbAddBan(MakeBan("Kept", "10.0.0.4", 0), false), DbWrite::kStored);

  // Brox.db replaced by a file that is no database.
  {
    std::ofstream junk("Brox.db.junk", std::ios::binary);
    junk << std::string(8192, 'x');
  }
  fs::rename("Brox.db.junk", "Brox.db");
  fs::remove("Brox.db-wal");
  fs::remove("Brox.db-shm");
  DbTick();
  DbResult rows{nullptr, 0, 0};
  char* error = DbQuery(&rows, "SELECT 1 FROM Bans;");
  EXPECT_NE(error, nullptr);  // the file itself cannot be read
  BroxFree(error);
  DbFreeResult(&rows);
  testing::internal::GetCapturedStdout();  // the failed reads' lines

  const struct {
    const char* nick;
    const char* ip;
    bool banned;
  } cases[] = {
      {"Stored", "10.9.9.9", true},  {"Someone", "10.0.0.1", true},
      {"Kept", "10.9.9.9", true},    {"Later", "10.0.0.2", false},  // lifted
      {"Ended", "10.0.0.3", false},                                 // its end has passed
      {"Nobody", "10.9.9.9", false},
  };
  for (const auto& c : cases) {
    DbBanMatch match;
    EXPECT_EQ(DbFindStandingBan(c.nick, c.ip, BanClockNow(), &match), c.banned) << c.nick;
  }
  EXPECT_EQ(NodeBanRows("192.0.2.7"), 1);
  DbClose();
  EXPECT_FALSE(LocalCopyActive());
  fs::current_path(previous);
}

}  // namespace
}  // namespace brox::test
