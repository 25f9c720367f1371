// Bringing one book of Apple Books into the library: its EPUB as a new book
// (or, when it looks like exactly one book already here, its reading into
// that book), with Apple Books' asset ID recorded on the edition so that a
// later import finds it, its reading state and where the reader was, its
// collections, and its highlights, notes and bookmarks placed in the EPUB's
// text. A part that can't be brought over is a problem of the book's
// outcome, never the book's failure.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/applebooks/library.h"
#include "core/library/changes/book_matching.h"
#include "core/library/changes/import.h"
#include "core/library/changes/import_outcome.h"
#include "core/library/model/model.h"
#include "core/sqlite.h"
#include "format/event.h"

namespace quelp::core {

// The scheme of Apple Books' asset IDs in an edition's `imported` record.
inline constexpr std::string_view applebooks_scheme = "applebooks";

// The one library book whose edition has the asset's title and author, if
// exactly one.
std::optional<BookId> match_applebooks_asset(const LibraryModel& library, const ApplebooksAsset& asset,
                                             MatchKeyCache* cache = nullptr);

// The status and read-throughs the asset's reading gives: finished is read,
// a read-through started undated and finished at the finished time (undated
// without one); not finished with progress is reading, a read-through
// started when last opened (undated without it); otherwise nothing.
std::vector<format::Event> applebooks_reading_events(const ApplebooksAsset& asset);

// Imports the asset's EPUB (the hashed candidate) and what Apple Books knows
// of its reading. An asset whose ID is in `leave_out` and that looks like
// a book here is skipped instead of bringing its reading into it.
ItemOutcome import_applebooks_book(LibraryModel& library, const ApplebooksAsset& asset, const SqliteDb& annotations,
                                   const std::set<std::string>& leave_out, ImportCandidate&& candidate,
                                   MatchKeyCache* cache = nullptr);

}  // namespace quelp::core
