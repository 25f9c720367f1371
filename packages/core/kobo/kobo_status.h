// What the Kobo sync decides from a book's state: which reading state to
// write into the Kobo's database and with which time, the match key of a
// book file's name on the Kobo, and clearing the AppleDouble companions
// that macOS leaves in the sync's folders on the Kobo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/library/model/model.h"

namespace quelp::core {

// Nickel's ReadStatus: 0 not started, 1 reading, 2 finished.
using KoboReadStatus = std::int64_t;

// The read status to write and its time, or none: nothing without a status
// change, for a change this Kobo made, for one not later than the Kobo's own
// time, for a reading or paused book unless the Kobo holds it finished, or
// when the Kobo holds the target already.
std::optional<std::pair<KoboReadStatus, TimeMs>> kobo_read_status_to_write(const Book &book, std::string_view kobo,
                                                                           KoboReadStatus current,
                                                                           std::optional<TimeMs> kobo_time);

// The time for a status the Kobo will hold: only a read book at 2 and a
// stopped book at 0 have one.
std::optional<TimeMs> kobo_status_time(const Book &book, KoboReadStatus status);

// The latest finish time of the read-throughs of a read book, or the latest
// stop time of a stopped one; a partial date counts from its start, in UTC.
std::optional<TimeMs> latest_status_date(const Book &book);

// The match key of the last path component: NFC, without a ".kepub.epub"
// or ".epub" ending, letters and digits only.
std::string kobo_book_stem_from_path(std::string_view path);

// Removes the files named "._…" below the drive's `quelp` and `.adds/quelp`
// folders; links are not followed, failures are ignored. With
// `in_books_folder`, those below `quelp` are the ones named there (relative
// to it), as a walk of it just found them, and it isn't walked again.
void remove_kobo_appledouble_files(const std::string &drive,
                                   const std::vector<std::string> *in_books_folder = nullptr);

}  // namespace quelp::core
