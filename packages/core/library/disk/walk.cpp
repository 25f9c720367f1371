#include "core/library/disk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <utility>

#include "core/platform/workers.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

constexpr unsigned max_depth = 8;

bool has_epub_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 4) return false;
  return std::equal(extension.begin(), extension.end(), "epub",
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

void add_once(std::vector<std::string> &list, const std::string &folder) {
  auto same = path_components(folder);
  for (const std::string &existing : list) {
    if (path_components(existing) == same) return;
  }
  list.push_back(folder);
}

// path_less for the paths of one walk: the root's text joined with names
// by single separators, no name empty, "." or holding one. Two such paths
// first differ past their common start, inside a name, where comparing
// names byte by byte is comparing the texts with the separator lowest.
bool walked_path_less(std::string_view a, std::string_view b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < shorter && a[i] == b[i]) ++i;
  if (i == shorter) return a.size() < b.size();
  if (a[i] == '/') return true;
  if (b[i] == '/') return false;
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

void sort_paths(std::vector<std::string> &paths) {
  std::sort(paths.begin(), paths.end(),
            [](const std::string &a, const std::string &b) { return walked_path_less(a, b); });
}

// What the entries of one folder gave, each list in listing order.
struct FolderFindings {
  std::optional<format::IoError> error;  // the folder could not be opened
  bool lost_app_folder = false;          // a Book.md or an edition folder, below the root
  std::vector<std::string> epubs;
  std::vector<std::string> book_folders;
  std::vector<std::string> to_enter;  // folders to walk in turn
};

// An entry as its folder's listing gave it.
struct ListedName {
  std::string raw;
  unsigned char type = DT_UNKNOWN;
};

// The status of an entry, relative to its open folder, links not followed.
bool entry_status(int folder_fd, const char *name, struct stat &st) {
  return ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Looks at one entry of the folder `path` (open as `folder_fd`, `depth`
// below the root) and notes what it is in `found`. The type the listing
// gives spares a status read wherever it already answers; an entry the
// listing does not type, or whose answer matters, is read as before.
void examine_entry(int folder_fd, const std::string &path, unsigned depth, const ListedName &entry,
                   FolderFindings &found) {
  const std::string_view raw = entry.raw;
  std::string lossy;
  const std::string_view name = format::is_valid_utf8(raw) ? raw : std::string_view(lossy = format::to_utf8_lossy(raw));
  const bool is_root = depth == 0;
  bool is_folder = entry.type == DT_DIR;
  if (entry.type == DT_UNKNOWN || (entry.type == DT_REG && (has_epub_extension(name) || name == "Book.md"))) {
    struct stat st;
    if (!entry_status(folder_fd, entry.raw.c_str(), st)) return;
    if (S_ISREG(st.st_mode)) {
      if (has_epub_extension(name)) {
        found.epubs.push_back(join_path(path, raw));
      } else if (name == "Book.md" && !is_root) {
        found.lost_app_folder = true;
      }
      return;
    }
    is_folder = S_ISDIR(st.st_mode);
  }
  // A regular file of any other name, a link or any other kind: nothing.
  if (!is_folder) return;
  if (name.ends_with(".sdr")) return;
  std::string app_folder = std::string(raw) + "/.quelp";
  struct stat app;
  if (::fstatat(folder_fd, app_folder.c_str(), &app, 0) == 0) {
    if (S_ISDIR(app.st_mode)) {
      found.book_folders.push_back(join_path(path, raw));
      return;
    }
  } else if (errno != ENOENT && entry.type == DT_DIR) {
    // Not plainly absent (a folder that may not be searched, a loop of
    // links): whether the entry counts at all is its own status's answer.
    struct stat st;
    if (!entry_status(folder_fd, entry.raw.c_str(), st) || !S_ISDIR(st.st_mode)) return;
  }
  if (is_edition_folder_name(name) && !is_root) found.lost_app_folder = true;
  if (depth + 1 < max_depth) found.to_enter.push_back(join_path(path, raw));
}

// A folder read from a descriptor just opened, closed with it; its entries
// are read in batches into a buffer of its own.
class OpenFolder {
 public:
  // The root may be a link (a library kept elsewhere); folders below it
  // are entered only as real folders.
  OpenFolder(const std::string &path, unsigned depth)
      : fd_(::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0))) {
    if (fd_ < 0) error_ = format::IoError::from_errno(errno);
  }
  OpenFolder(const OpenFolder &) = delete;
  OpenFolder &operator=(const OpenFolder &) = delete;
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::optional<format::IoError> &error() const { return error_; }
  int fd() const { return fd_; }
  // The next visible entry (hidden ones, "." and ".." passed over); none at
  // the end or when reading fails, which ends the listing quietly.
  bool next(ListedName &entry) {
    const char *name = nullptr;
    unsigned char type = DT_UNKNOWN;
    while (entries_.next(name, type) == FolderEntryBatches::Next::Entry) {
      if (name[0] == '.') continue;
      entry.raw.assign(name);
      entry.type = type;
      return true;
    }
    return false;
  }

 private:
  int fd_;  // first: the listing below is made with it
  std::optional<format::IoError> error_;
  alignas(struct dirent64) char buffer_[16 * 1024];
  FolderEntryBatches entries_{fd_, buffer_};
};

FolderFindings examine_folder(const std::string &path, unsigned depth) {
  FolderFindings found;
  OpenFolder folder(path, depth);
  if (folder.error()) {
    found.error = folder.error();
    return found;
  }
  ListedName entry;
  while (folder.next(entry)) examine_entry(folder.fd(), path, depth, entry, found);
  return found;
}

// A folder of the walk with what its entries gave; the folders it enters
// are the `count` nodes from `first`, in listing order.
struct WalkNode {
  std::string path;
  unsigned depth = 0;
  FolderFindings found;
  std::size_t first = 0;
  std::size_t count = 0;
};

// Adds the nodes of the folders that `parent` enters.
void add_children(std::vector<WalkNode> &nodes, std::size_t parent) {
  nodes[parent].first = nodes.size();
  nodes[parent].count = nodes[parent].found.to_enter.size();
  const unsigned depth = nodes[parent].depth + 1;
  std::vector<std::string> to_enter = std::move(nodes[parent].found.to_enter);
  for (std::string &path : to_enter) nodes.push_back(WalkNode{std::move(path), depth, {}, 0, 0});
}

// Puts the findings together in the order of a walk that takes the folders
// from a stack (so the last folder entered is read first), as the lists'
// order among equal paths and the order of unreadable folders rely on.
void gather(std::vector<WalkNode> &nodes, std::size_t at, LibraryTree &tree) {
  WalkNode &node = nodes[at];
  if (node.found.error) {
    tree.unreadable_folders.push_back({node.path, *node.found.error});
    return;
  }
  for (std::string &epub : node.found.epubs) tree.epub_files.push_back(std::move(epub));
  if (node.found.lost_app_folder) add_once(tree.folders_without_app_folder, node.path);
  for (std::string &folder : node.found.book_folders) tree.book_folders.push_back(std::move(folder));
  for (std::size_t k = node.count; k-- > 0;) gather(nodes, node.first + k, tree);
}

struct ExaminedRootEntry {
  std::size_t index = 0;
  FolderFindings entry;                  // what the root's entry is
  std::optional<FolderFindings> folder;  // what its own entries gave, when it is entered
};

struct ExaminedFolder {
  std::size_t index = 0;
  FolderFindings found;
};

}  // namespace

