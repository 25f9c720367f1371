#include "core/library/model/collections.h"

#include "core/library/model/journal.h"
#include "core/library/model/state.h"
#include "format/collections.h"
#include "format/unicode.h"

namespace quelp::core {

std::map<std::string, std::string> collections_with_books(const LibraryModel &library) {
  std::map<std::string, const CollectionMembership *> latest;
  for (const auto &[id, book] : library.books) {
    for (const auto &[key, membership] : book.collections) {
      if (!membership.member) continue;
      auto [kept, added] = latest.try_emplace(key, &membership);
      if (!added && kept->second->stamp < membership.stamp) kept->second = &membership;
    }
  }
  std::map<std::string, std::string> names;
  for (const auto &[key, membership] : latest)
    names.emplace_hint(names.end(), key, std::string(format::trim_white_space(membership->name)));
  return names;
}

std::expected<format::Event, format::FormatError> collection_event(const LibraryModel &library, std::string_view name,
                                                                   bool join) {
  std::map<std::string, std::string> collections = collections_with_books(library);
  auto in_use = collections.find(format::collection_key(name));
  std::string recorded = in_use != collections.end() ? in_use->second : std::string(format::trim_white_space(name));
  if (recorded.empty()) return std::unexpected(format::FormatError::invalid("collection", name));
  format::CollectionNamed named{std::move(recorded)};
  return join ? format::make_event<format::EventKind::CollectionAdded>(std::move(named))
              : format::make_event<format::EventKind::CollectionRemoved>(std::move(named));
}

std::expected<void, format::FormatError> add_book_to_collection(LibraryModel &library, BookId id,
                                                                std::string_view name, bool join) {
  auto event = collection_event(library, name, join);
  if (!event) return std::unexpected(std::move(event).error());
  return record_book_event(library, resolve_book_id(library.state, id), std::move(*event));
}

std::expected<void, format::FormatError> append_event_for_book(LibraryModel &library, BookId id,
                                                               format::Event event) {
  return record_book_event(library, resolve_book_id(library.state, id), std::move(event));
}

}  // namespace quelp::core
