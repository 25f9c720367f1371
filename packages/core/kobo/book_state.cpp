#include "core/kobo/book_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/kobo/library_index.h"
#include "core/kobo/kobo_status.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/platform/workers.h"
#include "format/json.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

constexpr std::string_view kKepubsFile = ".adds/quelp/kepubs.json";

// Every folder below the drive's root, but those whose names begin with "."
// and the root's own "quelp", searched for EPUB files; links are neither
// followed nor listed.
std::map<std::string, std::string> other_epubs(const std::string &drive) {
  std::map<std::string, std::string> books;
  struct Pending {
    int fd;
    std::string rel;
    int depth;
  };
  int root = ::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return books;
  std::vector<Pending> stack{{root, "", 0}};
  while (!stack.empty()) {
    Pending folder = stack.back();
    stack.pop_back();
    std::vector<Pending> below;
    for_each_folder_entry(folder.fd, [&](int fd, const char *raw, const struct stat *st) {
      std::string_view name(raw);
      if (name.starts_with(".") || st == nullptr || S_ISLNK(st->st_mode)) return;
      if (folder.rel.empty() && name == kKoboBooksFolder) return;
      std::string rel = folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name);
      if (S_ISDIR(st->st_mode)) {
        if (folder.depth >= 64) return;
        int child = ::openat(fd, raw, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) below.push_back({child, rel, folder.depth + 1});
        return;
      }
      std::string text = format::to_utf8_lossy(name);
      if (text.size() > 4 && text.ends_with(".epub"))
        books[kobo_book_stem_from_path(text)] = format::to_utf8_lossy(rel);
    });
    // Depth first, each folder's subfolders in the order they were listed.
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
  }
  return books;
}

}  // namespace

bool is_send_record_path(std::string_view path) {
  if (!path.starts_with("quelp/") || !path.ends_with(".kepub.epub")) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// The text of a JSON string that holds no escape, from just after its
// opening quote up to its closing one; none when it ends first or holds a
// backslash or a control character.
std::optional<std::string_view> plain_string(std::string_view &rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      std::string_view text = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return text;
    }
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

// The record from text laid out as kepubs_json_text writes it, one member
// a line in increasing byte order of the names, no text with an escape;
// none for any other text, which the JSON reader takes.
std::optional<KepubsRecord> read_written_kepubs(std::string_view text) {
  if (!text.starts_with("{\n  \"") || !text.ends_with("\n}\n")) return std::nullopt;
  std::string_view rest = text.substr(2, text.size() - 4);
  KepubsRecord record;
  std::optional<std::string_view> previous;
  while (!rest.empty()) {
    if (!rest.starts_with("  \"")) return std::nullopt;
    rest.remove_prefix(3);
    std::optional<std::string_view> path = plain_string(rest);
    if (!path || !rest.starts_with(": \"")) return std::nullopt;
    rest.remove_prefix(3);
    std::optional<std::string_view> key = plain_string(rest);
    if (!key || (previous && !(*previous < *path))) return std::nullopt;
    if (rest.starts_with(",\n")) {
      rest.remove_prefix(2);
      if (rest.empty()) return std::nullopt;
    } else if (rest == "\n") {
      rest = {};
    } else {
      return std::nullopt;
    }
    previous = path;
    record.insert_or_assign(format::to_nfc(*path), std::string(*key));
  }
  return record;
}

}  // namespace

KepubsRecord parse_kepubs_record(std::string_view text) {
  KepubsRecord record;
  if (!format::is_valid_utf8(text)) return record;
  // The record as the sync writes it is read without the JSON reader.
  if (std::optional<KepubsRecord> written = read_written_kepubs(text)) return std::move(*written);
  return parse_kepubs_record_by_json(text);
}

KepubsRecord parse_kepubs_record_by_json(std::string_view text) {
  KepubsRecord record;
  if (!format::is_valid_utf8(text)) return record;
  auto value = format::parse_json(text);
  if (!value || !value->is_object()) return record;
  // The object's members come in byte order of their names as written, so
  // a later one that becomes the same name in NFC replaces an earlier one.
  for (const format::JsonMember &member : value->as_object()) {
    if (!member.value.is_string()) return {};
    record[format::to_nfc(member.key)] = member.value.as_string();
  }
  return record;
}

