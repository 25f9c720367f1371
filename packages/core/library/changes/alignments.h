// Keeping a book's alignment records valid when an edition's file is
// rewritten: a record that names the edition with the file's old hash is
// made to name the new one.
#pragma once

#include <expected>
#include <string>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// For every record in the book folder's `.quelp/alignments` whose audiobook
// or ebook side names the edition with `old_hash`, that side gets
// `new_hash` and the record is written back. Files that are not records are
// left alone; the first failed write ends the walk and is returned.
std::expected<void, format::FormatError> rehash_alignments(LibraryModel &library, const std::string &book_folder,
                                                           EditionId edition, const std::string &old_hash,
                                                           const std::string &new_hash);

}  // namespace quelp::core
