#include "core/kobo/library_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_set>

#include "core/kobo/device_state.h"
#include "core/kobo/drive_fs.h"
#include "core/kobo/drive_listing.h"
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

struct CopiedFile {
  std::uint64_t size = 0;
  std::string mtime_ns;  // decimal; may exceed 64 bits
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

std::string mtime_text(const struct stat &st) {
  if (st.st_mtim.tv_sec < 0) return "0";
  unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return decimal(ns);
}

CopiedFile copied_of(const struct stat &st) {
  return CopiedFile{static_cast<std::uint64_t>(st.st_size), mtime_text(st), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_blocks)};
}

std::optional<CopiedFile> read_entry(const format::JsonValue &value) {
  const format::JsonArray *parts = value.if_array();
  if (parts == nullptr || parts->size() != 3 || !(*parts)[0].is_u64()) return std::nullopt;
  const format::JsonArray *ids = (*parts)[2].if_array();
  if (ids == nullptr || ids->size() != 2 || !(*ids)[0].is_u64() || !(*ids)[1].is_u64()) return std::nullopt;
  CopiedFile file{(*parts)[0].as_u64(), {}, (*ids)[0].as_u64(), (*ids)[1].as_u64()};
  if ((*parts)[1].is_u64())
    file.mtime_ns = std::to_string((*parts)[1].as_u64());
  else if ((*parts)[1].is_f64() && (*parts)[1].as_f64() >= 0)
    file.mtime_ns = "~";  // beyond 64 bits: never equal, so the file is compared again
  else
    return std::nullopt;
  return file;
}

// The previous record when it is for this library.
std::optional<CopiedMap> read_copied(const std::string &drive, const std::string &library_root) {
  auto bytes = read_regular_file(drive_path(drive, kCopiedFile), large_file_cap);
  if (!bytes || !format::is_valid_utf8(*bytes)) return std::nullopt;
  auto value = format::parse_json(*bytes);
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
    out += ":[" + std::to_string(file.size) + "," + file.mtime_ns + ",[" + std::to_string(file.inode) + "," +
           std::to_string(file.blocks) + "]]";
  }
  out += "}}";
  return out;
}

bool in_cache_folder(std::string_view rel) { return rel.starts_with(".quelp/cache/"); }

// The copy's folder on the drive as one walk shows it: its regular files,
// as list_tree_files gives them, and its folders, so that the files the
// library no longer has and then the folders left empty are found from one
// listing.
struct DriveTree {
  struct Folder {
    std::string rel;
    bool listed = false;        // a folder that couldn't be opened may still be empty
    bool holds_other = false;   // an entry that is neither a regular file nor a folder
    std::vector<std::size_t> files;     // into `files`
    std::vector<std::size_t> children;  // into `folders`, in listing order
  };
  std::vector<std::string> files;
  std::vector<Folder> folders;  // the walk's top first
  std::vector<std::string> appledouble;  // entries other than folders named "._…"
};

// Adds an entry `name` (at `rel`) that the listing of folder `at` gave,
// unless it is a folder: false then, and the caller enters it.
bool take_entry(DriveTree &tree, std::size_t at, std::string &rel, std::string_view name, EntryKind kind) {
  if (kind != EntryKind::Folder && name.starts_with("._")) tree.appledouble.push_back(rel);
  if (kind == EntryKind::Regular) {
    tree.folders[at].files.push_back(tree.files.size());
    tree.files.push_back(std::move(rel));
    return true;
  }
  if (kind != EntryKind::Folder) {
    tree.folders[at].holds_other = true;
    return true;
  }
  return false;
}

// Takes `fd` over.
void walk_drive_tree(int fd, std::size_t at, DriveTree &tree, int depth) {
  // Deeper than any library lays out its files: a cycle of bind mounts
  // can't keep the walk going.
  if (depth > 64) {
    ::close(fd);
    return;
  }
  tree.folders[at].listed = true;
  for_each_typed_entry(fd, [&](int dir_fd, const char *name, EntryKind kind) {
    const std::string &prefix = tree.folders[at].rel;
    std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
    if (take_entry(tree, at, rel, name, kind)) return;
    const std::size_t child = tree.folders.size();
    DriveTree::Folder folder;
    folder.rel = std::move(rel);
    tree.folders.push_back(std::move(folder));
    tree.folders[at].children.push_back(child);
    int child_fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd >= 0) walk_drive_tree(child_fd, child, tree, depth + 1);
  });
}

