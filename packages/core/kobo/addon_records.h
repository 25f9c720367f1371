// Records of the add-on folder `.adds/quelp` that several sync steps read:
// the books a sync replaced on the Kobo (`renewed.json`), the highlights a
// sync gave to Nickel (`highlights.json`), and the identity between a
// library annotation and the `BookmarkID` of its row in Nickel's database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "format/id.h"

namespace quelp::core {

// Kobo path -> Unix milliseconds of the replacement. Never fails: a missing
// or damaged file, or any value that isn't a whole number from 0 to
// 2^64 - 1, gives the empty map.
std::map<std::string, std::uint64_t> read_renewed(const std::string &addon_folder);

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
