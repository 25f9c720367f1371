// Taking a user's edits of Edition.md into the library: a changed colour or
// note, a quote edited to move a highlight, a removed callout, a new callout
// without an identifier, or the whole file deleted or brought back. The edits
// become the same events that commands record; the file itself is never
// written here. A file whose edits cannot all be taken in (a quote that is
// not in the book, or stands in it more than once, and the like) is held
// back, so the writer leaves the user's text alone until it is fixed.
#pragma once

#include <expected>

#include "core/epub/open_edition.h"
#include "core/library/model.h"
#include "format/format_error.h"

namespace quelp::core {

// The edition's EPUB opened for reading, from whichever of the book's
// folders holds it, its path matched to the names on disk; a DRM-protected
// book is refused. An unknown book, an edition the book lacks ("invalid
// edition: {id}") and one without a file ("invalid edition without a file:
// {id}") are errors too.
std::expected<OpenedEpub, format::FormatError> open_book_edition_epub(const LibraryModel &library, BookId book,
                                                                     EditionId edition);

}  // namespace quelp::core
