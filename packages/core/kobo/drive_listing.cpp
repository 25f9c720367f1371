#include "core/kobo/drive_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "core/kobo/drive_fs.h"
#include "core/library/disk/folder_entry.h"
#include "core/library/disk/rel_path.h"
#include "core/library/model/model.h"
#include "core/library/model/scan.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/platform/workers.h"

namespace quelp::core {

namespace {

// A listed file, with the opened library's entry for it when that listing
// stood for the file's folder.
struct ListedFile {
  std::string rel;
  const Entry *listed = nullptr;
};

// As for_each_typed_entry: calls `visit(fd, name, kind)` for each entry of
// the open folder `fd` (taken over and closed) but "." and "..", in the
// order listed. The entries are read in batches into a buffer the thread
// keeps, without a directory stream's setup for each folder, all of them
// before the first is visited, since a visit may list a folder below.
template <class Visit>
void for_each_listed_entry(int fd, Visit &&visit) {
  constexpr std::size_t buffer_size = 32 * 1024;
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  struct Listed {
    std::string name;
    unsigned char type;
  };
  std::vector<Listed> listed;
  FolderEntryBatches entries(fd, {buffer.get(), buffer_size});
  const char *name = nullptr;
  unsigned char type = DT_UNKNOWN;
  while (entries.next(name, type) == FolderEntryBatches::Next::Entry) {
    const std::string_view raw = name;
    if (raw != "." && raw != "..") listed.push_back({std::string(raw), type});
  }
  for (const Listed &entry : listed) {
    EntryKind kind = EntryKind::Other;
    if (entry.type == DT_REG) {
      kind = EntryKind::Regular;
    } else if (entry.type == DT_DIR) {
      kind = EntryKind::Folder;
    } else if (entry.type == DT_UNKNOWN) {
      // Some file systems leave the kind out of the listing.
      struct stat st;
      if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        kind = EntryKind::Unknown;
      else if (S_ISREG(st.st_mode))
        kind = EntryKind::Regular;
      else if (S_ISDIR(st.st_mode))
        kind = EntryKind::Folder;
    }
    visit(fd, entry.name.c_str(), kind);
  }
  ::close(fd);
}

// Asked of each folder the walk meets below its top before it enters it:
// true when it put the folder's files in `out` itself. `rel` is the
// folder's path, `parent` the open folder holding it as `name`, `depth` the
// depth it would be listed at.
using StandIn = std::function<bool(const std::string &rel, int parent, const char *name, int depth,
                                   std::vector<ListedFile> &out)>;

// Takes `fd` over.
void list_into(int fd, const std::string &prefix, std::vector<ListedFile> &out, int depth, FileFilter keep,
               const StandIn *stand_in) {
  // Deeper than any library lays out its files: a cycle of bind mounts
  // can't keep the walk going.
  if (depth > 64) {
    ::close(fd);
    return;
  }
  for_each_listed_entry(fd, [&](int dir_fd, const char *name, EntryKind kind) {
    if (kind == EntryKind::Regular) {
      std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
      if (keep == nullptr || keep(rel)) out.push_back({std::move(rel)});
    } else if (kind == EntryKind::Folder) {
      std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
      if (stand_in != nullptr && (*stand_in)(rel, dir_fd, name, depth + 1, out)) return;
      int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) list_into(child, rel, out, depth + 1, keep, stand_in);
    }
  });
}

std::vector<ListedFile> list_tree(const std::string &folder, FileFilter keep, const StandIn *stand_in) {
  std::vector<ListedFile> out;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  // The top folder's entries are listed here; each folder among them is
  // then listed, depth first, on a worker that opened the top folder again
  // for a table of descriptors of its own (many threads opening and closing
  // folders in one table wait on each other), and its files are put where
  // the walk on one thread would have put them. A folder no worker could
  // take is listed here after them, from the top folder as first opened.
  const int top = ::dup(fd);
  if (top < 0) {
    list_into(fd, "", out, 0, keep, stand_in);
    return out;
  }
  struct TopEntry {
    std::string name;
    bool folder = false;
  };
  std::vector<TopEntry> entries;
  for_each_listed_entry(fd, [&](int, const char *name, EntryKind kind) {
    if (kind == EntryKind::Regular || kind == EntryKind::Folder) entries.push_back({name, kind == EntryKind::Folder});
  });
  std::vector<std::vector<ListedFile>> below(entries.size());
  auto list_below = [&](int from, std::size_t i) {
    const std::string &name = entries[i].name;
    if (stand_in != nullptr && (*stand_in)(name, from, name.c_str(), 1, below[i])) return;
    int child = ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) list_into(child, name, below[i], 1, keep, stand_in);
  };
  std::vector<char> taken(entries.size(), 0);
  WorkList<TopEntry> work(entries);
  run_worker_threads(
      std::min(entries.size(), scan_workers()),
      [&](std::size_t) {
        int own = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (own < 0) return;
        while (std::optional<std::size_t> i = work.take()) {
          taken[*i] = 1;
          if (entries[*i].folder) list_below(own, *i);
        }
        ::close(own);
      },
      Descriptors::Own);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!taken[i] && entries[i].folder) list_below(top, i);
  ::close(top);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].folder) {
      if (keep == nullptr || keep(entries[i].name)) out.push_back({std::move(entries[i].name)});
      continue;
    }
    for (ListedFile &file : below[i]) out.push_back(std::move(file));
  }
  return out;
}

