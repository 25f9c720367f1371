#include "core/library/open/multi_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "core/library/model/apply.h"
#include "core/library/open/book_checks.h"
#include "core/library/files/book_file_ahead.h"
#include "core/library/files/edition_locate.h"
#include "core/library/read/folder_logs.h"
#include "core/library/read/folder_walk.h"
#include "core/library/disk/fs.h"
#include "core/library/disk/walk.h"
#include "core/library/model/journal.h"
#include "core/library/model/library_events.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/naming.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/event_line.h"
#include "format/conflict.h"
#include "format/edition_file.h"
#include "format/event_log.h"
#include "format/unicode.h"

namespace quelp::core {

using format::EventKind;

bool candidate_holds_editions(std::string_view root, const Book &candidate) {
  return book_files_present(root, candidate);
}

namespace {

// Orders the candidates as order_candidates does and gives, for each in its
// new place, whether its folder holds editions.
std::vector<bool> order_tested(std::vector<Book> &candidates, std::string_view root) {
  std::vector<std::pair<bool, Book>> tested;
  tested.reserve(candidates.size());
  for (Book &candidate : candidates) {
    bool holds = candidate_holds_editions(root, candidate);
    tested.emplace_back(holds, std::move(candidate));
  }
  std::stable_partition(tested.begin(), tested.end(), [](const auto &one) { return one.first; });
  std::vector<bool> holds;
  for (std::size_t i = 0; i < tested.size(); ++i) {
    candidates[i] = std::move(tested[i].second);
    holds.push_back(tested[i].first);
  }
  return holds;
}

}  // namespace

void order_candidates(std::vector<Book> &candidates, std::string_view root) { order_tested(candidates, root); }

std::vector<std::string> folders_holding_editions(std::vector<Book> candidates, std::string_view root) {
  std::vector<std::string> folders;
  for (Book &candidate : candidates)
    if (candidate_holds_editions(root, candidate)) folders.push_back(std::move(candidate.folder));
  return folders;
}

std::vector<std::size_t> folders_left_by_merges(const std::vector<Book> &candidates, const Book &reference,
                                                BookId id, const DeviceId &device, const LibraryState &state) {
  std::vector<std::size_t> left;
  const RelPath reference_folder = RelPath::from_text(reference.folder);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Book &candidate = candidates[i];
    if (RelPath::from_text(candidate.folder) == reference_folder) continue;
    // A folder whose logs were started for the book itself is one of its
    // own (a kept book's folder holds the lines its merges moved in, and a
    // rename leaves the old folder to another device's late lines), never
    // one a merge left.
    if (candidate.own_ids.contains(id)) continue;
    for (const BookId &imported : candidate.own_ids) {
      if (imported == id) continue;
      BookId current = imported;
      std::set<BookId> visited{current};
      for (auto next = state.merge_redirects.find(current); next != state.merge_redirects.end();
           next = state.merge_redirects.find(current)) {
        if (!visited.insert(next->second).second) break;
        current = next->second;
      }
      auto merged_by = state.merged_by.find(imported);
      if (current == id && merged_by != state.merged_by.end() && merged_by->second == device) {
        left.push_back(i);
        break;
      }
    }
  }
  return left;
}

namespace {

// The logs of the folders (full paths), joined in order, folded into a book
// for `folder`. Their problems are dropped: the folders' records hold them.
Book fold_folders(LibraryModel &library, const std::vector<std::string> &folders, std::string folder) {
  std::vector<EventLine> events;
  std::vector<LibraryIssue> ignored;
  for (const std::string &full : folders) {
    std::vector<EventLine> more = read_folder_logs(library, full, ignored);
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  format::order_and_remove_repeats(events);
  Book book = empty_book(std::move(folder));
  for (const EventLine &event : events) apply_book_event(book, event);
  return book;
}

std::pair<std::string_view, std::string_view> split_first(std::string_view path) {
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

bool path_exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void add_issue(LibraryModel &library, LibraryIssueKind kind, std::string path, std::vector<std::string> details,
               std::optional<BookId> book) {
  LibraryIssue issue;
  issue.kind = kind;
  issue.path = std::move(path);
  issue.details = std::move(details);
  issue.book = book;
  library.issues.push_back(std::move(issue));
}

// Appends events of book `id` to this device's log in the folder `full`, in
// one write, the log started for the book when it is missing; the book's
// state comes from its folders' logs once it is settled.
std::expected<void, format::FormatError> record_in_folder(LibraryModel &library, BookId id, const std::string &full,
                                                          std::vector<format::Event> payloads) {
  auto root = model_library_root(library);
  if (!root) return std::unexpected(std::move(root).error());
  auto hold = root->lock->hold();
  if (!hold) return std::unexpected(std::move(hold).error());
  const std::string log = book_log_path(library, full);
  if (!path_exists(log))
    if (auto started = append_log_event(library, log, format::make_event<EventKind::LogStarted>(format::LogStarted{id}));
        !started)
      return std::unexpected(std::move(started).error());
  auto written = append_log_events(library, log, std::move(payloads));
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

std::expected<void, format::FormatError> record_in_folder(LibraryModel &library, BookId id, const std::string &full,
                                                          format::Event payload) {
  std::vector<format::Event> payloads;
  payloads.push_back(std::move(payload));
  return record_in_folder(library, id, full, std::move(payloads));
}

// A merge records the merge, then each edition's move into the kept book
// with its new name, then moves the files. Cut short between the two by
// the command of this device that the open found noted (merge_cut_short),
// it leaves editions of the merged book in its folder `left` with no move
// recorded, where the kept book `id` (in `main`) may hold their edition
// folders' names already. Each is recorded moved now as the merge records
// it, in this device's log in `left` and in one write: an edition with a
// file in an edition folder under the first free name of that folder in
// the main one (beside its entries and the folders the moves recorded
// already give), one without a file as it is. The files then move as those
// of any move recorded. A merge this device only took in from another
// device's folders has no note, and its folders are left as they are: the
// editions there may have been removed or moved since by that device.
// `left` is folded again when anything was recorded.
void record_moves_a_merge_left(LibraryModel &library, BookId id, const Book &main, Book &left) {
  if (!library.merge_cut_short) return;
  const BookId merged = library.merge_cut_short->from;
  if (library.merge_cut_short->into != id || resolve_book_id(library.state, merged) != id ||
      !left.own_ids.contains(merged) || left.editions.empty())
    return;
  const std::string main_folder = join_path(library.root, main.folder);
  const std::string left_folder = join_path(library.root, left.folder);
  std::vector<std::string> in_use = list_sibling_names(main_folder);
  for (const auto &[eid, edition] : fold_folders(library, {main_folder, left_folder}, main.folder).editions)
    if (edition.file && !left.editions.contains(eid))
      in_use.push_back(format::to_nfc(split_first(*edition.file).first));
  bool recorded = false;
  for (const auto &[eid, edition] : left.editions) {
    if (main.editions.contains(eid)) continue;  // the main folder's logs have it moved already
    std::vector<format::Event> events;
    events.push_back(format::make_event<EventKind::EditionMoved>(format::EditionMoved{eid, id}));
    if (edition.file) {
      auto [sub, rest] = split_first(*edition.file);
      // A file lying in the book folder itself stays: the merge would give
      // it an edition folder of its own, which nothing here plans.
      if (rest.empty() || !format::is_edition_file_name(*edition.file)) continue;
      const std::string taken = free_edition_folder_name(sub, in_use);
      in_use.push_back(format::to_nfc(taken));
      if (taken != sub) {
        format::EditionUpdated updated;
        updated.id = eid;
        updated.file = taken + "/" + std::string(rest);
        events.push_back(format::make_event<EventKind::EditionUpdated>(std::move(updated)));
      }
    }
    if (record_io_problem(library, book_log_path(library, left_folder),
                          record_in_folder(library, merged, left_folder, std::move(events))))
      recorded = true;
    else
      library.merge_cut_short->unrecorded = true;
  }
  if (recorded) {
    Book refolded = fold_folders(library, {left_folder}, left.folder);
    refolded.other_folders = std::move(left.other_folders);
    left = std::move(refolded);
  }
}

// Moves into the main folder `main` of book `id` the edition subfolders that
// a merge made on this device left in `left` (both relative to the root),
// recording first the moves a merge of this device's command left
// unrecorded.
void move_files_left_by_merge(LibraryModel &library, BookId id, const Book &main, Book &left) {
  record_moves_a_merge_left(library, id, main, left);
  const std::string main_folder = join_path(library.root, main.folder);
  const std::string left_folder = join_path(library.root, left.folder);
  const LibraryRoot root{library.root};
  Book joined = fold_folders(library, {main_folder, left_folder}, main.folder);
  for (const auto &[eid, edition] : joined.editions) {
    if (left.editions.contains(eid) || !edition.file) continue;
    if (!format::is_edition_file_name(*edition.file)) continue;  // never let a logged name out of the folder
    if (present_or_in_icloud(main_folder, *edition.file)) continue;
    std::optional<std::string> found;
    if (present_or_in_icloud(left_folder, *edition.file)) {
      found = *edition.file;
    } else {
      for (const std::string &name : edition.former_names)
        if (format::is_edition_file_name(name) && present_or_in_icloud(left_folder, name)) {
          found = name;
          break;
        }
    }
    if (!found) continue;
    auto [found_sub, found_rest] = split_first(*found);
    auto [sub, rest] = split_first(*edition.file);
    if (found_rest.empty() || rest.empty() || path_exists(join_path(main_folder, sub))) continue;
    const std::string from = resolve_path_spelling(left_folder, found_sub);
    const std::string to = join_path(main_folder, sub);
    if (!record_io_problem(library, join_path(left_folder, *found), guarded_rename_no_replace(root, from, to)))
      continue;
    if (!names_equal_normalized(found_rest, rest)) {
      record_io_problem(library, join_path(left_folder, *found),
                        guarded_rename_no_replace(root, resolve_path_spelling(to, found_rest), join_path(to, rest)));
    }
  }
  // The merge ends by taking the merged book's Book.md away; one left as
  // this library wrote it goes now. One edited since stays for the person,
  // and so does one the kept book wrote: the folder is the kept book's
  // own, renamed by another device and holding a log the merge moved. One
  // written later than any Book.md of the kept book is the last the joined
  // logs record, which its absence would read as deleted by the person: it
  // goes to the kept book's folder, as a retired folder's view file does.
  const std::string book_file = join_path(left_folder, "Book.md");
  auto written = left.files_by_name.find("Book.md");
  auto kept_written = main.files_by_name.find("Book.md");
  if (written != left.files_by_name.end() && path_exists(book_file))
    if (auto hash = hash_file(book_file); hash && written->second.hashes.contains(*hash) &&
                                          (kept_written == main.files_by_name.end() ||
                                           !kept_written->second.hashes.contains(*hash))) {
      if (kept_written == main.files_by_name.end() || kept_written->second.written < written->second.written)
        carry_view_file(library, book_file, join_path(main_folder, "Book.md"));
      else
        record_io_problem(library, book_file, remove_library_file(root, book_file));
    }
}

// "{stem}.{n}.{extension}" for n = 2, 3, ... : the first name not taken in
// `folder`.
std::string free_log_name(const std::string &folder, std::string_view name) {
  if (!path_exists(join_path(folder, name))) return std::string(name);
  std::size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = std::string(stem) + "." + std::to_string(n) + "." + std::string(extension);
    if (!path_exists(join_path(folder, candidate))) return candidate;
  }
}

}  // namespace

// "{stem}.sync-conflict-{YYYYMMDD}-{HHMMSS}-{device}.{extension}" for a view
// file of `folder` that another folder of the book held, the time the file's
// own (UTC), in the form syncing services give the copies they keep; a
// number follows the time when that name is taken.
std::string free_conflict_name(const std::string &folder, std::string_view name, const std::string &from,
                               const DeviceId &device) {
  struct stat st;
  std::time_t when = ::stat(from.c_str(), &st) == 0 ? st.st_mtim.tv_sec : std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = std::string(stem) + ".sync-conflict-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") +
                            "-" + device.text() + std::string(extension);
    if (!path_exists(join_path(folder, candidate))) return candidate;
  }
}

