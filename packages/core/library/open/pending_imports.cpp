#include "core/library/open/pending_imports.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/library/disk/cover_cache.h"
#include "core/library/disk/rel_path.h"
#include "core/library/read/folder_logs.h"
#include "core/library/read/folder_read.h"
#include "core/library/read/folder_walk.h"
#include "core/library/index/index_write.h"
#include "core/library/index/launch_cache.h"
#include "core/library/model/journal.h"
#include "core/library/model/merge_note.h"
#include "core/library/model/scan.h"
#include "core/platform/file.h"
#include "core/platform/kept_threads.h"
#include "core/platform/path.h"
#include "core/platform/workers.h"
#include "core/trace.h"
#include "format/json.h"
#include "format/utf8.h"

namespace quelp::core {

std::string staging_suffix(const DeviceId &device) { return "." + device.text() + ".quelp-import"; }

namespace {

// Whole seconds since `since` on the monotonic clock; 0 when it went back.
std::uint64_t seconds_since(MonotonicTime since) { return elapsed_millis(since, monotonic_now()) / 1000; }

// Whether the file was last modified at least staging_settle_millis before
// `now` (Unix milliseconds). A file whose time cannot be read, or lies
// ahead, is not settled.
bool settled(const std::string &path, TimeMs now) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return false;
  const TimeMs modified =
      static_cast<TimeMs>(st.st_mtim.tv_sec) * 1000 + static_cast<TimeMs>(st.st_mtim.tv_nsec) / 1'000'000;
  return modified <= now && now - modified >= staging_settle_millis;
}

// True when the log's JSON lines are exactly a log.started and then a
// book.imported.
bool only_started_and_imported(const std::string &log) {
  auto bytes = read_regular_file(log, large_file_cap);
  if (!bytes) return false;
  std::vector<std::string> types;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = format::parse_json(line);
    if (!value) continue;
    const format::JsonValue *type = value->find("type");
    types.push_back(type != nullptr && type->is_string() ? type->as_string() : std::string());
    if (types.size() > 2) return false;
  }
  return types.size() == 2 && types[0] == "log.started" && types[1] == "book.imported";
}

// Whether the folder lists, and lists nothing.
bool empty_folder(const std::string &folder) {
  FolderListing listing(folder);
  return listing.opened() && !listing.next();
}

