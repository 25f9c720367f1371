// Changing a book's highlights, notes and bookmarks: each operation records
// one annotation event for the book the identifier leads to, and writes no
// file; the write-back renders Edition.md from the recorded state. Callers
// check that the edition and the annotation exist.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/library/model/model.h"
#include "format/format_error.h"
#include "format/locator.h"
#include "format/values.h"

namespace quelp::core {

// A bookmark at the locator, whose text is filled in around its progression
// from the edition's EPUB when it has none; recorded yellow, made at `at`
// when given (an imported bookmark keeps its own time). Gives its new
// identifier.
std::expected<AnnotationId, format::FormatError> add_bookmark(LibraryModel &library, BookId book,
                                                              EditionId edition, format::Locator target,
                                                              std::optional<TimeMs> at = std::nullopt);

// A highlight of the locator as passed; a note of only white space is no
// note, any other is kept as given. Made at `at` when given.
std::expected<AnnotationId, format::FormatError> add_highlight(LibraryModel &library, BookId book,
                                                               EditionId edition, format::Locator target,
                                                               format::AnnotationColor color,
                                                               const std::optional<std::string> &note,
                                                               std::optional<TimeMs> at = std::nullopt);

// No note leaves the note as it is; a note of only white space takes it
// away; any other replaces it. No colour leaves the colour.
std::expected<void, format::FormatError> update_annotation(LibraryModel &library, BookId book,
                                                           AnnotationId annotation,
                                                           std::optional<format::AnnotationColor> color,
                                                           const std::optional<std::string> &note);

std::expected<void, format::FormatError> delete_annotation(LibraryModel &library, BookId book,
                                                           AnnotationId annotation);

}  // namespace quelp::core
