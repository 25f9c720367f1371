#include "core/kobo/send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/kobo/addon_records.h"
#include "core/kobo/book_state.h"
#include "core/kobo/cleanup.h"
#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/platform/clock.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/json.h"
#include "format/result.h"

namespace quelp::core {

namespace {

using format::FormatError;

constexpr std::size_t kWriteEvery = 20;
constexpr std::size_t kBlock = 8192;

FormatError path_error(std::string_view path, int err) {
  return FormatError::message(fmt::format("{}: {}", path, format::display_io_error(format::IoError::from_errno(err))));
}

struct Folder {
  std::string rel;   // "" for the root
  std::string name;  // the file's name
};

Folder split(std::string_view kobo_path) {
  std::size_t slash = kobo_path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(kobo_path)};
  return {std::string(kobo_path.substr(0, slash)), std::string(kobo_path.substr(slash + 1))};
}

// The send record with its changes not yet written.
class SendRecord {
 public:
  SendRecord(const std::string &drive, KepubsRecord record) : drive_(drive), record_(std::move(record)) {}
  KepubsRecord &entries() { return record_; }
  std::expected<void, FormatError> changed() {
    if (++unwritten_ < kWriteEvery) return {};
    return write();
  }
  std::expected<void, FormatError> write() {
    TRY_VOID(write_kepubs_json(drive_, record_));
    unwritten_ = 0;
    return {};
  }
  // Before a stop: what was done is recorded when it can be.
  FormatError stop(FormatError error) {
    if (unwritten_ > 0) (void)write();
    return error;
  }
  bool dirty() const { return unwritten_ > 0; }

