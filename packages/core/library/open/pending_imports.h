// The last step of opening a library and the only way of letting one go.
// Opening refreshes the library (finishing, for a command that may change
// it, a merge of this device's cut short: merge_note.h) and then finishes
// what an interrupted import of this device left in its book folders:
// staging files are moved to the place their edition expects, or removed,
// and a book whose import stopped right after it was recorded is taken out
// again. Letting a library go writes its index, then its launch cache.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// The refresh of an opened library; `recent` asks it to read again only
// what changed since the last full check.
using RefreshLibrary = std::function<std::expected<void, format::FormatError>(LibraryModel &, bool recent)>;

// The end of this device's staging files: ".{device}.quelp-import". An
// import copies a file to "." + its final name + this suffix beside its
// place, then renames it into place.
std::string staging_suffix(const DeviceId &device);

// A staging file is taken up only once its contents are this old, so a copy
// that another process is still writing is left alone.
inline constexpr TimeMs staging_settle_millis = 600'000;

// Refreshes the library (a full check unless the last one lies less than
// 600 seconds back, or a merge cut short is noted: the note goes once the
// refresh recorded what the merge left unrecorded); then, in a writable library, handles this device's
// staging files that are old enough and takes out abandoned imports (a
// book without editions whose folder holds only this device's log of
// log.started and book.imported); refreshes once more when that changed
// anything; and writes the launch cache, unless `write_cache` is false
// because the caller writes it later. The refresh's error stops it.
std::expected<void, format::FormatError> finish_pending_imports(LibraryModel &library,
                                                                const RefreshLibrary &refresh,
                                                                bool write_cache = true);

// Writes the index and then the launch cache (forced), frees the library,
// and ends its registration as being read last.
void drop_library_saving_caches(LibraryModel &&library);

// The same for a process about to end: the caches are written, this
// device's lock is closed and the registration ended, but the books and
// records are not freed one by one; their memory goes back with the
// process. Freeing 10,000 books would cost a tenth of a short command.
void leave_library_saving_caches(LibraryModel &&library);

// leave_library_saving_caches for a library that nothing changed since it
// was opened (a command that only read it): the launch cache that the open
// ended by writing, or found the same, is left as it is, since making and
// comparing its text again would find it the same once more.
void leave_unchanged_library_saving_caches(LibraryModel &&library);

}  // namespace quelp::core