// Carries a view file of a folder being retired (`from`) to `to` in the
// main folder: into place when the main folder has none, else beside it as
// a conflict copy, which the reading of view files settles as any other
// copy. Tells whether the file is out of the retired folder.
bool carry_view_file(LibraryModel &library, const std::string &from, const std::string &to) {
  if (!path_exists(from)) return true;
  const LibraryRoot root{library.root};
  const std::filesystem::path target(to);
  const std::string target_folder = target.parent_path().string();
  const std::string name = target.filename().string();
  std::string placed = to;
  if (exists_or_in_icloud(target_folder, name))
    placed = join_path(target_folder, free_conflict_name(target_folder, name, from, library.device));
  FsResult moved = create_library_dir(root, target_folder);
  if (moved) moved = guarded_rename_no_replace(root, from, placed);
  return record_io_problem(library, from, moved);
}

namespace {

// Carries the conflict copies of `name` that lie in the folder `from` (a
// folder being retired) beside `to_file` in the main folder, each under a
// name of this device's (free_conflict_name): the copy of a file left
// behind would be left where nothing reads it, holding what the person may
// still need, and beside the main folder's own file its time and bytes are
// all it says. `skip` tells which to leave. Tells whether every copy was
// carried.
template <class Skip>
bool carry_conflict_copies(LibraryModel &library, const std::string &from, const std::string &name,
                           const std::string &to_file, Skip skip) {
  const std::vector<std::string> names{name};
  std::vector<std::string> copies;
  FolderListing listing(from);
  while (auto entry = listing.next())
    if (format::original_name_of_conflict_copy(entry->name, names) && is_regular_file_following_links(entry->path) &&
        !skip(entry->path))
      copies.push_back(entry->path);
  std::ranges::sort(copies);
  const LibraryRoot root{library.root};
  const std::filesystem::path target(to_file);
  const std::string folder = target.parent_path().string();
  bool all_carried = true;
  for (const std::string &copy : copies) {
    FsResult moved = create_library_dir(root, folder);
    if (moved)
      moved = guarded_rename_no_replace(
          root, copy, join_path(folder, free_conflict_name(folder, target.filename().string(), copy, library.device)));
    if (!record_io_problem(library, copy, moved)) all_carried = false;
  }
  return all_carried;
}

// Whether the Edition.md at `path` shows an annotation that `main` records
// on an edition other than `edition`.
bool shows_another_editions_annotation(const Book &main, EditionId edition, const std::string &path) {
  auto text = read_regular_file(path, small_file_cap);
  if (!text) return false;
  return std::ranges::any_of(format::parse_annotation_section(*text).annotations, [&](const format::AnnotationAnchor &shown) {
    auto annotation = main.annotations.find(shown.id);
    return annotation != main.annotations.end() && annotation->second.edition != edition;
  });
}

// Carries the Book.md and the Edition.md files of `rest`, a folder of the
// book that holds none of its editions, into the main folder `main`: a view
// file is never left behind where the next reading would take the book's
// own as deleted. An Edition.md goes to where the main folder keeps its
// edition, found by the edition's ID; one of an edition the main folder
// doesn't know stays. Tells whether every file was carried.
bool carry_view_files(LibraryModel &library, const Book &main, const Book &rest) {
  const std::string main_full = join_path(library.root, main.folder);
  const std::string rest_full = join_path(library.root, rest.folder);
  bool all_carried =
      carry_view_file(library, join_path(rest_full, "Book.md"), join_path(main_full, "Book.md"));
  if (!carry_conflict_copies(library, rest_full, "Book.md", join_path(main_full, "Book.md"),
                             [](const std::string &) { return false; }))
    all_carried = false;
  for (const auto &[eid, kept] : main.editions) {
    if (!kept.file || !format::is_edition_file_name(*kept.file)) continue;
    // Where the retired folder may hold the edition's Edition.md: under the
    // name its own logs give the edition's file, or, when they no longer
    // name the edition (its log of the edition went first), under any name
    // the main folder's logs know for it.
    std::set<std::string> names;
    // Whether the retired folder's logs give another of its editions an
    // Edition.md at the same place (one a merge brought into the book under
    // another name).
    auto another_edition_holds = [&](const std::string &name) {
      return std::ranges::any_of(rest.editions, [&](const auto &other) {
        return other.first != eid && other.second.file &&
               format::edition_md_path(*other.second.file) == format::edition_md_path(name);
      });
    };
    if (auto own = rest.editions.find(eid); own != rest.editions.end() && own->second.file) {
      names.insert(*own->second.file);
    } else {
      if (!another_edition_holds(*kept.file)) names.insert(*kept.file);
      for (const std::string &former : kept.former_names)
        if (!another_edition_holds(former)) names.insert(former);
    }
    const std::string to = join_path(main_full, format::edition_md_path(*kept.file));
    const bool named_by_rest = rest.editions.contains(eid);
    for (const std::string &name : names) {
      if (!format::is_edition_file_name(name)) continue;
      const std::string from = join_path(rest_full, format::edition_md_path(name));
      // A name the retired folder's logs don't give the edition, or give
      // another of its editions too, may be another edition's, the edition
      // folders of two books joined by a merge sharing a name (the merge's
      // move of the one brought in recorded in a log that left the folder):
      // the file shows whose annotations it holds.
      const bool shared = !named_by_rest || another_edition_holds(name);
      auto anothers = [&](const std::string &path) {
        return shared && shows_another_editions_annotation(main, eid, path);
      };
      const std::string subfolder = std::filesystem::path(from).parent_path().string();
      if (!carry_conflict_copies(library, subfolder, "Edition.md", to, anothers)) all_carried = false;
      if (!path_exists(from) || anothers(from)) continue;
      // Its bytes, when they are a version the edition's logs record: this
      // device then has that version in place, as if it had read it there.
      std::optional<std::string> recorded;
      if (auto written = main.files_by_edition.find(eid); written != main.files_by_edition.end() && !path_exists(to))
        if (auto hash = hash_file(from); hash && written->second.hashes.contains(*hash)) recorded = *hash;
      if (!carry_view_file(library, from, to)) {
        all_carried = false;
        continue;
      }
      if (recorded && !path_exists(from)) library.edition_files_seen[eid] = *recorded;
      // The edition's subfolder goes with the folder when nothing else is in it.
      std::error_code ignored;
      if (subfolder != rest_full && std::filesystem::is_empty(subfolder, ignored))
        guarded_remove_dir(LibraryRoot{library.root}, subfolder);
    }
  }
  return all_carried;
}

// Whether a folder holding none of the book's editions under the names its
// own logs give them holds an edition file all the same: a file in one of
// its edition folders that is no Edition.md (nor a copy of one). Another
// device renamed the book into this folder and moved this device's log
// with it; the log of the rename is still on its way.
bool holds_unnamed_edition_file(const std::string &folder) {
  FolderListing listing(folder);
  while (auto entry = listing.next()) {
    if (entry->name.starts_with('.') || !is_edition_folder_name(entry->name)) continue;
    FolderListing inner(entry->path);
    while (auto file = inner.next()) {
      if (file->name.starts_with('.') || file->name.ends_with(".md")) continue;
      struct stat st;
      if (::lstat(file->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
  }
  return false;
}

// Whether the folder holds an Edition.md where two editions of `named` keep
// theirs (a merge on another device moved one of them into an edition
// folder of its own, and the log lines that tell are still on their way):
// whose it is, only those lines can tell.
bool holds_edition_md_of_two_editions(const Book &named, const std::string &folder) {
  std::map<std::string, int> editions_at;
  for (const auto &[eid, edition] : named.editions)
    if (edition.file && format::is_edition_file_name(*edition.file)) ++editions_at[format::edition_md_path(*edition.file)];
  return std::ranges::any_of(editions_at, [&](const auto &at) {
    return at.second > 1 && path_exists(join_path(folder, at.first));
  });
}

// Moves the logs, covers and view files of `rest` (a folder without
// editions) into the main folder and retires it when every move worked; the
// view files go where `named` (the main folder, with the editions the logs
// of all the book's folders give it) keeps their editions. Tells whether a
// log moved.
bool empty_into_main(LibraryModel &library, const Book &main_book, const Book &rest_book, const Book &named) {
  const std::string &main = main_book.folder;
  const std::string &rest = rest_book.folder;
  const std::string main_app = join_path(join_path(library.root, main), ".quelp");
  const std::string rest_full = join_path(library.root, rest);
  const std::string rest_app = join_path(rest_full, ".quelp");
  const LibraryRoot root{library.root};
  auto logs = format::list_event_log_files(rest_full);
  if (!logs) {
    add_issue(library, LibraryIssueKind::Unreadable, rest, {format::display_format_error(logs.error())}, {});
    return false;
  }
  bool all_moved = true;
  bool log_moved = false;
  {
    const std::string covers = join_path(rest_app, "covers");
    const std::string main_covers = join_path(main_app, "covers");
    FolderListing listing(covers);
    while (auto entry = listing.next()) {
      const std::string target = join_path(main_covers, entry->name);
      if (path_exists(target)) continue;  // the same cover is there; it goes with the folder
      FsResult moved = create_library_dir(root, main_covers);
      if (moved) moved = guarded_rename_no_replace(root, entry->path, target);
      if (!record_io_problem(library, entry->path, moved)) all_moved = false;
    }
  }
  for (const std::filesystem::path &log : *logs) {
    const std::string from = log.string();
    const std::string name = log.filename().string();
    FsResult moved = create_library_dir(root, main_app);
    if (moved) moved = guarded_rename_no_replace(root, from, join_path(main_app, free_log_name(main_app, name)));
    if (record_io_problem(library, from, moved))
      log_moved = true;
    else
      all_moved = false;
  }
  if (!carry_view_files(library, named, rest_book)) all_moved = false;
  if (all_moved) remove_book_folder(library, rest);
  return log_moved;
}


// The hashes the library recorded for the edition's file: the current one
// and each rewrite's before and after.
std::set<std::string> recorded_hashes(const Edition &edition) {
  std::set<std::string> hashes;
  if (edition.hash) hashes.insert(*edition.hash);
  for (const AppliedChanges &applied : edition.applied_changes) {
    hashes.insert(applied.base);
    hashes.insert(applied.hash);
  }
  return hashes;
}

// The hash of the edition file `name` in `folder` (full path), when it is
// there.
std::optional<std::string> hash_in(const std::string &folder, const std::string &name) {
  if (!format::is_edition_file_name(name) || !present_or_in_icloud(folder, name)) return std::nullopt;
  auto hash = hash_edition_content_traced(resolve_path_spelling(folder, name));
  if (!hash) return std::nullopt;
  return *hash;
}

// The hash of the candidate's file of an edition, when it is in the
// candidate's folder.
std::optional<std::string> held_file_hash(const LibraryModel &library, const Book &candidate, const Edition &edition) {
  if (!edition.file) return std::nullopt;
  return hash_in(join_path(library.root, candidate.folder), *edition.file);
}

// Of the candidates holding editions (`holds`), those that hold only earlier
// rewrites of editions whose current file another candidate holds: stale
// copies of the book's folder left by two devices renaming it each its own
// way. Gives, for each, the edition files it holds; sets `current` to the
// position of a candidate that holds a current file, if any.
std::map<std::size_t, std::vector<std::pair<EditionId, std::string>>> find_stale_copies(
    const LibraryModel &library, const std::vector<Book> &candidates, const std::vector<bool> &holds,
    const Book &joined, std::optional<std::size_t> &current) {
  struct Held {
    std::vector<std::pair<EditionId, std::string>> files;  // edition, the candidate's file name
    bool stale = true;
  };
  std::vector<Held> held(candidates.size());
  std::set<EditionId> current_somewhere;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!holds[i]) continue;
    for (const auto &[eid, edition] : candidates[i].editions) {
      auto whole = joined.editions.find(eid);
      std::optional<std::string> hash = held_file_hash(library, candidates[i], edition);
      if (!hash) continue;
      held[i].files.emplace_back(eid, *edition.file);
      if (whole == joined.editions.end() || !whole->second.hash) {
        held[i].stale = false;
      } else if (*hash == *whole->second.hash) {
        held[i].stale = false;
        current_somewhere.insert(eid);
        if (!current) current = i;
      } else if (!recorded_hashes(whole->second).contains(*hash)) {
        held[i].stale = false;  // bytes the library never wrote: the person's to settle
      }
    }
  }
  std::map<std::size_t, std::vector<std::pair<EditionId, std::string>>> stale;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!holds[i] || !held[i].stale || held[i].files.empty() || (current && *current == i)) continue;
    if (std::ranges::all_of(held[i].files, [&](const auto &file) { return current_somewhere.contains(file.first); }))
      stale.emplace(i, std::move(held[i].files));
  }
  return stale;
}

