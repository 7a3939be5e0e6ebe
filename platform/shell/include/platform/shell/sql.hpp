// The sql plugin: SQLite databases of the app's data directory, reached by the URI "sqlite:NAME".
//
// Migrations run at the first load, each in its own transaction, recorded with the SHA-256 of
// its text; a recorded migration whose text changed disables the database. Statements from
// callers are one statement each with bound values only, under an authorizer that refuses
// ATTACH, PRAGMA and schema changes, and answer at most 10 000 rows.
//
// Thread-safety: a Database serialises its own calls; use it from any thread (blocking: run it
// on the blocking pool from tasks).
#pragma once

#include "platform/json/value.hpp"
#include "platform/shell/error.hpp"
#include "platform/shell/paths.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace platform::shell {

inline constexpr std::size_t kMaxSqlRows = 10000;

struct Migration {
  std::int64_t version;
  std::string description;
  std::string sql;
};

class Database {
 public:
  // Opens (creating) `file` and applies `migrations`.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file,
                                                 const std::vector<Migration>& migrations);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // {"rowsAffected": n, "lastInsertId": id}
  Result<platform::json::Value> execute(std::string_view sql, const platform::json::Value& values);
  // An array of row objects keyed by column name.
  Result<platform::json::Value> select(std::string_view sql, const platform::json::Value& values);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Status migrate(const std::vector<Migration>& migrations);
  template <class RowFn>
  Status run(std::string_view sql, const platform::json::Value& values, RowFn&& on_row);

  sqlite3* db_;
  std::mutex mutex_;
  bool trusted_ = false;  // migrations only: the authorizer lets them through
};

// The plugin: "sqlite:app.db" only, opened once, disabled when its migrations fail.
class SqlPlugin {
 public:
  SqlPlugin(std::filesystem::path dir, std::vector<Migration> migrations);
  // The database of `uri`; the same one every time.
  Result<Database*> load(std::string_view uri);
  void close();

 private:
  std::filesystem::path dir_;
  std::vector<Migration> migrations_;
  std::mutex mutex_;
  std::unique_ptr<Database> db_;
  std::optional<Error> failed_;
};

inline constexpr std::string_view kAppDatabase = "sqlite:app.db";

}  // namespace platform::shell
