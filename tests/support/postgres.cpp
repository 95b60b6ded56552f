#include "support/postgres.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brox::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kRunuser = "/usr/sbin/runuser";

bool AsRoot() { return geteuid() == 0; }

}  // namespace

std::string PostgresServer::Unavailable() {
  if (access((std::string(kBin) + "/initdb").c_str(), X_OK) != 0 ||
      access((std::string(kBin) + "/pg_ctl").c_str(), X_OK) != 0)
    return std::string("no PostgreSQL programs in ") + kBin + " (install postgresql)";
  if (AsRoot() && (access(kRunuser, X_OK) != 0 || !getpwnam("nobody")))
    return "running as root without runuser or the user nobody: initdb refuses root";
  return "";
}

PostgresServer::~PostgresServer() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

bool PostgresServer::RunTool(const std::vector<std::string>& argv) {
  std::vector<std::string> full;
  if (AsRoot()) full = {kRunuser, "-u", "nobody", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  const std::string log = folder_ + "/tool.log";
  pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::fopen(log.c_str(), "a");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    if (chdir(folder_.c_str()) != 0) std::_Exit(126);
    std::vector<char*> args;
    for (const std::string& arg : full) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    error_ = argv[0] + " failed: " + text.str();
    return false;
  }
  return true;
}

bool PostgresServer::Start() {
  if (running_) return true;
  if (std::string why = Unavailable(); !why.empty()) {
    error_ = why;
    return false;
  }
  if (folder_.empty()) {
    char pattern[] = "/tmp/brox-pg-XXXXXX";
    if (!mkdtemp(pattern)) {
      error_ = "mkdtemp failed";
      return false;
    }
    folder_ = pattern;
    if (AsRoot()) {
      const passwd* nobody = getpwnam("nobody");
      if (chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        error_ = "chown failed";
        return false;
      }
    }
    if (!RunTool({std::string(kBin) + "/initdb", "-D", folder_ + "/data", "-U", "brox_admin", "-A",
                  "trust", "-E", "UTF8", "--locale=C", "--no-sync"}))
      return false;
  }
  // fsync off: a test cluster needs no crash safety, and the suite shares
  // its disk.
  if (!RunTool(
          {std::string(kBin) + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/server.log",
           "-w", "-t", "60", "-o",
           "-k " + folder_ + " -c listen_addresses= -p 5432 -c fsync=off -c max_connections=60",
           "start"}))
    return false;
  running_ = true;
  std::vector<std::string> made =
      Query("SELECT 1 FROM pg_database WHERE datname = 'brox'", "postgres");
  if (made.empty()) Query("CREATE DATABASE brox", "postgres");
  return true;
}

void PostgresServer::Stop() {
  if (!running_) return;
  RunTool({std::string(kBin) + "/pg_ctl", "-D", folder_ + "/data", "-m", "fast", "-w", "-t", "60",
           "stop"});
  running_ = false;
}

std::string PostgresServer::Connection(const std::string& db) const {
  return "host=" + folder_ + " port=5432 dbname=" + db + " user=brox_admin";
}

std::vector<std::string> PostgresServer::Query(const std::string& sql,
                                               const std::string& db) const {
  std::vector<std::string> rows;
  PGconn* conn = PQconnectdb((Connection(db) + " connect_timeout=10").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    rows.push_back(std::string("ERROR: ") + PQerrorMessage(conn));
    PQfinish(conn);
    return rows;
  }
  PQsetClientEncoding(conn, "LATIN1");
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK) {
    for (int r = 0; r < PQntuples(result); ++r) {
      std::string row;
      for (int c = 0; c < PQnfields(result); ++c) {
        if (c) row += "|";
        row += PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c);
      }
      rows.push_back(row);
    }
  } else if (status != PGRES_COMMAND_OK) {
    rows.push_back(std::string("ERROR: ") + PQresultErrorMessage(result));
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

std::string PostgresServer::Log() const {
  std::ifstream in(folder_ + "/server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace brox::test