// Moves a stale copy's edition files into the main folder, each beside the
// edition's current file as a conflict copy of it. Tells whether all moved.
bool keep_stale_files_as_copies(LibraryModel &library, const Book &stale,
                                const std::vector<std::pair<EditionId, std::string>> &files, const Book &main,
                                const Book &joined) {
  const LibraryRoot root{library.root};
  const std::string main_full = join_path(library.root, main.folder);
  const std::string stale_full = join_path(library.root, stale.folder);
  bool all_moved = true;
  for (const auto &[eid, name] : files) {
    const Edition &edition = joined.editions.at(eid);
    if (!edition.file || !format::is_edition_file_name(*edition.file)) {
      all_moved = false;
      continue;
    }
    const std::string from = resolve_path_spelling(stale_full, name);
    const std::filesystem::path target(join_path(main_full, *edition.file));
    const std::string folder = target.parent_path().string();
    const std::string to = join_path(folder, free_conflict_name(folder, target.filename().string(), from, library.device));
    FsResult moved = create_library_dir(root, folder);
    if (moved) moved = guarded_rename_no_replace(root, from, to);
    if (!record_io_problem(library, from, moved)) {
      all_moved = false;
      continue;
    }
    const std::string subfolder = std::filesystem::path(from).parent_path().string();
    std::error_code ignored;
    if (subfolder != stale_full && std::filesystem::is_empty(subfolder, ignored)) guarded_remove_dir(root, subfolder);
  }
  return all_moved;
}

// Puts each edition file the candidate holds with the edition's current
// bytes under the name the joined logs give it, when that name is free
// there. One device's rewrite can be the latest while another device's
// rename gave the file its latest name: the rewrite lies under the name it
// had before, and the edition's file would be looked for in vain.
void name_current_files(LibraryModel &library, const Book &candidate, const Book &joined) {
  const LibraryRoot root{library.root};
  const std::string full = join_path(library.root, candidate.folder);
  for (const auto &[eid, own] : candidate.editions) {
    auto whole = joined.editions.find(eid);
    if (whole == joined.editions.end() || !whole->second.file || !whole->second.hash || !own.file) continue;
    const std::string &name = *whole->second.file;
    if (!format::is_edition_file_name(name) || names_equal_normalized(name, *own.file) ||
        present_or_in_icloud(full, name))
      continue;
    std::optional<std::string> hash = held_file_hash(library, candidate, own);
    if (!hash || *hash != *whole->second.hash) continue;
    const std::string to = join_path(full, name);
    FsResult moved = create_library_dir(root, std::filesystem::path(to).parent_path().string());
    if (moved) moved = guarded_rename_no_replace(root, resolve_path_spelling(full, *own.file), to);
    record_io_problem(library, join_path(full, *own.file), moved);
  }
}

// The one position of the candidates holding the primary edition's file
// under the name the joined logs give it; none when no candidate or more
// than one does. One device renamed the book (the primary edition's title
// names its folder) while another merged a book into it, moving the merged
// edition into the folder it had before: that folder holds the merged
// edition alone, the renamed one the book's own, whose logs there may still
// name it as it was before the rename.
std::optional<std::size_t> primary_file_holder(const LibraryModel &library, const std::vector<Book> &candidates,
                                               const Book &joined) {
  if (!joined.primary_edition) return std::nullopt;
  auto primary = joined.editions.find(*joined.primary_edition);
  if (primary == joined.editions.end() || !primary->second.file ||
      !format::is_edition_file_name(*primary->second.file))
    return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!present_or_in_icloud(join_path(library.root, candidates[i].folder), *primary->second.file)) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// Whether the edition's file, under the name the joined logs give it, lies
