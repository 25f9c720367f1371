#include "core/library/index/index_entries.h"

#include <utility>

namespace quelp::core {

const IndexedBook *indexed_book_entry(const IndexBooks &books, format::BookId id) {
  auto found = books.find(id);
  return found == books.end() ? nullptr : &found->second;
}

IndexedBook *indexed_book_entry(IndexBooks &books, format::BookId id) {
  auto found = books.find(id);
  return found == books.end() ? nullptr : &found->second;
}

IndexBookPlace index_book_entry(IndexBooks &books, format::BookId id) {
  return IndexBookPlace{&books, id, books.lower_bound(id)};
}

IndexedBook &index_entry_for_book(const IndexBookPlace &place, std::string folder) {
  if (place.occupied()) return place.at->second;
  return place.books->emplace_hint(place.at, place.id, IndexedBook{std::move(folder), {}})->second;
}

}  // namespace quelp::core
