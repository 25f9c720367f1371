#include "core/sqlite.h"

#include <sqlite3.h>

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "format/result.h"

namespace quelp::core {

namespace {

SqliteError error_of(sqlite3* db, int rc) {
  SqliteError e;
  e.code = rc;
  // The connection's text describes the failure best; without a connection
  // (or when it has moved on) the code's own text.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    e.message = sqlite3_errmsg(db);
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

SqliteType type_of(int t) {
  switch (t) {
    case SQLITE_INTEGER: return SqliteType::Integer;
    case SQLITE_FLOAT: return SqliteType::Float;
    case SQLITE_TEXT: return SqliteType::Text;
    case SQLITE_BLOB: return SqliteType::Blob;
    default: return SqliteType::Null;
  }
}

}  // namespace

std::string_view sqlite_type_name(SqliteType type) {
  switch (type) {
    case SqliteType::Integer: return "integer";
    case SqliteType::Float: return "real";
    case SqliteType::Text: return "text";
    case SqliteType::Blob: return "blob";
    case SqliteType::Null: return "null";
  }
  return "null";
}

// ---- SqliteDb ----

SqliteResult<SqliteDb> SqliteDb::open(const std::string& filename,
                                      SqliteOpenOptions options) {
  int flags = options.read_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (options.read_write && options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  flags |= SQLITE_OPEN_EXRESCODE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return SqliteDb(db);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteDb::~SqliteDb() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteResult<SqliteStatement> SqliteDb::prepare(std::string_view sql) const {
  if (db_ == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "the database isn't open"});
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  SqliteStatement statement(db_, stmt);
  // Only white space may follow the one statement.
  if (tail != nullptr) {
    for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
      if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
        return std::unexpected(SqliteError{SQLITE_MISUSE, "more than one statement"});
      }
    }
  }
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "no statement"});
  return statement;
}

SqliteResult<void> SqliteDb::execute(std::string_view sql) const {
  SqliteStatement statement = TRY(prepare(sql));
  return statement.run();
}

std::int64_t SqliteDb::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::int64_t SqliteDb::last_insert_rowid() const {
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

SqliteError SqliteDb::last_error() const {
  if (db_ == nullptr) return SqliteError{SQLITE_MISUSE, "the database isn't open"};
  return SqliteError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

SqliteResult<void> SqliteDb::close() {
  if (db_ == nullptr) return {};
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(db, rc);
    // Still closed for its owner: the last statement's finalize frees it.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  return {};
}

// ---- SqliteStatement ----

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqliteResult<void> SqliteStatement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

SqliteResult<void> SqliteStatement::bind_int(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqliteResult<void> SqliteStatement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

SqliteResult<void> SqliteStatement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteResult<void> SqliteStatement::bind_blob(int index, std::string_view bytes) {
  return check_bind(
      sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

SqliteResult<void> SqliteStatement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

SqliteResult<void> SqliteStatement::bind_optional_text(int index,
                                                       const std::optional<std::string>& value) {
  return value ? bind_text(index, std::string_view(*value)) : bind_null(index);
}

SqliteResult<void> SqliteStatement::bind_optional_int(int index, std::optional<std::int64_t> value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

SqliteResult<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError e = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

SqliteResult<void> SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void SqliteStatement::reset() { sqlite3_reset(stmt_); }

void SqliteStatement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

std::string SqliteStatement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string(name) : std::to_string(column);
}

SqliteType SqliteStatement::column_type(int column) const {
  return type_of(sqlite3_column_type(stmt_, column));
}

std::int64_t SqliteStatement::column_int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double SqliteStatement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string_view SqliteStatement::column_text_view(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::string_view SqliteStatement::column_blob_view(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (blob == nullptr) return {};
  return {static_cast<const char*>(blob), static_cast<std::size_t>(size)};
}

SqliteError SqliteStatement::wrong_type(int column, std::string_view expected) const {
  return SqliteError{SQLITE_MISMATCH,
                     fmt::format("column {} holds {}, not {}", column_name(column),
                                 sqlite_type_name(column_type(column)), expected)};
}

SqliteResult<std::int64_t> SqliteStatement::integer(int column) const {
  if (column_type(column) != SqliteType::Integer)
    return std::unexpected(wrong_type(column, "integer"));
  return column_int(column);
}

SqliteResult<std::optional<std::int64_t>> SqliteStatement::optional_integer(int column) const {
  SqliteType t = column_type(column);
  if (t == SqliteType::Null) return std::optional<std::int64_t>();
  if (t != SqliteType::Integer) return std::unexpected(wrong_type(column, "integer"));
  return std::optional<std::int64_t>(column_int(column));
}

SqliteResult<std::string> SqliteStatement::text(int column) const {
  if (column_type(column) != SqliteType::Text) return std::unexpected(wrong_type(column, "text"));
  return column_text(column);
}

SqliteResult<std::optional<std::string>> SqliteStatement::optional_text(int column) const {
  SqliteType t = column_type(column);
  if (t == SqliteType::Null) return std::optional<std::string>();
  if (t != SqliteType::Text) return std::unexpected(wrong_type(column, "text"));
  return std::optional<std::string>(column_text(column));
}

SqliteResult<std::optional<double>> SqliteStatement::optional_number(int column) const {
  SqliteType t = column_type(column);
  if (t == SqliteType::Null) return std::optional<double>();
  if (t != SqliteType::Integer && t != SqliteType::Float)
    return std::unexpected(wrong_type(column, "number"));
  return std::optional<double>(column_double(column));
}

// ---- SqliteTransaction ----

SqliteResult<SqliteTransaction> SqliteTransaction::begin(const SqliteDb& db, bool immediate) {
  auto begun = db.execute(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return std::unexpected(std::move(begun).error());
  return SqliteTransaction(&db);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteTransaction::~SqliteTransaction() {
  if (db_ != nullptr && db_->is_open()) (void)db_->execute("ROLLBACK");
}

SqliteResult<void> SqliteTransaction::commit() {
  if (db_ == nullptr) return {};
  auto done = db_->execute("COMMIT");
  // A failed COMMIT leaves the transaction open; the destructor rolls back.
  if (done) db_ = nullptr;
  return done;
}

SqliteResult<void> SqliteTransaction::rollback() {
  if (db_ == nullptr) return {};
  const SqliteDb* db = std::exchange(db_, nullptr);
  // A transaction SQLite already rolled back (after some errors) is gone too.
  if (sqlite3_get_autocommit(db->handle()) != 0) return {};
  return db->execute("ROLLBACK");
}

// ---- helpers ----

SqliteResult<bool> sqlite_table_exists(const SqliteDb& db, std::string_view table) {
  auto statement = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!statement) return std::unexpected(std::move(statement).error());
  TRY_VOID(statement->bind_text(1, table));
  return statement->step();
}

std::string sqlite_file_uri(std::string_view absolute_path, std::string_view query) {
  // Lexically normal with one leading "/": "file://x" would name an authority.
  std::string path = std::filesystem::path(std::string(absolute_path)).lexically_normal().string();
  std::size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') ++slashes;
  if (slashes > 1) path.erase(0, slashes - 1);
  std::string out = "file:";
  out.reserve(out.size() + path.size() + query.size() + 1);
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

}  // namespace quelp::core
