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

// Whether a conflict copy's name says that a syncing service set it aside
// for another version of the file, changed elsewhere at the same time: the
// forms "….sync-conflict-…", "…_conflict-…" and "… (… conflicted copy …)".
// Not a numbered copy ("Book (2).md", "Book 2.md"), which is also what a
// person's duplicate is named, nor one a device of the library named for
// itself when it carried a view file beside the book's own from another of
// the book's folders ("{stem}.sync-conflict-{YYYYMMDD}-{HHMMSS}[-{n}]-{device
// ID}.{extension}", a library device's ID where a service puts one of its
// own), which says nothing of how the two files came about.
bool is_copy_set_aside_by_a_service(std::string_view file_name);

}  // namespace quelp::format