 private:
  const std::string &drive_;
  KepubsRecord record_;
  std::size_t unwritten_ = 0;
};

std::expected<void, FormatError> delete_book_file(const std::string &drive, const std::string &kobo_path) {
  Folder at = split(kobo_path);
  auto folder = open_drive_folder(drive, at.rel, false);
  if (folder) {
    struct stat st;
    // A link, a folder or nothing at all is left alone.
    if (::fstatat(folder->fd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(folder->fd(), at.name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(path_error(drive_path(drive, kobo_path), errno));
    (void)::unlinkat(folder->fd(), ("._" + at.name).c_str(), 0);
  }
  remove_kobo_cover_thumbnails(drive, kobo_path);
  std::string books = drive_path(drive, kKoboBooksFolder);
  prune_empty_book_folders(books, drive_path(drive, at.rel));
  return forget_book_details(drive, kobo_path);
}

// Copies the KEPUB onto the drive as `.{name}.quelp-part`, flushed, then
// renamed over the book file, so the book file changes only by the rename.
std::expected<void, FormatError> copy_book_file(const std::string &drive, const KoboCopy &copy) {
  int source = ::open(copy.kepub_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return std::unexpected(FormatError::io_errno(copy.kepub_path, errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } source_closer{source};

  Folder at = split(copy.kobo_path);
  std::string target = drive_path(drive, copy.kobo_path);
  auto folder = open_drive_folder(drive, at.rel, true);
  if (!folder) {
    const auto *io = folder.error().get<FormatError::Io>();
    return std::unexpected(path_error(drive_path(drive, at.rel), io != nullptr ? io->source.os_error : EIO));
  }
  std::string part = "." + at.name + ".quelp-part";
  std::string part_path = drive_path(drive, at.rel.empty() ? part : at.rel + "/" + part);
  // A part file left by an earlier copy is never written through.
  if (::unlinkat(folder->fd(), part.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(path_error(part_path, errno));
  int out = ::openat(folder->fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return std::unexpected(path_error(part_path, errno));
  Closer out_closer{out};

  char block[kBlock];
  while (true) {
    ssize_t got = ::read(source, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(path_error(target, errno));
    if (got == 0) break;
    if (!write_all(out, std::string_view(block, static_cast<std::size_t>(got))))
      return std::unexpected(path_error(target, errno));
  }
  if (int err = fsync_retrying(out))
    return std::unexpected(FormatError::message(format::display_io_error(format::IoError::from_errno(err))));
  out_closer.fd = -1;
  if (::close(out) != 0) return std::unexpected(path_error(target, errno));
  if (::renameat(folder->fd(), part.c_str(), folder->fd(), at.name.c_str()) != 0)
    return std::unexpected(path_error(target, errno));
  (void)fsync_retrying(folder->fd());
  (void)::unlinkat(folder->fd(), ("._" + part).c_str(), 0);
  (void)::unlinkat(folder->fd(), ("._" + at.name).c_str(), 0);
  return {};
}

// The book folder of a sent book's Kobo path: between "quelp/" and the
// second-last "/".
std::optional<std::string> book_folder_of(std::string_view kobo_path) {
  if (!kobo_path.starts_with("quelp/")) return std::nullopt;
  std::string_view rest = kobo_path.substr(6);
  std::size_t last = rest.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  std::size_t second = rest.rfind('/', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, second));
}

// A replaced book leaves the add-on's collections: the Kobo shows a new
// file, which the collections step files again.
std::expected<void, FormatError> leave_collections(const std::string &drive, std::string_view kobo_path) {
  std::optional<std::string> book_folder = book_folder_of(kobo_path);
  if (!book_folder) return {};
  std::string rel = std::string(kKoboAddonFolder) + "/collections.json";
  auto text = read_regular_file(drive_path(drive, rel), small_file_cap);
  if (!text) return {};
  auto document = format::parse_json(*text);
  if (!document || !document->is_object()) return {};
  format::JsonValue *members = document->as_object().find("members");
  if (members == nullptr || !members->is_object()) return {};
  std::size_t taken = 0;
  for (format::JsonMember &member : members->as_object()) {
    if (!member.value.is_array()) continue;
    format::JsonArray &list = member.value.as_array();
    std::size_t before = list.size();
    std::erase_if(list, [&](const format::JsonValue &v) { return v.is_string() && v.as_string() == *book_folder; });
    taken += before - list.size();
  }
  if (taken == 0) return {};
  return write_drive_file(drive, rel,
                          format::to_json(*document, {.floats = format::JsonFloatLayout::NoPlusExponent}));
}

std::expected<void, FormatError> mark_renewed(const std::string &drive, const std::string &kobo_path) {
  std::map<std::string, std::uint64_t> renewed = read_renewed(drive_path(drive, kKoboAddonFolder));
  renewed[kobo_path] = now_epoch_millis();
  return write_renewed(drive, renewed);
}

}  // namespace

std::expected<KoboSendResult, FormatError> carry_out_kobo_send(const std::string &drive, const KoboBookState &state,
                                                               KoboSendPlan plan) {
  SendRecord record(drive, state.kepubs);
  for (const std::string &path : plan.removals) {
    if (auto deleted = delete_book_file(drive, path); !deleted) return std::unexpected(record.stop(deleted.error()));
    record.entries().erase(path);
    if (auto written = record.changed(); !written) return std::unexpected(record.stop(written.error()));
  }
  std::vector<std::pair<std::string, std::string>> blocked;
  for (const KoboCopy &copy : plan.copies) {
    if (auto copied = copy_book_file(drive, copy); !copied) {
      // A file where the book's folder goes keeps only this book off the
      // Kobo.
      if (std::optional<std::string> in_way = file_in_place_of_folder(drive, split(copy.kobo_path).rel)) {
        blocked.emplace_back(copy.kobo_path, std::move(*in_way));
        std::erase(plan.sent, copy.kobo_path);
        std::erase(plan.updated, copy.kobo_path);
        continue;
      }
      return std::unexpected(record.stop(copied.error()));
    }
    remove_kobo_cover_thumbnails(drive, copy.kobo_path);
    if (record.entries().contains(copy.kobo_path)) {
      if (auto marked = mark_renewed(drive, copy.kobo_path); !marked)
        return std::unexpected(record.stop(marked.error()));
      if (auto left = leave_collections(drive, copy.kobo_path); !left)
        return std::unexpected(record.stop(left.error()));
    }
    if (auto forgot = forget_book_details(drive, copy.kobo_path); !forgot)
      return std::unexpected(record.stop(forgot.error()));
    record.entries()[copy.kobo_path] = copy.cache_key;
    if (auto written = record.changed(); !written) return std::unexpected(record.stop(written.error()));
  }
  if (record.dirty()) TRY_VOID(record.write());
  return KoboSendResult{std::move(plan.sent),      std::move(plan.updated),         std::move(plan.removed),
                        std::move(plan.failures),  std::move(plan.already_on_kobo), std::move(plan.other_books),
                        std::move(plan.collisions), std::move(blocked)};
}

std::expected<KoboSendResult, FormatError> send_books_to_kobo(KoboLibraryBooks &books, const std::string &drive,
                                                              const std::string &cache_folder) {
  KoboBookState state = read_kobo_book_state(drive);
  KoboSendPlan plan = TRY(plan_kobo_send(books, state, cache_folder));
  return carry_out_kobo_send(drive, state, std::move(plan));
}

}  // namespace quelp::core
