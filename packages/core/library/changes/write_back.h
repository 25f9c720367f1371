// The write-back: after changes are recorded as events, the files that show
// the state are brought in line by one pass over the books whose files are
// not known to be in line (those not in `held_back`). The pass runs, kind by
// kind over all of them in identifier order, the pending work on editions'
// own files, the renames of edition files and folders, every Book.md, then
// every Edition.md. A step that cannot be done now never undoes or fails the
// change: it becomes an issue of the library, the book stays out of
// `held_back`, and the next pass tries again.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/library/model/model.h"
#include "core/library/changes/write_outcome.h"
#include "format/format_error.h"

namespace quelp::core {

// The steps of the pass that change editions' own files. An absent step is
// not run: the editions it would have changed keep their pending work, and
// their books stay out of `held_back`.
struct EditionFileSteps {
  // Writes an edition's pending metadata and transforms into its file.
  std::function<std::expected<void, format::FormatError>(LibraryModel &, BookId, EditionId)> apply_pending_work;
  // Moves the book's edition files and folders to their planned names once
  // its changes are `settle` ms old.
  std::function<WriteStep(LibraryModel &, BookId, TimeMs settle)> rename_book_files;
};

// One pass (nothing in a library that may not be written or is still being
// read). Gives the (book, edition) pairs whose pending work ran, in order.
// Never fails: what could not be done is in the issue list afterwards.
std::vector<std::pair<BookId, EditionId>> write_changes_to_files(LibraryModel &library,
                                                                 const EditionFileSteps &steps = {});

// What a command is told after the write-back of its change.
struct WriteBackReport {
  // Warning lines to print; the change itself stays recorded.
  std::vector<std::string> warnings;
  // The named edition's own file still lacks recorded changes.
  bool edition_file_pending = false;
  // The pass wrote pending work into the named edition's own file.
  bool edition_work_ran = false;
};

inline constexpr std::string_view edition_file_pending_warning =
    "Couldn't write the change into the edition's file yet. It's in the library, and is written when the file can be.";

// Writes the files of one book after a command recorded a change to it
// (and, optionally, to one of its editions): one pass in which every other
// book is held back, after which `held_back` is as it was except for this
// book, which is in it when the pass found it in line.
WriteBackReport write_changes_for_book(LibraryModel &library, BookId id, std::optional<EditionId> edition,
                                       const EditionFileSteps &steps = {});

}  // namespace quelp::core
