#include "core/library/index/index_write.h"

#include "core/library/model/journal.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/path.h"
#include "core/trace.h"

namespace quelp::core {

std::string index_file_path(std::string_view root) { return join_path(root, ".quelp/cache/library.json"); }

IndexStamp index_file_stamp(const std::string &path) { return file_stamp(path); }

namespace {

// A fresh index holds back while an edition file that exists has no entry
// yet, unless reading that file for the index failed in this process.
bool fresh_index_lacks_a_file(const LibraryModel &library) {
  for (const auto &[book_id, book] : library.books) {
    auto held = library.index.books.find(book_id);
    const std::string folder = join_path(library.root, book.folder);
    for (const auto &[edition_id, edition] : book.editions) {
      if (!edition.file) continue;
      if (held != library.index.books.end() && held->second.editions.contains(edition_id)) continue;
      if (library.unindexable_editions.contains({book_id, edition_id})) continue;
      if (exists_or_in_icloud(folder, *edition.file)) return true;
    }
  }
  return false;
}

}  // namespace

void write_library_index(LibraryModel &library) {
  if (!library.index_dirty || !library.writable || library.index.version > 1 || library.index_unread ||
      library.read_guard != nullptr)
    return;
  if (library.index_rebuilt && fresh_index_lacks_a_file(library)) return;
  const CacheWriteHold guard = hold_for_cache_write(library);
  if (!guard.allowed) return;

  const std::string path = index_file_path(library.root);
  if (index_file_stamp(path) != library.index_stamp) {
    auto read = read_index_file_traced(path);
    if (!read) return;
    if (*read) {
      merge_index_file(library, std::move(**read));
      if (library.index.version > 1) return;
    }
  }

  // The lock keeps another process of this device off the fixed temporary file.
  auto root = model_library_root(library);
  FsResult result = root ? FsResult{} : FsResult{std::unexpected(std::move(root).error())};
  if (result) result = create_library_dir(*root, join_path(library.root, ".quelp/cache"));
  // Written as it is made, in the pieces the workers make: the text is never
  // held whole.
  if (result)
    result = write_library_file_in_pieces(*root, path, [&](const std::function<bool(std::string_view)> &put) {
      index_file_pieces(library.index, [&put](std::string_view piece) { put(piece); });
      return true;
    });
  library.last_index_write = monotonic_now();
  if (record_io_problem(library, path, result)) {
    library.index_dirty = false;
    library.index_rebuilt = false;
    library.index_stamp = index_file_stamp(path);
  }
}

void write_library_index_throttled(LibraryModel &library) {
  library.index_dirty = true;
  if (library.last_index_write && elapsed_millis(*library.last_index_write, monotonic_now()) < 2000) return;
  write_library_index(library);
}

bool index_entry_taken(const Book *book, const IndexedBook *held, EditionId id, const IndexedEdition &file_entry) {
  if (book != nullptr && book->removed_editions.contains(id)) return false;
  if (held == nullptr) return true;
  auto mine = held->editions.find(id);
  if (mine == held->editions.end()) return true;
  if (mine->second.hash == file_entry.hash || book == nullptr) return false;
  auto edition = book->editions.find(id);
  return edition != book->editions.end() && edition->second.hash && *edition->second.hash == file_entry.hash;
}

std::set<BookId> merge_index_file(LibraryModel &library, Index file) {
  std::set<BookId> changed;
  if (file.version > 1) {
    for (const auto &[id, unused] : file.books) changed.insert(id);
    library.index = std::move(file);
    library.index_dirty = false;
    return changed;
  }
  for (auto &[id, entry] : file.books) {
    if (library.state.deleted_books.contains(id)) {
      library.deleted_book_index.insert_or_assign(id, std::move(entry));
      continue;
    }
    if (resolve_book_id(library.state, id) != id) continue;
    auto known = library.books.find(id);
    const Book *book = known != library.books.end() ? &known->second : nullptr;
    auto held_it = library.index.books.find(id);
    const IndexedBook *held = held_it != library.index.books.end() ? &held_it->second : nullptr;
    std::vector<std::pair<EditionId, IndexedEdition>> taken;
    for (auto &[edition_id, edition] : entry.editions)
      if (index_entry_taken(book, held, edition_id, edition)) taken.emplace_back(edition_id, std::move(edition));
    if (taken.empty()) continue;
    IndexedBook &target = held_it != library.index.books.end()
                              ? held_it->second
                              : library.index.books.emplace(id, IndexedBook{entry.path, {}}).first->second;
    for (auto &[edition_id, edition] : taken) target.editions.insert_or_assign(edition_id, std::move(edition));
    changed.insert(id);
  }
  if (!changed.empty()) {
    library.index_merged = true;
    library.index_dirty = true;
  }
  return changed;
}

}  // namespace quelp::core
