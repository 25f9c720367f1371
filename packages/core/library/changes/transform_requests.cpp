#include "core/library/changes/transform_requests.h"

#include <string>

#include "core/library/index/index_entries.h"
#include "core/library/model/journal.h"
#include "core/library/model/metadata_merge.h"
#include "core/library/model/state.h"
#include "format/event.h"

namespace quelp::core {

bool transform_already_requested(const std::map<BookId, Book> &books, BookId book, EditionId edition,
                                 std::string_view name) {
  auto held = books.find(book);
  if (held == books.end()) return false;
  auto found = held->second.editions.find(edition);
  if (found == held->second.editions.end()) return false;
  const Edition &record = found->second;
  if (auto pending = pending_file_changes(record))
    for (const PendingTransform &request : pending->transforms)
      if (request.name == name) return true;
  const std::set<format::EventRef> applied = applied_edits(record);
  for (const TransformRequest &request : record.transform_requests)
    if (request.name == name && applied.contains(event_ref_of(request.stamp))) return true;
  return false;
}

std::expected<bool, format::FormatError> check_transform_request(const LibraryModel &library, BookId book,
                                                                 EditionId edition, std::string_view name) {
  if (name != epub3_transform_name) return std::unexpected(format::FormatError::invalid("transform", name));
  const BookId id = resolve_book_id(library.state, book);
  const IndexedBook *entry = indexed_book_entry(library.index.books, id);
  const IndexedEdition *indexed = nullptr;
  if (entry) {
    auto found = entry->editions.find(edition);
    if (found != entry->editions.end()) indexed = &found->second;
  }
  if (!indexed) return std::unexpected(format::FormatError::invalid("edition", format::display_id(edition)));
  if (indexed->drm) return false;
  if (file_kind_of_path(indexed->file) != EditionKind::Ebook) return false;
  if (indexed->epub.empty() || indexed->epub.front() != '2') return false;
  return !transform_already_requested(library.books, id, edition, name);
}

std::expected<bool, format::FormatError> request_transform(LibraryModel &library, BookId book, EditionId edition,
                                                           std::string_view name) {
  auto needed = check_transform_request(library, resolve_book_id(library.state, book), edition, name);
  if (!needed) return std::unexpected(std::move(needed.error()));
  if (!*needed) return false;
  format::TransformRequested request;
  request.edition = edition;
  request.name = std::string(name);
  auto recorded = record_book_event(library, resolve_book_id(library.state, book),
                                    format::make_event<format::EventKind::TransformRequested>(std::move(request)));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return true;
}

}  // namespace quelp::core