// The walk of the copy's folder (`fd`, taken over) into `tree`, holding
// its top only: each folder of the top is walked on a worker into a tree
// of its own and put where the walk on one thread would have put it, so the
// tree is the same. A worker opens the top again (`reopen`, -1 when it
// can't) for a table of descriptors of its own; a folder no worker could
// take is walked here after them, from the top as first opened.
void walk_drive_tree_from_top(int fd, DriveTree &tree, const std::function<int()> &reopen) {
  const int top = ::dup(fd);
  if (top < 0) {
    walk_drive_tree(fd, 0, tree, 0);
    return;
  }
  struct TopEntry {
    std::string name;
    EntryKind kind;
  };
  std::vector<TopEntry> entries;
  tree.folders[0].listed = true;
  for_each_typed_entry(fd, [&](int, const char *name, EntryKind kind) { entries.push_back({name, kind}); });
  std::vector<DriveTree> below(entries.size());
  auto walk_below = [&](int from, std::size_t i) {
    DriveTree &sub = below[i];
    sub.folders.emplace_back().rel = entries[i].name;
    int child_fd = ::openat(from, entries[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd >= 0) walk_drive_tree(child_fd, 0, sub, 1);
  };
  std::vector<char> taken(entries.size(), 0);
  WorkList<TopEntry> work(entries);
  run_worker_threads(
      std::min(entries.size(), scan_workers()),
      [&](std::size_t) {
        int own = reopen();
        if (own < 0) return;
        while (std::optional<std::size_t> i = work.take()) {
          taken[*i] = 1;
          if (entries[*i].kind == EntryKind::Folder) walk_below(own, *i);
        }
        ::close(own);
      },
      Descriptors::Own);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!taken[i] && entries[i].kind == EntryKind::Folder) walk_below(top, i);
  ::close(top);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string rel = entries[i].name;
    if (take_entry(tree, 0, rel, entries[i].name, entries[i].kind)) continue;
    DriveTree &sub = below[i];
    const std::size_t folder_base = tree.folders.size();
    const std::size_t file_base = tree.files.size();
    tree.folders[0].children.push_back(folder_base);
    for (DriveTree::Folder &folder : sub.folders) {
      for (std::size_t &file : folder.files) file += file_base;
      for (std::size_t &child : folder.children) child += folder_base;
      tree.folders.push_back(std::move(folder));
    }
    for (std::string &file : sub.files) tree.files.push_back(std::move(file));
    for (std::string &name : sub.appledouble) tree.appledouble.push_back(std::move(name));
  }
}

// Adds the folders below `at` that may be empty once their own empty
// folders are gone, deepest first, and gives whether `at` surely stays: it
// holds something other than a folder that wasn't removed, or a folder that
// stays. A folder that surely stays is left out: it can't be removed.
bool collect_folders(const DriveTree &tree, std::size_t at, const std::vector<bool> &removed,
                     std::vector<std::string> &out) {
  const DriveTree::Folder &folder = tree.folders[at];
  if (!folder.listed) return false;
  bool stays = folder.holds_other || std::ranges::any_of(folder.files, [&](std::size_t i) { return !removed[i]; });
  for (std::size_t child : folder.children) {
    // After its own folders: deepest first.
    if (!collect_folders(tree, child, removed, out))
      out.push_back(tree.folders[child].rel);
    else
      stays = true;
  }
  return stays;
}

}  // namespace

std::expected<LibraryCopyCounts, FormatError> copy_library_state_to_kobo(const std::string &library_root,
                                                                        const std::string &drive,
                                                                        const std::vector<std::string> &own_log_ids,
                                                                        const std::set<std::string> &kept_logs,
                                                                        std::vector<std::string> *appledouble) {
  LibraryCopyCounts counts;
  const std::string books = std::string(kKoboBooksFolder);
  // The drive's copy is walked once for the files to remove and the folders
  // left empty, beside the listing of the library and before anything is
  // written to it: the files the copy then writes are the library's, which
  // stay, and the folders it makes hold them. When its folder can't be
  // opened without following a link, its files are listed as the path
  // leads and no folder is removed.
  DriveTree tree;
  tree.folders.emplace_back();
  std::optional<DriveFolder> top;
  auto walk_drive = [&] {
    if (auto opened = open_drive_folder(drive, books, false)) top = std::move(*opened);
    if (int fd = top ? ::dup(top->fd()) : -1; fd >= 0)
      walk_drive_tree_from_top(fd, tree, [&] {
        auto again = open_drive_folder(drive, books, false);
        return again ? ::dup(again->fd()) : -1;
      });
    else
      tree.files = list_tree_files(drive_path(drive, books));
  };
  // What was copied last time is read beside the walks too.
  std::optional<CopiedMap> previous;
  std::vector<std::string> library_files;
  {
    KeptThreadWork walking;
    if (!walking.start(walk_drive)) walk_drive();
    KeptThreadWork reading;
    auto read_previous = [&] { previous = read_copied(drive, library_root); };
    if (!reading.start(read_previous)) read_previous();
    // Only the files it copies (device logs, not the cache's): the library
    // holds as many others.
    library_files = list_tree_files(library_root, [](std::string_view rel) {
      return is_device_log_candidate(rel) && !in_cache_folder(rel);
    });
    walking.wait();
    reading.wait();
  }

  // The library's files, their copies' statuses and their records from last
  // time, read on worker threads.
  struct Source {
    const std::string *rel = nullptr;
    int error = 0;  // of the library file's status
    CopiedFile now;
    bool target_there = false;  // a regular file
    std::uint64_t target_size = 0;
    bool recordable = false;
    bool recorded = false;         // the record found for it holds `now`
    bool recorded_as_is = false;   // and is under this very name
  };
  std::vector<Source> sources(library_files.size());
  for (std::size_t i = 0; i < library_files.size(); ++i) sources[i].rel = &library_files[i];
  run_each_in_threads(sources.size(), scan_workers(), [&](std::size_t i, std::size_t) {
    Source &source = sources[i];
    struct stat st;
    if (::stat(join_path(library_root, *source.rel).c_str(), &st) != 0) {
      source.error = errno;
      return;
    }
    source.now = copied_of(st);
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
    if (own || present.contains(rel) || in_cache_folder(rel)) continue;
    TRY_VOID(remove_drive_file(drive, books + "/" + rel, false));
    removed[i] = true;
    ++counts.removed;
  }
  std::vector<std::string> folders;
  if (top) collect_folders(tree, 0, removed, folders);
  for (const std::string &folder : folders) (void)remove_empty_drive_folder(drive, books + "/" + folder);
  if (appledouble != nullptr && top) *appledouble = std::move(tree.appledouble);
  return counts;
}

}  // namespace quelp::core
