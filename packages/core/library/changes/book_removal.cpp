#include "core/library/changes/book_removal.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/library/open/edition_folders.h"
#include "core/library/read/folder_logs.h"
#include "core/library/disk/fs.h"
#include "core/library/index/index_entries.h"
#include "core/library/index/index_write.h"
#include "core/library/model/journal.h"
#include "core/library/model/library_events.h"
#include "core/library/model/lookup.h"
#include "core/library/model/state.h"
#include "core/platform/path.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/result.h"

namespace quelp::core {

namespace {

using format::FormatError;

// A book folder as the library records it: relative, not empty, and made
// of names only (no "..", no hidden component such as ".quelp").
bool is_book_folder_path(std::string_view folder) {
  if (folder.empty() || folder.front() == '/') return false;
  std::vector<std::string_view> parts = path_components(folder);
  if (parts.empty()) return false;
  for (std::string_view part : parts)
    if (part.empty() || part.front() == '.') return false;
  return true;
}

std::expected<std::string, FormatError> book_folder_path(const LibraryModel &library, const Book &book) {
  if (!is_book_folder_path(book.folder))
    return std::unexpected(
        FormatError::io(join_path(library.root, book.folder), format::IoError::other("it isn't a book folder")));
  return join_path(library.root, book.folder);
}

// Removes what is at `path`: for good (a folder with its contents, anything
// else, a link too, as a file) or through the remove-path operation, which
// the command line makes a move to the Trash.
std::expected<void, FormatError> remove_library_path(LibraryModel &library, const std::string &path,
                                                     bool permanently) {
  const LibraryRoot root{library.root};
  if (!permanently) return guarded_remove_path(root, path);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return guarded_remove_dir_all(root, path);
  return remove_library_file(root, path);
}

// Whether another edition of the book has its file at `relative`, or inside
// it. Two editions can name one edition folder while another device's merge
// is only partly through: the merged edition's moved file has not arrived,
// so its recorded path, or the folder planned for it, is the one the kept
// book's edition lies in.
bool holds_other_edition_file(const Book &book, EditionId edition, std::string_view relative) {
  for (const auto &[id, other] : book.editions)
    if (id != edition && other.file && path_at_or_below(*other.file, relative)) return true;
  return false;
}

}  // namespace

namespace {

// Records the deletion and takes the book out of memory and the index.
std::expected<void, FormatError> record_book_deletion(LibraryModel &library, BookId id) {
  const SortedSet<BookId> own_ids = library.books.at(id).own_ids;
  TRY_VOID(record_library_event(library, format::make_event<format::EventKind::BookDeleted>(format::BookDeleted{id})));
  library.books.erase(id);
  library.index.books.erase(id);
  for (const BookId &own : own_ids) library.index.books.erase(own);
  library.changed = true;
  write_library_index_throttled(library);
  return {};
}

}  // namespace

std::expected<void, FormatError> delete_book(LibraryModel &library, BookId asked, bool permanently) {
  const BookId id = resolve_book_id(library.state, asked);
  auto found = book_by_id(library, id);
  if (!found) return std::unexpected(std::move(found).error());
  const std::string folder = TRY(book_folder_path(library, **found));
  TRY_VOID(remove_library_path(library, folder, permanently));
  TRY_VOID(record_book_deletion(library, id));
  if (std::optional<std::string> parent = path_parent(folder)) remove_empty_folders_upward(*parent, library.root);
  return {};
}

std::expected<void, FormatError> forget_missing_book(LibraryModel &library, BookId asked) {
  const BookId id = resolve_book_id(library.state, asked);
  auto found = book_by_id(library, id);
  if (!found) return std::unexpected(std::move(found).error());
  const std::string folder = TRY(book_folder_path(library, **found));
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return delete_book(library, id, false);
  return record_book_deletion(library, id);
}

std::expected<void, FormatError> remove_edition(LibraryModel &library, BookId asked, EditionId edition_id,
                                                bool permanently) {
  const BookId id = resolve_book_id(library.state, asked);
  auto found = book_by_id(library, id);
  if (!found) return std::unexpected(std::move(found).error());
  const Book &book = **found;
  auto edition = book.editions.find(edition_id);
  if (edition == book.editions.end())
    return std::unexpected(FormatError::invalid("edition", format::display_id(edition_id)));

  // What goes: the edition's own folder, or its file when that lies in the
  // book folder itself; for an edition without a file, its planned folder.
  std::optional<std::string> relative;
  if (edition->second.file) {
    const std::string &file = *edition->second.file;
    if (!format::is_edition_file_name(file))
      return std::unexpected(FormatError::io(join_path(join_path(library.root, book.folder), file),
                                             format::IoError::other("it isn't an edition file name")));
    std::size_t slash = file.find('/');
    relative = slash == std::string::npos ? file : file.substr(0, slash);
  } else if (std::optional<std::string> planned = edition_folder_name(library, id, edition_id)) {
    if (!format::is_edition_file_name(*planned))
      return std::unexpected(FormatError::io(join_path(join_path(library.root, book.folder), *planned),
                                             format::IoError::other("it isn't an edition folder name")));
    relative = std::move(*planned);
  }
  // The book's other editions keep their files: from a folder one of them
  // shares, only this edition's own file goes, when it lies there.
  if (relative && holds_other_edition_file(book, edition_id, *relative)) {
    if (edition->second.file && *edition->second.file != *relative &&
        !holds_other_edition_file(book, edition_id, *edition->second.file))
      relative = *edition->second.file;
    else
      relative.reset();
  }
  if (book.editions.size() == 1)
    return std::unexpected(FormatError::invalid("edition to remove", "the book's only edition"));

  if (relative) {
    const std::string folder = TRY(book_folder_path(library, book));
    const std::string path = join_path(folder, *relative);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      // Only a file that was here is one put back later; its folder alone
      // may have come ahead of it.
      const bool file_here =
          edition->second.file && ::lstat(join_path(folder, *edition->second.file).c_str(), &st) == 0;
      TRY_VOID(remove_library_path(library, path, permanently));
      if (file_here) library.edition_files_seen[edition_id] = std::string(edition_files_gone);
    }
  }
  TRY_VOID(record_book_event(library, id,
                        format::make_event<format::EventKind::EditionRemoved>(format::EditionRef{edition_id})));
  // Whether or not its file was here, this device no longer has it: had
  // where it lay before another device moved it, the file arriving at its
  // new place later is not one the person put back.
  library.had_files.erase(edition_id);

  if (IndexedBook *entry = indexed_book_entry(library.index.books, id)) entry->editions.erase(edition_id);
  library.changed = true;
  write_library_index_throttled(library);
  return {};
}

}  // namespace quelp::core
