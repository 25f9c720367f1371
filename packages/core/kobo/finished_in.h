// Bringing books finished on a Kobo into the library: each book Nickel
// holds as finished, unless the library holds it as read or decided its
// status at or after the Kobo's finish, gets the events of setting it read,
// its read-through ending at the Kobo's time, written in the Kobo's name.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "core/kobo/library_index.h"
#include "core/library/disk/lock.h"
#include "format/format_error.h"

namespace quelp::core {

// The file names of the books marked read, in the order handled; the book
// folders that got events are added to `touched`.
std::expected<std::vector<std::string>, format::FormatError> import_kobo_finished_books(
    const KoboLibraryIndex &index, const std::string &drive, LibraryLock *held, std::set<std::string> &touched);

}  // namespace quelp::core
