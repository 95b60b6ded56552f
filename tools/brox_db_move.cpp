// brox-db-move: moves the rows of an existing Brox.db into a fleet's
// PostgreSQL database (db/pg_store.h), then compares every row.
//
//   brox-db-move [--server NAME] <Brox.db> <connection>
//
// The schema is made (or upgraded) first. The target's tables must be
// empty: a second run changes nothing and says so. Everything goes in one
// transaction, so a failure leaves the database as it was. Log rows and
// profiles are marked with NAME as their server (none without it); the kept
// mutes and blocks become NAME's (without it, those of "server", the name of
// a Brox whose [Database] section gives none). Texts are moved byte for byte
// (the connection speaks LATIN1, as Brox's does).
// PostgreSQL holds one profile and one ranks row for each nick: where
// Brox.db has more (the same nick, byte for byte) they are merged as the
// schema's upgrade merges them: the oldest profile, and the greatest of each
// ranks counter.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/pg_store.h"

namespace {

// A table as SQLite has it and as PostgreSQL gets it. Columns SQLite lacks
// (an old Brox.db without Expires) are moved as NULL; "@server" stands for
// the --server name, "@owner" for the server the rows belong to.
struct Table {
  const char* Lite;
  std::vector<const char*> LiteColumns;
  const char* Pg;
  std::vector<const char*> PgColumns;
  const char* Order;  // the order both sides are compared in
  // The rows as they are moved (one for each nick), with their order in
  // brox_row; null for the table itself.
  const char* Source = nullptr;
};

const Table kTables[] = {
    {"Bans",
     {"Nick", "IP", "WhoBy", "Reason", "Time", "Expires"},
     "bans",
     {"nick", "ip", "whoby", "reason", "time", "expires"},
     "brox_id"},
    {"Players",
     {"Nick", "JOINMSG", "PPageC", "PPageS", "@server"},
     "players",
     {"nick", "joinmsg", "ppagec", "ppages", "lastserver"},
     "brox_id",
     "(SELECT rowid AS brox_row, * FROM Players WHERE Nick IS NULL OR rowid IN (SELECT "
     "min(rowid) FROM Players WHERE Nick IS NOT NULL GROUP BY Nick))"},
    {"Log",
     {"Type", "Action", "time", "@server"},
     "log",
     {"type", "action", "time", "server"},
     "brox_id"},
    {"NodeBans",
     {"uID", "Nick", "Node", "Reason", "Banner", "Date"},
     "nodebans",
     {"uid", "nick", "node", "reason", "banner", "date"},
     "uid"},
    {"Ranks",
     {"Nick", "Points", "Kills", "Deaths", "VehicleKills", "BuildingKills"},
     "ranks",
     {"nick", "points", "kills", "deaths", "vehiclekills", "buildingkills"},
     "brox_id",
     "(SELECT min(rowid) AS brox_row, Nick, max(Points) AS Points, max(Kills) AS Kills, "
     "max(Deaths) AS Deaths, max(VehicleKills) AS VehicleKills, max(BuildingKills) AS "
     "BuildingKills FROM Ranks WHERE Nick IS NOT NULL GROUP BY Nick UNION ALL SELECT rowid, Nick, "
     "Points, Kills, Deaths, VehicleKills, BuildingKills FROM Ranks WHERE Nick IS NULL)"},
    // Into the table behind the server's view (COPY fills no view).
    {"KeptRestrictions",
     {"Nick", "IP", "Muted", "MuteEnds", "BlockBeacons", "BlockCharacters", "BlockVehicles",
      "BlockEnds", "@owner"},
     "brox_restrictions",
     {"nick", "ip", "muted", "muteends", "blockbeacons", "blockcharacters", "blockvehicles",
      "blockends", "server"},
     "brox_id"},
};

bool HasColumn(sqlite3* db, const char* table, const char* column) {
  const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table +
                          "') WHERE name = '" + column + "' COLLATE NOCASE;";
  sqlite3_stmt* statement = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
    found = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return found;
}

// A value in COPY's text format.
void AppendCopyValue(std::string* line, const unsigned char* value, int length) {
  if (!value) {
    *line += "\\N";
    return;
  }
  for (int i = 0; i < length; ++i) {
    const char c = static_cast<char>(value[i]);
    switch (c) {
      case '\\':
        *line += "\\\\";
        break;
      case '\t':
        *line += "\\t";
        break;
      case '\n':
        *line += "\\n";
        break;
      case '\r':
        *line += "\\r";
        break;
      default:
        *line += c;
    }
  }
}

// SQLite's select of a table: the columns it has, NULL for the rest; an
// integer column whose value is not a number (a hand-written time) as NULL.
std::string LiteSelect(sqlite3* db, const Table& table, const std::string& server,
                       bool forCompare) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < table.LiteColumns.size(); ++i) {
    const char* column = table.LiteColumns[i];
    if (i) sql += ", ";
    if (std::strcmp(column, "@owner") == 0) {
      char* quoted = sqlite3_mprintf("%Q", server.empty() ? "server" : server.c_str());
      sql += quoted;
      sqlite3_free(quoted);
    } else if (std::strcmp(column, "@server") == 0) {
      char* quoted = sqlite3_mprintf("%Q", server.empty() ? nullptr : server.c_str());
      sql += quoted;
      sqlite3_free(quoted);
    } else if (!HasColumn(db, table.Lite, column)) {
      sql += "NULL";
    } else if (!forCompare &&
               (std::strcmp(column, "time") == 0 || std::strcmp(column, "Time") == 0 ||
                std::strcmp(column, "Expires") == 0 ||
                (std::strcmp(table.Lite, "Ranks") == 0 && i > 0))) {
      sql += std::string("CASE WHEN typeof(") + column + ") = 'integer' OR CAST(CAST(" + column +
             " AS INTEGER) AS TEXT) = " + column + " THEN CAST(" + column + " AS INTEGER) END";
    } else {
      sql += column;
    }
  }
  sql += table.Source ? std::string(" FROM ") + table.Source + " ORDER BY brox_row;"
                      : std::string(" FROM ") + table.Lite + " ORDER BY rowid;";
  return sql;
}

