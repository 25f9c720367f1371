// The pending work on an edition's own file: its recorded metadata changes
// and epub3 requests are written into the EPUB or the audio tags, and the
// write is recorded as metadata.applied with the file's hash before and
// after, so that every device, applying the same changes to the same file,
// ends with the same bytes. Around the file, the book's stored covers that
// no pending change names any more are removed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/library/model/metadata_merge.h"
#include "core/library/model/model.h"
#include "format/format_error.h"
#include "format/records.h"

namespace quelp::core {

// The version of the epub3 transform this program runs.
inline constexpr std::uint32_t epub3_transform_version = 2;

// The first detail of a `notTransformed` issue, by the transform's reason.
inline constexpr std::string_view not_transformed_already_epub3 = "already EPUB 3";
inline constexpr std::string_view not_transformed_no_table_of_contents = "no table of contents";
inline constexpr std::string_view not_transformed_fixed_layout = "fixed layout";

// How the check command and a writing command word a `notTransformed`
// issue at `path` (relative to the library root) with the reason detail.
std::string not_transformed_message(std::string_view path, std::string_view reason);

// The requests named exactly "epub3", in order, each with the version run.
std::vector<format::AppliedTransform> applied_transform_records(const std::vector<PendingTransform> &requests);

// Writes the edition's pending work into its file and records it. Success
// also when nothing can be done yet (no file or hash, the named cover not
// here yet): the work then stays pending. The first failure is returned;
// until metadata.applied is recorded the work stays pending.
std::expected<void, format::FormatError> apply_pending_edition_work(LibraryModel &library, BookId book,
                                                                    EditionId edition);

// The same for editions just imported, in order, in a writable library;
// failures become issues at the book's folder. Gives the pairs that ran.
std::vector<std::pair<BookId, EditionId>> apply_pending_work_for_editions(
    LibraryModel &library, const std::vector<std::pair<BookId, EditionId>> &editions);

// Removes the book's stored covers that only applied changes name; a cover
// a pending change of any of its editions names stays, and so does a file
// no change names. A failed removal is an issue of the library.
void remove_applied_covers(LibraryModel &library, BookId book);

}  // namespace quelp::core
