// The Edition.md files of a book folder: reading and checking one, and
// tidying the folder before they are read. A file-syncing service leaves a
// copy beside an Edition.md that two devices changed at once, and a user
// may move folders so that an Edition.md ends up in a folder of no edition.
// Copies that add nothing are removed and the others reported; a stray
// Edition.md is moved to the edition its annotations belong to. Contents are
// never merged: what cannot be settled is reported and held back.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/library/model/model.h"
#include "format/edition_file.h"

namespace quelp::core {

// An annotation's anchor parts, as its callout shows them.
format::AnnotationTextParts annotation_text_parts(const Annotation &annotation);

// Reads one Edition.md: damage (judged against the text last written, when
// given), a text that is not UTF-8, or else the callouts and their problems.
// Only a failure to read the file is an error.
std::expected<format::AnnotationSection, format::FormatError> read_edition_md(
    const std::string &path, std::optional<std::string_view> last_written);

// Removes the conflict copies of the book's Edition.md files that hold
// nothing new and reports the others (holding their editions back), and
// moves each stray Edition.md to the edition its annotations belong to. In a
// library that may not be written, such an edition is given back instead of
// the file being moved. The book must be in the library.
std::set<EditionId> reconcile_edition_md_files(LibraryModel &library, BookId id, const std::string &book_folder);

}  // namespace quelp::core