bool is_edition_folder_name(std::string_view name) {
  for (std::string_view word : {std::string_view("Ebook"), std::string_view("Audiobook")}) {
    if (name == word) return true;
    if (name.size() >= word.size() + 3 && name.starts_with(word) && name.substr(word.size(), 2) == " (" &&
        name.back() == ')')
      return true;
  }
  return false;
}

LibraryTree walk_library_tree(std::string_view root_text) {
  const std::size_t workers = scan_workers();
  std::vector<WalkNode> nodes;
  nodes.push_back(WalkNode{std::string(root_text), 0, {}, 0, 0});
  {
    // The root's listing is read here; its entries are looked at on the
    // workers, each entered folder listed by the worker that found it.
    OpenFolder root(nodes[0].path, 0);
    if (root.error()) {
      nodes[0].found.error = root.error();
    } else {
      std::vector<ListedName> names;
      for (ListedName entry; root.next(entry);) names.push_back(std::move(entry));
      const int root_fd = root.fd();
      const std::string &root_path = nodes[0].path;
      std::vector<ExaminedRootEntry> examined =
          run_work_list<ExaminedRootEntry>(names, workers, [&](WorkList<ListedName> &work) {
            std::vector<ExaminedRootEntry> own;
            while (auto index = work.take()) {
              ExaminedRootEntry result;
              result.index = *index;
              examine_entry(root_fd, root_path, 0, work[*index], result.entry);
              if (!result.entry.to_enter.empty()) result.folder = examine_folder(result.entry.to_enter.front(), 1);
              own.push_back(std::move(result));
            }
            return own;
          });
      FolderFindings &found = nodes[0].found;
      std::vector<std::optional<FolderFindings>> entered;
      for (ExaminedRootEntry &one : examined) {
        for (std::string &epub : one.entry.epubs) found.epubs.push_back(std::move(epub));
        for (std::string &folder : one.entry.book_folders) found.book_folders.push_back(std::move(folder));
        for (std::string &folder : one.entry.to_enter) found.to_enter.push_back(std::move(folder));
        if (one.folder) entered.push_back(std::move(one.folder));
      }
      add_children(nodes, 0);
      for (std::size_t k = 0; k < entered.size(); ++k) nodes[nodes[0].first + k].found = std::move(*entered[k]);
    }
  }
  // The deeper folders, one level at a time.
  std::size_t level_end = nodes.size();
  for (std::size_t i = 1; i < level_end; ++i) add_children(nodes, i);
  while (level_end < nodes.size()) {
    const std::size_t level_start = level_end;
    level_end = nodes.size();
    std::vector<std::size_t> level;
    for (std::size_t i = level_start; i < level_end; ++i) level.push_back(i);
    std::vector<ExaminedFolder> listed =
        run_work_list<ExaminedFolder>(level, workers, [&](WorkList<std::size_t> &work) {
          std::vector<ExaminedFolder> own;
          while (auto index = work.take()) {
            const WalkNode &node = nodes[work[*index]];
            own.push_back(ExaminedFolder{*index, examine_folder(node.path, node.depth)});
          }
          return own;
        });
    for (ExaminedFolder &one : listed) nodes[level[one.index]].found = std::move(one.found);
    for (std::size_t i = level_start; i < level_end; ++i) add_children(nodes, i);
  }

  LibraryTree tree;
  gather(nodes, 0, tree);
  sort_paths(tree.book_folders);
  sort_paths(tree.epub_files);
  sort_paths(tree.folders_without_app_folder);
  return tree;
}

}  // namespace quelp::core
