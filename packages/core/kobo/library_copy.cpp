#include "core/kobo/library_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <unordered_set>

#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/kobo/drive_listing.h"
#include "core/library/disk/folder_entry.h"
#include "core/platform/file.h"
#include "core/platform/kept_threads.h"
#include "core/platform/workers.h"
#include "core/platform/path.h"
#include "format/json.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::FormatError;

constexpr std::string_view kCopiedFile = ".adds/quelp/copied.json";

// A file's modification time, in seconds and the nanoseconds after them
// (which is its number of nanoseconds as recorded, and may exceed 64 bits);
// a recorded time read as beyond 64 bits equals no file's status, so that
// its file is compared again.
struct CopiedTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below a second
  bool beyond = false;
  friend bool operator==(const CopiedTime &, const CopiedTime &) = default;
};

struct CopiedFile {
  std::uint64_t size = 0;
  CopiedTime mtime;
  std::uint64_t inode = 0;
  std::uint64_t blocks = 0;
  friend bool operator==(const CopiedFile &, const CopiedFile &) = default;
};

struct PathLess {
  bool operator()(const std::string &a, const std::string &b) const { return path_less(a, b); }
};
using CopiedMap = std::map<std::string, CopiedFile, PathLess>;

std::string decimal(unsigned __int128 n) {
  if (n == 0) return "0";
  std::string digits;
  while (n > 0) {
    digits += static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The time as written: its full decimal number, or "~" for one beyond 64
// bits as read.
std::string time_text(const CopiedTime &time) {
  if (time.beyond) return "~";
  return decimal(static_cast<unsigned __int128>(time.seconds) * 1'000'000'000u + time.nanoseconds);
}

// A time before 1970 is recorded as 0.
CopiedTime copied_time(std::int64_t seconds, std::uint64_t nanoseconds) {
  if (seconds < 0) return {};
  return {static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(nanoseconds)};
}

// A recorded number of nanoseconds.
CopiedTime recorded_time(std::uint64_t ns) {
  return {ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
}

CopiedFile copied_of(const struct stat &st) {
  return CopiedFile{static_cast<std::uint64_t>(st.st_size),
                    copied_time(st.st_mtim.tv_sec, static_cast<std::uint64_t>(st.st_mtim.tv_nsec)),
                    static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_blocks)};
}

// The record of a file a listing gave with its status, as copied_of makes
// it from the same status; none for an entry without a valid time, whose
// status is read instead.
std::optional<CopiedFile> copied_of(const Entry &entry) {
  if (!entry.modified) return std::nullopt;
  const FileTime &time = *entry.modified;
  return CopiedFile{entry.size, copied_time(time.seconds, time.nanoseconds), entry.id.first, entry.id.second};
}

std::optional<CopiedFile> read_entry(const format::JsonValue &value) {
  const format::JsonArray *parts = value.if_array();
  if (parts == nullptr || parts->size() != 3 || !(*parts)[0].is_u64()) return std::nullopt;
  const format::JsonArray *ids = (*parts)[2].if_array();
  if (ids == nullptr || ids->size() != 2 || !(*ids)[0].is_u64() || !(*ids)[1].is_u64()) return std::nullopt;
  CopiedFile file{(*parts)[0].as_u64(), {}, (*ids)[0].as_u64(), (*ids)[1].as_u64()};
  if ((*parts)[1].is_u64())
    file.mtime = recorded_time((*parts)[1].as_u64());
  else if ((*parts)[1].is_f64() && (*parts)[1].as_f64() >= 0)
    file.mtime.beyond = true;
  else
    return std::nullopt;
  return file;
}

// Reads a record laid out as copied_text writes it, or gives false for the
// JSON reader to take it: a text laid out otherwise, a name with an escape,
// a number of another form or beyond 64 bits, or two names not in strictly
// rising path order (so that no two are one path, which the JSON reader
// would settle by its own order).
class RecordScan {
 public:
  explicit RecordScan(std::string_view text) : text_(text) {}

  bool read(const std::string &library_root, std::optional<CopiedMap> &out) {
    std::string_view library;
    if (!literal("{\"library\":") || !string(library) || !literal(",\"files\":{")) return false;
    if (path_components(library) != path_components(library_root)) {
      out.reset();
      return true;
    }
    CopiedMap map;
    const std::string *last = nullptr;
    if (!literal("}")) {
      while (true) {
        std::string_view key;
        CopiedFile file;
        std::uint64_t mtime = 0;
        if (!string(key) || !literal(":[") || !number(file.size) || !literal(",") || !number(mtime) ||
            !literal(",[") || !number(file.inode) || !literal(",") || !number(file.blocks) || !literal("]]"))
          return false;
        if (last != nullptr && !path_less(*last, key)) return false;
        file.mtime = recorded_time(mtime);
        last = &map.emplace_hint(map.end(), std::string(key), std::move(file))->first;
        if (literal("}")) break;
        if (!literal(",")) return false;
      }
    }
    if (!literal("}") || at_ != text_.size()) return false;
    out = std::move(map);
    return true;
  }

 private:
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool string(std::string_view &out) {
    if (!literal("\"")) return false;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      ++at_;
    }
    return false;
  }
  bool number(std::uint64_t &out) {
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    // "0" alone, or digits that don't start with one.
    if (at_ == start || (text_[start] == '0' && at_ - start > 1)) return false;
    out = value;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The record in `bytes` when it is for this library.
std::optional<CopiedMap> read_copied_text(std::string_view bytes, const std::string &library_root,
                                          bool scan = true) {
  if (!format::is_valid_utf8(bytes)) return std::nullopt;
  if (std::optional<CopiedMap> scanned; scan && RecordScan(bytes).read(library_root, scanned)) return scanned;
  auto value = format::parse_json(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const format::JsonValue *library = value->find("library");
  const format::JsonValue *files = value->find("files");
  if (library == nullptr || !library->is_string() || files == nullptr || !files->is_object()) return std::nullopt;
  if (path_components(library->as_string()) != path_components(library_root)) return std::nullopt;
  CopiedMap map;
  for (const format::JsonMember &member : files->as_object()) {
    std::optional<CopiedFile> file = read_entry(member.value);
    if (!file) return std::nullopt;
    // Written in path order: each goes after the one before, found at
    // once (a record in another order is only slower to take in).
    map.emplace_hint(map.end(), member.key, std::move(*file));
  }
  return map;
}

// The previous record when it is for this library.
std::optional<CopiedMap> read_copied(const std::string &drive, const std::string &library_root) {
  auto bytes = read_regular_file(drive_path(drive, kCopiedFile), large_file_cap);
  if (!bytes) return std::nullopt;
  return read_copied_text(*bytes, library_root);
}

// Compact, members in path order component by component (so not a JSON
// object's key order), the time as its full decimal number.
std::string copied_text(const std::string &library_root, const CopiedMap &files) {
  std::string out = "{\"library\":";
  format::write_json_string(out, library_root);
  out += ",\"files\":{";
  bool first = true;
  for (const auto &[path, file] : files) {
    if (!first) out += ',';
    first = false;
    format::write_json_string(out, path);
    out += ":[" + std::to_string(file.size) + "," + time_text(file.mtime) + ",[" + std::to_string(file.inode) + "," +
           std::to_string(file.blocks) + "]]";
  }
  out += "}}";
  return out;
}

// The folders below the walk's top that may be empty once their own empty
// folders are gone, deepest first: each folder's folders in their order,
// each after the folders in it. A folder surely stays when it holds a file
// that wasn't removed, an entry of another kind or a folder that stays; it
// is left out, as it can't be removed. A folder the walk couldn't list may
// be empty.
std::vector<std::string> collect_folders(const DriveTree &tree, const std::vector<bool> &removed) {
  const std::size_t count = tree.folders.size();
  std::vector<char> stays(count, 0);
  for (std::size_t i = 0; i < tree.files.size(); ++i)
    if (!removed[i]) stays[tree.file_folders[i]] = 1;
  // Each folder comes after the folder holding it: the folders in one are
  // settled before it.
  for (std::size_t at = count; at-- > 1;) {
    const DriveTree::Folder &folder = tree.folders[at];
    stays[at] = folder.listed && (stays[at] || folder.holds_other);
    if (stays[at]) stays[folder.parent] = 1;
  }
  // Each folder is given once the folders in it were: when the walk's order
  // leaves it, for a folder that isn't in it.
  std::vector<std::string> out;
  std::vector<std::uint32_t> open{0};
  auto leave = [&] {
    const std::uint32_t at = open.back();
    open.pop_back();
    if (!stays[at]) out.push_back(tree.folder_rel(at));
  };
  for (std::uint32_t at = 1; at < count; ++at) {
    while (open.back() != tree.folders[at].parent) leave();
    open.push_back(at);
  }
  while (open.size() > 1) leave();
  return out;
}

}  // namespace

std::expected<LibraryCopyCounts, FormatError> copy_library_state_to_kobo(const std::string &library_root,
                                                                        const std::string &drive,
                                                                        const std::vector<std::string> &own_log_ids,
                                                                        const std::set<std::string> &kept_logs,
                                                                        std::vector<std::string> *appledouble,
                                                                        LibraryCopyFrom from) {
  LibraryCopyCounts counts;
  const std::string books = std::string(kKoboBooksFolder);
  // The drive's copy is walked once for the files to remove and the folders
  // left empty (unless a walk since its last change is given), beside the
  // listing of the library and before anything is written to it: the files
  // the copy then writes are the library's, which stay, and the folders it
  // makes hold them. When its folder can't be opened without following a
  // link, its files are listed as the path leads and no folder is removed.
  const bool walked = from.drive.has_value();
  DriveTree tree = walked ? std::move(*from.drive) : DriveTree{};
  auto walk_drive = [&] { tree = walk_drive_folder(drive, books); };
  // What was copied last time is read beside the walks too.
  std::optional<CopiedMap> previous;
  std::vector<std::string> library_files;
  std::vector<const Entry *> listed;  // the opened library's entry for each, where it stands for its status
  {
    KeptThreadWork walking;
    if (!walked && !walking.start(walk_drive)) walk_drive();
    KeptThreadWork reading;
    auto read_previous = [&] { previous = read_copied(drive, library_root); };
    if (!reading.start(read_previous)) read_previous();
    // Only the files it copies (device logs, not the cache's): the library
    // holds as many others. The book folders the opened library listed are
    // taken from it.
    library_files = list_library_copy_files(library_root, from.opened, from.rewritten, &listed);
    walking.wait();
    reading.wait();
  }

  // The library's files, their copies' statuses and their records from last
  // time, read on worker threads.
  struct Source {
    const std::string *rel = nullptr;
    int error = 0;  // of the library file's status
    CopiedFile now;
    std::uint64_t target_size = 0;
    bool target_there = false;  // a regular file
    bool recordable = false;
    bool recorded = false;         // the record found for it holds `now`
    bool recorded_as_is = false;   // and is under this very name
  };
  std::vector<Source> sources(library_files.size());
  for (std::size_t i = 0; i < library_files.size(); ++i) sources[i].rel = &library_files[i];
  run_each_in_threads(sources.size(), scan_workers(), [&](std::size_t i, std::size_t) {
    Source &source = sources[i];
    struct stat st;
    // A file the opened library's listing gave with its status is taken as
    // listed: one changed since is copied by the next sync, whose listing
    // shows it changed against what is recorded now.
    if (std::optional<CopiedFile> as_listed = listed[i] != nullptr ? copied_of(*listed[i]) : std::nullopt) {
      source.now = std::move(*as_listed);
    } else if (::stat(join_path(library_root, *source.rel).c_str(), &st) != 0) {
      source.error = errno;
      return;
    } else {
      source.now = copied_of(st);
    }
    const std::string target = drive_path(drive, books + "/" + *source.rel);
    source.target_there = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (source.target_there) source.target_size = static_cast<std::uint64_t>(st.st_size);
    source.recordable = format::is_valid_utf8(*source.rel);
    if (previous && source.recordable)
      if (auto found = previous->find(*source.rel); found != previous->end() && found->second == source.now) {
        source.recorded = true;
        source.recorded_as_is = found->first == *source.rel;
      }
  });
  // The record stays as it is when every file to record is in it, under its
  // name and as it is now, and it holds no other.
  std::size_t to_record = 0;
  bool as_recorded = previous.has_value();
  for (const Source &at : sources)
    if (at.recordable) {
      ++to_record;
      as_recorded = as_recorded && at.recorded_as_is;
    }
  as_recorded = as_recorded && to_record == previous->size();

  CopiedMap next;
  std::unordered_set<std::string_view> present;
  present.reserve(sources.size());
  for (const Source &at : sources) {
    const std::string &rel = *at.rel;
    if (at.error != 0) return std::unexpected(FormatError::io_errno(join_path(library_root, rel), at.error));
    present.insert(rel);
    const CopiedFile &now = at.now;
    if (at.recordable && !as_recorded) next.emplace(rel, now);
    if (kept_logs.contains(rel)) continue;
    if (at.recorded && at.target_there && at.target_size == now.size) continue;
    const std::string source = join_path(library_root, rel);
    const std::string target_rel = books + "/" + rel;
    const std::string target = drive_path(drive, target_rel);
    const bool target_there = at.target_there;
    auto bytes = read_regular_file(source, large_file_cap);
    if (!bytes) return std::unexpected(FormatError::io(source, std::move(bytes).error()));
    if (target_there && at.target_size == bytes->size()) {
      auto theirs = read_regular_file(target, large_file_cap);
      if (theirs && *theirs == *bytes) continue;
    }
    if (auto written = write_drive_file(drive, target_rel, *bytes); !written) {
      std::optional<std::string> in_way = file_in_place_of_folder(drive, path_parent(target_rel).value_or(""));
      if (!in_way) return std::unexpected(std::move(written).error());
      counts.blocked.insert(std::move(*in_way));
      continue;
    }
    ++counts.copied;
  }
  if (format::is_valid_utf8(library_root) && !as_recorded && (!previous || *previous != next)) {
    TRY_VOID(write_drive_file(drive, kCopiedFile, copied_text(library_root, next)));
  }
  std::vector<bool> removed(tree.files.size(), false);
  for (std::size_t i = 0; i < tree.files.size(); ++i) {
    const std::string &rel = tree.files[i];
    if (!is_device_log_candidate(rel)) continue;
    std::string_view name = last_component(rel);
    bool own = std::ranges::any_of(own_log_ids, [&](const std::string &id) { return name == id + ".jsonl"; });
    if (own || present.contains(rel) || in_library_cache_folder(rel)) continue;
    // The walk may be older than this copy's own writes: a file gone since
    // (a killed write's temporary file, taken over by the write of the same
    // file) needs no removal.
    removed[i] = true;
    if (auto gone = remove_drive_file(drive, books + "/" + rel, false); !gone) {
      const auto *io = gone.error().get<FormatError::Io>();
      if (io == nullptr || io->source.os_error != ENOENT) return std::unexpected(std::move(gone).error());
      continue;
    }
    ++counts.removed;
  }
  // The sync holds the Kobo's locks and its send is over: a part file of
  // the send is one a sync cut off part-way left, of a book it may never
  // send again (one deleted since). It goes, and the folders it leaves
  // empty with it.
  for (const std::string &rel : tree.send_parts) (void)remove_drive_file(drive, books + "/" + rel);
  std::vector<std::string> folders;
  if (tree.opened) folders = collect_folders(tree, removed);
  for (const std::string &folder : folders) (void)remove_empty_drive_folder(drive, books + "/" + folder);
  if (appledouble != nullptr && tree.opened) *appledouble = std::move(tree.appledouble);
  return counts;
}

namespace testing {
std::optional<std::string> reread_copied_record(std::string_view text, const std::string &library_root,
                                                bool json_only) {
  std::optional<CopiedMap> read = read_copied_text(text, library_root, !json_only);
  if (!read) return std::nullopt;
  return copied_text(library_root, *read);
}
}  // namespace testing

}  // namespace quelp::core
