/*
 * Opens the application's SQLite database, brings its schema up to date and runs single statements
 * with JSON values in and JSON results out. SqlPlugin::load opens it on first use through
 * Database::open, which sets limits, installs the authorizer and then applies the migrations. The
 * trusted_ flag ties these together: while migrate holds it up the authorizer allows everything,
 * and afterwards schema changes are denied. migrate, execute and select lock the database's mutex
 * and share run for preparing, binding and stepping.
 */
#include "platform/shell/sql.hpp"

#include "platform/log/log.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>

namespace platform::shell {

namespace {
spdlog::logger& logger() { return platform::log::get("platform::shell::sql"); }

constexpr const char* kMigrationsTable = "_quorvinta_migrations";

// Gives lower-case hex, high half first, so the byte 0x2f becomes 2f. The result is stored as a
// migration's checksum; another format would make all applied migrations look changed.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hexd = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hexd[digest[i] >> 4]);
    out.push_back(hexd[digest[i] & 15]);
  }
  return out;
}

// Reads the message of the connection's latest failed call, so it has to run before any other call
// on that connection.
Error sqlite_error(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Finalizes the statement on every way out of run. Finalizing a null statement does nothing.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// White space and semicolons may follow the statement: a tail of " ; " passes, one of " SELECT 2"
// does not, and neither does a comment.
bool blank_tail(const char* tail) {
  for (; tail && *tail; ++tail)
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
  return true;
}

// SQLite calls this while it prepares a statement, and SQLITE_DENY makes the prepare fail. user
// points to the trusted_ flag of the Database.
int authorize(void* user, int action, const char* a, const char*, const char*, const char*) {
  if (*static_cast<bool*>(user)) return SQLITE_OK;
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_PRAGMA:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_ANALYZE:
    case SQLITE_REINDEX:
      return SQLITE_DENY;
    // For these three actions a is the name of the table being written.
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // The migration record and the schema are the shell's.
      if (a != nullptr && (std::string_view(a) == kMigrationsTable || std::string_view(a).starts_with("sqlite_")))
        return SQLITE_DENY;
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return SQLITE_OK;
    // What is not listed above is allowed, among it plain SELECTs, column reads and transactions.
    default:
      return SQLITE_OK;
  }
}