// in `other` in an edition folder that can go into the main folder as it
// is: the main folder lacks the file and that edition folder, and no other
// edition's file is named in it (which of them the move would take along is
// not this edition's to tell).
bool edition_folder_can_come(const std::string &main_full, const std::string &other_full, EditionId eid,
                             const Edition &edition, const Book &joined) {
  if (!edition.file || !format::is_edition_file_name(*edition.file)) return false;
  auto [sub, rest] = split_first(*edition.file);
  if (rest.empty() || present_or_in_icloud(main_full, *edition.file) || path_exists(join_path(main_full, sub)) ||
      !present_or_in_icloud(other_full, *edition.file))
    return false;
  return std::ranges::none_of(joined.editions, [&](const auto &another) {
    return another.first != eid && another.second.file && split_first(*another.second.file).first == sub;
  });
}

// Whether every edition file `other` holds by its own logs can be brought
// into the main folder (edition_folder_can_come, under the name the joined
// logs give it): the folder is then left holding none and is emptied into
// the main one, its view files with it. One holding a file that can't come
// keeps its view files where they are, so the main folder is not changed
// for it: a view file the person edits there is the book's.
bool editions_can_all_come(const LibraryModel &library, const Book &main, const Book &other, const Book &joined) {
  const std::string main_full = join_path(library.root, main.folder);
  const std::string other_full = join_path(library.root, other.folder);
  for (const auto &[eid, own] : other.editions) {
    if (!own.file || !format::is_edition_file_name(*own.file) || !present_or_in_icloud(other_full, *own.file))
      continue;
    auto whole = joined.editions.find(eid);
    if (whole == joined.editions.end() || whole->second.file != own.file ||
        !edition_folder_can_come(main_full, other_full, eid, whole->second, joined))
      return false;
  }
  return true;
}

// Moves into the main folder each edition folder of `other` that holds an
// edition's file that can come (edition_folder_can_come): the book's
// editions end in one folder, which the other, then holding none, is
// emptied into.
void bring_edition_folders(LibraryModel &library, const Book &main, const Book &other, const Book &joined) {
  const LibraryRoot root{library.root};
  const std::string main_full = join_path(library.root, main.folder);
  const std::string other_full = join_path(library.root, other.folder);
  for (const auto &[eid, edition] : joined.editions) {
    if (!edition_folder_can_come(main_full, other_full, eid, edition, joined)) continue;
    const std::string sub(split_first(*edition.file).first);
    const std::string from = resolve_path_spelling(other_full, sub);
    record_io_problem(library, from, guarded_rename_no_replace(root, from, join_path(main_full, sub)));
  }
}

// Whether a merge took part in the candidate's folder: its logs hold a
// merge's moves of editions into the book, or were started for a book
// merged into `id`.
bool merge_took_part(const LibraryState &state, const Book &candidate, BookId id) {
  if (!candidate.moved_into.empty()) return true;
  return std::ranges::any_of(candidate.own_ids, [&](const BookId &own) {
    return own != id && resolve_book_id(state, own) == id;
  });
}

// Whether an edition folder of the book folder `full` holds a file named
// `name` with the bytes `hash`.
bool held_in_an_edition_folder(const std::string &full, std::string_view name, const std::string &hash) {
  FolderListing listing(full);
  while (auto entry = listing.next()) {
    const std::string path = entry->name + "/" + std::string(name);
    if (format::is_edition_file_name(path) && hash_in(full, path) == hash) return true;
  }
  return false;
}

// Whether no merge will move edition `eid` into book `id`: the edition
// came by a merge into a book M, which a merge on another device took into
// `id` without it, so that merge's moves leave it in M's folder. That merge
// left it out when it was made before the edition's move into M (it is
// stamped after every line its device had read), or when its moves of other
// editions are in the book's folders (`candidates`) and none of them is
// this edition's. Where the edition's own moves say nothing of such a book,
// or the merge's moves may still bring the edition's, nothing is said.
bool left_out_by_a_merge(LibraryModel &library, BookId id, EditionId eid, const std::vector<Book> &candidates) {
  std::vector<LibraryIssue> ignored;
  std::vector<EventLine> lines;
  for (const Book &candidate : candidates)
    for (EventLine &line : read_folder_logs(library, join_path(library.root, candidate.folder), ignored))
      if (format::event_if<EventKind::EditionMoved>(line.event)) lines.push_back(std::move(line));
  std::map<BookId, TimeMs> moved_into;  // each book M with the edition's latest move into it
  for (const EventLine &line : lines)
    if (const auto *move = format::event_if<EventKind::EditionMoved>(line.event); move->id == eid) {
      if (move->to == id) return false;
      if (resolve_book_id(library.state, move->to) != id) continue;
      TimeMs &at = moved_into[move->to];
      at = std::max(at, line.timestamp);
    }
  if (moved_into.empty()) return false;
  for (const EventLine &line : read_folder_logs(library, library.root, ignored)) {
    const auto *merged = format::event_if<EventKind::BookMerged>(line.event);
    if (!merged) continue;
    auto into_m = moved_into.find(merged->from);
    if (into_m == moved_into.end() || resolve_book_id(library.state, merged->into) != id) continue;
    if (line.timestamp < into_m->second) return true;
    bool others_moved = false;
    for (const EventLine &move_line : lines) {
      const auto *move = format::event_if<EventKind::EditionMoved>(move_line.event);
      if (move_line.device != line.device || move_line.timestamp <= line.timestamp ||
          resolve_book_id(library.state, move->to) != id)
        continue;
      if (move->id == eid) return false;
      others_moved = true;
    }
    if (others_moved) return true;
  }
  return false;
}

// A merge on one device and a change on another that didn't know of it
// leave the kept book in two folders, each holding editions: the kept
// book's old folder holds the edition the merge moved in while the other
// device renamed the book, or the merged book's renamed folder holds the
// edition's rewritten file while the merge moved the earlier one. Where a
// merge took part in the main folder or another, each edition file of
// another folder holding the edition's current bytes, where the main
// folder lacks them, goes into the main folder: into the edition folder
// the main folder's logs give the edition (the merge's), else the one the
// joined logs give it, else one it had before, the first that is no other
// edition's, else a free one in the form a merge gives. An earlier file
// of the edition there is kept beside it as a conflict copy, and the
// edition's new path is recorded where it differs from the one the logs
// give. The main folder is one whose logs were
// started for the book itself, the one holding the current file of the
// book's primary edition where there is one. Gives the folders files were
// moved out of; `holds` is brought up to date.
std::set<RelPath> bring_in_merged_editions(LibraryModel &library, BookId id, std::vector<Book> &candidates,
                                           std::vector<bool> &holds, const Book &joined) {
  std::set<RelPath> brought_from;
  if (std::ranges::none_of(candidates, [&](const Book &candidate) { return merge_took_part(library.state, candidate, id); }))
    return brought_from;
  // The name under which the candidate's folder holds the edition's current
  // file: the one its own logs give it, or the one the joined logs give it.
  auto holds_current = [&](const Book &candidate, EditionId eid) -> std::optional<std::string> {
    auto whole = joined.editions.find(eid);
    if (whole == joined.editions.end() || !whole->second.file || !whole->second.hash) return std::nullopt;
    const std::string full = join_path(library.root, candidate.folder);
    if (auto own = candidate.editions.find(eid);
        own != candidate.editions.end() && own->second.file && hash_in(full, *own->second.file) == whole->second.hash)
      return *own->second.file;
    if (hash_in(full, *whole->second.file) == whole->second.hash) return *whole->second.file;
    return std::nullopt;
  };
  // The main folder: one whose logs were started for the book itself rather
  // than for a book merged into it, of them the one holding the current
  // file of the book's primary edition (a rename takes it with the book).
  auto to_front = [&](auto fits) {
    if (fits(candidates.front())) return true;
    for (std::size_t k = 1; k < candidates.size(); ++k)
      if (holds[k] && fits(candidates[k])) {
        std::swap(candidates[0], candidates[k]);
        const bool first = holds[0];
        holds[0] = holds[k];
        holds[k] = first;
        return true;
      }
    return false;
  };
  const std::optional<EditionId> primary = joined.primary_edition;
  if (!primary || !joined.editions.contains(*primary) || !to_front([&](const Book &candidate) {
        return candidate.own_ids.contains(id) && holds_current(candidate, *primary).has_value();
      }))
    to_front([&](const Book &candidate) { return candidate.own_ids.contains(id); });
  const bool merge_in_main = merge_took_part(library.state, candidates.front(), id);
  const LibraryRoot root{library.root};
  const Book &main = candidates.front();
  const std::string main_full = join_path(library.root, main.folder);
  // The edition folder a file of an edition lies in.
  auto subfolder_of = [](std::string_view file) -> std::optional<std::string> {
    auto [sub, rest] = split_first(file);
    if (rest.empty()) return std::nullopt;
    return std::string(sub);
  };
  auto taken_by_another = [&](EditionId eid, const std::string &sub) {
    for (const Book *book : {&joined, &main})
      for (const auto &[other, edition] : book->editions)
        if (other != eid && edition.file)
          if (auto at = subfolder_of(*edition.file); at && file_name_clash_key(*at) == file_name_clash_key(sub))
            return true;
    return false;
  };
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const Book &other = candidates[i];
    if (!holds[i] || (!merge_in_main && !merge_took_part(library.state, other, id))) continue;
    const std::string other_full = join_path(library.root, other.folder);
    bool moved_here = false;
    for (const auto &[eid, whole] : joined.editions) {
      if (!whole.file || !whole.hash || !format::is_edition_file_name(*whole.file)) continue;
      if (hash_in(main_full, *whole.file) == whole.hash) continue;
      std::optional<std::string> name = holds_current(other, eid);
      if (!name) continue;
      auto [from_sub, rest] = split_first(*name);
      if (rest.empty()) continue;
      // The edition folder: the one of the main folder's own name for the
      // edition, else of the joined logs' name, else of an earlier name
      // (the merge's, when a later rename named the file in the merged
      // book's folder), the first that no other edition's file lies in.
      auto main_own = main.editions.find(eid);
      std::vector<std::string> names;
      if (main_own != main.editions.end() && main_own->second.file) names.push_back(*main_own->second.file);
      names.push_back(*whole.file);
      names.insert(names.end(), whole.former_names.begin(), whole.former_names.end());
      std::optional<std::string> sub;
      for (const std::string &known : names) {
        sub = subfolder_of(known);
        if (sub && format::is_edition_file_name(*sub + "/" + std::string(rest)) && !taken_by_another(eid, *sub)) break;
        sub.reset();
      }
      // Every one of them is another edition's (one device merged a book
      // into this one's merged book while another merged that book into
      // this one, and each merge gave the edition it moved the same free
      // name): a name free in the main folder, in the form a merge gives,
      // once no merge will bring the edition's move. Not while an edition
      // folder of the main folder holds the file already: a merge whose
      // lines have not arrived moved it there, and a further copy would
      // leave that one, and any edit of its Edition.md, to no edition.
      if (!sub && !held_in_an_edition_folder(main_full, rest, *whole.hash) &&
          left_out_by_a_merge(library, id, eid, candidates))
        if (auto base = subfolder_of(*whole.file)) {
          std::vector<std::string> in_use = list_sibling_names(main_full);
          for (const Book *book : {&joined, &main})
            for (const auto &[other_id, edition] : book->editions)
              if (other_id != eid && edition.file)
                if (auto at = subfolder_of(*edition.file)) in_use.push_back(*at);
          std::string free = free_edition_folder_name(*base, in_use);
          if (format::is_edition_file_name(free + "/" + std::string(rest)) && !taken_by_another(eid, free) &&
              !path_exists(join_path(main_full, free)))
            sub = std::move(free);
        }
      if (!sub) continue;
      const std::string from_folder = resolve_path_spelling(other_full, from_sub);
      const std::string to_folder = join_path(main_full, *sub);
      const std::string target = join_path(to_folder, rest);
      if (!path_exists(to_folder)) {
        if (!record_io_problem(library, join_path(other_full, *name), guarded_rename_no_replace(root, from_folder, to_folder)))
          continue;
      } else {
        // The edition folder is the edition's in the main folder too: the
        // files there under the edition's names and under the one it takes
        // now (earlier bytes, or a person's) are kept beside it as copies,
        // which the checks of the book's files settle.
        std::set<std::string> aside;
        for (const std::string &known : names)
          if (subfolder_of(known) == sub && present_or_in_icloud(main_full, known))
            aside.insert(resolve_path_spelling(main_full, known));
        if (path_exists(target)) aside.insert(target);
        bool cleared = true;
        for (const std::string &earlier : aside) {
          if (!path_exists(earlier)) continue;  // one file under both names
          const std::string copy =
              join_path(to_folder, free_conflict_name(to_folder, std::string(rest), earlier, library.device));
          if (!record_io_problem(library, earlier, guarded_rename_no_replace(root, earlier, copy))) cleared = false;
        }
        if (!cleared) continue;
        const std::string from = resolve_path_spelling(from_folder, rest);
        if (!record_io_problem(library, from, guarded_rename_no_replace(root, from, target))) continue;
        carry_view_file(library, join_path(from_folder, "Edition.md"), join_path(to_folder, "Edition.md"));
        std::error_code ignored;
        if (std::filesystem::is_empty(from_folder, ignored)) guarded_remove_dir(root, from_folder);
      }
      moved_here = true;
      const std::string path = *sub + "/" + std::string(rest);
      if (!names_equal_normalized(path, *whole.file)) {
        format::EditionUpdated updated;
        updated.id = eid;
        updated.file = path;
        record_io_problem(library, book_log_path(library, main_full),
                          record_in_folder(library, id, main_full,
                                           format::make_event<EventKind::EditionUpdated>(std::move(updated))));
      }
    }
    if (moved_here) {
      brought_from.insert(RelPath::from_text(other.folder));
      holds[i] = candidate_holds_editions(library.root, other);
    }
  }
  return brought_from;
}

