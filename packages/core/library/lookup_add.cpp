#include "core/library/lookup_add.h"

#include <algorithm>

#include "core/fetch/isbn.h"
#include "core/library/metadata_merge.h"

namespace quelp::core {

using format::FormatError;

std::expected<EditionAt, FormatError> add_book_with_lookup(LibraryModel &library, bool into_existing, BookId book,
                                                           EditionKind kind, const format::MetadataChanges &given,
                                                           const std::vector<LookupAnswer> &answers,
                                                           const std::vector<MetadataField> &chosen) {
  format::MetadataChanges fields = given;
  format::MetadataChanges found;
  for (const LookupAnswer &answer : answers)
    if (std::ranges::find(chosen, answer.field) != chosen.end()) overlay_metadata_changes(found, answer.value);
  overlay_metadata_changes(fields, found);
  if (fields.identifiers)
    if (auto isbn = fields.identifiers->find("isbn"); isbn != fields.identifiers->end())
      if (std::optional<std::string> normal = normalize_isbn(isbn->second)) isbn->second = std::move(*normal);
  return add_new_book(library, into_existing, book, kind, fields);
}

}  // namespace quelp::core
