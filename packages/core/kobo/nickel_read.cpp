#include "core/kobo/nickel_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/platform/path.h"
#include "core/zip.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::FormatError;

constexpr std::uint64_t kEntryCap = 64u << 20;

bool non_empty_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

std::expected<void, FormatError> check_nickel_not_writing(const std::string &drive) {
  const std::string db = join_path(drive, ".kobo/KoboReader.sqlite");
  if (non_empty_file(db + "-wal") || non_empty_file(db + "-journal"))
    return std::unexpected(
        FormatError::message("Nickel is still writing its database. Eject the Kobo, connect it again and retry."));
  return {};
}

FormatError nickel_db_damaged(std::string_view why) {
  return FormatError::message("Nickel's database is damaged (" + std::string(why) + "), so it's left as it is.");
}

FormatError sqlite_error_message(const SqliteError &error) { return FormatError::message(error.message); }

std::expected<std::int64_t, FormatError> read_nickel_db_version(const SqliteDb &db) {
  auto failed = [](std::string why) {
    return std::unexpected(FormatError::message("Can't read Nickel's database version: " + why));
  };
  auto statement = db.prepare("SELECT version FROM DbVersion");
  if (!statement) return failed(statement.error().message);
  auto row = statement->step();
  if (!row) return failed(row.error().message);
  if (!*row) return failed("the DbVersion table has no row");
  std::int64_t version = statement->column_int(0);
  if (version < 166)
    return std::unexpected(FormatError::message(
        "Nickel's database is version " + std::to_string(version) +
        ", older than Quelp supports (firmware 4.30 and later), so it's left as it is."));
  return version;
}

std::expected<SqliteDb, FormatError> open_nickel_db_file(const std::string &path) {
  std::string uri = sqlite_file_uri(absolute_path(format::to_utf8_lossy(path)), "immutable=1");
  auto db = SqliteDb::open(uri, SqliteOpenOptions{.read_write = false, .uri = true});
  if (!db) return std::unexpected(sqlite_error_message(db.error()));
  TRY(read_nickel_db_version(*db));
  return std::move(*db);
}

std::expected<SqliteDb, FormatError> open_nickel_db_read_only(const std::string &drive) {
  TRY_VOID(check_nickel_not_writing(drive));
  return open_nickel_db_file(join_path(drive, ".kobo/KoboReader.sqlite"));
}

std::expected<bool, FormatError> bookmark_has_color_column(const SqliteDb &db) {
  auto statement =
      db.prepare("SELECT EXISTS (SELECT 1 FROM pragma_table_info('Bookmark') WHERE name = 'Color')");
  if (!statement) return std::unexpected(sqlite_error_message(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(sqlite_error_message(row.error()));
  return *row && statement->column_int(0) != 0;
}

std::expected<std::string, FormatError> read_kepub_entry_text(const std::string &file, std::string_view entry) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FormatError::io_errno(file, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return std::unexpected(FormatError::io_errno(file, err));
  }
  auto archive = ZipArchive::open_fd(fd);
  if (!archive) return std::unexpected(FormatError::message(archive.error().message));
  std::optional<std::size_t> index = archive->find(entry);
  if (!index) return std::unexpected(FormatError::message(std::string(entry) + ": no such entry"));
  auto bytes = archive->read(*index, kEntryCap);
  if (!bytes) return std::unexpected(FormatError::message(std::string(entry) + ": " + bytes.error().message));
  return format::to_utf8_lossy(*bytes);
}

}  // namespace quelp::core