bool Exec(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "brox-db-move: %s", PQresultErrorMessage(result));
  PQclear(result);
  return ok;
}

long long Count(PGconn* conn, const std::string& table) {
  PGresult* result = PQexec(conn, ("SELECT count(*) FROM " + table).c_str());
  long long n =
      PQresultStatus(result) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(result, 0, 0)) : -1;
  PQclear(result);
  return n;
}

long long LiteCount(sqlite3* db, const char* table) {
  const std::string sql = std::string("SELECT count(*) FROM ") + table + ";";
  sqlite3_stmt* statement = nullptr;
  long long n = 0;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    n = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return n;
}

// Moves one table with COPY; the rows moved, or -1.
long long MoveTable(sqlite3* db, PGconn* conn, const Table& table, const std::string& server) {
  std::string columns;
  for (size_t i = 0; i < table.PgColumns.size(); ++i)
    columns += std::string(i ? ", " : "") + table.PgColumns[i];
  PGresult* started =
      PQexec(conn, (std::string("COPY ") + table.Pg + "(" + columns + ") FROM STDIN").c_str());
  const bool copying = PQresultStatus(started) == PGRES_COPY_IN;
  if (!copying) std::fprintf(stderr, "brox-db-move: %s", PQresultErrorMessage(started));
  PQclear(started);
  if (!copying) return -1;
  sqlite3_stmt* statement = nullptr;
  long long rows = 0;
  bool ok = sqlite3_prepare_v2(db, LiteSelect(db, table, server, false).c_str(), -1, &statement,
                               nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string line;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      if (c) line += '\t';
      const unsigned char* value = sqlite3_column_text(statement, c);
      AppendCopyValue(&line, value, sqlite3_column_bytes(statement, c));
    }
    line += '\n';
    ok = PQputCopyData(conn, line.data(), static_cast<int>(line.size())) == 1;
    ++rows;
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "brox-db-move: %s: %s\n", table.Lite, sqlite3_errmsg(db));
    ok = false;
  }
  sqlite3_finalize(statement);
  PQputCopyEnd(conn, ok ? nullptr : "the move stopped");
  PGresult* ended = PQgetResult(conn);
  if (PQresultStatus(ended) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "brox-db-move: %s", PQresultErrorMessage(ended));
    ok = false;
  }
  PQclear(ended);
  while (PGresult* more = PQgetResult(conn)) PQclear(more);
  return ok ? rows : -1;
}

