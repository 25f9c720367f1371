// A small owner of SQLite connections and statements, for reading other
// programs' databases and writing the Kobo's. SQL texts are the callers'
// constants; every value from outside reaches a statement only as a bound
// parameter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quelp::core {

// A failure of SQLite: its (extended) result code and its own description.
struct SqliteError {
  int code = 0;
  std::string message;
  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

enum class SqliteType : std::uint8_t { Integer, Float, Text, Blob, Null };

// "integer", "real", "text", "blob", "null"
std::string_view sqlite_type_name(SqliteType type);

struct SqliteOpenOptions {
  // Read-only, or read-write.
  bool read_write = false;
  // Makes a missing database (read-write only). Other programs' databases
  // are never created: this is for files of our own and test fixtures.
  bool create = false;
  // The file name is a "file:" URI (its query may say mode=ro, immutable=1).
  bool uri = false;
  // How long a statement waits for another connection's lock; 0: not at all.
  int busy_timeout_ms = 0;
};

class SqliteStatement;

// An open connection, closed when it goes out of scope.
class SqliteDb {
 public:
  // Opens an existing database with extended result codes on. The error's
  // message is SQLite's.
  static SqliteResult<SqliteDb> open(const std::string& filename,
                                     SqliteOpenOptions options = {});

  SqliteDb() = default;
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  bool is_open() const { return db_ != nullptr; }

  // Prepares one statement; text after it is refused.
  SqliteResult<SqliteStatement> prepare(std::string_view sql) const;
  // Prepares, binds nothing and runs a statement to its end ("BEGIN
  // IMMEDIATE", "COMMIT", a PRAGMA whose rows are not wanted).
  SqliteResult<void> execute(std::string_view sql) const;

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // The connection's last failure.
  SqliteError last_error() const;

  // Closes now and reports a failure (statements still open). After it the
  // connection is closed even when it failed.
  SqliteResult<void> close();

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalized when it goes out of scope. Parameters are
// numbered from 1, columns from 0.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  SqliteResult<void> bind_int(int index, std::int64_t value);
  SqliteResult<void> bind_double(int index, double value);
  // The text is copied into the statement.
  SqliteResult<void> bind_text(int index, std::string_view value);
  SqliteResult<void> bind_blob(int index, std::string_view bytes);
  SqliteResult<void> bind_null(int index);
  SqliteResult<void> bind_optional_text(int index, const std::optional<std::string>& value);
  SqliteResult<void> bind_optional_int(int index, std::optional<std::int64_t> value);

  // One step: true when a row is ready, false when the statement is done.
  SqliteResult<bool> step();
  // Steps a statement that gives no rows (or whose rows are not wanted) to
  // its end.
  SqliteResult<void> run();
  // Ready to run again; the bound values stay.
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int column) const;
  SqliteType column_type(int column) const;
  bool column_is_null(int column) const { return column_type(column) == SqliteType::Null; }

  // Plain reads, converting as SQLite does (NULL reads as 0 or "").
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  // Valid until the next step, reset or read of the same column in another form.
  std::string_view column_text_view(int column) const;
  std::string column_text(int column) const { return std::string(column_text_view(column)); }
  std::string_view column_blob_view(int column) const;

  // Reads that take the value only as it is stored. A value stored with any
  // other type (NULL included, unless optional) is an error naming the
  // column: "column {name} holds {type}, not {expected}".
  SqliteResult<std::int64_t> integer(int column) const;
  SqliteResult<std::optional<std::int64_t>> optional_integer(int column) const;
  SqliteResult<std::string> text(int column) const;
  SqliteResult<std::optional<std::string>> optional_text(int column) const;
  // An integer or a real, as a double.
  SqliteResult<std::optional<double>> optional_number(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteResult<void> check_bind(int rc) const;
  SqliteError wrong_type(int column, std::string_view expected) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction begun with "BEGIN" (or "BEGIN IMMEDIATE", which takes the
// write lock at once) and rolled back when it goes out of scope uncommitted.
class SqliteTransaction {
 public:
  static SqliteResult<SqliteTransaction> begin(const SqliteDb& db, bool immediate);

  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  SqliteResult<void> commit();
  SqliteResult<void> rollback();

 private:
  explicit SqliteTransaction(const SqliteDb* db) : db_(db) {}
  const SqliteDb* db_ = nullptr;  // null once committed or rolled back
};

// Whether the database has a table of that name (not a view).
SqliteResult<bool> sqlite_table_exists(const SqliteDb& db, std::string_view table);

// The "file:" URI of an absolute path with the given query ("mode=ro"):
// "%" becomes "%25", then "?" "%3f" and "#" "%23"; nothing else changes.
std::string sqlite_file_uri(std::string_view absolute_path, std::string_view query);

}  // namespace quelp::core
