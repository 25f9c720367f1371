// Small steps that the library commands walk: the missing books and
// editions of the issue list as `delete --missing` lists them, and the
// edition moves of a merge as rows and as JSON entries.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/result_printers.h"
#include "core/library/merge.h"
#include "core/library/model.h"

namespace quelp::cli {

// A book folder or an edition file that is no longer in the library folder.
struct MissingEntry {
  enum class Kind : std::uint8_t { book, edition };
  Kind kind = Kind::book;
  format::EditionId edition;  // for an edition
  format::BookId book;        // the book gone, or whose edition is gone
  std::string path;           // relative to the library root, "\" written "/"
  friend bool operator==(const MissingEntry &, const MissingEntry &) = default;
};

// The path as text (invalid UTF-8 as U+FFFD) with every "\" written "/".
std::string slashed_path_text(std::string_view path);

// The `missing` issues of an issue list, in its order; each call gives the
// next, then none. The list must stay unchanged while it is walked.
class MissingEntries {
 public:
  explicit MissingEntries(std::span<const core::LibraryIssue> issues) : issues_(issues) {}
  std::optional<MissingEntry> next();

 private:
  std::span<const core::LibraryIssue> issues_;
  std::size_t at_ = 0;
};

// Each move as a row: its path before, then after the merge.
std::vector<Row> collect_moved_edition_rows(const std::vector<core::EditionMove> &moves);
// Each move as the JSON output lists it: the edition's ID text and both paths.
std::vector<MergedEdition> collect_moved_edition_entries(const std::vector<core::EditionMove> &moves);

}  // namespace quelp::cli
