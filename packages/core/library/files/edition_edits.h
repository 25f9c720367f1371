// Taking a user's edits of Edition.md into the library: a changed colour or
// note, a quote edited to move a highlight, a removed callout, a new callout
// without an identifier, or the whole file deleted or brought back. The edits
// become the same events that commands record; the file itself is never
// written here, and the write-back later renders it from the library (which
// gives new callouts their block identifiers). A file whose edits cannot all
// be taken in (a quote that is not in the book or stands in it more than
// once, and the like) is reported and held back, so the writer leaves the
// user's text alone until it is fixed; none of its edits is recorded then.
#pragma once

#include <expected>
#include <map>
#include <vector>

#include "core/epub/open_edition.h"
#include "core/library/files/book_file.h"
#include "core/library/model/model.h"
#include "format/edition_file.h"
#include "format/format_error.h"

namespace quelp::core {

// The edition's EPUB opened for reading, from whichever of the book's
// folders holds it, its path matched to the names on disk; a DRM-protected
// book is refused. An unknown book, an edition the book lacks ("invalid
// edition: {id}") and one without a file ("invalid edition without a file:
// {id}") are errors too.
std::expected<OpenedEpub, format::FormatError> open_book_edition_epub(const LibraryModel &library, BookId book,
                                                                     EditionId edition);

// The book's editions that have a file, in identifier order.
std::vector<EditionId> editions_with_files(const Book &book);

// The anchors of the edition's annotations (deleted ones are not among
// them), in identifier order; none for a book that is not there.
std::vector<format::AnnotationAnchor> edition_annotations_in_order(const std::map<BookId, Book> &books, BookId book,
                                                                   EditionId edition);

// Brings the Edition.md of each of the book's editions with a file into the
// library. Every problem becomes an issue of the library; the book must be
// in the library.
void sync_edition_file(LibraryModel &library, BookId id, const BookEventWriter &writer = library_event_writer());

}  // namespace quelp::core
