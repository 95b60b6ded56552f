#include "bench_db.h"

#include <stdlib.h>

#include <cstdio>
#include <utility>

namespace brox_bench {

namespace fs = std::filesystem;

fs::path MakeScratchDir(const std::string& prefix) {
  const char* base = std::getenv("BROX_BENCH_DIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made ? fs::path(made) : fs::path();
}

bool CopySampleConfig(const fs::path& dir) {
  std::error_code error;
  fs::copy(fs::path(BROX_SOURCE_DIR) / "config", dir / "config", fs::copy_options::recursive,
           error);
  return !error;
}

std::string NumberedAddress(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
  return text;
}

ScratchDir::ScratchDir(const std::string& prefix) : dir_(MakeScratchDir(prefix)) {
  if (dir_.empty()) return;
  old_ = fs::current_path();
  fs::current_path(dir_);
}

ScratchDir::~ScratchDir() {
  if (dir_.empty()) return;
  std::error_code ignored;
  fs::current_path(old_, ignored);
  fs::remove_all(dir_, ignored);
}

PluginServer::PluginServer(const std::string& prefix, std::vector<brox::test::IniKey> keys,
                           const std::vector<brox::test::IniKey>& removed,
                           const std::string& plugin)
    : scratch_(prefix), plugin_(std::string(BROX_BIN_DIR) + "/" + plugin) {
  if (Dir().empty()) {
    error_ = "no scratch folder";
    return;
  }
  std::vector<brox::test::IniKey> all = brox::test::TestDefaults();
  all.push_back({"IRC.ini", "IRC", "Port", "1"});  // no IRC
  for (brox::test::IniKey& key : keys) all.push_back(std::move(key));
  bool written = brox::test::WriteSampleConfig(Dir(), all);
  for (const brox::test::IniKey& key : removed)
    written = written && brox::test::RemoveIniKey(Dir(), key.file, key.section, key.key);
  if (!written) {
    error_ = "no configuration";
    return;
  }
  hostsim::ServerOptions options;
  options.echoConsole = false;
  server_ = std::make_unique<hostsim::Server>(options);
  if (!server_->LoadPlugin(plugin_)) {
    error_ = "plug-in did not load";
    return;
  }
  server_->Start();
}

// Before the scratch folder goes: the plug-in writes its files on unload.
PluginServer::~PluginServer() {
  if (server_ && error_.empty()) server_->UnloadPlugin();
  server_.reset();
}

void Value::Bind(sqlite3_stmt* statement, int index) const {
  switch (kind_) {
    case kText:
      sqlite3_bind_text(statement, index, text_, -1, SQLITE_TRANSIENT);
      break;
    case kNumber:
      sqlite3_bind_int64(statement, index, number_);
      break;
    case kNull:
      sqlite3_bind_null(statement, index);
      break;
  }
}

RowWriter::RowWriter(const fs::path& file, const char* first) {
  ok_ = sqlite3_open(file.c_str(), &db_) == SQLITE_OK;
  if (first != nullptr) Exec(first);
  Exec("BEGIN");
}

RowWriter::~RowWriter() { Commit(); }

void RowWriter::Exec(const char* sql) {
  ok_ = ok_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int RowWriter::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  ok_ = ok_ && sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK;
  statements_.push_back(statement);
  return static_cast<int>(statements_.size()) - 1;
}

void RowWriter::Insert(int statement, std::initializer_list<Value> values) {
  sqlite3_stmt* insert = statements_.at(static_cast<size_t>(statement));
  if (!ok_ || insert == nullptr) {
    ok_ = false;
    return;
  }
  int index = 1;
  for (const Value& value : values) value.Bind(insert, index++);
  ok_ = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
}

bool RowWriter::Commit() {
  if (db_ == nullptr) return ok_;
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  statements_.clear();
  Exec("COMMIT");
  sqlite3_close(db_);
  db_ = nullptr;
  return ok_;
}

}  // namespace brox_bench
