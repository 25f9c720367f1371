// The library-wide state: merges, deletions and restorations of books, and
// the devices, folded from the library's own logs (`.quelp/{device}.jsonl` at
// the root). Folding is deterministic, so every device that reads the same
// logs arrives at the same state.
#pragma once

#include <expected>
#include <string>

#include "core/library/model/model.h"

namespace quelp::core {

// Applies one event to the state. Every event adds to the offset spans; only
// book.merged, book.deleted, book.restored, device.registered and
// device.forgotten change more. A merge that would close a cycle of
// redirects is ignored.
void fold_library_event(LibraryState &state, const EventLine &event);

// The book an identifier stands for after merges: redirects are followed
// until an identifier without one, or one met a second time.
BookId resolve_book_id(const LibraryState &state, BookId id);

// The book a folder belongs to after merges: its smallest book id's, except
// where that book was merged away and another of the folder's ids is a book
// neither merged away nor deleted. That is a book that stays, which another
// device merged the same book into, and the folder is still its own. None
// for a folder whose logs hold no book id.
std::optional<BookId> folder_book(const LibraryState &state, const FolderRecord &record);

// The name under which a device is shown: its registered name, or among
// devices of the same name its model, platform or identifier prefix; an
// unknown identifier as itself.
std::string device_display_name(const LibraryState &state, const DeviceId &device);

// The text of the event's log line: the line it was read from, else the
// line written for it.
std::expected<std::string, format::FormatError> event_line_text(const EventLine &event);

}  // namespace quelp::core
