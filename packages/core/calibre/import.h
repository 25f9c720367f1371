// Bringing one Calibre book into the library: its EPUB and audio files as
// editions of one book (a book without files as a print book), Calibre's
// details as the editions' metadata changes where they differ from the
// files, its `calibre` identifier on every edition, and the reading its
// custom columns hold: status, read-throughs, where the reader was, the time
// spent, the rating, the cover and the EPUB highlights found by their text.
// A book that looks like exactly one book here gives that book its reading
// instead. Nothing is written to the Calibre folder.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/calibre/columns.h"
#include "core/calibre/library.h"
#include "core/library/changes/book_matching.h"
#include "core/library/changes/import_outcome.h"
#include "core/library/model/model.h"

namespace quelp::core {

struct CalibreImportOptions {
  CalibreColumnChoice columns;
  CalibreStatusValues status_values;
  std::set<std::string> leave_out;  // Calibre book ids, as decimal text
};

// What one import of a Calibre library knows of the library it fills.
struct CalibreImportState {
  std::string folder;                      // the Calibre library's folder, as given
  std::map<std::string, BookId> imported;  // Calibre uuid to the book it came in as
  const BookMatchIndex* matches = nullptr;  // the library's books before the import
  std::map<std::int64_t, CalibreAnnotationCounts> annotations;
};

// The highlight colour as the library names it: red is pink, an unknown
// colour yellow.
format::AnnotationColor calibre_highlight_color(std::string_view which);

// Imports the book and gives its outcome, never an error: a failing part of
// the book is one of its problems. A book brought in is added to
// `state.imported`, so it comes in once.
ItemOutcome import_calibre_book(const CalibreDb& db, LibraryModel& library, const CalibreBook& book,
                                const CalibreImportOptions& options, CalibreImportState& state);

}  // namespace quelp::core
