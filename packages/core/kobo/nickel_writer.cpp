#include "core/kobo/nickel_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/kobo/kobo_shelves.h"
#include "core/kobo/nickel_read.h"
#include "core/format_helpers.h"
#include "core/platform/clock.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/json.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::FormatError;

constexpr std::string_view kOnboard = "file:///mnt/onboard/";

std::unexpected<FormatError> io_error(const std::string &path, int err) {
  return std::unexpected(FormatError::io_errno(path, err));
}

// A complete byte copy of `from` over `to`.
std::expected<void, FormatError> copy_bytes(const std::string &from, const std::string &to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return io_error(from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return io_error(from, err);
  }
  std::string buffer(1 << 20, '\0');
  int failure = 0;
  while (true) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = errno;
    if (got <= 0) break;
    if (!write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      failure = errno != 0 ? errno : EIO;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && failure == 0) failure = errno;
  if (failure != 0) return io_error(from, failure);
  return {};
}

// Rows of the removed book files, under both Unicode forms of their
// ContentID; the paths whose rows went.
std::expected<std::vector<std::string>, FormatError> delete_removed_books(const SqliteDb &db,
                                                                          const std::vector<std::string> &removed) {
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM content WHERE ContentID = ?1 OR BookID = ?1",
      "DELETE FROM Bookmark WHERE VolumeID = ?1",
      "DELETE FROM ShelfContent WHERE ContentId = ?1",
      "DELETE FROM content_settings WHERE ContentID = ?1",
      "DELETE FROM ratings WHERE ContentID = ?1",
      "DELETE FROM Activity WHERE Id = ?1",
  };
  std::vector<std::string> gone;
  for (const std::string &path : removed) {
    const std::string content = std::string(kOnboard) + path;
    std::set<std::string> forms = {format::to_nfc(content), format::to_nfd(content)};
    std::int64_t changed = 0;
    for (const std::string &form : forms)
      for (std::string_view sql : kStatements) {
        auto statement = db.prepare(sql);
        if (!statement) return nickel_db_error(statement.error());
        if (auto bound = statement->bind_text(1, form); !bound) return nickel_db_error(bound.error());
        if (auto ran = statement->run(); !ran) return nickel_db_error(ran.error());
        changed += db.changes();
      }
    if (changed > 0) gone.push_back(path);
  }
  return gone;
}

}  // namespace

std::string nickel_backup_name(std::int64_t unix_millis) {
  std::string stamp = format_epoch_millis_utc(static_cast<std::uint64_t>(std::max<std::int64_t>(unix_millis, 0)));
  std::ranges::replace(stamp, ':', '-');
  return "KoboReader-" + stamp + ".sqlite";
}

std::expected<void, FormatError> backup_nickel_database(const std::string &pending, const std::string &folder) {
  const std::string backup = join_path(folder, nickel_backup_name(static_cast<std::int64_t>(now_epoch_millis())));
  if (::rename(pending.c_str(), backup.c_str()) != 0) return io_error(backup, errno);
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return io_error(folder, errno);
  std::vector<std::string> backups;
  while (struct dirent *entry = ::readdir(dir))
    if (format::to_utf8_lossy(entry->d_name).starts_with("KoboReader-")) backups.push_back(join_path(folder, entry->d_name));
  ::closedir(dir);
  std::ranges::sort(backups);
  // The stamps sort by time, so the oldest come first.
  for (std::size_t i = 0; i + 5 < backups.size(); ++i) (void)::unlink(backups[i].c_str());
  return {};
}

std::string given_highlights_text(const GivenHighlights &given) {
  if (given.empty()) return "[]\n";
  std::string out = "[\n";
  bool first = true;
  for (const format::AnnotationId &id : given) {
    if (!first) out += ",\n";
    first = false;
    out += "  \"";
    format::write_id_lowercase(out, id);
    out += '"';
  }
  out += "\n]\n";
  return out;
}

std::expected<void, FormatError> write_given_highlights(const std::string &kobo_root, const GivenHighlights &given) {
  return write_drive_file(kobo_root, ".adds/quelp/highlights.json", given_highlights_text(given));
}