// How many of the joined book's edition files the candidate's own logs name
// as the joined book does: the folder whose logs know the latest renames.
std::size_t names_known(const Book &candidate, const Book &joined) {
  std::size_t known = 0;
  for (const auto &[eid, edition] : joined.editions) {
    auto own = candidate.editions.find(eid);
    if (edition.file && own != candidate.editions.end() && own->second.file == edition.file) ++known;
  }
  return known;
}

// Where a renamed book may lie when none of its folders holds its files: the
// folder the library last recorded for it, and the folders beside its
// folders (a title's rename keeps the author's folder).
std::vector<std::string> places_to_look(const LibraryModel &library, BookId id, const std::vector<Book> &candidates) {
  std::vector<std::string> places;
  if (auto recorded = library.index.books.find(id); recorded != library.index.books.end())
    places.push_back(RelPath::from_text(recorded->second.path).text());
  std::set<std::string> parents;
  for (const Book &candidate : candidates) {
    const std::string folder = RelPath::from_text(candidate.folder).text();
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || !parents.insert(folder.substr(0, slash)).second) continue;
    FolderListing listing(join_path(library.root, folder.substr(0, slash)));
    while (auto entry = listing.next()) places.push_back(folder.substr(0, slash) + "/" + entry->name);
  }
  return places;
}

// A folder holding the book's files under the names its logs give them but
// no log of its own: the target of a rename whose logs another device moved
// back into the old folder before the file arrived. It goes first among the
// candidates, as the folder holding the book's files, so that the folders
// holding only logs are emptied into it and the file is found.
void add_folder_holding_files(LibraryModel &library, BookId id, std::vector<Book> &candidates) {
  // The refresh has just listed each candidate's folder, and nothing has
  // changed it since: a listing showing an edition answers without the disk.
  auto holds_editions = [&](const Book &candidate) {
    auto record = library.folder_records.find(RelPath::from_text(candidate.folder));
    if (record != library.folder_records.end() && record->second.entries &&
        book_files_listed(*record->second.entries, candidate))
      return true;
    return candidate_holds_editions(library.root, candidate);
  };
  if (std::ranges::any_of(candidates, holds_editions)) return;
  std::optional<Book> named;
  for (const std::string &place : places_to_look(library, id, candidates)) {
    if (place.empty() || place.starts_with('/') || place.find("..") != std::string::npos) continue;
    if (std::ranges::any_of(candidates, [&](const Book &candidate) {
          return RelPath::from_text(candidate.folder).text() == place;
        }))
      continue;
    const std::string full = join_path(library.root, place);
    struct stat st;
    if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto logs = format::list_event_log_files(full); !logs || !logs->empty()) continue;
    if (!named) {
      std::vector<std::string> all;
      for (const Book &candidate : candidates) all.push_back(join_path(library.root, candidate.folder));
      named = fold_folders(library, all, place);
      if (std::ranges::none_of(named->editions, [](const auto &edition) { return edition.second.file.has_value(); }))
        return;
    }
    named->folder = place;
    if (!book_files_present(library.root, *named)) continue;
    candidates.insert(candidates.begin(), empty_book(place));
    return;
  }
}

// The sequences of a log's first and last lines, and whether the first
// starts the log; none for a log whose first or last line doesn't read.
struct LogSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool started = false;
};

std::optional<LogSpan> log_span(std::string_view bytes) {
  auto line_at = [&](std::size_t begin) {
    const std::size_t end = bytes.find('\n', begin);
    return bytes.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  };
  std::size_t begin = bytes.find_first_not_of("\n\r \t");
  std::size_t end = bytes.find_last_not_of("\n\r \t");
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t last_begin = bytes.rfind('\n', end);
  auto first = format::parse_event_line(line_at(begin));
  auto last = format::parse_event_line(line_at(last_begin == std::string_view::npos ? 0 : last_begin + 1));
  if (!first || !*first || !last || !*last) return std::nullopt;
  return LogSpan{(*first)->sequence, (*last)->sequence,
                 format::event_kind((*first)->event) == EventKind::LogStarted};
}

// Whether `copy` is this device's log as it stood before `recorded` (the
// log in the book's recorded folder) or earlier: `recorded` begins with its
// bytes, or, where this device's log there went with the move and this
// device has started it again since, `recorded` starts anew after the
// copy's last line.
bool earlier_copy_of(std::string_view recorded, std::string_view copy) {
  if (recorded.starts_with(copy)) return true;
  const auto recorded_span = log_span(recorded);
  const auto copy_span = log_span(copy);
  return recorded_span && copy_span && recorded_span->started && recorded_span->first > copy_span->last;
}

// Whether `folder` holds logs and nothing but copies of the logs in
// `recorded`, as they stand there or stood earlier (their bytes are those
// logs' or a beginning of them), each under a name of the same device.
bool holds_only_copied_logs(const std::string &recorded, const std::string &folder) {
  auto logs = format::list_event_log_files(folder);
  if (!logs || logs->empty()) return false;
  auto originals = format::list_event_log_files(recorded);
  if (!originals) return false;
  // The device a log's name is of: "{device}.jsonl", "{device}.{n}.jsonl".
  auto device_of = [](const std::filesystem::path &log) {
    const std::string name = log.filename().string();
    return name.substr(0, name.find('.'));
  };
  return std::ranges::all_of(*logs, [&](const std::filesystem::path &log) {
    auto copy = read_regular_file(log.string(), small_file_cap);
    if (!copy || copy->empty()) return false;
    // A log the mover found a log of the same name beside in its new
    // folder was moved under a further name of the same device.
    return std::ranges::any_of(*originals, [&](const std::filesystem::path &original_log) {
      if (device_of(original_log) != device_of(log)) return false;
      auto original = read_regular_file(original_log.string(), small_file_cap);
      return original && original->starts_with(*copy);
    });
  });
}

