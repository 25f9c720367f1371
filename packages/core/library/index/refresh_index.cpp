#include "core/library/index/refresh_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "core/library/files/edition_locate.h"
#include "core/library/read/edition_reader.h"
#include "core/library/read/folder_logs.h"
#include "core/library/read/folder_read.h"
#include "core/library/disk/fs.h"
#include "core/library/index/index_write.h"
#include "core/library/model/lookup.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/trace.h"
#include "format/conflict.h"

namespace quelp::core {

namespace {

// Whether the index in memory holds what the file lacks or has wrong: an
// edition entry the file has not, or one whose hash differs from the
// file's while it carries the hash the edition records.
bool file_must_be_rewritten(const LibraryModel &library, const Index &file) {
  for (const auto &[book_id, held] : library.index.books) {
    auto in_file = file.books.find(book_id);
    auto book = library.books.find(book_id);
    for (const auto &[edition_id, entry] : held.editions) {
      if (in_file == file.books.end()) return true;
      auto other = in_file->second.editions.find(edition_id);
      if (other == in_file->second.editions.end()) return true;
      if (other->second.hash == entry.hash || book == library.books.end()) continue;
      auto edition = book->second.editions.find(edition_id);
      if (edition != book->second.editions.end() && edition->second.hash == entry.hash) return true;
    }
  }
  return false;
}

// A file found holding another version that this program wrote of the
// edition than the one recorded last (a syncing service kept an earlier
// rewrite under its name) is taken as that version: what the edition's
// changes still owe it is counted from there, and written into it.
void take_written_version(LibraryModel &library, BookId book, EditionId edition, const std::string &hash) {
  auto found = library.books.find(book);
  if (found == library.books.end()) return;
  auto record = found->second.editions.find(edition);
  if (record == found->second.editions.end() || !record->second.hash) return;
  const std::vector<AppliedChanges> &versions = record->second.applied_changes;
  if (std::ranges::any_of(versions, [&](const AppliedChanges &v) { return v.hash == hash || v.base == hash; }))
    record->second.hash = hash;
}

}  // namespace

bool index_read_before(const LibraryModel &library) { return !library.index_unread && !library.index_rebuilt; }

IndexFileRead read_index_file_for_reread(const std::string &root, bool read_before, const IndexStamp &held) {
  IndexFileRead file;
  const std::string path = index_file_path(root);
  file.stamp = index_file_stamp(path);
  if (read_before && file.stamp == held) return file;
  file.read = read_index_file_traced(path);
  return file;
}

IndexReread take_in_index_file(LibraryModel &library, IndexFileRead file) {
  IndexReread result;
  const bool read_before = index_read_before(library);
  if (!file.read) return result;
  auto &read = *file.read;
  if (!read) return result;  // tried again next time: the stamp stays
  if (!*read) {
    // No file, or one that does not parse as an index: it is written anew.
    if (read_before) {
      library.index_stamp = std::nullopt;
      library.index_dirty = true;
    } else if (!library.index_rebuilt) {
      library.index.books.clear();
      library.index.version = 1;
      library.index_unread = false;
      library.index_rebuilt = true;
      result.fresh = true;
    }
    return result;
  }
  library.index_stamp = file.stamp;
  Index taken = std::move(**read);
  if (read_before) {
    const bool rewrite = file_must_be_rewritten(library, taken);
    result.touched = merge_index_file(library, std::move(taken));
    if (rewrite) library.index_dirty = true;
  } else {
    library.index = std::move(taken);
    library.index_dirty = false;
    library.index_unread = false;
    library.index_rebuilt = false;
    result.fresh = true;
  }
  return result;
}

IndexReread reread_index_file(LibraryModel &library) {
  const bool read_before = index_read_before(library);
  return take_in_index_file(library, read_index_file_for_reread(library.root, read_before, library.index_stamp));
}

std::set<BookId> merge_index_conflict_copies(LibraryModel &library) {
  std::set<BookId> touched;
  static const std::vector<std::string> index_name = {"library.json"};
  FolderListing listing(join_path(library.root, ".quelp/cache"));
  const LibraryRoot root{library.root};
  while (auto entry = listing.next()) {
    if (format::original_name_of_conflict_copy(entry->name, index_name) == nullptr) continue;
    if (library.index_unread || library.index_rebuilt) break;
    auto bytes = traced_read("reading the index", entry->path,
                             [&] { return read_regular_file(entry->path, large_file_cap); });
    if (!bytes) {
      if (bytes.error().os_error == ENOENT) (void)remove_library_file(root, entry->path);
      continue;
    }
    std::optional<Index> copy = parse_index_text(*bytes);
    if (!copy) continue;  // left for the user: it may be half synced
    std::set<BookId> merged = merge_index_file(library, std::move(*copy));
    touched.insert(merged.begin(), merged.end());
    (void)remove_library_file(root, entry->path);
  }
  return touched;
}

std::set<BookId> unpark_index_books(LibraryModel &library) {
  std::map<BookId, IndexedBook> parked = std::exchange(library.deleted_book_index, {});
  Index back;
  back.version = 1;
  for (auto &[id, entry] : parked)
    if (!library.state.deleted_books.contains(id)) back.books.emplace(id, std::move(entry));
  if (back.books.empty()) return {};
  return merge_index_file(library, std::move(back));
}

namespace {

// What reading an edition's file for the index needs: read-only values, so
// that the files of many editions are read at once on worker threads.
struct FileWork {
  BookId book;
  EditionId edition;
  std::string_view root;                 // the library's
  const Book *owner = nullptr;           // the book, whose folders the file is looked for in
  std::string file;                      // relative to a book folder
  std::string recorded;                  // the hash the edition records
  std::optional<std::string> held_hash;  // of the held entry
  bool current_version = true;           // the index is not of version 0
};

struct FileRead {
  std::optional<std::string> path;  // none: the file is not here
  std::optional<std::string> hash;  // none: it could not be hashed
  // The fresh entry, when the file had to be read for it.
  std::optional<std::expected<IndexedEdition, format::FormatError>> entry;
  std::optional<EpubCoverFound> cover;  // where an EPUB so read put its cover
};

FileRead read_for_index(const FileWork &work) {
  FileRead read;
  const std::string folder = locate_edition_file(work.root, *work.owner, work.file);
  std::string path = resolve_path_spelling(folder, work.file);
  if (!edition_file_present_at(path, work.file)) return read;
  read.path = std::move(path);
  if (work.held_hash && *work.held_hash == work.recorded) {
    read.hash = *work.held_hash;
  } else if (auto hashed = hash_edition_content_traced(*read.path)) {
    read.hash = std::move(*hashed);
  } else {
    return read;
  }
  if (work.held_hash && work.current_version && *work.held_hash == *read.hash) return read;
  read.entry = index_edition_file_traced(*read.path, work.file, *read.hash, &read.cover);
  return read;
}

// One edition of the new entry of a book: decided at once from the held
// entry, or waiting for its file to be read.
struct Decision {
  EditionId edition;
  std::optional<IndexedEdition> kept;  // the held entry with the current file name
  std::optional<std::size_t> work;     // place in the list of file work
};

struct BookPlan {
  BookId id;
  IndexedBook entry;  // path and the carried-over editions so far
  std::vector<Decision> decisions;
};

// Whether the held entry is already what planning the book would give: the
// same folder, every edition with a file and a hash held with that file and
// hash, and every other held edition one the book neither has nor removed
// (carried over as it is). Nothing of such a book needs reading or copying.
bool held_entry_is_current(const Book &book, const IndexedBook &held, const std::string &path) {
  if (held.path != path) return false;
  std::size_t with_file = 0;
  for (const auto &[edition_id, edition] : book.editions) {
    if (!edition.file || !edition.hash) {
      if (held.editions.contains(edition_id)) return false;
      continue;
    }
    auto it = held.editions.find(edition_id);
    if (it == held.editions.end() || it->second.hash != *edition.hash || it->second.file != *edition.file)
      return false;
    ++with_file;
  }
  if (held.editions.size() == with_file) return true;
  for (const auto &[edition_id, old] : held.editions)
    if (!book.editions.contains(edition_id) && book.removed_editions.contains(edition_id)) return false;
  return true;
}

}  // namespace

bool update_index(LibraryModel &library, const std::set<BookId> &books, bool everything, IndexWrite write) {
  // The books to index, in ascending order, each once.
  std::vector<BookId> to_index(books.begin(), books.end());
  if (everything || library.index_merged || library.index.version == 0) {
    std::vector<BookId> held;
    held.reserve(library.books.size());
    for (const auto &[id, book] : library.books) held.push_back(id);
    std::vector<BookId> some;
    some.reserve(to_index.size() + held.size());
    std::set_union(to_index.begin(), to_index.end(), held.begin(), held.end(), std::back_inserter(some));
    held.clear();
    for (const auto &[id, entry] : library.index.books) held.push_back(id);
    to_index.clear();
    to_index.reserve(some.size() + held.size());
    std::set_union(some.begin(), some.end(), held.begin(), held.end(), std::back_inserter(to_index));
  }
  library.index_merged = false;
  const bool current_version = library.index.version != 0;

  // Many books are found by walking the two maps alongside the ids, which
  // come in the same order; a few are looked up.
  const bool walk = to_index.size() * 8 >= library.books.size();
  auto held_next = library.index.books.begin();
  auto book_next = library.books.begin();
  auto seek = [walk](auto &map, auto &next, const BookId &id) {
    if (!walk) return map.find(id);
    while (next != map.end() && next->first < id) ++next;
    return next != map.end() && next->first == id ? next : map.end();
  };

  bool changed = false;
  std::vector<BookPlan> plans;
  std::vector<FileWork> work;
  for (const BookId &id : to_index) {
    auto held_book = seek(library.index.books, held_next, id);
    auto found = seek(library.books, book_next, id);
    if (found == library.books.end()) {
      const bool gone = library.state.deleted_books.contains(id) || resolve_book_id(library.state, id) != id;
      if (gone && held_book != library.index.books.end()) {
        auto after = library.index.books.erase(held_book);
        if (walk) held_next = after;
        changed = true;
      }
      continue;
    }
    const Book &book = found->second;
    std::string path = RelPath::from_text(book.folder).text();
    if (current_version && held_book != library.index.books.end() &&
        held_entry_is_current(book, held_book->second, path))
      continue;
    BookPlan plan{id, {}, {}};
    plan.entry.path = std::move(path);
    for (const auto &[edition_id, edition] : book.editions) {
      if (!edition.file || !edition.hash) continue;
      const IndexedEdition *held = nullptr;
      if (held_book != library.index.books.end())
        if (auto it = held_book->second.editions.find(edition_id); it != held_book->second.editions.end())
          held = &it->second;
      Decision decision{edition_id, {}, {}};
      if (held != nullptr) {
        decision.kept = *held;
        decision.kept->file = *edition.file;
      }
      if (held == nullptr || !current_version || held->hash != *edition.hash) {
        decision.work = work.size();
        work.push_back(FileWork{id, edition_id, library.root, &book, *edition.file, *edition.hash,
                                held ? std::optional(held->hash) : std::nullopt, current_version});
      }
      plan.decisions.push_back(std::move(decision));
    }
    if (held_book != library.index.books.end())
      for (const auto &[edition_id, old] : held_book->second.editions)
        if (!book.editions.contains(edition_id) && !book.removed_editions.contains(edition_id))
          plan.entry.editions.emplace(edition_id, old);
    plans.push_back(std::move(plan));
  }

  // Each read lands in its own place, so that nothing is moved afterwards.
  std::vector<FileRead> reads(work.size());
  if (!work.empty()) {
    WorkList<FileWork> list(work);
    // Each file is opened and closed while it is read.
    run_worker_threads(
        std::min(work.size(), scan_workers()),
        [&](std::size_t) {
          try {
            while (auto k = list.take()) reads[*k] = read_for_index(list[*k]);
          } catch (...) {
            std::fputs("the work doesn't panic\n", stderr);
            std::abort();
          }
        },
        Descriptors::Own);
  }

  std::vector<EditionId> changed_files;
  for (BookPlan &plan : plans) {
    for (Decision &decision : plan.decisions) {
      std::optional<IndexedEdition> chosen = std::move(decision.kept);
      if (decision.work) {
        const FileWork &item = work[*decision.work];
        FileRead &read = reads[*decision.work];
        if (read.path && read.hash) {
          if (item.held_hash && *item.held_hash != *read.hash) changed_files.push_back(item.edition);
          if (*read.hash != item.recorded) take_written_version(library, item.book, item.edition, *read.hash);
          if (read.entry) {
            if (*read.entry) {
              chosen = std::move(**read.entry);
              if (read.cover) library.epub_covers_found.insert_or_assign(item.edition, std::move(*read.cover));
            } else {
              add_unreadable_issue(library, *read.path, read.entry->error());
              library.unindexable_editions.insert({item.book, item.edition});
            }
          }
        }
      }
      if (chosen) plan.entry.editions.insert_or_assign(decision.edition, std::move(*chosen));
    }
    auto held_book = library.index.books.find(plan.id);
    if (held_book != library.index.books.end()) {
      if (held_book->second == plan.entry) continue;
      held_book->second = std::move(plan.entry);
    } else {
      library.index.books.emplace(plan.id, std::move(plan.entry));
    }
    changed = true;
  }

  for (const EditionId &edition : changed_files) discard_cached_cover(library, edition);

  if (!current_version) library.index.version = 1;
  if (!current_version || changed) library.index_dirty = true;
  if (write == IndexWrite::Now) write_library_index(library);
  return changed;
}

}  // namespace quelp::core
