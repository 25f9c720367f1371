// Records of the add-on folder `.adds/quelp` that several sync steps read:
// the books a sync replaced on the Kobo (`renewed.json`), the add-on's
// details of the books on the Kobo (`details.json`), the highlights a sync
// gave to Nickel (`highlights.json`), and the identity between a library
// annotation and the `BookmarkID` of its row in Nickel's database.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

// Kobo path -> Unix milliseconds of the replacement. Never fails: a missing
// or damaged file, or any value that isn't a whole number from 0 to
// 2^64 - 1, gives the empty map.
std::map<std::string, std::uint64_t> read_renewed(const std::string &addon_folder);

// `renewed.json` as written: "{", one line per path in byte order with two
// spaces, the path, ": " and the milliseconds, then "}" and a line end;
// "{}" and a line end when empty.
std::string renewed_json_text(const std::map<std::string, std::uint64_t> &renewed);
// Replaces `.adds/quelp/renewed.json` under the drive's root whole, through
// a temporary file and a rename, never through a link.
std::expected<void, format::FormatError> write_renewed(const std::string &drive,
                                                       const std::map<std::string, std::uint64_t> &renewed);

// The add-on's details of a book file on the Kobo; this program only
// carries them along.
struct Details {
  std::optional<std::string> title;
  std::optional<std::string> attribution;
  std::optional<std::string> description;
  std::optional<std::string> publisher;
  std::optional<std::string> series;
  std::optional<std::string> number;
  std::optional<std::string> subtitle;
  friend bool operator==(const Details &, const Details &) = default;
};

// An entry of `details.json`: the add-on's key and the details, if any.
struct Sent {
  std::string key;
  std::optional<Details> details;
  friend bool operator==(const Sent &, const Sent &) = default;
};

// Kobo path -> entry, read from `details.json` in the add-on folder. Never
// fails: a missing or damaged file, an entry without a text `key`, a member
// of an entry given twice, or anything but white space after the object
// gives the empty map. Unknown members of an entry are dropped; of two
// entries with one path the later counts.
std::map<std::string, Sent> read_details(const std::string &addon_folder);

// `details.json` as written: pretty, two spaces a level, paths in byte
// order, each entry "key" then "details" (left out when there are none),
// the details' present texts in their fixed order, and a final line end.
std::string details_json_text(const std::map<std::string, Sent> &details);

using GivenHighlights = std::set<format::AnnotationId>;

// The annotation IDs of a JSON array of strings; strings that aren't IDs are
// skipped. Anything else, or a file that can't be read, gives the empty set.
GivenHighlights read_given_highlights(const std::string &path);

// The annotation's 128 bits as 32 lower-case hex digits in the groups of a
// UUID: 8-4-4-4-12.
std::string annotation_bookmark_id(format::AnnotationId id);
// Every "-" removed, the rest must be 32 hex digits of either case.
std::optional<format::AnnotationId> parse_bookmark_id(std::string_view text);

// The columns of a Bookmark read, with "Color" or "NULL AS Color".
std::string bookmark_read_columns(bool has_color);

}  // namespace quelp::core