// Adds an entry `name` (at `rel`) that the listing of folder `at` gave,
// unless it is a folder: false then, and the caller enters it.
bool take_entry(DriveTree &tree, std::size_t at, std::string &rel, std::string_view name, EntryKind kind) {
  if (kind != EntryKind::Folder && name.starts_with("._")) tree.appledouble.push_back(rel);
  if (kind == EntryKind::Regular && name.size() > 12 && name.starts_with('.') && name.ends_with(".quelp-part")) {
    tree.send_parts.push_back(std::move(rel));
    return true;
  }
  if (kind == EntryKind::Regular && is_device_log_candidate(rel)) {
    tree.file_folders.push_back(static_cast<std::uint32_t>(at));
    tree.files.push_back(std::move(rel));
    return true;
  }
  if (kind != EntryKind::Folder) {
    tree.folders[at].holds_other = true;
    return true;
  }
  return false;
}

// Takes `fd` over; `rel` is the folder's path from the walk's top.
void walk_drive_tree(int fd, std::size_t at, const std::string &rel, DriveTree &tree, int depth) {
  // Deeper than any library lays out its files: a cycle of bind mounts
  // can't keep the walk going.
  if (depth > 64) {
    ::close(fd);
    return;
  }
  tree.folders[at].listed = true;
  for_each_listed_entry(fd, [&](int dir_fd, const char *name, EntryKind kind) {
    std::string entry_rel = rel.empty() ? std::string(name) : rel + "/" + name;
    if (take_entry(tree, at, entry_rel, name, kind)) return;
    const std::size_t child = tree.folders.size();
    tree.folders.push_back({name, static_cast<std::uint32_t>(at)});
    int child_fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd >= 0) walk_drive_tree(child_fd, child, entry_rel, tree, depth + 1);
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
    walk_drive_tree(fd, 0, "", tree, 0);
    return;
  }
  struct TopEntry {
    std::string name;
    EntryKind kind;
  };
  std::vector<TopEntry> entries;
  tree.folders[0].listed = true;
  for_each_listed_entry(fd, [&](int, const char *name, EntryKind kind) { entries.push_back({name, kind}); });
  std::vector<DriveTree> below(entries.size());
  auto walk_below = [&](int from, std::size_t i) {
    DriveTree &sub = below[i];
    sub.folders.push_back({entries[i].name, 0});
    int child_fd = ::openat(from, entries[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd >= 0) walk_drive_tree(child_fd, 0, entries[i].name, sub, 1);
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
  std::size_t folders = tree.folders.size();
  std::size_t files = tree.files.size() + entries.size();
  for (const DriveTree &sub : below) {
    folders += sub.folders.size();
    files += sub.files.size();
  }
  tree.folders.reserve(folders);
  tree.files.reserve(files);
  tree.file_folders.reserve(files);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string rel = entries[i].name;
    if (take_entry(tree, 0, rel, entries[i].name, entries[i].kind)) continue;
    DriveTree &sub = below[i];
    const auto folder_base = static_cast<std::uint32_t>(tree.folders.size());
    for (std::size_t k = 0; k < sub.folders.size(); ++k) {
      DriveTree::Folder &folder = sub.folders[k];
      folder.parent = k == 0 ? 0 : folder.parent + folder_base;
      tree.folders.push_back(std::move(folder));
    }
    for (std::uint32_t at : sub.file_folders) tree.file_folders.push_back(at + folder_base);
    for (std::string &file : sub.files) tree.files.push_back(std::move(file));
    for (std::string &name : sub.appledouble) tree.appledouble.push_back(std::move(name));
    for (std::string &name : sub.send_parts) tree.send_parts.push_back(std::move(name));
    sub = DriveTree{};
  }
}

bool library_copy_file(std::string_view rel) { return is_device_log_candidate(rel) && !in_library_cache_folder(rel); }

// A folder below the open folder `from`, each of `parts` opened in turn
// without following a link; -1 when one can't be.
int open_below(int from, std::initializer_list<std::string_view> parts) {
  int fd = from;
  for (std::string_view part : parts) {
    int next = ::openat(fd, std::string(part).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd != from) ::close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}

// The files of the book folder `rel` (held by the open folder `parent` as
// `name`, listed at `depth`) that its listing in `record` shows for the
// copy, with the folders that listing doesn't go into listed; false,
// adding nothing, when the listing can't stand for the folder: it isn't
// there or the folder wasn't read whole, it holds a name that isn't the
// one stored (not UTF-8) or an entry of no known kind, or the folder's
// `.quelp` isn't the one listed then or was changed since (a file came,
// went or was renamed). With `with_statuses`, each of its `.quelp` folder's
// files comes with the listing's entry for it.
bool take_listed_folder(const FolderRecord &record, const std::string &rel, int parent, const char *name, int depth,
                        bool with_statuses, std::vector<ListedFile> &out) {
  if (!record.entries || !record.complete) return false;
  const std::vector<Entry> &entries = *record.entries;
  const Entry *app = nullptr;
  for (const Entry &entry : entries) {
    if (entry.kind == Entry::Kind::Unknown || entry.name.find("\xEF\xBF\xBD") != std::string::npos) return false;
    if (entry.name == ".quelp") app = &entry;
  }
  if (app == nullptr) return false;
  struct stat st;
  if (::fstatat(parent, (std::string(name) + "/.quelp").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      entry_kind(st) != app->kind || modification_time(st) != app->modified ||
      static_cast<std::uint64_t>(st.st_ino) != app->id.first)
    return false;
  const bool app_listed = app->kind == Entry::Kind::Folder;  // a linked `.quelp` isn't entered
  // Opened only for a folder to list below it.
  std::optional<int> book;
  auto walk = [&](std::initializer_list<std::string_view> parts) {
    if (!book) book = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*book < 0) return;
    std::string below = rel;
    for (std::string_view part : parts) (below += '/') += part;
    const int fd = open_below(*book, parts);
    if (fd >= 0) list_into(fd, below, out, depth + static_cast<int>(parts.size()), library_copy_file, nullptr);
  };
  for (const Entry &entry : entries) {
    const std::string_view entry_name = entry.name;
    const std::size_t slash = entry_name.find('/');
    if (slash == std::string_view::npos) {
      // The folder's own entries: its hidden folders and `.sdr` folders
      // aren't listed in it.
      if (entry.kind == Entry::Kind::Folder && entry_name != ".quelp" &&
          (entry_name.starts_with('.') || entry_name.ends_with(".sdr")))
        walk({entry_name});
    } else if (slash == 0) {
      if (!app_listed) continue;
      const std::string_view child = entry_name.substr(1);
      if (entry.kind == Entry::Kind::File) {
        std::string path = rel + "/.quelp/" + std::string(child);
        if (library_copy_file(path)) out.push_back({std::move(path), with_statuses ? &entry : nullptr});
      } else if (entry.kind == Entry::Kind::Folder) {
        walk({".quelp", child});
      }
    } else if (entry.kind == Entry::Kind::Folder) {
      walk({entry_name.substr(0, slash), entry_name.substr(slash + 1)});
    }
  }
  if (book && *book >= 0) ::close(*book);
  return true;
}

}  // namespace

std::vector<std::string> list_tree_files(const std::string &folder, FileFilter keep) {
  std::vector<std::string> files;
  for (ListedFile &file : list_tree(folder, keep, nullptr)) files.push_back(std::move(file.rel));
  return files;
}

DriveTree walk_drive_folder(const std::string &drive, std::string_view rel) {
  DriveTree tree;
  tree.folders.emplace_back();
  std::optional<DriveFolder> top;
  if (auto opened = open_drive_folder(drive, rel, false)) top = std::move(*opened);
  tree.opened = top.has_value();
  if (int fd = top ? ::dup(top->fd()) : -1; fd >= 0)
    walk_drive_tree_from_top(fd, tree, [&] {
      auto again = open_drive_folder(drive, rel, false);
      return again ? ::dup(again->fd()) : -1;
    });
  else
    tree.files = list_tree_files(drive_path(drive, rel), is_device_log_candidate);
  tree.file_folders.resize(tree.files.size(), 0);
  return tree;
}

std::string DriveTree::folder_rel(std::size_t at) const {
  std::vector<const std::string *> names;
  for (; at != 0; at = folders[at].parent) names.push_back(&folders[at].name);
  std::string rel;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!rel.empty()) rel += '/';
    rel += **name;
  }
  return rel;
}

