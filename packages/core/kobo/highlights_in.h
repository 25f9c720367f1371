// Bringing what was highlighted, noted and dog-eared on a Kobo into the
// library: Nickel's Bookmark rows read without changing the database, each
// matched to the library edition whose file the Kobo holds, and appended as
// annotation events in the Kobo's name.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>

#include "core/kobo/library_index.h"
#include "core/library/disk/lock.h"
#include "format/format_error.h"
#include "format/values.h"

namespace quelp::core {

struct HighlightImportCounts {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;
  friend bool operator==(const HighlightImportCounts &, const HighlightImportCounts &) = default;
};

// Nickel's Color to a colour: 1 pink, 2 blue, 3 green, anything else yellow.
format::AnnotationColor kobo_color(std::optional<std::int64_t> color);
// A colour as Nickel shows it: yellow 0, green 3, blue 2, pink and purple 1.
std::int64_t kobo_color_index(std::optional<format::AnnotationColor> color);

// The book folders that got events are added to `touched`. `held`: the
// sync's hold of the Kobo's lock.
std::expected<HighlightImportCounts, format::FormatError> import_kobo_highlights(const KoboLibraryIndex &index,
                                                                                 const std::string &drive,
                                                                                 LibraryLock *held,
                                                                                 std::set<std::string> &touched);

// A Kobo path below the drive that names nothing outside it: relative, no
// empty, "." or ".." component.
bool is_plain_kobo_path(std::string_view path);

}  // namespace quelp::core
