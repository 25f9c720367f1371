// The note of a merge this device's command has begun and not yet seen
// through. A merge records the merge, then each edition's move into the
// kept book, then moves the folders; killed between the first and the last
// of those, it leaves the merged book's editions in its old folder, some
// with no move recorded, and nothing in the library tells that folder from
// one whose merge this device only took in from another device's folders.
// The note does: it lies in this user's state folder, beside this device's
// lock of the library ("{lock name}.merge"), where no other device reads
// it. It holds the two books' identifiers, "{merged} {kept}\n". The merge
// writes it under its change's hold before its first line and takes it
// away after its last move; the open of the next command that may change
// the library finds it there and finishes the moves (pending_imports.h).
#pragma once

#include <expected>
#include <optional>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// Writes the note of a merge of `from` into `into`, replacing any before it.
std::expected<void, format::FormatError> note_merge_begun(LibraryModel &library, BookId from, BookId into);

// The merge noted; none when there is no note, or none that reads as one.
std::optional<LibraryModel::MergeCutShort> noted_merge(LibraryModel &library);

// Takes the note away; no note is no failure.
std::expected<void, format::FormatError> forget_noted_merge(LibraryModel &library);

}  // namespace quelp::core