bool in_library_cache_folder(std::string_view rel) { return rel.starts_with(".quelp/cache/"); }

std::vector<std::string> list_library_copy_files(const std::string &root, const LibraryModel *opened,
                                                 const std::set<std::string> &rewritten,
                                                 std::vector<const Entry *> *statuses) {
  if (opened != nullptr && opened->root != root) opened = nullptr;
  // The listings' statuses are the files' as they are now while this device
  // recorded nothing since the walk they came with.
  const bool with_statuses = statuses != nullptr && opened != nullptr && opened->kept_walk &&
                             opened->kept_walk->sequence == opened->last_sequence;
  std::set<RelPath> written;
  for (const std::string &folder : rewritten)
    if (path_at_or_below(folder, root)) written.insert(RelPath::from_text(path_relative_to(root, folder)));
  const StandIn stand_in = [&](const std::string &rel, int parent, const char *name, int depth,
                               std::vector<ListedFile> &out) {
    if (rel == ".quelp/cache") return true;
    if (opened == nullptr) return false;
    const RelPath key = RelPath::from_text(rel);
    if (key.view() != rel || written.contains(key)) return false;
    auto found = opened->folder_records.find(key);
    return found != opened->folder_records.end() &&
           take_listed_folder(found->second, rel, parent, name, depth, with_statuses, out);
  };
  std::vector<std::string> files;
  if (statuses != nullptr) statuses->clear();
  for (ListedFile &file : list_tree(root, library_copy_file, &stand_in)) {
    files.push_back(std::move(file.rel));
    if (statuses != nullptr) statuses->push_back(file.listed);
  }
  return files;
}

std::string_view last_component(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

bool is_device_log_candidate(std::string_view rel) {
  std::string_view name = last_component(rel);
  if (name.starts_with("._") || name == ".DS_Store") return false;
  std::string_view folders = rel.substr(0, rel.size() - name.size());
  std::size_t start = 0;
  while (start < folders.size()) {
    std::size_t slash = folders.find('/', start);
    if (slash == std::string_view::npos) break;
    if (folders.substr(start, slash - start) == ".quelp") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace quelp::core
