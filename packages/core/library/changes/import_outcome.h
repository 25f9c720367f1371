// What importing one item of another program's library gave: the record an
// importer fills for each book it brings in, and that the import report
// prints as the item's line and counts in its summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/id.h"
#include "format/values.h"

namespace quelp::core {

// In this order.
enum class ItemOutcomeKind : std::uint8_t { added, merged, duplicate, skipped, noFiles, missing, failed };

// "added", "merged", "duplicate", "skipped", "noFiles", "missing", "failed".
std::string_view item_outcome_word(ItemOutcomeKind kind);

struct ItemOutcome {
  ItemOutcomeKind kind = ItemOutcomeKind::added;
  std::optional<format::BookId> book;     // added, merged, duplicate
  std::vector<format::BookId> matches;    // skipped
  std::string what;                       // missing: what isn't there, usually a path
  std::string error;                      // failed
  std::string label;                      // the item's name in lines, such as its title
  std::vector<std::string> problems;      // "{what}: {failure}", parts not brought over
  std::optional<std::string> unmapped_status;  // the source's status with no reading status
  std::uint32_t editions = 0;
  std::uint32_t highlights = 0;
  std::uint32_t unplaced_highlights = 0;
  std::uint32_t bookmarks = 0;
  std::uint32_t bookmarks_left_out = 0;
  std::uint32_t sessions = 0;
  std::uint32_t collections = 0;
  std::optional<std::uint8_t> rating;  // whole stars
  bool cover = false;
  bool rounded = false;
  bool progress = false;
  bool time_spent = false;
  bool chapters = false;
  std::optional<format::ReadingStatus> status;
  friend bool operator==(const ItemOutcome &, const ItemOutcome &) = default;
};

}  // namespace quelp::core
