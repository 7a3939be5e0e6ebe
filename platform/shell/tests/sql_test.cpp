/*
 * Tests the SQL layer by calling Database and SqlPlugin directly on files in a temporary
 * directory, and through a RunningShell by invoking commands as a page does. Opening a file
 * applies the migrations and records them in it, so several tests open the same path again to see
 * what the earlier open left behind. Results are false on refusal, and rows come back as a JSON
 * array of objects keyed by column name. The last tests send JSON with repeated keys to event,
 * store and SQL commands and to a store file.
 */
#include "platform/shell/sql.hpp"
#include "platform/shell/store.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace platform::shell {
namespace {

namespace json = platform::json;

const std::vector<Migration> kRecordings = {
    {1, "create_recordings_table",
     "CREATE TABLE recordings (cast_id CHAR(24), duration_ms INTEGER NOT NULL, ended_at INTEGER NOT NULL, file_path "
     "TEXT NOT NULL, id CHAR(24) PRIMARY KEY, started_at INTEGER, studio_id CHAR(24) NOT NULL, team_id CHAR(24) NOT "
     "NULL, title TEXT);"}};

// Builds the array of bound values; `values({})` gives an empty array.
json::Value values(std::initializer_list<json::Value> vs) { return json::Value(json::Value::Array(vs)); }

TEST(Sql, MigrationRunsOnceAcrossRestartsAndGivesTheNineColumns) {
  testing::TempDir dir;
  // Both rounds open the same file. Run a second time, the migration would fail, because its
  // CREATE TABLE has no IF NOT EXISTS; the count of 1 shows that it was not recorded twice either.
  for (int run = 0; run < 2; ++run) {
    auto db = Database::open(dir.path / "app.db", kRecordings);
    ASSERT_TRUE(db) << db.error().message();
    auto migrations = (*db)->select("SELECT count(*) AS n FROM _quorvinta_migrations", json::Value());
    ASSERT_TRUE(migrations) << migrations.error().message();
    EXPECT_EQ(migrations->as_array()[0].find("n")->as_u64(), 1u);
  }
  // The nine columns, in order, straight from SQLite.
  auto db = Database::open(dir.path / "app.db", {});
  ASSERT_TRUE(db);
  // No columns are named, so the values go in by position: "id1" is fifth and lands in id, and the
  // null is ninth and lands in title, which allows it.
  auto inserted = (*db)->execute(
      "INSERT INTO recordings VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      values({"c", 1, 2, "/tmp/f.mp4", "id1", 3, "s", "t", json::Value()}));
  ASSERT_TRUE(inserted) << inserted.error().message();
  auto row = (*db)->select("SELECT * FROM recordings", json::Value());
  ASSERT_TRUE(row);
  std::vector<std::string> names;
  for (const auto& [k, v] : row->as_array()[0].as_object()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"cast_id", "duration_ms", "ended_at", "file_path", "id", "started_at",
                                             "studio_id", "team_id", "title"}));
}

TEST(Sql, AChangedMigrationDisablesTheDatabase) {
  testing::TempDir dir;
  // This first open records the migration that the later ones are compared with.
  ASSERT_TRUE(Database::open(dir.path / "app.db", kRecordings));
  auto changed = kRecordings;
  // A trailing space changes nothing about what the statement does, yet it is enough for a
  // refusal: even a cosmetic edit to a migration that has already run locks existing databases
  // out.
  changed[0].sql += " ";
  auto db = Database::open(dir.path / "app.db", changed);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("was changed"), std::string::npos);
  SqlPlugin plugin(dir.path, changed);
  EXPECT_FALSE(plugin.load(kAppDatabase));
  // Asked twice on purpose: a failed load must not leave something behind that a second call would
  // hand out.
  EXPECT_FALSE(plugin.load(kAppDatabase));
}