std::expected<void, FormatError> forget_renewed(const std::string &kobo_root, const std::set<std::string> &paths) {
  std::map<std::string, std::uint64_t> renewed = read_renewed(join_path(kobo_root, kKoboAddonFolder));
  std::size_t gone = 0;
  for (const std::string &path : paths) gone += renewed.erase(path);
  if (gone == 0) return {};
  return write_renewed(kobo_root, renewed);
}

std::expected<NickelSyncResult, FormatError> write_nickel_database(const std::string &library_root,
                                                                   const KoboLibraryIndex &index,
                                                                   const std::string &kobo_root,
                                                                   const std::string &backups_root,
                                                                   const std::vector<std::string> &removed,
                                                                   LibraryLock *held) {
  const format::DeviceId kobo = TRY(kobo_device_id(kobo_root));
  TRY_VOID(check_nickel_not_writing(kobo_root));
  const std::string database = join_path(kobo_root, ".kobo/KoboReader.sqlite");
  struct stat st;
  if (::stat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(
        FormatError::message("Nickel's database isn't on the Kobo. Eject it, let it start, and connect it again."));

  std::optional<SqliteDb> db;
  {
    auto opened = SqliteDb::open(database, SqliteOpenOptions{.read_write = true, .create = false, .busy_timeout_ms = 5000});
    if (!opened) return std::unexpected(sqlite_error_message(opened.error()));
    db.emplace(std::move(*opened));
  }
  if (auto begun = db->execute("BEGIN IMMEDIATE"); !begun) {
    // Only a lock held past the busy timeout is another app's doing; a
    // file that isn't a database, or is cut short, is told for what it is.
    switch (begun.error().code & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return std::unexpected(
            FormatError::message("Another app is writing Nickel's database. Close it and sync again."));
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
        return std::unexpected(nickel_db_damaged(begun.error().message));
      default:
        return nickel_db_error(begun.error());
    }
  }

  // Each Kobo keeps its own backups and pending copy, so two Kobos synced
  // at once never share one.
  const std::string backups = join_path(backups_root, kobo.view());
  if (int err = make_folders(backups, 0777); err != 0) return io_error(backups, err);
  const std::string pending = join_path(backups, kNickelPendingCopy);
  if (auto copied = copy_bytes(database, pending); !copied) {
    (void)::unlink(pending.c_str());
    return std::unexpected(std::move(copied).error());
  }
  auto give_up = [&](FormatError error) -> std::unexpected<FormatError> {
    db.reset();  // closed without COMMIT: everything is rolled back
    (void)::unlink(pending.c_str());
    return std::unexpected(std::move(error));
  };

  const std::string addon = join_path(kobo_root, kKoboAddonFolder);
  GivenHighlights given = read_given_highlights(join_path(addon, "highlights.json"));
  std::set<std::string> seen;
  std::set<std::string> unseen;
  {
    std::optional<std::int64_t> synced;
    const format::JsonObject settings = read_kobo_settings(kobo_root);
    if (const format::JsonValue *value = settings.find("usbSynced"); value != nullptr && value->is_string())
      synced = format::parse_datetime_text(value->as_string());
    for (const auto &[path, millis] : read_renewed(addon))
      (synced && millis < static_cast<std::uint64_t>(std::max<std::int64_t>(*synced, 0)) ? seen : unseen).insert(path);
  }

  auto gone = delete_removed_books(*db, removed);
  if (!gone) return give_up(std::move(gone).error());
  auto passed = run_nickel_main_pass(NickelPassInput{*db, library_root, index, kobo_root, kobo, given, seen, unseen, held});
  if (!passed) return give_up(std::move(passed).error());
  NickelSyncResult result = std::move(*passed);
  result.removed = std::move(*gone);

  if (nickel_pass_changed(result)) {
    if (auto committed = db->execute("COMMIT"); !committed) {
      db.reset();  // the pending copy stays; the next run's copy replaces it
      return std::unexpected(sqlite_error_message(committed.error()));
    }
    TRY_VOID(backup_nickel_database(pending, backups));
  } else if (::unlink(pending.c_str()) != 0) {
    return io_error(pending, errno);
  }
  if (auto closed = db->close(); !closed) return std::unexpected(sqlite_error_message(closed.error()));

  TRY_VOID(write_given_highlights(kobo_root, given));
  TRY_VOID(write_collections_snapshot(kobo_root, result.collections_snapshot));
  TRY_VOID(forget_renewed(kobo_root, seen));
  return result;
}

}  // namespace quelp::core
