// Events about the library as a whole rather than one book (merges,
// deletions and restorations of books, devices joining and being
// forgotten) go to this device's log in the library's own `.quelp` folder.
// Recording one writes the line first and only then folds it into the
// library-wide state, so the state in memory always matches the logs.
#pragma once

#include <expected>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// Appends the event to `{root}/.quelp/{device}.jsonl`, first starting a log
// that is not there yet with log.started (which is not folded), folds the
// written event into the library-wide state and releases every held-back
// book. A failed append is returned unchanged, with the state and the
// held-back books as they were.
std::expected<void, format::FormatError> record_library_event(LibraryModel &library, format::Event event);

}  // namespace quelp::core
