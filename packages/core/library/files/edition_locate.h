// The content hash by which the library recognises an edition's file (the
// SHA-256 of a file's bytes, or of an audiobook folder's track list), and
// the folder of a book in which an edition's file lies when the book has
// more than one folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// The SHA-256 of the file's bytes (links followed), read 64 KiB at a time;
// a folder is hashed as an audiobook folder. An error names the path.
std::expected<std::string, format::FormatError> hash_file_sha256(const std::string &path);

// The SHA-256 of the text "{hash}  {name}\n" over the folder's MP3 tracks
// (names in NFC), ordered by name and then by hash; so it depends on each
// track's bytes and name but not on the listing order or any other file.
// The first error of the listing or of a track is the result.
std::expected<std::string, format::FormatError> hash_audiobook_folder(const std::string &folder);

// hash_file_sha256 as a traced read with the verb "hashing".
std::expected<std::string, format::FormatError> hash_edition_content_traced(const std::string &path);

// Whether `relative` is in `folder`, or its evicted iCloud placeholder is:
// the file's name with a leading "." and the ending ".icloud", in the
// file's own folder. A name ending in "/" must be a folder.
bool present_or_in_icloud(std::string_view folder, std::string_view relative);

// The full path of the book's folder that holds `file`: its own folder when
// the file is there (an iCloud placeholder counts), else the first of its
// other folders that holds it, else its own folder.
std::string locate_edition_file(std::string_view root, const Book &book, std::string_view file);

// Forgets the edition's cached cover: its key in the cover finder's memory
// and its file in the covers cache, whose failed removal becomes an
// `unreadable` issue.
void discard_cached_cover(LibraryModel &library, EditionId edition);

}  // namespace quelp::core