// The folders another device moved the book into, when none of this
// device's logs tells of the move yet: candidates other than the folder the
// library's index records for the book, holding a copy of this device's log
// as it stood in the recorded folder, now or earlier (`earlier_copy_of`), or
// holding this device's log when the recorded folder no longer does (the
// move's removal of it came first), or holding only copies of the recorded
// folder's logs (this device had none there, or the mover's copy of it is
// still on its way), or holding logs when the recorded folder held none
// already at this device's last look. The mover took the logs with the
// book; the mover's own log, which records the move, is still on its way.
// None when the index records no folder of the book.
std::set<RelPath> folders_moved_into(const LibraryModel &library, BookId id, const std::vector<Book> &candidates) {
  std::set<RelPath> moved;
  auto recorded = library.index.books.find(id);
  if (recorded == library.index.books.end()) return moved;
  const RelPath recorded_folder = RelPath::from_text(recorded->second.path);
  auto read_own_log = [&](const Book &candidate) {
    return read_regular_file(book_log_path(library, join_path(library.root, candidate.folder)), small_file_cap);
  };
  auto own_log = [&](const Book &candidate) -> std::optional<std::string> {
    auto bytes = read_own_log(candidate);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  std::optional<std::string> recorded_log;
  bool recorded_log_gone = false;
  for (const Book &candidate : candidates)
    if (RelPath::from_text(candidate.folder) == recorded_folder) {
      auto bytes = read_own_log(candidate);
      if (bytes) recorded_log = std::move(*bytes);
      recorded_log_gone = !bytes && bytes.error().os_error == ENOENT;
    }
  if (!recorded_log && !recorded_log_gone) return moved;
  const std::string recorded_full = join_path(library.root, recorded_folder.text());
  // The recorded folder held no log at all already when this device last
  // looked (so it isn't among the book folders it listed then) and holds
  // none now: every log it had went to where the book was moved, and what
  // is left there is on its way after them. Logs this device saw there
  // and that are gone since may as well have been taken back to a folder
  // the book had before.
  auto recorded_logs = format::list_event_log_files(recorded_full);
  const bool recorded_without_logs =
      recorded_logs && recorded_logs->empty() && listing_at_launch(library, recorded_folder.text()) == nullptr;
  // A folder whose logs were all started for books that other devices
  // merged into this one is the folder such a book had: the merge moved its
  // logs into the kept book's folder, which so holds copies of them, and no
  // move of the kept book leads into it. (What a merge made here leaves
  // behind is settled as such: folders_left_by_merges.)
  auto merged_books_folder = [&](const Book &candidate) {
    return !candidate.own_ids.empty() && std::ranges::all_of(candidate.own_ids, [&](const BookId &own) {
      auto merged_by = library.state.merged_by.find(own);
      return own != id && resolve_book_id(library.state, own) == id && merged_by != library.state.merged_by.end() &&
             merged_by->second != library.device;
    });
  };
  for (const Book &candidate : candidates) {
    RelPath folder = RelPath::from_text(candidate.folder);
    if (folder == recorded_folder || merged_books_folder(candidate)) continue;
    auto copy = own_log(candidate);
    if ((copy && !copy->empty() && (recorded_log_gone || earlier_copy_of(*recorded_log, *copy))) ||
        holds_only_copied_logs(recorded_full, join_path(library.root, candidate.folder)))
      moved.insert(std::move(folder));
    else if (recorded_without_logs)
      if (auto logs = format::list_event_log_files(join_path(library.root, candidate.folder)); logs && !logs->empty())
        moved.insert(std::move(folder));
  }
  return moved;
}

// The first candidate of them, while no folder holds an edition file: the
// recorded folder is then emptied into it, so the book ends in one folder
// and the choice is not made again the other way.
std::optional<std::size_t> folder_moved_into(const LibraryModel &library, const std::vector<Book> &candidates,
                                             const std::set<RelPath> &moved) {
  if (moved.empty()) return std::nullopt;
  for (const Book &candidate : candidates)
    if (holds_unnamed_edition_file(join_path(library.root, candidate.folder))) return std::nullopt;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (moved.contains(RelPath::from_text(candidates[i].folder))) return i;
  return std::nullopt;
}

// Whether the folder's logs record an edition file rewritten after
// `moment` (the edition itself may be recorded only in a log gone with the
// deletion).
bool edition_rewritten_since(LibraryModel &library, const Book &book, TimeMs moment) {
  std::vector<LibraryIssue> ignored;
  for (const EventLine &line : read_folder_logs(library, join_path(library.root, book.folder), ignored))
    if (line.timestamp > moment && format::event_kind(line.event) == EventKind::MetadataApplied) return true;
  return false;
}

// Whether this device recorded the deletion of `id` stamped `moment`.
bool deleted_here(LibraryModel &library, BookId id, TimeMs moment) {
  std::vector<LibraryIssue> ignored;
  for (const EventLine &line : read_folder_logs(library, library.root, ignored))
    if (const auto *deleted = format::event_if<EventKind::BookDeleted>(line.event))
      if (deleted->id == id && line.device == library.device && line.timestamp == moment) return true;
  return false;
}

// Whether the edition files of a book's folder that count as back since its
// deletion at `moment`, which this device made, were brought one by one just
// as the folder's logs recorded them before it: each such file was itself
// put there after the deletion (not put back inside a folder), holds the
// bytes its edition was last recorded with, no line of the folder is stamped
// after the deletion, and this device's own log isn't there (the deletion
// took it; it is back only where the person put the folder back, from the
// trash or a copy). Another device that hadn't had the deletion moved or
// rewrote the files before it was made, and they arrive after it: the
// deletion is the later change and holds. Anything else, an edition without
// a file among them, or a file that can't be read, counts as back.
bool brought_as_recorded_before(LibraryModel &library, const Book &book, TimeMs moment) {
  const std::string folder = join_path(library.root, book.folder);
  if (path_exists(book_log_path(library, folder))) return false;
  std::vector<LibraryIssue> ignored;
  for (const EventLine &line : read_folder_logs(library, folder, ignored))
    if (line.timestamp > moment) return false;
  for (const auto &[id, edition] : book.editions) {
    if (!edition.file || !edition.hash) return false;
    if (!exists_or_in_icloud(folder, *edition.file) || !file_changed_after(folder, *edition.file, moment, true))
      continue;
    if (!file_itself_changed_after(folder, *edition.file, moment)) return false;
    auto hash = hash_edition_content_traced(resolve_path_spelling(folder, *edition.file));
    if (!hash || *hash != *edition.hash) return false;
  }
  return true;
}

}  // namespace

void rebuild_from_folders(LibraryModel &library, Book &book, const std::vector<std::string> &further) {
  std::vector<std::string> folders{join_path(library.root, book.folder)};
  folders.insert(folders.end(), further.begin(), further.end());
  Book rebuilt = fold_folders(library, folders, book.folder);
  rebuilt.other_folders = std::move(book.other_folders);
  book = std::move(rebuilt);
}