Status bind(sqlite3* db, sqlite3_stmt* s, const platform::json::Value& values) {
  // A JSON null stands for no values at all. Parameters in the statement then stay unbound, which
  // SQLite reads as NULL.
  if (values.is_null()) return ok();
  if (!values.is_array()) return Error("values must be an array");
  const auto& arr = values.as_array();
  // SQLite would take a missing value as NULL without complaint, so the counts must agree: two
  // parameters and one value give "expected 2 values, got 1".
  if (static_cast<int>(arr.size()) != sqlite3_bind_parameter_count(s))
    return Error("expected " + std::to_string(sqlite3_bind_parameter_count(s)) + " values, got " +
                 std::to_string(arr.size()));
  for (std::size_t i = 0; i < arr.size(); ++i) {
    const auto& v = arr[i];
    // SQLite numbers parameters from 1.
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case platform::json::Kind::Null: rc = sqlite3_bind_null(s, idx); break;
      case platform::json::Kind::Bool: rc = sqlite3_bind_int(s, idx, v.as_bool() ? 1 : 0); break;
      case platform::json::Kind::U64:
        // SQLite integers are signed 64-bit. A larger value is bound as a double, which keeps its
        // size but not its last digits: 18446744073709551615 becomes 18446744073709551616.
        if (v.as_u64() > static_cast<std::uint64_t>(INT64_MAX))
          rc = sqlite3_bind_double(s, idx, static_cast<double>(v.as_u64()));
        else
          rc = sqlite3_bind_int64(s, idx, static_cast<sqlite3_int64>(v.as_u64()));
        break;
      case platform::json::Kind::I64: rc = sqlite3_bind_int64(s, idx, v.as_i64()); break;
      case platform::json::Kind::F64: rc = sqlite3_bind_double(s, idx, v.as_f64()); break;
      case platform::json::Kind::String:
        rc = sqlite3_bind_text64(s, idx, v.as_string().data(), v.as_string().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      default: {
        // Arrays and objects are stored as their JSON text. The string ends with this block,
        // before the statement is stepped, so SQLITE_TRANSIENT has to make SQLite take its own
        // copy.
        std::string text = v.dump();
        rc = sqlite3_bind_text64(s, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
    }
    if (rc != SQLITE_OK) return sqlite_error(db, "binding a value");
  }
  return ok();
}

platform::json::Value column_value(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return platform::json::Value(static_cast<std::int64_t>(sqlite3_column_int64(s, i)));
    case SQLITE_FLOAT: return platform::json::Value(sqlite3_column_double(s, i));
    case SQLITE_TEXT:
      return platform::json::Value(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                                                    static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
    // JSON has no byte type, so a blob becomes an array of numbers: the bytes 01 FF give [1, 255].
    // For an empty blob the pointer may be null, but the loop then does not read it.
    case SQLITE_BLOB: {
      auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
      platform::json::Value::Array out;
      for (int k = 0; k < sqlite3_column_bytes(s, i); ++k) out.emplace_back(static_cast<std::uint64_t>(p[k]));
      return platform::json::Value(std::move(out));
    }
    default: return platform::json::Value();
  }
}
}  // namespace

// Returns a database with all migrations applied, or an error. Until the Database object owns the
// connection a failure must close it by hand; after that the destructor does.
Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file,
                                                 const std::vector<Migration>& migrations) {
  sqlite3* raw = nullptr;
  // NOFOLLOW refuses a path that is a symbolic link, and FULLMUTEX makes SQLite serialize use of
  // the connection.
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                                                   SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which holds the message and must be closed; it
    // is null when SQLite could not allocate one.
    Error e = raw ? sqlite_error(raw, "opening " + file.filename().string()) : Error("opening database failed");
    sqlite3_close(raw);
    return e;
  }
  std::unique_ptr<Database> db(new Database(raw));
  sqlite3_extended_result_codes(raw, 1);
  // These limits are set before migrate runs, so they bind migrations too: 16 MiB for a string,
  // blob or row, 1 MiB for the text of a statement.
  sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, 16 << 20);
  sqlite3_limit(raw, SQLITE_LIMIT_SQL_LENGTH, 1 << 20);
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, 999);
  sqlite3_limit(raw, SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // SQLite keeps the address of trusted_, so the Database must not move while the connection is
  // open; the unique_ptr holds it in one place.
  sqlite3_set_authorizer(raw, &authorize, &db->trusted_);
  auto migrated = db->migrate(migrations);
  if (!migrated) return std::move(migrated).error();
  return db;
}

Database::~Database() { sqlite3_close_v2(db_); }

// Expects mutex_ to be held by the caller. An error from on_row stops the stepping and becomes the
// result.
template <class RowFn>
Status Database::run(std::string_view sql, const platform::json::Value& values, RowFn&& on_row) {
  Stmt st;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &st.s, &tail) != SQLITE_OK)
    return sqlite_error(db_, "preparing the statement");
  // Text made up of white space or comments prepares without an error but yields no statement.
  if (st.s == nullptr) return Error("empty statement");
  if (!blank_tail(tail) && tail < sql.data() + sql.size()) return Error("only one statement is allowed");
  auto bound = bind(db_, st.s, values);
  if (!bound) return bound;
  for (;;) {
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return ok();
    if (rc != SQLITE_ROW) return sqlite_error(db_, "running the statement");
    auto r = on_row(st.s);
    if (!r) return r;
  }
}

