// Reading Nickel's database `.kobo/KoboReader.sqlite` without changing it,
// and one text entry of a book file on the Kobo.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "format/format_error.h"

namespace quelp::core {

// Fails while Nickel is writing: a `-wal` (or else `-journal`) file beside
// the database with a size above zero.
std::expected<void, format::FormatError> check_nickel_not_writing(const std::string &drive);

// "SELECT version FROM DbVersion"; below 166 is refused.
std::expected<std::int64_t, format::FormatError> read_nickel_db_version(const SqliteDb &db);

// "Nickel's database is damaged ({why}), so it's left as it is."
format::FormatError nickel_db_damaged(std::string_view why);

// The database error of an SQLite failure: its own description.
format::FormatError sqlite_error_message(const SqliteError &error);
// The same, as the failed result of a step.
inline std::unexpected<format::FormatError> nickel_db_error(const SqliteError &error) {
  return std::unexpected(sqlite_error_message(error));
}

// The not-writing check, then the database opened read-only as an
// immutable file URI (so SQLite neither locks it nor looks for another
// writer's changes), then its version checked.
std::expected<SqliteDb, format::FormatError> open_nickel_db_read_only(const std::string &drive);

// Nickel's database opened read-only (immutable) and its version checked,
// without the not-writing check: for tests and tools that made the file.
std::expected<SqliteDb, format::FormatError> open_nickel_db_file(const std::string &path);

// The entry's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::expected<std::string, format::FormatError> read_kepub_entry_text(const std::string &file, std::string_view entry);

// Whether Bookmark has a Color column.
std::expected<bool, format::FormatError> bookmark_has_color_column(const SqliteDb &db);

}  // namespace quelp::core
