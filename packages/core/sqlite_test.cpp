#include "core/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

using testing::TempDir;

SqliteDb make_db(const std::string& path) {
  auto db = SqliteDb::open(path, {.read_write = true, .create = true});
  EXPECT_TRUE(db) << db.error().message;
  EXPECT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, "
                          "data BLOB)"));
  EXPECT_TRUE(db->execute("CREATE VIEW v AS SELECT * FROM t"));
  return std::move(*db);
}

TEST(Sqlite, OpensOnlyExistingDatabases) {
  TempDir dir;
  for (bool read_write : {false, true}) {
    auto db = SqliteDb::open(dir / "missing.db", {.read_write = read_write});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code & 0xff, SQLITE_CANTOPEN);
    EXPECT_EQ(db.error().message, "unable to open database file");
    EXPECT_FALSE(testing::exists(dir / "missing.db"));
  }
  testing::write_file(dir / "text.db", "not a database at all, only some text\n");
  auto db = SqliteDb::open(dir / "text.db");
  ASSERT_TRUE(db);  // SQLite reads the header at the first statement
  auto count = db->prepare("SELECT count(*) FROM sqlite_master");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().code, SQLITE_NOTADB);
  EXPECT_EQ(count.error().message, "file is not a database");
}

TEST(Sqlite, BindsParametersAndReadsColumnsByStoredType) {
  TempDir dir;
  SqliteDb db = make_db(dir / "a.db");
  auto insert = db.prepare("INSERT INTO t (name, score, data) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert) << insert.error().message;
  // A value that would change the statement if it were spliced into the text.
  const std::string hostile = "x'); DROP TABLE t; --";
  const std::string blob("a\0b", 3);
  ASSERT_TRUE(insert->bind_text(1, hostile));
  ASSERT_TRUE(insert->bind_double(2, 2.5));
  ASSERT_TRUE(insert->bind_blob(3, blob));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);
  insert->clear_bindings();
  ASSERT_TRUE(insert->bind_optional_text(1, std::optional<std::string>()));
  ASSERT_TRUE(insert->bind_optional_int(2, std::optional<std::int64_t>(7)));
  ASSERT_TRUE(insert->run());
  EXPECT_FALSE(insert->bind_int(4, 1));  // no such parameter

  auto select = db.prepare("SELECT id, name, score, data FROM t ORDER BY id");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->column_count(), 4);
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->integer(0).value(), 1);
  EXPECT_EQ(select->text(1).value(), hostile);
  EXPECT_EQ(select->optional_number(2).value(), 2.5);
  EXPECT_EQ(select->column_blob_view(3), blob);
  EXPECT_EQ(select->column_type(3), SqliteType::Blob);
  auto wrong = select->integer(1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "column name holds text, not integer");
  EXPECT_FALSE(select->optional_text(2));

  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->optional_text(1).value(), std::nullopt);
  EXPECT_EQ(select->optional_integer(2).error().message,
            "column score holds real, not integer");  // the column stored 7 as 7.0
  EXPECT_EQ(select->optional_number(2).value(), 7.0);
  EXPECT_TRUE(select->column_is_null(3));
  EXPECT_EQ(select->text(3).error().message, "column data holds null, not text");
  EXPECT_FALSE(select->step().value());

  select->reset();
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->column_int(0), 1);
}

TEST(Sqlite, RefusesBadStatementsWithSqlitesText) {
  TempDir dir;
  SqliteDb db = make_db(dir / "a.db");
  auto two = db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "more than one statement");
  EXPECT_TRUE(db.prepare("SELECT 1;  \n"));
  auto bad = db.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such column: nope");
  auto missing = db.execute("DELETE FROM missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such table: missing");
  EXPECT_TRUE(db.close());
  EXPECT_FALSE(db.prepare("SELECT 1"));
}

TEST(Sqlite, FindsTablesButNotViews) {
  TempDir dir;
  SqliteDb db = make_db(dir / "a.db");
  EXPECT_TRUE(sqlite_table_exists(db, "t").value());
  EXPECT_FALSE(sqlite_table_exists(db, "v").value());
  EXPECT_FALSE(sqlite_table_exists(db, "t' OR 1=1 --").value());
}

TEST(Sqlite, TransactionsCommitOrRollBack) {
  TempDir dir;
  SqliteDb db = make_db(dir / "a.db");
  auto count = [&] {
    auto s = db.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(s->step().value());
    return s->column_int(0);
  };
  {
    auto tx = SqliteTransaction::begin(db, true);
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('dropped')"));
  }  // rolled back
  EXPECT_EQ(count(), 0);
  {
    auto tx = SqliteTransaction::begin(db, false);
    ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  auto tx = SqliteTransaction::begin(db, true);
  ASSERT_TRUE(db.execute("INSERT INTO t (name) VALUES ('undone')"));
  EXPECT_TRUE(tx->rollback());
  EXPECT_EQ(count(), 1);
}

TEST(Sqlite, WaitsForAHeldLockThenReportsBusy) {
  TempDir dir;
  SqliteDb writer = make_db(dir / "a.db");
  auto held = SqliteTransaction::begin(writer, true);
  ASSERT_TRUE(held);
  auto other = SqliteDb::open(dir / "a.db", {.read_write = true, .busy_timeout_ms = 50});
  ASSERT_TRUE(other);
  auto start = std::chrono::steady_clock::now();
  auto second = SqliteTransaction::begin(*other, true);
  ASSERT_FALSE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(second.error().code, SQLITE_BUSY);
  EXPECT_EQ(second.error().message, "database is locked");
  ASSERT_TRUE(held->commit());
  EXPECT_TRUE(SqliteTransaction::begin(*other, true));
}

TEST(Sqlite, FileUrisEscapeTheirPath) {
  struct Case {
    const char* path;
    const char* query;
    const char* uri;
  };
  const std::vector<Case> cases = {
      {"/home/a/metadata.db", "mode=ro", "file:/home/a/metadata.db?mode=ro"},
      {"/x/50%?#/m.db", "immutable=1", "file:/x/50%25%3f%23/m.db?immutable=1"},
      {"//server/share/./m.db", "mode=ro", "file:/server/share/m.db?mode=ro"},
      {"/a/b/../c d/m.db", "", "file:/a/c d/m.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlite_file_uri(c.path, c.query), c.uri) << c.path;
}

TEST(Sqlite, ReadOnlyUrisOpenStrangeNamesAndRefuseWrites) {
  TempDir dir;
  const std::string folder = dir / "Lib ?#%25 x";
  std::filesystem::create_directories(folder);
  { make_db(folder + "/m.db"); }
  for (const char* query : {"mode=ro", "immutable=1"}) {
    auto db = SqliteDb::open(sqlite_file_uri(folder + "/m.db", query), {.uri = true});
    ASSERT_TRUE(db) << query << ": " << db.error().message;
    EXPECT_TRUE(sqlite_table_exists(*db, "t").value());
    auto write = db->execute("INSERT INTO t (name) VALUES ('no')");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code & 0xff, SQLITE_READONLY);
  }
  auto missing = SqliteDb::open(sqlite_file_uri(folder + "/none.db", "mode=ro"), {.uri = true});
  EXPECT_FALSE(missing);
  EXPECT_FALSE(testing::exists(folder + "/none.db"));
  EXPECT_EQ(std::filesystem::directory_iterator(folder)->path().filename(), "m.db");
}

}  // namespace
}  // namespace quelp::core