// The book's folder holds nothing but this device's log of an import that
// stopped right after it was recorded, and the edition folders, empty, that
// the import made for its file. Gives those folders; none when it holds
// anything else. Both folders must list.
std::optional<std::vector<std::string>> abandoned_import(const LibraryModel &library, const Book &book,
                                                         const std::string &folder) {
  if (!book.editions.empty() || !book.removed_editions.empty()) return std::nullopt;
  const std::string app = join_path(folder, ".quelp");
  const std::string log = book_log_path(library, folder);
  if (!only_started_and_imported(log)) return std::nullopt;
  FolderListing app_listing(app);
  if (!app_listing.opened() || next_entry_other_than(app_listing, log)) return std::nullopt;
  FolderListing book_listing(folder);
  if (!book_listing.opened()) return std::nullopt;
  std::vector<std::string> empty;
  while (std::optional<ListedEntry> entry = next_visible_entry(book_listing)) {
    struct stat st;
    if (::lstat(entry->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !empty_folder(entry->path))
      return std::nullopt;
    empty.push_back(std::move(entry->path));
  }
  return empty;
}

// Whether a name is one this program gives a file (or a folder of files)
// while it writes it: `.{name}.quelp-tmp` beside the file it becomes, or
// `.quelp-tags.{name}` beside the audio file being tagged.
bool is_temporary_name(std::string_view name) {
  return name.starts_with('.') && (name.ends_with(".quelp-tmp") || name.starts_with(".quelp-tags."));
}

// Removes from the folder the files and folders of this program's temporary
// naming that nothing has written for staging_settle_millis: a write in
// progress keeps its file fresh, and what is left by one cut short never
// holds the only copy of anything (the file it was to replace stays until
// the rename). Tells whether it removed any.
bool remove_stale_temporaries(LibraryModel &library, const std::string &folder, TimeMs now) {
  bool removed = false;
  FolderListing listing(folder);
  const LibraryRoot root{library.root};
  while (std::optional<ListedEntry> entry = listing.next()) {
    if (!is_temporary_name(entry->name) || !settled(entry->path, now)) continue;
    struct stat st;
    if (::lstat(entry->path.c_str(), &st) != 0) continue;
    record_io_problem(library, entry->path,
                      S_ISDIR(st.st_mode) ? guarded_remove_dir_all(root, entry->path) : remove_library_file(root, entry->path));
    removed = true;
  }
  return removed;
}

// The same in a book folder: the folder itself, its edition folders and its
// `.quelp` folder.
bool remove_stale_book_temporaries(LibraryModel &library, const std::string &folder, TimeMs now) {
  bool removed = remove_stale_temporaries(library, folder, now);
  for (const std::string &sub : list_subfolders_sorted(folder))
    removed = remove_stale_temporaries(library, join_path(folder, sub), now) || removed;
  return remove_stale_temporaries(library, join_path(folder, ".quelp"), now) || removed;
}

// The entry of the library's records for a book's folder; none when it has none.
const std::pair<const RelPath, FolderRecord> *folder_record(const std::map<RelPath, FolderRecord> &records,
                                                            const std::string &folder) {
  const auto found = records.find(RelPath::from_text(folder));
  return found == records.end() ? nullptr : &*found;
}

// Whether the book folder may hold staging files of this device, judged by
// the listing that the refresh just made of it (its own entries, and those
// of each visible edition folder that is not a link). A staging file made
// since would be too young to be taken up. Without a listing, or with an
// entry that a search would enter but the listing did not (a link to a
// folder), the folder must be searched. `found` is the folder's entry
// among the library's records, if it has one.
bool may_hold_staging_files(const std::pair<const RelPath, FolderRecord> *found, const std::string &folder,
                            const std::string &suffix) {
  if (found == nullptr || !found->second.entries) return true;
  const std::vector<Entry> &entries = *found->second.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string &name = entries[i].name;
    if (name.starts_with('/')) {  // the `.quelp` folder's
      if (is_temporary_name(std::string_view(name).substr(1))) return true;
      continue;
    }
    const std::size_t slash = name.find('/');
    const std::string_view last = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (last.ends_with(suffix) || is_temporary_name(last)) return true;
    if (slash != std::string::npos || name.starts_with('.') || name.ends_with(".sdr")) continue;
    // A folder whose own entries follow it was listed (entries sort by name).
    if (i + 1 < entries.size()) {
      const std::string &next = entries[i + 1].name;
      if (next.size() > name.size() && next[name.size()] == '/' && next.starts_with(name)) continue;
    }
    // The listing's kind answers for all but a link, which is followed.
    struct stat st;
    const std::string path = join_path(folder, name);
    Entry::Kind kind = entries[i].kind;
    if (kind == Entry::Kind::Unknown) {
      if (::lstat(path.c_str(), &st) != 0) return true;
      kind = entry_kind(st);
    }
    if (kind == Entry::Kind::Link && (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) return true;
  }
  return false;
}

// Handles the book's staging files; true when it did anything.
bool finish_staging_files(LibraryModel &library, const Book &book, const std::string &folder,
                          const std::string &suffix, TimeMs now) {
  bool changed = false;
  const LibraryRoot root{library.root};
  // Every candidate is found before any is moved.
  std::vector<std::string> candidates;
  StagedImports staged_imports = list_staged_imports(folder, list_subfolders_sorted(folder), suffix);
  while (auto staged = staged_imports.next()) candidates.push_back(std::move(*staged));
  for (const std::string &staged : candidates) {
    std::optional<std::string_view> name = path_file_name(staged);
    if (!name || name->size() <= suffix.size()) continue;
    // Under the lock that every change holds, no process of this device is
    // copying: its staging files are left by one cut short, whatever their
    // age.
    if (!library.change_hold && !settled(staged, now)) continue;
    const std::string final_name(name->substr(1, name->size() - 1 - suffix.size()));
    const std::string target = join_path(path_parent(staged).value_or(std::string()), final_name);
    const auto relative = path_components(target);
    const auto folder_parts = path_components(folder);
    std::vector<std::string_view> wanted = relative;
    if (path_at_or_below(target, folder)) wanted.erase(wanted.begin(), wanted.begin() + folder_parts.size());
    bool claimed = false;
    for (const auto &[id, edition] : book.editions)
      if (edition.file && path_components(*edition.file) == wanted) claimed = true;
    FsResult result = claimed ? guarded_rename(root, staged, target) : remove_library_file(root, staged);
    record_io_problem(library, staged, result);
    changed = true;
  }
  return changed;
}

// What a new book's folder holds when the change making it was cut short
// before it wrote the book's first line: a `.quelp` folder, empty or holding
// only this device's log as the change created it, before anything was
// written to it, beside nothing but empty edition folders.
struct BookNeverBegun {
  std::optional<std::string> log;    // this device's empty log
  std::vector<std::string> folders;  // to remove once the log is gone, `.quelp` last
};

// The folder's book never begun; none when the folder holds anything else.
std::optional<BookNeverBegun> folder_of_a_book_never_begun(const LibraryModel &library, const std::string &folder) {
  FolderListing listing(folder);
  if (!listing.opened()) return std::nullopt;
  BookNeverBegun found;
  bool app = false;
  while (std::optional<ListedEntry> entry = listing.next()) {
    if (entry->name.starts_with('.') && entry->name != ".quelp") return std::nullopt;
    struct stat st;
    if (::lstat(entry->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (entry->name != ".quelp") {
      if (!empty_folder(entry->path)) return std::nullopt;
      found.folders.push_back(std::move(entry->path));
      continue;
    }
    app = true;
    const std::string log = book_log_path(library, folder);
    FolderListing app_listing(entry->path);
    if (!app_listing.opened() || next_entry_other_than(app_listing, log)) return std::nullopt;
    if (::lstat(log.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) || st.st_size != 0) return std::nullopt;
      found.log = log;
    }
  }
  if (!app) return std::nullopt;
  found.folders.push_back(join_path(folder, ".quelp"));
  return found;
}

}  // namespace

std::expected<void, format::FormatError> finish_pending_imports(LibraryModel &library,
                                                                const RefreshLibrary &refresh, bool write_cache) {
  bool recent = library.last_full_check && seconds_since(*library.last_full_check) < 600;
  // A merge this device's command began and did not see through is finished
  // by a change, which holds the lock the merge held: the refresh checks
  // every folder, and settling the kept book records the moves the merge
  // left unrecorded (multi_folder.h). The note goes once they are written.
  if (library.writable && library.change_hold) library.merge_cut_short = noted_merge(library);
  if (library.merge_cut_short) recent = false;
  {
    auto refreshed = refresh(library, recent);
    const std::optional<LibraryModel::MergeCutShort> cut_short = std::exchange(library.merge_cut_short, std::nullopt);
    if (!refreshed) return refreshed;
    if (cut_short && !cut_short->unrecorded) (void)forget_noted_merge(library);
  }

  bool changed = false;
  if (library.writable) {
    const std::string suffix = staging_suffix(library.device);
    const TimeMs now = library.clock ? library.clock() : 0;
    std::vector<BookId> ids;
    std::vector<const Book *> held;
    ids.reserve(library.books.size());
    held.reserve(library.books.size());
    for (const auto &[id, book] : library.books) {
      ids.push_back(id);
      held.push_back(&book);
    }
    // Whether each book's folder may hold staging files is judged for every
    // book at once, on workers, before any is handled: nothing changes the
    // library or its folders until a book's staging files or folder are
    // handled, and from then on each book is judged again at its turn.
    std::vector<char> may_hold;
    {
      const RelPathLookup<FolderRecord> records(library.folder_records, held.size());
      auto judge = [&](const Book *book) -> char {
        return may_hold_staging_files(records.find(RelPath::from_text(book->folder)),
                                      join_path(library.root, book->folder), suffix);
      };
      if (held.size() < 32) {
        for (const Book *book : held) may_hold.push_back(judge(book));
      } else {
        may_hold = run_in_threads(held, judge);
      }
    }
    // Until a book is handled the books are as the list was made of them,
    // so each is found by walking them along with the list.
    auto walk = library.books.begin();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const BookId &id = ids[i];
      auto it = library.books.end();
      if (changed) {
        it = library.books.find(id);
      } else {
        while (walk != library.books.end() && walk->first < id) ++walk;
        if (walk != library.books.end() && walk->first == id) it = walk;
      }
      if (it == library.books.end()) continue;
      const Book &book = it->second;
      // Neither staging files to look for nor an abandoned import (which
      // has no edition): most books, whose folder's path isn't needed.
      if (!changed && may_hold[i] == 0 && (!book.editions.empty() || !book.removed_editions.empty())) continue;
      const std::string folder = join_path(library.root, book.folder);
      if (changed ? may_hold_staging_files(folder_record(library.folder_records, book.folder), folder, suffix)
                  : may_hold[i] != 0) {
        if (finish_staging_files(library, book, folder, suffix, now)) changed = true;
        if (remove_stale_book_temporaries(library, folder, now)) changed = true;
      }
      // An import in progress looks abandoned between its first lines and
      // its copy: only one of this device that may be running no more is
      // taken out (this process holds the lock that every change holds, or
      // the log is as old as a staging file must be).
      if (auto empty = abandoned_import(library, book, folder);
          empty && (library.change_hold || settled(book_log_path(library, folder), now))) {
        for (const std::string &made : *empty) record_io_problem(library, made, guarded_remove_dir(LibraryRoot{library.root}, made));
        remove_book_folder(library, book.folder);
        library.books.erase(id);
        changed = true;
      }
    }
  }

  if (library.writable) {
    // Folders of books that a change cut short began and never recorded,
    // taken out as abandoned imports are: by a change (which holds the lock
    // every change holds), or once they are as old as a staging file must be.
    const TimeMs now = library.clock ? library.clock() : 0;
    std::vector<std::string> unbegun;
    for (const auto &[folder, record] : library.folder_records)
      if (!record.book) unbegun.push_back(join_path(library.root, folder.text()));
    for (const std::string &folder : unbegun) {
      auto never_begun = folder_of_a_book_never_begun(library, folder);
      if (!never_begun || (!library.change_hold && !settled(never_begun->folders.back(), now))) continue;
      const LibraryRoot root{library.root};
      bool removed = !never_begun->log ||
                     record_io_problem(library, *never_begun->log, remove_library_file(root, *never_begun->log));
      if (removed)
        for (const std::string &made : never_begun->folders)
          removed = record_io_problem(library, made, guarded_remove_dir(root, made)) && removed;
      if (removed) remove_empty_folders_upward(folder, library.root);
      changed = true;
    }
  }

  if (library.writable) {
    // The library's own folders: its settings', its caches' and the covers
    // cache's temporary files.
    const TimeMs now = library.clock ? library.clock() : 0;
    const std::string app = join_path(library.root, ".quelp");
    for (const std::string &folder : {app, join_path(app, "cache"), cover_cache_folder(library.root)})
      remove_stale_temporaries(library, folder, now);
  }

  if (changed) {
    recent = library.last_full_check && seconds_since(*library.last_full_check) <= 599;
    if (auto refreshed = refresh(library, recent); !refreshed) return refreshed;
  }
  library.sequence_known = library.last_sequence > 0;
  // The open's checks are done: no listing speaks for the launch cache now.
  library.launch_folders.clear();
  library.launch_listed = false;
  for (auto &[folder, record] : library.folder_records) record.listed_as_at_launch = false;
  if (write_cache) write_launch_cache(library, true);
  return {};
}

