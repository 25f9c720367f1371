#include "cli/commands/library_steps.h"

#include <algorithm>

#include "format/utf8.h"

namespace quelp::cli {

std::string slashed_path_text(std::string_view path) {
  std::string text = format::to_utf8_lossy(path);
  std::ranges::replace(text, '\\', '/');
  return text;
}

std::optional<MissingEntry> MissingEntries::next() {
  while (at_ < issues_.size()) {
    const core::LibraryIssue &issue = issues_[at_++];
    if (issue.kind != core::LibraryIssueKind::Missing || !issue.book) continue;
    MissingEntry entry;
    entry.kind = issue.edition ? MissingEntry::Kind::edition : MissingEntry::Kind::book;
    if (issue.edition) entry.edition = *issue.edition;
    entry.book = *issue.book;
    entry.path = slashed_path_text(issue.path);
    return entry;
  }
  return std::nullopt;
}

std::vector<Row> collect_moved_edition_rows(const std::vector<core::EditionMove> &moves) {
  std::vector<Row> rows;
  rows.reserve(moves.size());
  for (const core::EditionMove &move : moves) rows.push_back({slashed_path_text(move.from), slashed_path_text(move.to)});
  return rows;
}

std::vector<MergedEdition> collect_moved_edition_entries(const std::vector<core::EditionMove> &moves) {
  std::vector<MergedEdition> entries;
  entries.reserve(moves.size());
  for (const core::EditionMove &move : moves)
    entries.push_back({format::display_id(move.edition), slashed_path_text(move.from), slashed_path_text(move.to)});
  return entries;
}

}  // namespace quelp::cli

namespace quelp::cli {

std::optional<format::Creator> CreatorsOutsideRole::next() {
  while (at_ < creators_.size()) {
    const format::Creator &creator = creators_[at_++];
    if (std::ranges::find(creator.roles, role_) != creator.roles.end()) {
      format::Creator kept = creator;
      std::erase(kept.roles, role_);
      if (kept.roles.empty()) continue;
      return kept;
    }
    if (creator.roles.empty() && role_ == "aut") continue;
    return creator;
  }
  return std::nullopt;
}

EditFieldChanges::EditFieldChanges(const format::JsonValue &changes, const format::JsonValue &before,
                                   const format::JsonValue &after)
    : changes_(changes), before_(before), after_(after) {
  if (!changes.is_object()) return;
  for (const format::JsonMember &member : changes.as_object())
    if (!member.value.is_null()) keys_.push_back(member.key);
}

std::optional<FieldChange> EditFieldChanges::next() {
  if (at_ >= keys_.size()) return std::nullopt;
  const std::string &key = keys_[at_++];
  auto value_of = [&](const format::JsonValue &record) {
    const format::JsonValue *found = record.is_object() ? record.as_object().find(key) : nullptr;
    return found ? *found : format::JsonValue();
  };
  return field_change_from_values(key, value_of(before_), value_of(after_));
}

}  // namespace quelp::cli