TEST(Sql, CallersGetOneStatementBoundValuesAndNoSchemaOrPragma) {
  testing::TempDir dir;
  auto db = Database::open(dir.path / "app.db", kRecordings);
  ASSERT_TRUE(db);
  const char* refused[] = {
      "ATTACH DATABASE '/tmp/x.db' AS x",
      "PRAGMA writable_schema = 1",
      "DROP TABLE recordings",
      "CREATE TABLE t (a)",
      "ALTER TABLE recordings ADD COLUMN x",
      "DELETE FROM _quorvinta_migrations",
      "SELECT 1; DROP TABLE recordings",
      "SELECT 1; SELECT 2",
      "SELECT load_extension('x')",
  };
  for (const char* sql : refused) EXPECT_FALSE((*db)->execute(sql, json::Value())) << sql;
  // A hostile value stays a value.
  auto ins = (*db)->execute("INSERT INTO recordings (id, duration_ms, ended_at, file_path, studio_id, team_id) "
                            "VALUES (?, 0, 0, ?, 's', 't')",
                            values({"x'); DROP TABLE recordings; --", "p"}));
  ASSERT_TRUE(ins) << ins.error().message();
  auto rows = (*db)->select("SELECT id FROM recordings WHERE id = ?", values({"x'); DROP TABLE recordings; --"}));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->as_array().size(), 1u);
  // One placeholder and no value. SQLite alone would treat the missing value as NULL and quietly
  // return no rows, so the refusal has to come from a count made before the query runs.
  EXPECT_FALSE((*db)->select("SELECT id FROM recordings WHERE id = ?", values({})));
}

TEST(Sql, SelectStopsPast10000Rows) {
  testing::TempDir dir;
  auto db = Database::open(dir.path / "app.db", {});
  ASSERT_TRUE(db);
  // The recursion starts at 1 and adds a row while i < 10000, which gives exactly 10000 rows, the
  // largest result allowed.
  auto fine = (*db)->select(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) SELECT i FROM n", json::Value());
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->as_array().size(), 10000u);
  // One row more makes the whole select fail, so a caller never takes a cut-off result for a
  // complete one.
  EXPECT_FALSE((*db)->select(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) SELECT i FROM n", json::Value()));
}

TEST(Sql, PagesReachOnlyTheAppDatabase) {
  // The shell is given a pointer to this vector, so it must live at least as long as the shell;
  // static storage sees to that.
  static std::vector<Migration> migrations = kRecordings;
  testing::RunningShell rs(false, &migrations);
  json::Value args = json::Value::object();
  args["db"] = "sqlite:other.db";
  args["query"] = "SELECT 1";
  // The query is harmless and names no table, so the refusal can only be due to the database name.
  EXPECT_FALSE(rs.runtime().block_on(rs.shell().invoke("plugin:sql|select", args)).ok);
  args["db"] = "sqlite:app.db";
  args["query"] = "SELECT count(*) AS n FROM recordings WHERE studio_id = ?";
  args["values"] = values({"s"});
  auto reply = rs.runtime().block_on(rs.shell().invoke("plugin:sql|select", args));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // An aggregate without GROUP BY gives one row even for an empty table, hence n = 0 and not an
  // empty array.
  EXPECT_EQ(reply.value.dump(), "[{\"n\":0}]");
}

}  // namespace
}  // namespace platform::shell

