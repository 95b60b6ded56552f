// Writes kept while another process holds Brox.db's write lock (the sqlite3
// program, as an operator runs it beside the server): a ban that is only
// kept holds at once and its moderator is told it is not stored yet; kept
// writes survive a quit and a kill -9 of the server and are made at its next
// start, once.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/ban_world.h"
#include "support/child_process.h"
#include "support/server_dir.h"

namespace brox::test {
namespace {

namespace fs = std::filesystem;

// The sqlite3 program holding a write transaction on `db` until Release.
class Sqlite3Lock {
 public:
  explicit Sqlite3Lock(const fs::path& db)
      : program_({"/usr/bin/sqlite3", db.string()}, db.parent_path()) {}
  bool Take() {
    return program_.Say(
               "BEGIN IMMEDIATE;\nINSERT INTO Log VALUES('OTHER', 'held', 1);\n"
               ".shell echo locked\n") &&
           program_.Await("locked");
  }
  bool Release() {
    return program_.Say("COMMIT;\n.shell echo released\n") && program_.Await("released");
  }

 private:
  ChildProcess program_;
};

bool HaveSqlite3() { return access("/usr/bin/sqlite3", X_OK) == 0; }

class KeptBan : public BanWorldTest {
 protected:
  void SetUp() override {
    if (!HaveSqlite3()) GTEST_SKIP() << "no sqlite3 program";
    StartWorld({}, {}, /*ircFloodLimit=*/false);
  }
};

TEST_F(KeptBan, HoldsAtOnceIsToldNotStoredYetAndIsStoredOnceTheLockIsGone) {
  ASSERT_GT(Join(L"Alice", "127.0.0.5"), 0);
  Sqlite3Lock lock(Db());
  ASSERT_TRUE(lock.Take());
  std::vector<std::string> replies = ModSays(L"!ban Alice aimbot");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("The ban of Alice is not stored yet"), std::string::npos) << replies[0];
  ASSERT_TRUE(GoneSoon(L"Alice"));
  EXPECT_TRUE(SqliteProgram(Db(), "SELECT Nick FROM Bans;").empty());

  // While the write waits the ban holds, by nick and by address.
  struct Case {
    const wchar_t* name;
    const char* address;
    bool refused;
  } cases[] = {
      {L"Alice", "127.0.0.50", true},
      {L"Alicia", "127.0.0.5", true},
      {L"Carol", "127.0.0.51", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hostsim::Narrow(c.name));
    ASSERT_GT(Join(c.name, c.address), 0);
    world_->Run(2.0);
    EXPECT_EQ(Server().PlayerByName(c.name) == nullptr, c.refused);
    EXPECT_EQ(SeenHas(c.name, "You were banned by Mod for: aimbot"), c.refused);
  }

  ASSERT_TRUE(lock.Release());
  const std::string query = "SELECT Nick, IP, WhoBy, Reason FROM Bans ORDER BY Nick, IP";
  ASSERT_TRUE(world_->RunUntil([&] { return world_->Sql(query).size() >= 3; }));
  world_->Run(0.5);
  EXPECT_EQ(world_->Sql(query),
            (std::vector<std::string>{"Alice|127.0.0.5|Mod|aimbot", "Alice|127.0.0.50|Mod|aimbot",
                                      "Alicia|127.0.0.5|Mod|aimbot"}));
  // Stored now: the next ban is told as usual.
  ASSERT_GT(Join(L"Dave", "127.0.0.52"), 0);
  EXPECT_TRUE(ModSays(L"!ban Dave wallhack").empty());
}

// hostsim as its own process in a server folder without IRC, driven through
// its standard input.
class Hostsim {
 public:
  explicit Hostsim(const fs::path& dir)
      : process_({std::string(BROX_BIN_DIR) + "/hostsim", "--fast"}, dir) {}
  // Runs the lines, then waits until hostsim has shown `marker`.
  bool Run(const std::string& lines, const std::string& marker) {
    return process_.Say(lines + "msg " + marker + "\n") && process_.Await("Host: " + marker);
  }
  ChildProcess& Process() { return process_; }

 private:
  ChildProcess process_;
};

TEST(KeptWrites, SurviveAKillAndAQuitOfTheServerAndAreMadeOnceAtTheNextStart) {
  if (!HaveSqlite3()) GTEST_SKIP() << "no sqlite3 program";
  char pattern[] = "/tmp/brox-kept-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  std::vector<IniKey> keys = TestDefaults();
  keys.push_back({"IRC.ini", "IRC", "Port", "1"});  // no IRC
  ASSERT_TRUE(WriteSampleConfig(dir, keys));
  const fs::path db = dir / "Brox.db";
  {
    Hostsim first(dir);  // makes the schema
    ASSERT_TRUE(first.Run("", "ready"));
    ASSERT_EQ(first.Process().Finish(), 0);
  }
  ASSERT_TRUE(SqliteProgram(db,
                            "INSERT INTO Bans(Nick, IP, WhoBy, Reason, Time) VALUES ('Bob', "
                            "'127.0.0.1', 'Mod', 'spam', 1);")
                  .empty());
  Sqlite3Lock lock(db);
  ASSERT_TRUE(lock.Take());
  {
    // Zed comes back from Bob's address (his ban under the new nick is
    // kept), Amy joins (her profile is kept); then the server is killed.
    Hostsim server(dir);
    ASSERT_TRUE(
        server.Run("sim join Zed 127.0.0.1 1\nsim join Amy 127.0.0.7 1\nsim wait 0.5\n", "joined"));
    EXPECT_NE(server.Process().Output().find("Zed was banned for spam"), std::string::npos);
    server.Process().Kill9();
  }
  {
    // Still locked: the kept ban from the file holds at once; a quit leaves
    // the writes for the next start.
    Hostsim server(dir);
    ASSERT_TRUE(server.Run("sim join Zed 127.0.0.9 1\nsim wait 2\n", "refused"));
    EXPECT_NE(server.Process().Output().find("Zed was banned for spam"), std::string::npos)
        << server.Process().Output();
    ASSERT_EQ(server.Process().Finish(), 0);
    EXPECT_NE(server.Process().Output().find("kept database writes will be made at the next start"),
              std::string::npos)
        << server.Process().Output();
  }
  EXPECT_TRUE(SqliteProgram(db, "SELECT Nick FROM Players;").empty());
  ASSERT_TRUE(lock.Release());
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "made at the next start" : "and not again");
    Hostsim server(dir);
    ASSERT_TRUE(server.Run("sim wait 1\n", "made"));
    ASSERT_EQ(server.Process().Finish(), 0);
    EXPECT_EQ(SqliteProgram(db, "SELECT Nick, IP, Reason FROM Bans ORDER BY Nick, IP;"),
              (std::vector<std::string>{"Bob|127.0.0.1|spam", "Zed|127.0.0.1|spam",
                                        "Zed|127.0.0.9|spam"}));
    EXPECT_EQ(SqliteProgram(db, "SELECT Nick FROM Players;"), std::vector<std::string>{"Amy"});
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace brox::test
