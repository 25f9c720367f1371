// Adding a book without a file from what the user gave and what a look-up
// found surely: the values the look-up may take without asking replace the
// user's.
#pragma once

#include <expected>
#include <span>

#include "core/fetch/proposals.h"
#include "core/library/changes/import.h"

namespace quelp::core {

// The record an add takes: the proposals that may be taken without asking
// (their `automatic` mark), merged in order so that a later one of a field
// wins, each field so set replacing the given record's. A value resting on a
// guessed edition is never among them, so it can't replace a sure one. The
// `isbn` identifier is put in its normal form when it is a valid ISBN, and
// kept as it is otherwise.
format::MetadataChanges record_with_lookup(const format::MetadataChanges &given, std::span<const Proposal> proposals);

// add_new_book with record_with_lookup's record.
std::expected<EditionAt, format::FormatError> add_book_with_lookup(LibraryModel &library, bool into_existing,
                                                                   BookId book, EditionKind kind,
                                                                   const format::MetadataChanges &given,
                                                                   std::span<const Proposal> proposals);

}  // namespace quelp::core
