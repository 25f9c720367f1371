// What a Kobo holds before books are sent to it: the record of the book
// files earlier syncs copied (`.adds/quelp/kepubs.json`, Kobo path -> the
// cache key of the KEPUB copied there), which of them are still there and
// how large, the EPUB files that came onto it some other way with their
// Calibre identities, and the free space on its drive.
//
// Paths in the record come from the drive, so they decide nothing until
// they pass `is_send_record_path`: a path that doesn't is never looked at,
// deleted or pruned, and files are looked at without following links.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "format/format_error.h"

namespace quelp::core {

using KepubsRecord = std::map<std::string, std::string>;  // Kobo path -> cache key

struct KoboBookState {
  std::optional<std::uint64_t> free_space;  // bytes an unprivileged user may still write
  KepubsRecord kepubs;
  // The record's paths of regular files on the Kobo, each the name `kepubs`
  // holds (which the state is moved with, never copied).
  std::map<std::string_view, std::uint64_t> present_sizes;
  std::map<std::string, std::string> name_map;         // file-name match key -> Kobo path, outside quelp/
  std::map<std::string, std::string> calibre_map;      // Calibre uuid -> Kobo path, of the name map's files
};

// Relative, below "quelp/", ending in ".kepub.epub", and without an empty,
// "." or ".." component.
bool is_send_record_path(std::string_view path);

// The record from `kepubs.json` text: one object of string values, then
// only white space; anything else is the empty record. Names are put in
// NFC; of names that become equal, the later in byte order keeps its value.
KepubsRecord parse_kepubs_record(std::string_view text);
// The same reading through the JSON reader alone, without the quicker
// reading of the layout kepubs_json_text writes.
KepubsRecord parse_kepubs_record_by_json(std::string_view text);

// The record as written: "{", one line per member in byte order with two
// spaces, the path, ": " and the key, "," between members, "}" and a line
// end; "{}" and a line end when empty.
std::string kepubs_json_text(const KepubsRecord &record);

// Never fails: whatever can't be read is empty or unknown.
KoboBookState read_kobo_book_state(const std::string &drive);

// Replaces `.adds/quelp/kepubs.json` through a temporary file and a rename;
// the add-on folder isn't made here, so a missing one is an error.
std::expected<void, format::FormatError> write_kepubs_json(const std::string &drive, const KepubsRecord &record);

// The size of the regular file at the Kobo path, opened below the drive's
// root without following links; none for a missing file, a link or anything
// that isn't a regular file.
std::optional<std::uint64_t> drive_file_size(const std::string &drive, std::string_view kobo_path);

}  // namespace quelp::core