// Every row of both sides, as texts, in the same order; the number of rows
// that differ (or -1).
long long Compare(sqlite3* db, PGconn* conn, const Table& table, const std::string& server) {
  std::string columns;
  for (size_t i = 0; i < table.PgColumns.size(); ++i)
    columns += std::string(i ? ", " : "") + table.PgColumns[i];
  PGresult* result = PQexec(
      conn, (std::string("SELECT ") + columns + " FROM " + table.Pg + " ORDER BY " + table.Order)
                .c_str());
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    PQclear(result);
    return -1;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, LiteSelect(db, table, server, true).c_str(), -1, &statement, nullptr);
  long long differ = 0;
  int r = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (r >= PQntuples(result)) {
      ++differ;
      continue;
    }
    for (int c = 0; c < PQnfields(result); ++c) {
      const auto* lite = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
      const bool pgNull = PQgetisnull(result, r, c);
      if ((lite == nullptr) != pgNull ||
          (lite && std::strcmp(lite, PQgetvalue(result, r, c)) != 0)) {
        ++differ;
        break;
      }
    }
    ++r;
  }
  differ += PQntuples(result) > r ? PQntuples(result) - r : 0;
  sqlite3_finalize(statement);
  PQclear(result);
  return differ;
}

int Usage() {
  std::fprintf(stderr, "usage: brox-db-move [--server NAME] <Brox.db> <connection>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc)
      server = argv[++i];
    else
      args.push_back(argv[i]);
  }
  if (args.size() != 2) return Usage();

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(args[0].c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "brox-db-move: cannot open %s: %s\n", args[0].c_str(), sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  PGconn* conn =
      PQconnectdb((args[1] + " client_encoding=LATIN1 application_name=brox-db-move").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "brox-db-move: %s", PQerrorMessage(conn));
    PQfinish(conn);
    sqlite3_close(db);
    return 1;
  }
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  int status = 0;
  if (!Exec(conn, std::string("BEGIN;") + brox::PgSchemaText())) {
    status = 1;
  } else {
    for (const Table& table : kTables) {
      if (Count(conn, table.Pg) != 0) {
        std::fprintf(stderr,
                     "brox-db-move: %s already holds rows: the move needs an empty database "
                     "(nothing was changed)\n",
                     table.Pg);
        status = 3;
        break;
      }
    }
    for (const Table& table : kTables) {
      if (status != 0) break;
      if (!HasColumn(
              db, table.Lite,
              table.LiteColumns[0][0] == '@' ? table.LiteColumns[1] : table.LiteColumns[0])) {
        std::printf("%s: not in %s, skipped\n", table.Lite, args[0].c_str());
        continue;
      }
      const long long rows = MoveTable(db, conn, table, server);
      if (rows < 0) {
        status = 1;
        break;
      }
      const long long differ = Compare(db, conn, table, server);
      const long long merged = LiteCount(db, table.Lite) - rows;
      if (merged > 0)
        std::printf("%s: %lld rows moved (%lld more of the same nicks merged), %lld differ\n",
                    table.Lite, rows, merged, differ);
      else
        std::printf("%s: %lld rows moved, %lld differ\n", table.Lite, rows, differ);
      if (differ != 0) status = 1;
    }
    // New node bans are numbered after the moved ones.
    if (status == 0 && !Exec(conn,
                             "SELECT setval(pg_get_serial_sequence('nodebans', 'uid'), "
                             "GREATEST((SELECT max(uid) FROM nodebans), 1));"))
      status = 1;
    if (!Exec(conn, status == 0 ? "COMMIT;" : "ROLLBACK;")) status = 1;
  }
  if (status == 0) std::printf("Moved: every row compared equal.\n");
  PQfinish(conn);
  sqlite3_close(db);
  return status;
}