// Applies, in list order, the versions not yet recorded, each in its own transaction. After a
// failure the earlier ones stay in place, and the next open goes on from there.
Status Database::migrate(const std::vector<Migration>& migrations) {
  std::lock_guard lock(mutex_);
  trusted_ = true;
  // Lowers the flag on every way out, early returns included. Left up, it would let execute and
  // select change the schema.
  struct Untrust {
    bool& t;
    ~Untrust() { t = false; }
  } untrust{trusted_};
  std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + kMigrationsTable +
                       " (version INTEGER PRIMARY KEY, description TEXT NOT NULL, checksum TEXT NOT NULL, "
                       "installed_on INTEGER NOT NULL)";
  if (sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqlite_error(db_, "creating the migration record");
  std::map<std::int64_t, std::string> applied;
  auto read = run(std::string("SELECT version, checksum FROM ") + kMigrationsTable, {}, [&](sqlite3_stmt* s) {
    applied[sqlite3_column_int64(s, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    return ok();
  });
  if (!read) return read;
  for (const auto& m : migrations) {
    std::string sum = sha256_hex(m.sql);
    if (auto it = applied.find(m.version); it != applied.end()) {
      // An applied migration is frozen: even a changed space in its SQL gives another checksum and
      // keeps the database from opening.
      if (it->second != sum)
        return Error("migration " + std::to_string(m.version) + " (" + m.description +
                     ") was changed after it was applied");
      continue;
    }
    // IMMEDIATE asks for the write lock now, so a database locked by another writer fails here and
    // not halfway through the migration.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return sqlite_error(db_, "starting migration");
    auto fail = [&](std::string_view what) {
      // Built before the ROLLBACK, which would replace the connection's error message.
      Error e = sqlite_error(db_, what);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return e;
    };
    // sqlite3_exec is used because a migration may hold several statements, which run refuses.
    if (sqlite3_exec(db_, m.sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail("migration " + std::to_string(m.version));
    // The INSERT names no columns, so the values must follow the table's order: version,
    // description, checksum, then the time in seconds. It runs in the migration's transaction, so
    // the change and its record are committed together or not at all.
    platform::json::Value rec = platform::json::Value::array();
    rec.push_back(m.version);
    rec.push_back(m.description);
    rec.push_back(sum);
    rec.push_back(static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    auto recorded = run(std::string("INSERT INTO ") + kMigrationsTable + " VALUES (?, ?, ?, ?)", rec,
                        [](sqlite3_stmt*) { return ok(); });
    if (!recorded) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return recorded;
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("committing migration");
    logger().info("Applied migration {} {}", m.version, m.description);
  }
  return ok();
}

// Rows that the statement returns are dropped. Both numbers are read under the same lock, so no
// other thread's statement comes between. SQLite updates the change count only for INSERT, UPDATE
// and DELETE, so after other statements it still shows an earlier one.
Result<platform::json::Value> Database::execute(std::string_view sql, const platform::json::Value& values) {
  std::lock_guard lock(mutex_);
  auto r = run(sql, values, [](sqlite3_stmt*) { return ok(); });
  if (!r) return std::move(r).error();
  platform::json::Value out = platform::json::Value::object();
  out["rowsAffected"] = static_cast<std::int64_t>(sqlite3_changes64(db_));
  out["lastInsertId"] = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
  return out;
}

Result<platform::json::Value> Database::select(std::string_view sql, const platform::json::Value& values) {
  std::lock_guard lock(mutex_);
  platform::json::Value rows = platform::json::Value::array();
  auto r = run(sql, values, [&](sqlite3_stmt* s) -> Status {
    // Checked before a row is added, so exactly kMaxSqlRows rows are allowed. One more fails the
    // whole call, without a partial result.
    if (rows.as_array().size() >= kMaxSqlRows) return Error("more than 10000 rows");
    platform::json::Value row = platform::json::Value::object();
    for (int i = 0; i < sqlite3_column_count(s); ++i) row[sqlite3_column_name(s, i)] = column_value(s, i);
    rows.push_back(std::move(row));
    return ok();
  });
  if (!r) return std::move(r).error();
  return rows;
}

SqlPlugin::SqlPlugin(std::filesystem::path dir, std::vector<Migration> migrations)
    : dir_(std::move(dir)), migrations_(std::move(migrations)) {}

// The first successful call opens the file, and later ones return the same pointer, which stays
// owned by this object. A failed open is remembered and returned again without another try, while
// a failure to open the directory is not, so the next call tries that again.
Result<Database*> SqlPlugin::load(std::string_view uri) {
  if (uri != kAppDatabase) return Error("unknown database " + std::string(uri));
  std::lock_guard lock(mutex_);
  if (db_) return db_.get();
  if (failed_) return *failed_;
  auto dir = open_directory(dir_, true);
  if (!dir) return std::move(dir).error();
  auto db = Database::open(dir_ / "app.db", migrations_);
  if (!db) {
    logger().error("Database {} disabled: {}", uri, db.error().message());
    failed_ = db.error();
    return std::move(db).error();
  }
  db_ = std::move(*db);
  return db_.get();
}

// Ends the life of the Database that load handed out, so callers must be done with the pointer. A
// later load opens the file anew.
void SqlPlugin::close() {
  std::lock_guard lock(mutex_);
  db_.reset();
}

}  // namespace platform::shell
