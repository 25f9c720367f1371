#include "core/library/open/refresh.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/library/model/apply.h"
#include "core/library/open/book_checks.h"
#include "core/library/disk/cover_cache.h"
#include "core/library/disk/fs.h"
#include "core/library/index/covers.h"
#include "core/library/read/folder_logs.h"
#include "core/library/read/folder_read.h"
#include "core/library/index/launch_cache.h"
#include "core/library/open/multi_folder.h"
#include "core/library/open/stranded_edition_files.h"
#include "core/library/index/refresh_index.h"
#include "core/library/model/scan.h"
#include "core/library/disk/settings.h"
#include "core/library/model/state.h"
#include "core/library/disk/walk.h"
#include "core/platform/kept_threads.h"
#include "core/platform/path.h"
#include "core/trace.h"
#include "format/event_log.h"

namespace quelp::core {

std::string_view refresh_scope_name(RefreshScope scope) {
  return scope == RefreshScope::Everything ? "Everything" : "Changed";
}

namespace {

LibraryIssue issue_of(LibraryIssueKind kind, std::string path, std::vector<std::string> details = {}) {
  LibraryIssue issue;
  issue.kind = kind;
  issue.path = std::move(path);
  issue.details = std::move(details);
  return issue;
}

// The settings problems and a newer format come first in the issue list.
void start_issue_list(LibraryModel &library) {
  library.issues.clear();
  const std::string settings = library_relative_path(library, library_settings_path(library.root));
  if (!library.settings.problems.empty())
    library.issues.push_back(issue_of(LibraryIssueKind::InvalidConfig, settings, library.settings.problems));
  if (!library.writable)
    library.issues.push_back(
        issue_of(LibraryIssueKind::ReadOnly, settings, {std::to_string(library.settings.version)}));
}

// The folder walk's own issues: folders with a Book.md but no `.quelp`,
// then the EPUBs outside every book folder and outside those folders.
std::vector<LibraryIssue> walk_issues_of(const LibraryModel &library, const LibraryTree &tree) {
  std::vector<LibraryIssue> issues;
  for (const std::string &folder : tree.folders_without_app_folder)
    issues.push_back(issue_of(LibraryIssueKind::MissingAppFolder, library_relative_path(library, folder)));
  for (const std::string &epub : tree.epub_files) {
    bool inside = std::any_of(tree.folders_without_app_folder.begin(), tree.folders_without_app_folder.end(),
                              [&](const std::string &folder) { return path_at_or_below(epub, folder); });
    if (!inside) issues.push_back(issue_of(LibraryIssueKind::UntrackedFile, library_relative_path(library, epub)));
  }
  return issues;
}

// The book a folder's logs are read into when step 8 did not read it. Its
// problems are not raised again: the folder's record carries them.
Book read_candidate_now(LibraryModel &library, const RelPath &folder) {
  std::vector<LibraryIssue> carried_by_the_record;
  std::vector<EventLine> events = read_folder_logs(library, join_path(library.root, folder.text()), carried_by_the_record);
  format::order_and_remove_repeats(events);
  Book book = empty_book(folder.text());
  for (const EventLine &event : events) apply_book_event(book, event);
  return book;
}

void move_issues_since(LibraryModel &library, std::size_t mark, BookId id) {
  if (library.issues.size() <= mark) return;
  std::vector<LibraryIssue> &kept = library.book_issues[id];
  for (std::size_t i = mark; i < library.issues.size(); ++i) kept.push_back(std::move(library.issues[i]));
  library.issues.resize(mark);
}

bool had_any(const LibraryModel &library, const Book &book) {
  return std::any_of(book.editions.begin(), book.editions.end(),
                     [&](const auto &edition) { return library.had_files.contains(edition.first); });
}

// Work that only reads files, run on a thread of its own beside what the
// calling thread does meanwhile; its result is taken once. When no thread
// can be started, the work runs when its result is asked for.
template <class Result>
class WorkBeside {
 public:
  explicit WorkBeside(std::function<Result()> work) : work_(std::move(work)) {
    thread_.start([this] { result_ = work_(); });
  }
  WorkBeside(const WorkBeside &) = delete;
  WorkBeside &operator=(const WorkBeside &) = delete;
  Result take() {
    thread_.wait();
    if (!result_) result_ = work_();
    return std::move(*result_);
  }

