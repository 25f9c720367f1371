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
#include "core/library/changes/merge.h"
#include "core/library/model/model.h"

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

// The creators that keep a place when the names of one role (a MARC relator
// code) are replaced: the role is taken out of each creator's roles, the
// other roles kept in order; a creator left with no role is dropped, and so
// is one with no role at all when the role is "aut". Each call gives the
// next, then none. The list must stay unchanged while it is walked.
class CreatorsOutsideRole {
 public:
  CreatorsOutsideRole(std::span<const format::Creator> creators, std::string role)
      : creators_(creators), role_(std::move(role)) {}
  std::optional<format::Creator> next();

 private:
  std::span<const format::Creator> creators_;
  std::string role_;
  std::size_t at_ = 0;
};

// The field changes of an edit: for each key of the changes object (in byte
// order) whose value is not null, the values under it in the metadata's JSON
// before and after (null when absent). Nothing when the changes value is no
// object. Each call gives the next, then none.
class EditFieldChanges {
 public:
  EditFieldChanges(const format::JsonValue &changes, const format::JsonValue &before, const format::JsonValue &after);
  std::optional<FieldChange> next();

 private:
  std::vector<std::string> keys_;
  const format::JsonValue &changes_;
  const format::JsonValue &before_;
  const format::JsonValue &after_;
  std::size_t at_ = 0;
};

// Each move as a row: its path before, then after the merge.
std::vector<Row> collect_moved_edition_rows(const std::vector<core::EditionMove> &moves);
// Each move as the JSON output lists it: the edition's ID text and both paths.
std::vector<MergedEdition> collect_moved_edition_entries(const std::vector<core::EditionMove> &moves);

}  // namespace quelp::cli