std::optional<Book> resolve_book_folders(LibraryModel &library, BookId id, std::vector<Book> &&candidates) {
  if (candidates.empty()) return std::nullopt;

  if (library.state.deleted_books.contains(id)) {
    // Its files come back when one was brought or changed after the
    // deletion; files left as they were are the deletion's own, on their
    // way from the device that made it.
    const auto deleted = library.state.deleted_at.find(id);
    const TimeMs moment = deleted == library.state.deleted_at.end() ? 0 : deleted->second;
    bool back = false, brought_before = true;
    for (const Book &candidate : candidates)
      if (book_files_back_since(library.root, candidate, moment)) {
        back = true;
        brought_before = brought_before && brought_as_recorded_before(library, candidate, moment);
      }
    // Files another device changed before this device's deletion, arriving
    // after it, bring nothing the deletion doesn't undo. The folder stays as
    // it is: that device retires its own once the deletion reaches it, and
    // the syncing service takes the copies here with it; were the files put
    // back on a device that had the deletion, its next open records that.
    if (back && brought_before && deleted_here(library, id, moment)) return std::nullopt;
    // So does an edition rewritten after the deletion whose records went
    // with it: its rewritten file is back, and the check of the book's
    // files adds the edition again, which only a library that may be
    // written can record.
    if (!back && library.writable)
      back = std::ranges::any_of(candidates, [&](const Book &candidate) {
        return !find_rewritten_editions(library, candidate, join_path(library.root, candidate.folder), moment).empty();
      });
    if (!back) {
      // An edition rewritten after the deletion is a change the deletion
      // doesn't undo: its file is on its way (the syncing service keeps a
      // changed file over a deletion) and brings the book back when it
      // comes, so the folder, whose logs record the change, stays.
      if (library.writable && std::ranges::none_of(candidates, [&](const Book &candidate) {
            return edition_rewritten_since(library, candidate, moment);
          }))
        for (const Book &candidate : candidates) remove_book_folder(library, candidate.folder);
      return std::nullopt;
    }
    if (library.writable) {
      const std::string own_log = book_log_path(library, library.root);
      record_io_problem(library, own_log,
                        record_library_event(library, format::make_event<EventKind::BookRestored>(
                                                          format::BookRestored{id})));
    }
  }

  // Only where the folders holding only logs can be emptied into it: a
  // library that may not be written keeps the book in the folders its logs are in.
  if (library.writable) add_folder_holding_files(library, id, candidates);

  // A book in one folder is that folder's: no files were left elsewhere by
  // a merge, and there is no other folder to test or empty.
  if (candidates.size() == 1) {
    candidates.front().other_folders.clear();
    return std::move(candidates.front());
  }

  if (library.writable) {
    auto reference = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const Book &candidate) { return candidate.own_ids.contains(id); });
    if (reference != candidates.end())
      for (std::size_t left : folders_left_by_merges(candidates, *reference, id, library.device, library.state))
        move_files_left_by_merge(library, id, *reference, candidates[left]);
  }

  // One candidate is the book whatever its folder holds: no disk test.
  std::vector<bool> holds = candidates.size() > 1 ? order_tested(candidates, library.root) : std::vector<bool>{true};
  std::optional<Book> joined;
  auto joined_book = [&]() -> const Book & {
    if (!joined) {
      std::vector<std::string> all;
      for (const Book &candidate : candidates) all.push_back(join_path(library.root, candidate.folder));
      joined = fold_folders(library, all, candidates.front().folder);
    }
    return *joined;
  };
  std::size_t holding = static_cast<std::size_t>(std::count(holds.begin(), holds.end(), true));
  std::set<RelPath> brought_from;
  if (holding > 1 && library.writable) {
    brought_from = bring_in_merged_editions(library, id, candidates, holds, joined_book());
    if (!brought_from.empty()) {
      joined.reset();
      holding = static_cast<std::size_t>(std::count(holds.begin(), holds.end(), true));
    }
  }
  if (holding > 1 && library.writable) {
    // Two devices that each renamed the book leave a folder each; the one
    // holding an earlier rewrite of the edition is a stale copy: its file is
    // kept beside the current one, and it is emptied like any folder
    // without editions.
    std::optional<std::size_t> current;
    auto stale = find_stale_copies(library, candidates, holds, joined_book(), current);
    if (!stale.empty() && current) {
      if (*current != 0) {
        std::swap(candidates[0], candidates[*current]);
        const bool first = holds[0];
        holds[0] = holds[*current];
        holds[*current] = first;
        if (auto moved = stale.extract(0)) {
          moved.key() = *current;
          stale.insert(std::move(moved));
        }
      }
      for (const auto &[i, files] : stale)
        if (keep_stale_files_as_copies(library, candidates[i], files, candidates[0], joined_book())) holds[i] = false;
      name_current_files(library, candidates[0], joined_book());
      holding = static_cast<std::size_t>(std::count(holds.begin(), holds.end(), true));
    }
  }
  if (candidates.size() > 1 && library.writable) {
    // The folder holding the primary edition's file is the main one, when
    // another folder holds editions too or it holds none by its own logs
    // (they name the file as it was before a rename whose line lies in
    // another folder), and the editions the other folders hold can all be
    // brought into it; a folder left without editions is emptied like any
    // other.
    auto first = primary_file_holder(library, candidates, joined_book());
    auto all_can_come = [&](std::size_t main) {
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (i != main && holds[i] && !editions_can_all_come(library, candidates[main], candidates[i], joined_book()))
          return false;
      return true;
    };
    if (first && (holding > 1 || !holds[*first]) && all_can_come(*first)) {
      std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(*first),
                  candidates.begin() + static_cast<std::ptrdiff_t>(*first) + 1);
      std::rotate(holds.begin(), holds.begin() + static_cast<std::ptrdiff_t>(*first),
                  holds.begin() + static_cast<std::ptrdiff_t>(*first) + 1);
      for (std::size_t i = 1; i < candidates.size(); ++i) {
        bring_edition_folders(library, candidates[0], candidates[i], joined_book());
        holds[i] = candidate_holds_editions(library.root, candidates[i]);
      }
      holding = static_cast<std::size_t>(std::count(holds.begin(), holds.end(), true));
    }
  }
  // While no folder holds the book's files under the names its joined logs
  // give them (they may still be on their way from the device that renamed
  // it, with the old folder still holding them under their old names), no
  // folder is emptied into another: the folder whose logs know the latest
  // names is the main one, the others are the book's other folders, where
  // its files are looked for too.
  auto holds_joined_files = [&](const Book &candidate) {
    Book named = joined_book();
    named.folder = candidate.folder;
    return book_files_present(library.root, named);
  };
  const bool files_on_their_way =
      candidates.size() > 1 &&
      std::ranges::any_of(joined_book().editions, [](const auto &edition) { return edition.second.file.has_value(); }) &&
      std::ranges::none_of(candidates, holds_joined_files);
  // With no folder holding the book's files and no log telling where they
  // went, a folder another device moved the book into goes first, so that
  // this device follows the move: moving the book back would take the view
  // files out of the new folder while the mover takes them out of the old,
  // and the syncing service would then take them out of both.
  const std::set<RelPath> moved_into =
      candidates.size() > 1 && library.writable ? folders_moved_into(library, id, candidates) : std::set<RelPath>{};
  // With no folder holding the book's files under the names its own logs
  // give them, the folder holding them under the names the joined logs give
  // them is the main one: its own logs lack the lines that name them (a
  // rename's or a merge's, left in the folder the book had before, which
  // path order may put first), and the edition's file is looked for in the
  // main folder.
  std::optional<std::size_t> joined_holder;
  if (holding == 0 && !files_on_their_way && candidates.size() > 1)
    if (auto found = std::ranges::find_if(candidates, holds_joined_files); found != candidates.end())
      joined_holder = static_cast<std::size_t>(found - candidates.begin());
  if (joined_holder) {
    std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(*joined_holder),
                candidates.begin() + static_cast<std::ptrdiff_t>(*joined_holder) + 1);
  } else if (holding == 0 && !files_on_their_way && library.writable)
    if (auto first = folder_moved_into(library, candidates, moved_into); first && *first != 0)
      std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(*first),
                  candidates.begin() + static_cast<std::ptrdiff_t>(*first) + 1);
  if (files_on_their_way) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i)
      if (names_known(candidates[i], joined_book()) > names_known(candidates[best], joined_book())) best = i;
    std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(best),
                candidates.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    holds.assign(candidates.size(), true);
  }
  if (holding > 1) {
    std::vector<std::string> all;
    for (const Book &candidate : candidates) all.push_back(candidate.folder);
    add_issue(library, LibraryIssueKind::DuplicateFolder, candidates.front().folder, std::move(all), id);
  }

  // Where the view files of an emptied folder go: the main folder with the
  // editions of the book's folders joined (a merge on another device moves
  // an edition into the main folder by log lines in the main folder, its
  // own record of the edition in the folder the merge left).
  std::optional<Book> named;
  if (candidates.size() > 1) {
    named = joined_book();
    named->folder = candidates.front().folder;
  }
  Book main = std::move(candidates.front());
  main.other_folders.clear();
  bool log_moved = false;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    // A folder holding an edition file its logs don't name is kept as one of
    // the book's folders, its view files where they are: on the device that
    // renamed the book into it, it is the book's folder, and a view file
    // taken from it there would read as deleted by the person. So is one
    // holding an Edition.md that could be either of two editions'.
    const std::string full = join_path(library.root, candidates[i].folder);
    // A folder another device moved the book into is not emptied either
    // while the book's files are still in the old one: emptying it takes
    // its view files out while the mover takes them out of the old folder,
    // and the syncing service would then take them out of both.
    // One whose editions were just brought into the main folder is not.
    const RelPath folder = RelPath::from_text(candidates[i].folder);
    if (holds[i] || (moved_into.contains(folder) && !brought_from.contains(folder)) ||
        holds_unnamed_edition_file(full) || holds_edition_md_of_two_editions(*named, full)) {
      main.other_folders.push_back(candidates[i].folder);
    } else if (library.writable && empty_into_main(library, main, candidates[i], *named)) {
      log_moved = true;
    }
  }
  if (!main.other_folders.empty() || log_moved) {
    std::vector<std::string> further;
    for (const std::string &other : main.other_folders) further.push_back(join_path(library.root, other));
    rebuild_from_folders(library, main, further);
  }
  return main;
}

