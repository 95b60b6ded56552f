// What the benchmarks set up alike: a scratch folder (on BROX_BENCH_DIR, by
// default /tmp), the plug-in in hostsim over the sample configuration in
// that folder, and the rows written into a Brox.db before a run.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "server.h"
#include "support/server_dir.h"

namespace brox_bench {

// A fresh folder "<BROX_BENCH_DIR or /tmp>/<prefix>-XXXXXX"; empty when it
// could not be made.
std::filesystem::path MakeScratchDir(const std::string& prefix);

// A scratch folder (MakeScratchDir) that is the working directory while it
// lives; at the end the old one is again, and the folder is removed with
// what is in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Empty when no folder could be made (the working directory is unchanged).
  const std::filesystem::path& Path() const { return dir_; }

 private:
  std::filesystem::path dir_, old_;
};

// Copies the shipped configuration folder, as it is, into `dir`/config
// (for benchmarks that time the sample's own settings); false on failure.
bool CopySampleConfig(const std::filesystem::path& dir);

// The address of ban (or player) number `i`: 10.(i >> 16).(i >> 8 & 255).(i & 255).
std::string NumberedAddress(int i);

// The plug-in in hostsim, started, in a scratch folder with the sample
// configuration (the tests' defaults, IRC on port 1 of loopback, which
// refuses at once, then `keys`, less the `removed` keys), which is the
// working directory while it lives. The destructor unloads the plug-in,
// goes back to the old working directory and removes the folder.
class PluginServer {
 public:
  explicit PluginServer(const std::string& prefix, std::vector<brox::test::IniKey> keys = {},
                        const std::vector<brox::test::IniKey>& removed = {},
                        const std::string& plugin = "Brox.so");
  ~PluginServer();
  PluginServer(const PluginServer&) = delete;
  PluginServer& operator=(const PluginServer&) = delete;

  // Empty when the server is running; else what went wrong.
  const std::string& Error() const { return error_; }
  hostsim::Server& Server() { return *server_; }
  const std::filesystem::path& Dir() const { return scratch_.Path(); }
  std::filesystem::path Database() const { return Dir() / "Brox.db"; }
  // The plug-in's full path.
  const std::string& Plugin() const { return plugin_; }

 private:
  ScratchDir scratch_;
  std::string plugin_;
  std::string error_;
  std::unique_ptr<hostsim::Server> server_;
};

// A column value for RowWriter::Insert: text, an integer or NULL.
class Value {
 public:
  Value(std::nullptr_t) {}                                               // NOLINT: NULL
  Value(const char* text) : text_(text), kind_(kText) {}                 // NOLINT
  Value(const std::string& text) : text_(text.c_str()), kind_(kText) {}  // NOLINT
  template <typename Number, std::enable_if_t<std::is_integral_v<Number>, int> = 0>
  Value(Number number) : number_(static_cast<int64_t>(number)), kind_(kNumber) {}  // NOLINT
  void Bind(sqlite3_stmt* statement, int index) const;

 private:
  const char* text_ = nullptr;
  int64_t number_ = 0;
  enum { kNull, kText, kNumber } kind_ = kNull;
};

// Rows written into a database file in one transaction: opened and begun
// at construction (after the statements `first`, such as a journal mode,
// when given), committed by Commit (or the destructor). Every failure is
// remembered: Ok() tells.
class RowWriter {
 public:
  explicit RowWriter(const std::filesystem::path& file, const char* first = nullptr);
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Runs statements that return no rows (a schema, a single row).
  void Exec(const char* sql);
  // Prepares an INSERT; its number for Insert.
  int Prepare(const char* sql);
  // Binds the values to statement `statement` in order and runs it once.
  void Insert(int statement, std::initializer_list<Value> values);
  // Commits and closes; the result of everything.
  bool Commit();
  bool Ok() const { return ok_; }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  bool ok_ = true;
};

}  // namespace brox_bench
