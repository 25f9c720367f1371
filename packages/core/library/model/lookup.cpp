#include "core/library/model/lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/library/model/apply.h"
#include "core/library/model/metadata_merge.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/state.h"
#include "core/platform/path.h"

namespace quelp::core {

namespace {

// The index's entry of an edition, found under the book its smallest own
// identifier leads to.
const IndexedEdition *indexed_edition(const LibraryModel &model, BookId indexed_book, EditionId edition) {
  auto book = model.index.books.find(indexed_book);
  if (book == model.index.books.end()) return nullptr;
  auto entry = book->second.editions.find(edition);
  return entry == book->second.editions.end() ? nullptr : &entry->second;
}

}  // namespace

std::expected<const Book *, format::FormatError> book_by_id(const LibraryModel &model, BookId id) {
  auto it = model.books.find(resolve_book_id(model.state, id));
  if (it == model.books.end()) return std::unexpected(format::FormatError::invalid("book", format::display_id(id)));
  return &it->second;
}

std::expected<Book *, format::FormatError> book_by_id(LibraryModel &model, BookId id) {
  auto it = model.books.find(resolve_book_id(model.state, id));
  if (it == model.books.end()) return std::unexpected(format::FormatError::invalid("book", format::display_id(id)));
  return &it->second;
}

namespace {

// What an edition's view is made of: the edition, and the index's record of
// its file (none for an edition without a file, whose view starts empty).
struct EditionViewBase {
  const Edition *edition = nullptr;
  const format::Metadata *indexed = nullptr;
};

// None when the book, the edition or its file's record can't be found.
std::optional<EditionViewBase> edition_view_base(const LibraryModel &model, BookId book_id, EditionId edition_id) {
  auto book = book_by_id(model, book_id);
  if (!book) return std::nullopt;
  auto it = (*book)->editions.find(edition_id);
  if (it == (*book)->editions.end()) return std::nullopt;
  EditionViewBase base{&it->second, nullptr};
  if (base.edition->file) {
    // The index keeps the book's editions under the identifier the book is
    // held under, which another of its own identifiers need not lead to: a
    // folder can hold the logs of a book that was merged into another.
    BookId indexed_book = resolve_book_id(model.state, book_id);
    const IndexedEdition *entry = indexed_edition(model, indexed_book, edition_id);
    if (!entry) return std::nullopt;
    base.indexed = &entry->metadata;
  }
  return base;
}

}  // namespace

std::optional<format::Metadata> edition_view(const LibraryModel &model, BookId book_id, EditionId edition_id) {
  const std::optional<EditionViewBase> base = edition_view_base(model, book_id, edition_id);
  if (!base) return std::nullopt;
  format::Metadata view = base->indexed != nullptr ? *base->indexed : format::Metadata{};
  if (auto pending = pending_file_changes(*base->edition)) apply_metadata_patch(view, pending->changes);
  return view;
}

std::optional<std::string> edition_view_title(const LibraryModel &model, BookId book_id, EditionId edition_id) {
  const std::optional<EditionViewBase> base = edition_view_base(model, book_id, edition_id);
  if (!base) return std::nullopt;
  // apply_metadata_patch's rule for the title.
  if (auto pending = pending_file_changes(*base->edition))
    if (pending->changes.title) return *pending->changes.title;
  return base->indexed != nullptr ? base->indexed->title : std::string();
}

std::optional<std::string> edition_pending_cover(const Edition &edition) {
  auto pending = pending_file_changes(edition);
  if (!pending) return std::nullopt;
  return pending->changes.cover;
}

std::vector<std::string> pending_edit_covers(const Edition &edition, const std::set<format::EventRef> &applied) {
  std::vector<std::string> covers;
  for (const MetadataEdit &edit : edition.metadata_edits)
    if (edit.changes.cover && !applied.contains(event_ref_of(edit.stamp))) covers.push_back(*edit.changes.cover);
  return covers;
}

std::optional<BookViewSource> book_view_source(const LibraryModel &model, BookId id) {
  auto found = book_by_id(model, id);
  if (!found) return std::nullopt;
  const Book &book = **found;

  BookViewSource source;
  source.id_text = format::display_id(id);
  std::vector<EditionId> ids = collect_map_keys(book.editions);
  for (EditionId edition_id : ids) {
    source.editions.push_back(edition_view(model, id, edition_id).value_or(format::Metadata{}));
    const Edition &edition = book.editions.at(edition_id);
    if (edition.file)
      source.kinds.push_back(file_kind_of_path(*edition.file).value_or(EditionKind::Other));
    else
      source.kinds.push_back(edition.kind);
    if (!source.added || edition.added_at < *source.added) source.added = edition.added_at;
  }
  if (auto primary = primary_edition(book)) {
    auto at = std::find(ids.begin(), ids.end(), *primary);
    if (at != ids.end()) source.main_edition = static_cast<std::size_t>(at - ids.begin());
  }
  for (const auto &[key, membership] : book.collections)
    if (membership.member) source.collections.push_back(key);
  source.rating = book.rating;
  source.annotated = std::ranges::any_of(book.annotations, [](const auto &entry) {
    return entry.second.motivation == format::Motivation::Highlighting;
  });
  source.status = book.status;

  auto activity = [&](TimeMs at) {
    if (!source.last_read || at > *source.last_read) source.last_read = at;
  };
  for (const auto &[edition, device] : book.latest_progress_device)
    if (const ProgressRecord *progress = latest_progress(book, edition)) activity(progress->at);
  for (const auto &[session_id, session] : book.sessions) activity(session.ended);
  if (book.sessions_ended) activity(*book.sessions_ended);
  for (const auto &[readthrough_id, r] : book.readthroughs) {
    for (const ReadthroughDate *date : {&r.started, &r.finished, &r.stopped})
      if (!is_none(*date)) activity(readthrough_instant(*date));
    for (const ReadthroughDate &pause : r.pauses) activity(readthrough_instant(pause));
  }
  return source;
}

bool edition_file_present(std::string_view book_folder, std::string_view edition_file) {
  return edition_file_present_at(resolve_path_spelling(book_folder, edition_file), edition_file);
}

bool edition_file_present_at(const std::string &path, std::string_view edition_file) {
  if (!edition_file.empty() && edition_file.back() == '/') {
    DIR *dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool present = false;
    while (dirent *entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // A track whose contents are only in iCloud: the folder cannot be played.
      if (name.size() > 10 && name.front() == '.' && name.ends_with(".mp3.icloud")) {
        present = false;
        break;
      }
      if (is_mp3_file_name(entry->d_name)) present = true;
    }
    ::closedir(dir);
    return present;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool edition_epub_readable(const LibraryModel &model, BookId book_id, EditionId edition_id) {
  auto book = book_by_id(model, book_id);
  if (!book) return false;
  auto it = (*book)->editions.find(edition_id);
  if (it == (*book)->editions.end()) return false;
  const Edition &edition = it->second;
  if (!edition.file || file_kind_of_path(*edition.file) != EditionKind::Ebook) return false;
  if (const IndexedEdition *entry = indexed_edition(model, resolve_book_id(model.state, book_id), edition_id);
      entry && entry->drm)
    return false;
  return edition_file_present(join_path(model.root, (*book)->folder), *edition.file);
}

}  // namespace quelp::core
