// Changing an edition's metadata: the patch is recorded as a
// metadata.updated event for the edition, and carried over to the book's
// other editions wherever one held the same value as the edited edition
// before the change, each carried change an event of its own. No file is
// written here; the write-back brings the files in line afterwards.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "core/library/model/model.h"
#include "format/format_error.h"
#include "format/metadata.h"

namespace quelp::core {

// The key a place is compared by: its name trimmed, and its Wikidata item
// when that is valid; none for a place without a name.
std::optional<format::Location> location_key(const format::Location &location);

// Two places are one when both have Wikidata values and these are equal as
// stored, or else when their trimmed names are equal in NFC.
bool locations_equal(const format::Location &a, const format::Location &b);

// A change carried over to a sibling edition: only carried fields are set.
struct SiblingChange {
  EditionId edition;
  format::MetadataChanges changes;
  friend bool operator==(const SiblingChange &, const SiblingChange &) = default;
};

// The carried changes, at most one per sibling, in identifier order, from
// the patch and the edited edition's effective record before the change.
// Titles, sort titles and subtitles go where the sibling's equals the old
// one once trimmed; series, genres and places where the lists are equal;
// authors and editors where the sibling's equal the old ones and the patch
// changes them (the sibling keeps its other creators); the wikidata,
// inventaire and hardcover identifiers scheme by scheme where the sibling's
// value equals the old one. Other fields never carry over.
std::vector<SiblingChange> carry_over_changes(const LibraryModel &library, BookId book, EditionId edited,
                                              const format::MetadataChanges &patch,
                                              const format::Metadata &old_record);

// Records the patch for the edition (even one that sets nothing), then each
// carried change, for the book the identifier leads to. The first failure
// is returned; events recorded before it stay.
std::expected<void, format::FormatError> update_edition_metadata(LibraryModel &library, BookId book,
                                                                 EditionId edition,
                                                                 const format::MetadataChanges &patch);

}  // namespace quelp::core
