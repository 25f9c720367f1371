// The copies that file-syncing services leave when two devices changed one
// file: "Book.sync-conflict-….md", "Book_conflict-….md",
// "Book (conflicted copy …).md" or "Book (2).md", and "Book 2.md".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quelp::format {

// The entry of `names` that `file_name` is a conflict copy of, or nullptr.
// The file name may be a relative path ("Audio/Edition (1).md"), compared
// with entries of the same form. Names are compared in NFC; the file named
// by an entry itself is no copy.
const std::string* original_name_of_conflict_copy(std::string_view file_name,
                                                  std::span<const std::string> names);

// Whether a conflict copy's name is one a device of the library gives a view
// file it carries beside the book's own from another of the book's folders:
// "{stem}.sync-conflict-{YYYYMMDD}-{HHMMSS}[-{n}]-{device ID}.{extension}",
// the library's device ID where a syncing service puts one of its own.
// Such a copy says nothing of how the two files came about.
bool is_copy_carried_by_a_device(std::string_view file_name);

}  // namespace quelp::format