namespace {

template <class Map>
std::vector<typename Map::node_type> nodes_of(Map &map) {
  std::vector<typename Map::node_type> nodes;
  nodes.reserve(map.size());
  while (!map.empty()) nodes.push_back(map.extract(map.begin()));
  return nodes;
}

// Frees the library's books on worker threads. Most of their memory came
// from the workers that read their folders, and handing it back one book
// after the other is most of the time a large library takes to let go.
void free_books_in_threads(LibraryModel &library) {
  auto books = nodes_of(library.books);
  free_in_threads(books, scan_workers());
}

}  // namespace

namespace {

// Writes the caches, then frees the library or, for a process about to end,
// keeps its memory until the end; this device's lock is closed either way.
void let_library_go(LibraryModel &&library, bool free_memory, bool unchanged = false) {
  auto span = start_trace_span([] { return "letting the library go"; });
  wait_for_launch_cache_beside(library);
  // A library let go by a command that may have changed it most likely has
  // a launch cache text of its own: it is written as it is made.
  const bool launch_cache = !unchanged || !library.launch_cache_matched;
  // A change's two caches are written at once, the launch cache on a kept
  // thread: neither write reads what the other sets (the index its file's
  // fields and the issues, the launch cache its own fields), and the change
  // hold keeps this device's other processes off both files meanwhile.
  // Each write makes its text on half the workers, so that the two together
  // use about the threads the open kept and start few more, whose first
  // allocations would each take memory of their own.
  const std::size_t workers = scan_workers();
  const bool at_once = launch_cache && library.index_dirty && library.change_hold && workers >= 2;
  if (at_once) set_scan_workers(workers / 2);
  KeptThreadWork beside;
  const bool launch_beside =
      at_once && beside.start([&library, unchanged] { write_launch_cache(library, true, !unchanged); });
  write_library_index(library);
  beside.wait();
  if (at_once) set_scan_workers(workers);
  if (launch_cache && !launch_beside) write_launch_cache(library, true, !unchanged);
  // The caches are written: another command may change the library now.
  library.change_hold.reset();
  std::unique_ptr<ReadRegistration> registration = std::move(library.read_guard);
  if (free_memory) {
    LibraryModel freed = std::move(library);
    free_books_in_threads(freed);
  } else {
    library.lock.reset();
    static std::vector<LibraryModel *> left;  // never freed: the process ends next
    left.push_back(new LibraryModel(std::move(library)));
  }
  registration.reset();
  finish_trace_span(std::move(span));
}

}  // namespace

void drop_library_saving_caches(LibraryModel &&library) { let_library_go(std::move(library), true); }

void leave_library_saving_caches(LibraryModel &&library) { let_library_go(std::move(library), false); }

void leave_unchanged_library_saving_caches(LibraryModel &&library) { let_library_go(std::move(library), false, true); }

}  // namespace quelp::core
