#include "core/kobo/drive_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/platform/file.h"
#include "core/platform/workers.h"

namespace quelp::core {

namespace {

// Takes `fd` over.
void list_into(int fd, const std::string &prefix, std::vector<std::string> &out, int depth, FileFilter keep) {
  // Deeper than any library lays out its files: a cycle of bind mounts
  // can't keep the walk going.
  if (depth > 64) {
    ::close(fd);
    return;
  }
  for_each_typed_entry(fd, [&](int dir_fd, const char *name, EntryKind kind) {
    if (kind == EntryKind::Regular) {
      std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
      if (keep == nullptr || keep(rel)) out.push_back(std::move(rel));
    } else if (kind == EntryKind::Folder) {
      std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
      int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) list_into(child, rel, out, depth + 1, keep);
    }
  });
}

}  // namespace

std::vector<std::string> list_tree_files(const std::string &folder, FileFilter keep) {
  std::vector<std::string> out;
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
    list_into(fd, "", out, 0, keep);
    return out;
  }
  struct TopEntry {
    std::string name;
    bool folder = false;
  };
  std::vector<TopEntry> entries;
  for_each_typed_entry(fd, [&](int, const char *name, EntryKind kind) {
    if (kind == EntryKind::Regular || kind == EntryKind::Folder) entries.push_back({name, kind == EntryKind::Folder});
  });
  std::vector<std::vector<std::string>> below(entries.size());
  auto list_below = [&](int from, std::size_t i) {
    int child = ::openat(from, entries[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) list_into(child, entries[i].name, below[i], 1, keep);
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
      if (keep == nullptr || keep(entries[i].name)) out.push_back(std::move(entries[i].name));
      continue;
    }
    for (std::string &file : below[i]) out.push_back(std::move(file));
  }
  return out;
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
