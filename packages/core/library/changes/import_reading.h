// What an importer brings over besides the file: the reading status,
// read-throughs, the last reading position and the other program's
// identifier for the book, each recorded as events on the library's book
// without repeating what the book holds already; and the small steps around
// them: the edition whose EPUB text positions are placed in, a step's
// failure kept as a warning of the item's outcome, and whether an imported
// cover is worth storing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/library/changes/import_outcome.h"
#include "core/library/model/model.h"
#include "format/event.h"
#include "format/format_error.h"

namespace quelp::core {

// The start of a read-through: a time (Unix milliseconds) or a partial date.
using ReadthroughStart = std::variant<TimeMs, format::PartialDate>;

// The calendar day of a start: for a time, the local date by the offset
// function (minutes east of UTC at that time), such as 2024-03-07; for a
// partial date, its own text without any time of day (2019, 2019-05).
std::string date_from_millis_offset(const std::function<std::int16_t(TimeMs)> &offset,
                                    const ReadthroughStart &start);

// Records the imported status when the book is unread (or has none) and the
// prepared read-throughs whose start day the book has no read-through on
// and whose finish time no read-through of the book (or one recorded before
// it) finished at; one without a day only when the status was recorded.
// Other prepared events are dropped. The outcome's status is set to what
// was recorded.
std::expected<void, format::FormatError> import_readthroughs(LibraryModel &library, BookId book,
                                                             std::vector<format::Event> prepared,
                                                             ItemOutcome &outcome);

// Records the position, its text filled in from the edition's EPUB, unless
// the book holds a position for the edition already that is not older than
// `at`. True when recorded.
std::expected<bool, format::FormatError> import_progress(LibraryModel &library, BookId book, EditionId edition,
                                                         format::Locator locator, std::optional<TimeMs> at);

// The edition with an EPUB file to place things in: the asked one, else the
// primary one, else the first; none when the book has no EPUB edition.
std::optional<EditionId> find_epub_edition(const LibraryModel &library, BookId book,
                                           std::optional<EditionId> asked);

// Records the edition's identifier in the source under `scheme`, unless its
// `imported` record holds exactly that already or the book has no such
// edition.
std::expected<void, format::FormatError> add_edition_identifier(LibraryModel &library, BookId book,
                                                                EditionId edition, std::string_view scheme,
                                                                std::string_view value);

// Adds "{label}: {failure}" to the outcome's problems when the step failed.
template <class T>
void push_import_warning(ItemOutcome &outcome, std::string_view label,
                         const std::expected<T, format::FormatError> &result) {
  if (!result) outcome.problems.push_back(std::string(label) + ": " + format::display_format_error(result.error()));
}

// Whether cover bytes from the source should become the edition's cover:
// when the edition has no readable cover of a known format, whenever the
// new bytes' format is known; otherwise only when the formats differ.
bool cover_image_format_changed(const std::map<EditionId, std::string> &covers, EditionId edition,
                                std::span<const std::uint8_t> bytes);

}  // namespace quelp::core
