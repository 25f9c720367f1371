#include "core/library/model/merge_note.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/library/disk/fs.h"
#include "core/library/disk/lock.h"
#include "core/library/model/journal.h"
#include "core/platform/file.h"
#include "core/platform/path.h"

namespace quelp::core {

namespace {

// The note's path and the folder it lies in (the lock's), as a root the
// guarded operations write below with the lock held.
struct NotePlace {
  std::string path;
  LibraryRoot folder;
};

std::expected<NotePlace, format::FormatError> note_place(LibraryModel &library) {
  auto root = model_library_root(library);
  if (!root) return std::unexpected(std::move(root).error());
  std::string path = root->lock->lock_path();
  constexpr std::string_view lock_end = ".lock";
  if (path.ends_with(lock_end)) path.resize(path.size() - lock_end.size());
  path += ".merge";
  std::optional<std::string> folder = path_parent(path);
  if (!folder) return std::unexpected(format::FormatError::io_errno(path, ENOENT));
  return NotePlace{std::move(path), LibraryRoot{std::move(*folder), root->lock}};
}

}  // namespace

// A note left by an earlier merge goes first, then the note is appended as
// the lines it guards are: in one write, never flushed to storage, so that
// it stands as long as they do. A reader takes only a note of one line.
std::expected<void, format::FormatError> note_merge_begun(LibraryModel &library, BookId from, BookId into) {
  auto place = note_place(library);
  if (!place) return std::unexpected(std::move(place).error());
  auto hold = place->folder.lock->hold();
  if (!hold) return std::unexpected(std::move(hold).error());
  if (auto gone = forget_noted_merge(library); !gone) return gone;
  return append_library_file(place->folder, place->path,
                             format::display_id(from) + " " + format::display_id(into) + "\n");
}

std::optional<LibraryModel::MergeCutShort> noted_merge(LibraryModel &library) {
  auto place = note_place(library);
  if (!place) return std::nullopt;
  auto text = read_regular_file(place->path, 256);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  if (!rest.ends_with('\n')) return std::nullopt;
  rest.remove_suffix(1);
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto from = format::parse_book_id(rest.substr(0, blank));
  auto into = format::parse_book_id(rest.substr(blank + 1));
  if (!from || !into) return std::nullopt;
  return LibraryModel::MergeCutShort{*from, *into};
}

std::expected<void, format::FormatError> forget_noted_merge(LibraryModel &library) {
  auto place = note_place(library);
  if (!place) return std::unexpected(std::move(place).error());
  struct stat st;
  if (::lstat(place->path.c_str(), &st) != 0) return {};
  return remove_library_file(place->folder, place->path);
}

}  // namespace quelp::core
