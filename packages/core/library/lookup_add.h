// Adding a book without a file from what the user gave and what a look-up
// found: the answers of the fields chosen replace the user's values.
#pragma once

#include <expected>
#include <vector>

#include "core/fetch/provider.h"
#include "core/library/import.h"

namespace quelp::core {

// One answer of a look-up: the value, and the field it answers.
struct LookupAnswer {
  format::MetadataChanges value;
  MetadataField field = MetadataField::title;
};

// add_new_book with the user's fields, over which every chosen answer (in
// order; a later one for the same field wins) lays what it sets; an ISBN is
// put in its normal form when it has one.
std::expected<EditionAt, format::FormatError> add_book_with_lookup(LibraryModel &library, bool into_existing,
                                                                   BookId book, EditionKind kind,
                                                                   const format::MetadataChanges &given,
                                                                   const std::vector<LookupAnswer> &answers,
                                                                   const std::vector<MetadataField> &chosen);

}  // namespace quelp::core