std::string kepubs_json_text(const KepubsRecord &record) {
  std::string out;
  format::JsonWriter writer(out, {.pretty = true});
  writer.begin_object();
  for (const auto &[path, key] : record) writer.key(path).string(key);
  writer.end_object();
  out += '\n';
  return out;
}

std::optional<std::uint64_t> drive_file_size(const std::string &drive, std::string_view kobo_path) {
  std::size_t slash = kobo_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto folder = open_drive_folder(drive, kobo_path.substr(0, slash), false);
  if (!folder) return std::nullopt;
  std::string name(kobo_path.substr(slash + 1));
  struct stat st;
  if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// drive_file_size of each path (as is_send_record_path takes them), the
// folders open for one path kept for the next one below them.
void drive_file_sizes(const std::string &drive, std::span<const std::string *const> paths,
                      std::span<std::optional<std::uint64_t>> sizes) {
  int root = ::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  const DriveFolder top(root);
  // The folders open, from the root down, with their names.
  std::vector<std::pair<std::string_view, DriveFolder>> open;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = *paths[i];
    const std::size_t slash = path.rfind('/');
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start < slash;) {
      const std::size_t next = std::min(path.find('/', start), slash);
      parts.push_back(path.substr(start, next - start));
      start = next + 1;
    }
    std::size_t kept = 0;
    while (kept < open.size() && kept < parts.size() && open[kept].first == parts[kept]) ++kept;
    open.resize(kept);
    bool reached = true;
    while (open.size() < parts.size()) {
      const int below = open.empty() ? top.fd() : open.back().second.fd();
      const std::string name(parts[open.size()]);
      const int fd = ::openat(below, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        reached = false;
        break;
      }
      open.emplace_back(parts[open.size()], DriveFolder(fd));
    }
    if (!reached) continue;
    const std::string name(path.substr(slash + 1));
    struct stat st;
    if (::fstatat(open.empty() ? top.fd() : open.back().second.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      sizes[i] = static_cast<std::uint64_t>(st.st_size);
  }
}

}  // namespace

KoboBookState read_kobo_book_state(const std::string &drive) {
  KoboBookState state;
  struct statvfs fs;
  if (::statvfs(drive.c_str(), &fs) == 0)
    state.free_space = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
  if (auto bytes = read_regular_file(drive_path(drive, kKepubsFile), small_file_cap))
    state.kepubs = parse_kepubs_record(*bytes);
  // Each file's folder is opened component by component, the folders a
  // file shares with the one before it in the record's order once, in runs
  // of files on worker threads.
  std::vector<const std::string *> sent;
  for (const auto &[path, key] : state.kepubs)
    if (is_send_record_path(path)) sent.push_back(&path);
  std::vector<std::optional<std::uint64_t>> sizes(sent.size());
  constexpr std::size_t run = 256;
  run_each_in_threads(
      (sent.size() + run - 1) / run, scan_workers(),
      [&](std::size_t at, std::size_t) {
        const std::size_t end = std::min(sent.size(), (at + 1) * run);
        drive_file_sizes(drive, std::span(sent).subspan(at * run, end - at * run),
                         std::span(sizes).subspan(at * run, end - at * run));
      },
      Descriptors::Own);
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (sizes[i]) state.present_sizes.emplace_hint(state.present_sizes.end(), *sent[i], *sizes[i]);
  state.name_map = other_epubs(drive);
  CalibreDeviceMetadata calibre = read_calibre_device_metadata(drive);
  for (const auto &[key, path] : state.name_map)
    if (auto uuid = calibre_uuid_of_path(calibre, path)) state.calibre_map[*uuid] = path;
  return state;
}

std::expected<void, format::FormatError> write_kepubs_json(const std::string &drive, const KepubsRecord &record) {
  auto folder = open_drive_folder(drive, kKoboAddonFolder, false);
  if (!folder) return std::unexpected(std::move(folder).error());
  return write_drive_file(drive, kKepubsFile, kepubs_json_text(record));
}

}  // namespace quelp::core