 private:
  std::function<Result()> work_;
  std::optional<Result> result_;
  KeptThreadWork thread_;  // last: its work ends before the rest goes
};

// The cached covers by edition: the first file listed for each.
std::map<EditionId, std::string> stored_covers(std::string_view root) {
  std::vector<CachedCover> listed = list_cover_cache(cover_cache_folder(root));
  std::stable_sort(listed.begin(), listed.end(),
                   [](const CachedCover &a, const CachedCover &b) { return a.edition < b.edition; });
  std::map<EditionId, std::string> covers;
  for (CachedCover &cover : listed) covers.try_emplace(cover.edition, std::move(cover.path));
  return covers;
}

// What the refresh reads of the library folder beside its other steps.
struct FoundFolders {
  LibraryTree tree;
  std::map<EditionId, std::string> covers;  // the covers cache as listed
};

// The book folders found and the covers cache listed.
FoundFolders find_folders(const std::string &root) { return FoundFolders{walk_library_tree(root), stored_covers(root)}; }

// Whether the walk would take `folder` (a full path) for a book folder: a
// real folder holding a `.quelp` folder, a link to one counting.
bool is_book_folder(const std::string &folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat(join_path(folder, ".quelp").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The book folders a refresh of named folders lists: those named and those
// whose record keeps no listing (which a Changed refresh reads each time),
// as full paths in path order. None when a folder named is no longer a
// book folder, which only a walk tells the rest of.
std::optional<std::vector<std::string>> folders_to_list(const LibraryModel &library,
                                                        const std::vector<std::string> &named) {
  std::set<RelPath> relative;
  for (const std::string &folder : named) relative.insert(RelPath::from_text(folder));
  for (const auto &[folder, record] : library.folder_records)
    if (!record.entries) relative.insert(folder);
  std::vector<std::string> full;
  full.reserve(relative.size());
  for (const RelPath &folder : relative) {
    std::string path = join_path(library.root, folder.text());
    if (!is_book_folder(path)) return std::nullopt;
    full.push_back(std::move(path));
  }
  return full;
}

}  // namespace

struct RefreshReadsAhead::Work {
  explicit Work(const std::string &root)
      : root(root),
        found([root] { return find_folders(root); }),
        index([root] { return read_index_file_for_reread(root, false, IndexStamp{}); }) {}
  std::string root;
  WorkBeside<FoundFolders> found;
  WorkBeside<IndexFileRead> index;  // read as by a library that has not read it yet
};

RefreshReadsAhead::RefreshReadsAhead(std::string root) : work_(std::make_unique<Work>(root)) {}
RefreshReadsAhead::~RefreshReadsAhead() = default;

namespace {

// The refresh, with what was read ahead of it (when anything was) and, for
// a refresh of named folders, the book folders to list; the index written
// as `index_write` says.
std::expected<void, format::FormatError> refresh_with(LibraryModel &library, RefreshScope scope,
                                                      std::unique_ptr<RefreshReadsAhead::Work> early,
                                                      std::optional<std::vector<std::string>> named,
                                                      IndexWrite index_write) {
  auto whole = start_trace_span([&] {
    if (named) return "refreshing (" + std::to_string(named->size()) + " book folders)";
    return "refreshing (" + std::string(refresh_scope_name(scope)) + ")";
  });
  // Taken now: it is kept again at the end only if this refresh holds to it.
  std::optional<LibraryModel::KeptWalk> kept = std::exchange(library.kept_walk, std::nullopt);
  if (!kept) named.reset();

  // Reading the folders and, on a first read, the index file needs nothing
  // of what the steps before their results are used change, so both go on
  // beside those steps (or were started before them); the results are handed
  // back whole. The covers cache is listed there too: the refresh itself
  // changes that folder only by forgetting a cached cover, which the listing
  // is then taken again for.
  const std::string root = library.root;
  const std::size_t covers_held = library.cover_files.size();
  // Named folders stand for the walk, which the work beside then leaves out.
  const bool walked_beside = !named;
  std::optional<WorkBeside<FoundFolders>> found_now;
  if (named)
    found_now.emplace([root] { return FoundFolders{LibraryTree{}, stored_covers(root)}; });
  else if (!early)
    found_now.emplace([root] { return find_folders(root); });
  WorkBeside<FoundFolders> &found = early ? early->found : *found_now;
  // A file read before is merged with what the library holds at this point,
  // so it is taken in here; one read for the first time replaces the index
  // in memory whole, which the refresh first needs after reading the book
  // folders.
  IndexReread reread;
  std::optional<WorkBeside<IndexFileRead>> first_index_read;
  WorkBeside<IndexFileRead> *index_read = nullptr;
  if (index_read_before(library)) {
    reread = reread_index_file(library);
  } else if (early) {
    index_read = &early->index;
  } else {
    first_index_read.emplace([root, held = library.index_stamp] { return read_index_file_for_reread(root, false, held); });
    index_read = &*first_index_read;
  }

  start_issue_list(library);
  library.refused_book_files.clear();
  library.refused_edition_files.clear();

  bool state_changed = false;
  {
    auto span = start_trace_span([] { return "reading the library's logs"; });
    LibraryState state = fold_events_into_state(read_folder_logs(library, library.root));
    finish_trace_span(std::move(span));
    state_changed = state != library.state;
    if (state.merge_redirects != library.state.merge_redirects || state.deleted_books != library.state.deleted_books)
      scope = RefreshScope::Everything;
    library.state = std::move(state);
  }

  const bool everything = scope == RefreshScope::Everything;
  if (everything) {
    library.book_issues.clear();
    library.held_back_book_files.clear();
    library.held_back_edition_files.clear();
    library.last_full_check = monotonic_now();
  }

  FoundFolders folders;
  // Every folder is read after all: it is found by a walk.
  if (named && everything) named.reset();
  if (named) {
    // The covers cache, listed beside, is first needed after the index.
    folders.tree = std::move(kept->outside);
  } else {
    auto span = start_trace_span([] { return "finding the book folders"; });
    folders = found.take();
    if (!walked_beside) folders.tree = walk_library_tree(root);
    finish_trace_span(std::move(span));
  }
  LibraryTree &tree = folders.tree;
  // Whether nothing this refresh does changes what its walk found.
  bool tree_as_walked = true;
  for (const UnreadableFolder &folder : tree.unreadable_folders)
    add_unreadable_issue(library, folder.path, format::FormatError::io(folder.path, folder.error));
  std::vector<LibraryIssue> walk_issues = walk_issues_of(library, tree);
  // Of named folders only their records are taken: the others stay as they are.
  std::map<RelPath, FolderRecord> previous;
  if (named) {
    for (const std::string &folder : *named)
      if (auto record = library.folder_records.extract(RelPath::from_text(library_relative_path(library, folder))))
        previous.insert(std::move(record));
  } else {
    previous = std::exchange(library.folder_records, {});
  }

  ChangedFolders read;
  {
    auto span = start_trace_span([] { return "reading the book folders that changed"; });
    read = read_changed_folders_in_threads(library, named ? *named : tree.book_folders, previous, everything);
    finish_trace_span(std::move(span));
  }

  if (index_read) reread = take_in_index_file(library, index_read->take());
  std::set<BookId> index_touched = reread.touched;
  std::set<BookId> copies_touched = merge_index_conflict_copies(library);
  index_touched.insert(copies_touched.begin(), copies_touched.end());

  // The books to settle again: those of the folders read or gone, and those
  // no folder names any longer. Each record's book is followed through the
  // merges once; the books are gathered in lists and sorted, not looked up.
  auto book_of = [&](const FolderRecord &record) { return folder_book(library.state, record); };
  auto sort_once = [](std::vector<BookId> &ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  };
  // Every record's folder with its book and what reading it gave (none for
  // a folder not read), in folder-path order.
  using ReadState = std::map<RelPath, ReadBook>::iterator;
  struct Record {
    const RelPath *folder;
    std::optional<BookId> id;
    ReadState state;
  };
  std::vector<Record> records;
  records.reserve(library.folder_records.size());
  std::vector<BookId> wanted;
  wanted.reserve(library.folder_records.size() + previous.size());
  {
    // The folders read are among the records' folders, in the same order.
    auto state = read.states.begin();
    for (const auto &[folder, record] : library.folder_records) {
      const std::optional<BookId> id = book_of(record);
      while (state != read.states.end() && state->first < folder) ++state;
      const bool was_read = state != read.states.end() && state->first == folder;
      records.push_back(Record{&folder, id, was_read ? state : read.states.end()});
      if (id && was_read) wanted.push_back(*id);
    }
  }
  for (const auto &[folder, record] : previous)
    if (auto id = book_of(record)) wanted.push_back(*id);
  {
    std::vector<BookId> named;
    named.reserve(records.size());
    for (const Record &record : records)
      if (record.id) named.push_back(*record.id);
    sort_once(named);
    auto next = named.begin();
    for (const auto &[id, book] : library.books) {
      while (next != named.end() && *next < id) ++next;
      if (next == named.end() || *next != id) wanted.push_back(id);
    }
  }
  sort_once(wanted);
  std::set<BookId> interest(wanted.begin(), wanted.end());
  // The folders of the books of interest, sorted by book, each book's in
  // path order. They are kept in the library's records, which nothing
  // changes until the checks are done.
  std::vector<Record> of_interest;
  of_interest.reserve(records.size());
  for (const Record &record : records)
    if (record.id && std::binary_search(wanted.begin(), wanted.end(), *record.id)) of_interest.push_back(record);
  std::stable_sort(of_interest.begin(), of_interest.end(), [](const Record &a, const Record &b) { return *a.id < *b.id; });
  BookFolders folders_of;
  folders_of.reserve(of_interest.size());
  for (const Record &record : of_interest) folders_of.emplace_back(*record.id, record.folder);
  auto next_folder = of_interest.begin();

  // The books held after settling, in ascending order.
  std::vector<BookId> to_check;
  to_check.reserve(wanted.size());
  // The candidates of one book after another, in one list whose room is
  // kept from book to book.
  std::vector<Book> candidates;
  library.books_found_in_several_folders.clear();
  for (const BookId &id : wanted) {
    // The former record stays in its node, which takes the settled book.
    auto former = library.books.extract(id);
    library.book_issues.erase(id);
    library.missing.erase({id, std::nullopt});
    // The books come in ascending order, as the folders of interest do.
    while (next_folder != of_interest.end() && *next_folder->id < id) ++next_folder;
    const auto first_folder = next_folder;
    while (next_folder != of_interest.end() && *next_folder->id == id) ++next_folder;
    const std::span<const Record> folders(first_folder, next_folder);
    if (!folders.empty()) {
      candidates.clear();
      candidates.reserve(folders.size());
      // A node a folder's book was read into, to hold the settled book when
      // the library held none under its id.
      std::optional<std::map<BookId, Book>::node_type> spare;
      for (const Record &record : folders) {
        const RelPath &folder = *record.folder;
        if (const ReadState state = record.state; state != read.states.end()) {
          candidates.push_back(std::move(state->second.book()));
          if (!spare) spare = std::move(state->second.node);
          candidates.back().folder = folder.text();
        } else {
          candidates.push_back(read_candidate_now(library, folder));
        }
      }
      const std::size_t mark = library.issues.size();
      if (folders.size() > 1) library.books_found_in_several_folders.insert(id);
      // Settling a book from several folders may move files between them and
      // empty and remove some; a deleted book's folders go, a restored
      // book's event is recorded. What the walk found stands while settling
      // wrote nothing.
      const std::uint64_t writes_before = library_writes_asked_on_this_thread();
      std::optional<Book> settled = resolve_book_folders(library, id, std::move(candidates));
      if (library_writes_asked_on_this_thread() != writes_before) tree_as_walked = false;
      // A folder without logs found holding the book's files was put before
      // its own (a main folder chosen among the book's own folders leaves
      // the walk as it was).
      if (settled && std::ranges::none_of(folders, [&](const Record &record) {
            return settled->folder == record.folder->view();
          }))
        tree_as_walked = false;
      if (settled) {
        if (!former && spare) {
          former = std::move(*spare);
          former.key() = id;
        }
        if (former) {
          former.mapped() = std::move(*settled);
          // The books come in ascending order, mostly after every book held.
          auto put = library.books.insert(library.books.end(), std::move(former));
          if (former) put->second = std::move(former.mapped());
        } else {
          library.books.insert_or_assign(id, std::move(*settled));
        }
        to_check.push_back(id);
      }
      move_issues_since(library, mark, id);
    } else if (former && had_any(library, former.mapped()) && !library.state.deleted_books.contains(id)) {
      library.missing[{id, std::nullopt}] = former.mapped().folder;
    }
  }

  // What the folders gave is taken; its emptied records go at once, not one
  // by one as they were taken.
  read.states.clear();

  // Books that only the index still knows, whose files this machine had seen.
  // Both are in identifier order, so a book not merged away is looked for
  // by walking the books along with the index.
  auto held = library.books.begin();
  for (const auto &[id, entry] : library.index.books) {
    const BookId resolved = resolve_book_id(library.state, id);
    if (resolved == id) {
      while (held != library.books.end() && held->first < id) ++held;
      if (held != library.books.end() && held->first == id) continue;
    } else if (library.books.contains(resolved)) {
      continue;
    }
    bool seen = std::any_of(entry.editions.begin(), entry.editions.end(),
                            [&](const auto &edition) { return library.had_files.contains(edition.first); });
    if (seen) library.missing.try_emplace({id, std::nullopt}, entry.path);
  }
  std::erase_if(library.missing,
                [&](const auto &entry) { return library.state.deleted_books.contains(entry.first.first); });

  // An edition file that arrived in a folder its book has left goes to the
  // book, and is checked with it; so does a Book.md or Edition.md, before
  // the book's own files are checked.
  BroughtEditionFiles brought =
      bring_stranded_edition_files(library, tree.folders_without_app_folder, tree.epub_files);
  brought.to_check.insert(brought.books.begin(), brought.books.end());
  for (const BookId &id : brought.to_check) {
    auto at = std::lower_bound(to_check.begin(), to_check.end(), id);
    if (at == to_check.end() || *at != id) to_check.insert(at, id);
    interest.insert(id);
  }
  std::set<std::string> emptied = carry_stranded_view_files(library, tree.folders_without_app_folder);
  emptied.merge(brought.emptied);
  if (!emptied.empty() || !brought.books.empty()) tree_as_walked = false;
  if (!emptied.empty()) {
    std::set<std::string> gone;
    for (const std::string &folder : emptied) gone.insert(library_relative_path(library, folder));
    std::erase_if(walk_issues, [&](const LibraryIssue &issue) {
      return issue.kind == LibraryIssueKind::MissingAppFolder && gone.contains(issue.path);
    });
  }

  {
    auto span = start_trace_span([&] { return "checking " + std::to_string(to_check.size()) + " books' files"; });
    check_book_files(library, to_check, folders_of);
    finish_trace_span(std::move(span));
  }

  for (const auto &[folder, record] : library.folder_records)
    library.issues.insert(library.issues.end(), record.logs.issues.begin(), record.logs.issues.end());
  for (const auto &[id, issues] : library.book_issues)
    library.issues.insert(library.issues.end(), issues.begin(), issues.end());
  for (const auto &[key, path] : library.missing) {
    LibraryIssue issue = issue_of(LibraryIssueKind::Missing, path);
    issue.book = key.first;
    issue.edition = key.second;
    library.issues.push_back(std::move(issue));
  }
  library.issues.insert(library.issues.end(), walk_issues.begin(), walk_issues.end());

  interest.insert(index_touched.begin(), index_touched.end());
  std::set<BookId> unparked = unpark_index_books(library);
  interest.insert(unparked.begin(), unparked.end());

  const bool old_index = library.index.version == 0;
  {
    auto span = start_trace_span([] { return "updating the index"; });
    update_index(library, interest, everything, index_write);
    finish_trace_span(std::move(span));
  }
  // The cover cache folder as it is now, which the launch cache's cover
  // sources must agree with before they are relied on.
  if (named) folders.covers = found.take().covers;
  if (library.cover_files.size() != covers_held) folders.covers = stored_covers(library.root);
  library.cover_files = std::move(folders.covers);
  take_launch_covers(library);
  write_launch_cache(library, false);

  if (everything || old_index || reread.fresh || state_changed) library.held_back.clear();
  for (const BookId &id : interest) library.held_back.erase(id);

  library.changed_books.clear();
  // In order: each goes last, where the hint puts it at once.
  for (const BookId &id : interest)
    if (library.books.contains(id)) library.changed_books.insert(library.changed_books.end(), id);
  find_edition_covers(library, std::nullopt);

  if (tree_as_walked) {
    tree.book_folders.clear();
    library.kept_walk = LibraryModel::KeptWalk{std::move(tree), library.last_sequence};
  }
  finish_trace_span(std::move(whole));
  return {};
}

}  // namespace

std::expected<void, format::FormatError> refresh_library(LibraryModel &library, RefreshScope scope) {
  return refresh_library(library, scope, nullptr);
}

std::expected<void, format::FormatError> refresh_library(LibraryModel &library, RefreshScope scope,
                                                         RefreshReadsAhead *ahead) {
  std::unique_ptr<RefreshReadsAhead::Work> early;
  if (ahead != nullptr && ahead->work_ && ahead->work_->root == library.root) early = std::move(ahead->work_);
  return refresh_with(library, scope, std::move(early), std::nullopt, IndexWrite::Now);
}

std::expected<void, format::FormatError> refresh_book_folders(LibraryModel &library,
                                                              const std::vector<std::string> &folders,
                                                              std::uint64_t since) {
  std::optional<std::vector<std::string>> listed;
  if (library.kept_walk && library.kept_walk->sequence == since) listed = folders_to_list(library, folders);
  // The index is written when the library is let go, beside the launch
  // cache, which the change rewrites then too.
  return refresh_with(library, RefreshScope::Changed, nullptr, std::move(listed), IndexWrite::AtLetGo);
}

}  // namespace quelp::core
