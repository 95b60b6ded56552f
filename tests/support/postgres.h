// A real PostgreSQL for tests: Debian's initdb and pg_ctl make a cluster in a
// temporary folder and run it on a unix socket there (no TCP port), with
// trust authentication for the superuser brox_admin. Run as root, the
// cluster belongs to "nobody" (initdb refuses root) and its programs are
// started through runuser.
#pragma once

#include <string>
#include <vector>

namespace brox::test {

class PostgresServer {
 public:
  PostgresServer() = default;
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // initdb (first call only), then pg_ctl start; waits until it accepts.
  // False with the reason in Error().
  bool Start();
  // pg_ctl stop -m fast: every connection is cut. Idempotent.
  void Stop();
  bool Running() const { return running_; }

  // libpq's connection text for database `db`.
  std::string Connection(const std::string& db = "brox") const;
  // Runs `sql` in `db` as the superuser; the rows as "a|b|c" (NULL as "NULL").
  // On error one row "ERROR: <text>".
  std::vector<std::string> Query(const std::string& sql, const std::string& db = "brox") const;
  const std::string& Folder() const { return folder_; }
  const std::string& Error() const { return error_; }
  std::string Log() const;

  // Why the tests cannot run one here ("" when they can).
  static std::string Unavailable();

 private:
  bool RunTool(const std::vector<std::string>& argv);
  std::string folder_;
  std::string error_;
  bool running_ = false;
};

}  // namespace brox::test
