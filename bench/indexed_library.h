// A library held in memory as its index holds it, for benchmarks of what
// is matched against a library's books: one EPUB edition per book, with the
// indexed metadata the caller gives for each book's number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/library/changes/import.h"

namespace quelp::bench {

inline core::LibraryModel indexed_library(std::uint64_t books,
                                          const std::function<format::Metadata(std::uint64_t)> &metadata) {
  core::LibraryModel library = core::empty_library_model("/lib", format::parse_device_id("bench").value());
  for (std::uint64_t n = 0; n < books; ++n) {
    const format::BookId book{format::Id128{1, n}};
    const format::EditionId edition{format::Id128{2, n}};
    core::Book made = core::empty_book("Author/Book " + std::to_string(n));
    core::Edition e;
    e.file = "Ebook/Book.epub";
    e.hash = std::string(56, 'a') + std::to_string(10'000'000 + n);
    made.editions.emplace(edition, e);
    library.books.emplace(book, std::move(made));
    core::IndexedEdition indexed;
    indexed.file = *e.file;
    indexed.hash = *e.hash;
    indexed.metadata = metadata(n);
    library.index.books[book].editions.emplace(edition, std::move(indexed));
  }
  return library;
}

}  // namespace quelp::bench
