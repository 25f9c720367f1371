#include "core/fetch/lookup_add.h"

#include <algorithm>
#include <vector>

#include "core/isbn.h"
#include "core/fetch/online.h"
#include "core/metadata_changes.h"

namespace quelp::core {

using format::FormatError;

format::MetadataChanges record_with_lookup(const format::MetadataChanges &given, std::span<const Proposal> proposals) {
  std::vector<Proposal> automatic;
  std::vector<MetadataField> fields;
  for (const Proposal &proposal : proposals) {
    if (!proposal.automatic) continue;
    automatic.push_back(proposal);
    if (std::ranges::find(fields, proposal.field) == fields.end()) fields.push_back(proposal.field);
  }
  format::MetadataChanges record = given;
  overlay_metadata_changes(record, merge_taken_proposals(automatic, fields));
  if (record.identifiers)
    if (auto isbn = record.identifiers->find("isbn"); isbn != record.identifiers->end())
      if (std::optional<std::string> normal = normalize_isbn(isbn->second)) isbn->second = std::move(*normal);
  return record;
}

std::expected<EditionAt, FormatError> add_book_with_lookup(LibraryModel &library, bool into_existing, BookId book,
                                                           EditionKind kind, const format::MetadataChanges &given,
                                                           std::span<const Proposal> proposals) {
  return add_new_book(library, into_existing, book, kind, record_with_lookup(given, proposals));
}

}  // namespace quelp::core