namespace {

// The view files of a folder without logs (relative to the folder), when it
// holds nothing else that is not hidden: a Book.md, and an Edition.md in
// each edition folder. None when it holds anything more, or nothing.
std::optional<std::vector<std::string>> view_files_only(const std::string &folder) {
  std::vector<std::string> files;
  FolderListing listing(folder);
  if (!listing.opened()) return std::nullopt;
  while (auto entry = listing.next()) {
    if (entry->name.starts_with('.')) continue;
    struct stat st;
    if (::lstat(entry->path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode) && entry->name == "Book.md") {
      files.push_back(entry->name);
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !is_edition_folder_name(entry->name)) return std::nullopt;
    FolderListing inner(entry->path);
    while (auto file = inner.next()) {
      if (file->name.starts_with('.')) continue;
      if (file->name != "Edition.md" || ::lstat(file->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
      files.push_back(entry->name + "/" + file->name);
    }
  }
  if (files.empty()) return std::nullopt;
  return files;
}

// The one book that has, or had, an edition file under a name the folder's
// listing shows (a view file edited by hand has bytes no log names, but the
// folder it lies in held the book's edition files when this device last
// listed it); none when no book or more than one has such a name.
std::optional<BookId> book_named_by_listing(const LibraryModel &library, const std::vector<Entry> &listing) {
  std::set<std::string> names;
  for (const Entry &entry : listing) {
    const std::size_t slash = entry.name.find('/');
    if (slash == 0 || slash == std::string::npos || !is_edition_folder_name(entry.name.substr(0, slash))) continue;
    if (entry.name.ends_with("/Edition.md")) continue;
    names.insert(entry.name);
  }
  if (names.empty()) return std::nullopt;
  std::optional<BookId> found;
  for (const auto &[id, book] : library.books)
    for (const auto &[eid, edition] : book.editions) {
      const bool named = (edition.file && names.contains(*edition.file)) ||
                         std::ranges::any_of(edition.former_names, [&](const std::string &name) { return names.contains(name); });
      if (!named) continue;
      if (found && *found != id) return std::nullopt;
      found = id;
    }
  return found;
}

// The book merged away whose folder `folder` was when a device last looked:
// the index's entry of the book, or this device's record of the folder
// where it last found the book without its files. None when none names the
// folder, or when they name several books.
std::optional<BookId> merged_book_recorded_in(const LibraryModel &library, const RelPath &folder) {
  std::optional<BookId> found;
  bool several = false;
  auto consider = [&](BookId id, std::string_view path) {
    if (RelPath::from_text(path) != folder || resolve_book_id(library.state, id) == id) return;
    several = several || (found && *found != id);
    found = id;
  };
  for (const auto &[id, entry] : library.index.books) consider(id, entry.path);
  for (const auto &[key, path] : library.missing)
    if (!key.second) consider(key.first, path);
  if (several) return std::nullopt;
  return found;
}

// The Edition.md files of the folder of a book merged into `main` (`files`,
// relative to that folder), each with the edition it belongs to: one the
// merge moved into the book (the merged book's logs, moved into the main
// folder, record each move) that had its file in that edition folder, by
// its name now or a former one. None when a file could be two such
// editions' or none's, when two files would be one edition's, or when the
// folder holds a Book.md.
std::optional<std::map<EditionId, std::string>> merged_editions_of_files(LibraryModel &library, const Book &main,
                                                                         BookId main_id,
                                                                         const std::vector<std::string> &files) {
  std::set<EditionId> moved;
  std::vector<LibraryIssue> carried_by_the_records;
  for (const EventLine &line : read_folder_logs(library, join_path(library.root, main.folder), carried_by_the_records))
    if (const auto *move = format::event_if<EventKind::EditionMoved>(line.event))
      if (resolve_book_id(library.state, move->to) == main_id) moved.insert(move->id);
  std::map<EditionId, std::string> named;  // each edition with its file's name in that folder
  for (const std::string &file : files) {
    const std::optional<std::string> subfolder = path_parent(file);
    if (!subfolder || subfolder->empty()) return std::nullopt;
    std::optional<std::pair<EditionId, std::string>> match;
    for (const EditionId &id : moved) {
      auto edition = main.editions.find(id);
      if (edition == main.editions.end() || !edition->second.file) continue;
      std::set<std::string> names(edition->second.former_names.begin(), edition->second.former_names.end());
      names.insert(*edition->second.file);
      for (const std::string &name : names) {
        if (path_parent(name) != subfolder || !format::is_edition_file_name(name)) continue;
        if (match && match->first != id) return std::nullopt;
        match.emplace(id, name);
      }
    }
    if (!match || !named.emplace(match->first, match->second).second) return std::nullopt;
  }
  return named;
}

}  // namespace

std::set<std::string> carry_stranded_view_files(LibraryModel &library, const std::vector<std::string> &folders) {
  std::set<std::string> emptied;
  library.stranded_book_files.clear();
  library.stranded_edition_files.clear();
  // The Book.md of each folder that keeps its view files, and each
  // conflict copy of it there, by its bytes; and the Edition.md of each of
  // its edition folders.
  auto note_left = [&](const std::string &full) {
    static const std::string book_md[] = {"Book.md"};
    FolderListing listing(full);
    while (auto entry = listing.next()) {
      if (!entry->name.starts_with('.') && is_edition_folder_name(entry->name)) {
        const std::string edition_md = join_path(entry->path, "Edition.md");
        if (is_regular_file_following_links(edition_md))
          if (auto hash = hash_file(edition_md)) library.stranded_edition_files.insert(*hash);
        continue;
      }
      if (entry->name != book_md[0] && !format::original_name_of_conflict_copy(entry->name, book_md)) continue;
      if (!is_regular_file_following_links(entry->path)) continue;
      if (auto hash = hash_file(entry->path)) library.stranded_book_files.insert(*hash);
    }
  };
  if (!library.writable) {
    for (const std::string &full : folders) note_left(full);
    return emptied;
  }
  // The one book whose logs record writing a view file of this hash; none
  // when no book or several did (books with the same status and nothing
  // else, or editions without annotations, have files of the same bytes).
  // Folders like these are few, so the books are looked through for each.
  auto writer_of = [&](const std::string &hash) -> std::optional<BookId> {
    std::optional<BookId> found;
    for (const auto &[id, book] : library.books) {
      const bool wrote =
          std::ranges::any_of(book.files_by_name, [&](const auto &file) { return file.second.hashes.contains(hash); }) ||
          std::ranges::any_of(book.files_by_edition, [&](const auto &file) { return file.second.hashes.contains(hash); });
      if (!wrote) continue;
      if (found) return std::nullopt;
      found = id;
    }
    return found;
  };
  // Carries the Edition.md files of a folder that nothing in them names
  // (the person took every callout out) when it is the folder recorded for
  // a book since merged away: the merge's removal of its logs came, and each
  // file lies in an edition folder where an edition the merge moved had its
  // file. Where the main folder holds a version the library wrote of that
  // edition's Edition.md, the edited file takes its place, to be read
  // against the versions written.
  auto carry_from_merged_books_folder = [&](const std::string &full, const RelPath &relative,
                                            const std::vector<std::string> &files) {
    const std::optional<BookId> merged = merged_book_recorded_in(library, relative);
    if (!merged) return;
    const BookId owner = resolve_book_id(library.state, *merged);
    auto book = library.books.find(owner);
    if (book == library.books.end()) return;
    const Book &main = book->second;
    const std::string main_full = join_path(library.root, main.folder);
    if (RelPath::from_text(main.folder) == relative || !path_exists(main_full)) return;
    const auto editions = merged_editions_of_files(library, main, owner, files);
    if (!editions) return;
    const LibraryRoot root{library.root};
    auto written = [&](EditionId id, const std::string &path) {
      auto applied = main.files_by_edition.find(id);
      auto hash = hash_file(path);
      return applied != main.files_by_edition.end() && hash && applied->second.hashes.contains(*hash);
    };
    Book rest = empty_book(relative.text());
    for (const auto &[id, name] : *editions) {
      const std::string from = join_path(full, format::edition_md_path(name));
      const std::string to = join_path(main_full, format::edition_md_path(*main.editions.at(id).file));
      if (!is_regular_file_following_links(to) || !written(id, to) || written(id, from)) {
        rest.editions[id].file = name;
        continue;
      }
      if (!record_io_problem(library, from, guarded_rename(root, from, to))) return;
      std::error_code ignored;
      if (const std::string subfolder = path_parent(from).value_or(full);
          subfolder != full && std::filesystem::is_empty(subfolder, ignored))
        guarded_remove_dir(root, subfolder);
    }
    if (!rest.editions.empty() && !carry_view_files(library, main, rest)) return;
    if (std::ranges::none_of(files, [&](const std::string &name) { return path_exists(join_path(full, name)); })) {
      remove_empty_folders_upward(full, library.root);
      emptied.insert(full);
    }
  };
  // Carries a folder's view files to their book where the folder is known
  // to be that book's.
  auto carry = [&](const std::string &full) {
    // Only a folder this device last saw as a book folder, with logs (in
    // the launch cache, or, for a book found in several folders, which the
    // launch cache doesn't keep, the folder the library's index records for
    // it): one it never saw may be a book's new folder whose logs are on
    // their way.
    const RelPath relative = RelPath::from_text(library_relative_path(library, full));
    const bool seen_at_launch = library.launch_folders.contains(relative);
    const std::optional<std::vector<std::string>> files = view_files_only(full);
    if (!files) return;
    const std::string folder = relative.text();
    // Every book a file's bytes or the listing's edition files name; the
    // folder is a book's only when they name that one book.
    std::set<BookId> named;
    for (const std::string &name : *files)
      if (auto hash = hash_file(join_path(full, name)))
        if (auto writer = writer_of(*hash)) named.insert(resolve_book_id(library.state, *writer));
    if (auto seen = library.launch_folders.find(relative); seen != library.launch_folders.end())
      if (auto listed = book_named_by_listing(library, seen->second))
        named.insert(resolve_book_id(library.state, *listed));
    if (named.empty()) {
      carry_from_merged_books_folder(full, relative, *files);
      return;
    }
    if (named.size() != 1) return;
    const BookId owner = *named.begin();
    auto book = library.books.find(owner);
    if (book == library.books.end()) return;
    const std::string main = RelPath::from_text(book->second.folder).text();
    if (!seen_at_launch) {
      auto recorded = library.index.books.find(owner);
      if (recorded == library.index.books.end() || RelPath::from_text(recorded->second.path) != relative) return;
      // The index may be another device's, written after a rename whose
      // logs haven't come yet; where this device last saw the book in the
      // folder it has now, this one is that rename's new folder.
      if (listing_at_launch(library, main)) return;
    }
    if (main == folder || !path_exists(join_path(library.root, main))) return;
    // The edition folders it empties go with their files.
    if (!carry_view_files(library, book->second, empty_book(folder))) return;
    if (std::ranges::none_of(*files, [&](const std::string &name) { return path_exists(join_path(full, name)); })) {
      remove_empty_folders_upward(full, library.root);
      emptied.insert(full);
    }
  };
  for (const std::string &full : folders) {
    carry(full);
    note_left(full);
  }
  return emptied;
}

}  // namespace quelp::core