namespace platform::shell {
namespace {

// The page's commands that carry a free-form part (an event's payload, a stored value, a
// statement's bound values), sent as text with a key given twice: the call is refused before it
// runs, so neither copy is emitted, stored or bound; given once, each does what it says.
TEST(PageCommands, AKeyGivenTwiceInAFreeFormPartIsRefused) {
  static std::vector<Migration> migrations = kRecordings;
  testing::RunningShell rs(false, &migrations);
  std::vector<std::string> heard;
  rs.shell().listen("twice", [&](const Event& e) { heard.push_back(*e.payload); });
  auto store = rs.shell().stores().open("app_settings.json");
  ASSERT_TRUE(store);
  // Has no outer braces, so that the cases below can add `values` once or twice before closing the
  // object.
  const std::string insert =
      R"x("db":"sqlite:app.db","query":"INSERT INTO recordings (id, duration_ms, ended_at, file_path, studio_id, team_id) VALUES (?, 0, 0, 'p', 's', 't')")x";
  // Each case pairs a text that must work with one that repeats a key. The refusal names the
  // argument and then the repeated key, which may lie deep inside it (`c` within two arrays) or be
  // the argument itself (`value`).
  const struct {
    const char* command;
    std::string once;
    std::string twice;
    const char* refusal;
  } cases[] = {
      {"plugin:event|emit", R"({"event":"twice","payload":{"a":1}})", R"({"event":"twice","payload":{"a":1,"a":2}})",
       "invalid args `payload` for command `plugin:event|emit`: duplicate field `a`"},
      {"plugin:event|emit", R"({"event":"twice","payload":[{"b":[{"c":1}]}]})",
       R"({"event":"twice","payload":[{"b":[{"c":1,"c":1}]}]})",
       "invalid args `payload` for command `plugin:event|emit`: duplicate field `c`"},
      {"plugin:store|set", R"({"path":"app_settings.json","key":"k","value":{"theme":"dark"}})",
       R"({"path":"app_settings.json","key":"k","value":{"theme":"dark","theme":"light"}})",
       "invalid args `value` for command `plugin:store|set`: duplicate field `theme`"},
      {"plugin:store|set", R"({"path":"app_settings.json","key":"j","value":1})",
       R"({"path":"app_settings.json","key":"j","value":1,"value":2})",
       "invalid args `value` for command `plugin:store|set`: duplicate field `value`"},
      {"plugin:sql|execute", "{" + insert + R"(,"values":["once"]})", "{" + insert + R"(,"values":[{"a":1,"a":2}]})",
       "invalid args `values` for command `plugin:sql|execute`: duplicate field `a`"},
      {"plugin:sql|execute", "{" + insert + R"(,"values":["again"]})",
       "{" + insert + R"(,"values":["x"],"values":["y"]})",
       "invalid args `values` for command `plugin:sql|execute`: duplicate field `values`"},
  };
  for (const auto& c : cases) {
    // The bad text goes first. Had it run, heard would hold an extra entry or the recordings table
    // an extra row, and the exact comparisons after the loop would fail.
    const auto refused = rs.runtime().block_on(rs.shell().invoke_text(c.command, c.twice));
    EXPECT_EQ(refused, (Reply{false, json::Value(c.refusal)})) << c.twice;
    const auto done = rs.runtime().block_on(rs.shell().invoke_text(c.command, c.once));
    EXPECT_TRUE(done.ok) << c.once << ": " << done.value.dump();
  }
  // Only what was given once arrived.
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"a":1})", R"([{"b":[{"c":1}]}])"}));
  EXPECT_EQ((*store)->get("k")->dump(), R"({"theme":"dark"})");
  EXPECT_EQ((*store)->get("j")->dump(), "1");
  auto db = rs.shell().sql().load("sqlite:app.db");
  ASSERT_TRUE(db);
  // Sorted by id so that the expected text is fixed: "again" comes before "once" although it was
  // inserted after it.
  auto rows = (*db)->select("SELECT id FROM recordings ORDER BY id", json::Value::array());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->dump(), R"([{"id":"again"},{"id":"once"}])");
}

// A store file that holds a key twice does not read: the store starts empty rather than with
// either copy.
TEST(PageCommands, AStoreFileWithAKeyGivenTwiceReadsAsNoStore) {
  testing::RunningShell rs;
  std::filesystem::create_directories(rs.root() / "data");
  // Must be written before the store is opened, as that is when the file is read.
  std::ofstream(rs.root() / "data" / "twice.json") << R"({"theme":"dark","theme":"light","x":1})";
  auto store = rs.shell().stores().open("twice.json");
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->get("theme"));
  // `x` appears once in the file and is missing all the same: the whole file is dropped, not just
  // the repeated key.
  EXPECT_FALSE((*store)->get("x"));
}

}  // namespace
}  // namespace platform::shell
