#include "cli/commands/tidy.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "cli/commands/frame.h"
#include "cli/device.h"
#include "cli/report_records.h"
#include "core/library/model/journal.h"
#include "core/library/model/metadata_merge.h"
#include "core/library/files/metadata_patch.h"
#include "core/library/model/state.h"
#include "core/library/changes/write_outcome.h"
#include "core/tidy/mod.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::cli {
namespace {

using format::JsonValue;

constexpr std::string_view kNothingToTidy = "Nothing to tidy.";

// The keys of a change line: the suggestion's own field, then the known
// fields in display order, then any other key in byte order.
std::vector<std::string> change_keys(const core::TidySuggestion &suggestion) {
  std::vector<std::string> keys;
  if (!suggestion.after.is_object()) return keys;
  for (const auto &member : suggestion.after.as_object()) keys.push_back(member.key);
  const std::string_view own = core::tidy_field_name(suggestion.field);
  const auto rank = [&](const std::string &key) {
    if (key == own) return -1;
    return core::metadata_field_rank(key).value_or(100);
  };
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string &a, const std::string &b) { return rank(a) < rank(b); });
  return keys;
}

// Both sides of one key narrowed to what differs between them.
void narrow_change(JsonValue &before, JsonValue &after) {
  if (before.is_object() && after.is_object()) {
    JsonValue b = core::changed_json_fields(before.as_object(), after.as_object());
    JsonValue a = core::changed_json_fields(after.as_object(), before.as_object());
    before = std::move(b);
    after = std::move(a);
    return;
  }
  if (!before.is_array() || !after.is_array()) return;
  const format::JsonArray &b = before.as_array();
  const format::JsonArray &a = after.as_array();
  if (b.size() == a.size()) {
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < b.size(); ++i)
      if (!(b[i] == a[i])) differ.push_back(i);
    if (differ.empty()) return;
    JsonValue nb = core::json_values_at(b, differ);
    JsonValue na = core::json_values_at(a, differ);
    before = std::move(nb);
    after = std::move(na);
    return;
  }
  JsonValue nb = core::json_values_missing_from(b, a);
  JsonValue na = core::json_values_missing_from(a, b);
  if (nb.as_array().empty() && na.as_array().empty()) return;
  before = std::move(nb);
  after = std::move(na);
}

TidySuggestion suggestion_record(const core::LibraryModel &library, const core::TidySuggestion &s) {
  return TidySuggestion{s.id,       s.book,     s.edition, s.rule, static_cast<TidyField>(s.field),
                        s.before,   s.after,    s.reason,  book_title(library, s.book)};
}

std::vector<TidySuggestion> suggestion_records(const core::LibraryModel &library,
                                               const std::vector<core::TidySuggestion> &suggestions) {
  std::vector<TidySuggestion> records;
  records.reserve(suggestions.size());
  for (const core::TidySuggestion &s : suggestions) records.push_back(suggestion_record(library, s));
  return records;
}

void print_tidy_list(const core::LibraryModel &library, const std::vector<core::TidySuggestion> &suggestions,
                     OutputMode mode) {
  if (mode == OutputMode::Json) {
    print_json_text(tidy_suggestions_json(suggestion_records(library, suggestions)));
    return;
  }
  if (suggestions.empty()) {
    print_empty_list(mode, kNothingToTidy);
    return;
  }
  std::vector<Row> rows;
  rows.reserve(suggestions.size());
  for (const core::TidySuggestion &s : suggestions)
    rows.push_back({s.id, book_title(library, s.book), s.rule, tidy_change_text(s)});
  print_rows(mode, {"ID", "Book", "Rule", "Change"}, rows, {0});
}

// The decision's lines and its summary; the words are "Would accept" and
// "Accepted", or "Would dismiss" and "Dismissed". The records carry the
// books' titles as they were before the decision.
void print_tidy_decisions(OutputMode mode, const std::vector<core::TidySuggestion> &chosen,
                          const std::vector<TidySuggestion> &records, bool dry_run, std::string_view would,
                          std::string_view done) {
  if (mode == OutputMode::Json) {
    print_json_text(tidy_decisions_json(records, dry_run));
    return;
  }
  const bool table = mode == OutputMode::Table;
  std::string lines;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::string line = chosen[i].id + "  " + records[i].title + "  " + tidy_change_text(chosen[i]);
    lines += table ? escape_controls(line, false) : line;
    lines += '\n';
  }
  if (!lines.empty()) write_stdout(lines);
  const std::string count = std::to_string(chosen.size()) + (chosen.size() == 1 ? " suggestion" : " suggestions");
  std::string summary;
  if (chosen.empty()) summary = std::string(kNothingToTidy);
  else if (dry_run) summary = std::string(would) + " " + count + ". Nothing changed.";
  else summary = std::string(done) + " " + count + ".";
  summary += '\n';
  if (table) write_stdout(summary);
  else write_stderr(summary);
}

std::expected<void, CliError> accept_suggestions(core::LibraryModel &library,
                                                 const std::vector<core::TidySuggestion> &chosen) {
  TRY_VOID(register_this_device(library));
  for (const core::TidySuggestion &s : chosen) {
    auto recorded = core::update_edition_metadata(library, s.book, s.edition, s.changes);
    if (!recorded) return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
  }
  std::set<std::pair<format::BookId, format::EditionId>> pairs;
  for (const core::TidySuggestion &s : chosen) pairs.insert({s.book, s.edition});
  for (const auto &[book, edition] : pairs) write_pending_changes(library, book, edition);
  return {};
}

std::expected<void, CliError> dismiss_suggestions(core::LibraryModel &library,
                                                  const std::vector<core::TidySuggestion> &chosen) {
  TRY_VOID(register_this_device(library));
  for (const core::TidySuggestion &s : chosen) {
    auto recorded = core::record_book_event(library, core::resolve_book_id(library.state, s.book),
                                            format::Event{core::dismissal_of(s)});
    if (!recorded) return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
  }
  return {};
}

}  // namespace

std::vector<core::TidySuggestion> list_tidy_suggestions(const core::LibraryModel &library,
                                                        const std::vector<std::string> &rules) {
  std::vector<core::TidySuggestion> suggestions = core::run_tidy_checks(library);
  if (!rules.empty())
    std::erase_if(suggestions, [&](const core::TidySuggestion &s) {
      return std::find(rules.begin(), rules.end(), s.rule) == rules.end();
    });
  return suggestions;
}

std::expected<std::vector<core::TidySuggestion>, CliError> pick_tidy_suggestions(
    const core::LibraryModel &library, const std::vector<std::string> &ids, bool all,
    const std::vector<std::string> &rules) {
  if (all) return list_tidy_suggestions(library, rules);
  const std::vector<core::TidySuggestion> suggestions = core::run_tidy_checks(library);
  std::vector<core::TidySuggestion> chosen;
  std::set<std::string> seen;
  for (const std::string &given : ids) {
    const std::string start = format::to_lowercase(format::trim_white_space(given));
    // An empty text would start every ID; it names none.
    const core::TidySuggestion *match = nullptr;
    std::size_t matches = 0;
    if (!start.empty()) {
      for (const core::TidySuggestion &s : suggestions) {
        if (!s.id.starts_with(start)) continue;
        if (matches++ == 0) match = &s;
      }
    }
    if (matches == 0)
      return std::unexpected(cli_error_with_hint(
          new_cli_error("No suggestion has the ID " + start),
          "List them with `quelp tidy`. One that's been accepted or dismissed isn't there any more."));
    if (matches > 1)
      return std::unexpected(cli_error_with_hint(
          new_cli_error("More than one suggestion's ID starts with " + start), "Give more of the ID."));
    if (seen.insert(match->id).second) chosen.push_back(*match);
  }
  return chosen;
}

std::string tidy_change_text(const core::TidySuggestion &suggestion) {
  const std::vector<std::string> keys = change_keys(suggestion);
  JsonValue before = suggestion.before;
  JsonValue after = suggestion.after;
  if (after.is_object()) {
    for (const std::string &key : keys) {
      JsonValue *after_value = after.as_object().find(key);
      JsonValue *before_value = before.is_object() ? before.as_object().find(key) : nullptr;
      if (after_value == nullptr || before_value == nullptr) continue;
      narrow_change(*before_value, *after_value);
    }
  }
  return core::describe_tidy_change(before, keys) + " \u2192 " + core::describe_tidy_change(after, keys);
}

namespace {

// The edition work that this device recorded and no file holds yet: left by
// an accept cut short, whose suggestion is gone once recorded, so that
// accepting it again finds nothing to name its book by. Written now.
void finish_own_edition_work(core::LibraryModel &library) {
  std::vector<std::pair<format::BookId, format::EditionId>> pending;
  for (const auto &[book, record] : library.books)
    for (const auto &[edition, state] : record.editions)
      if (auto work = core::pending_edition_work(state);
          work && (std::ranges::any_of(work->edits, [&](const format::EventRef &ref) { return ref.device == library.device; }) ||
                   std::ranges::any_of(work->transforms,
                                       [&](const core::PendingTransform &t) { return t.ref.device == library.device; })))
        pending.emplace_back(book, edition);
  for (const auto &[book, edition] : pending) write_pending_changes(library, book, edition);
}

}  // namespace

std::expected<int, CliError> run_tidy_command(core::LibraryModel &library, const TidyArgs &args, OutputMode mode) {
  const std::vector<std::string> &rules = args.filter.rules;
  if (!args.command) {
    print_tidy_list(library, list_tidy_suggestions(library, rules), mode);
    return 0;
  }
  const bool accepting = std::holds_alternative<TidyAccept>(*args.command);
  const auto [ids, all, dry_run] = std::visit(
      [](const auto &decision) { return std::tuple{&decision.ids, decision.all, decision.dry_run}; }, *args.command);
  if (accepting && !dry_run) finish_own_edition_work(library);
  const std::vector<core::TidySuggestion> chosen = TRY(pick_tidy_suggestions(library, *ids, all, rules));
  const std::vector<TidySuggestion> records = suggestion_records(library, chosen);
  if (!dry_run && !chosen.empty()) {
    if (accepting) TRY_VOID(accept_suggestions(library, chosen));
    else TRY_VOID(dismiss_suggestions(library, chosen));
  }
  if (accepting) print_tidy_decisions(mode, chosen, records, dry_run, "Would accept", "Accepted");
  else print_tidy_decisions(mode, chosen, records, dry_run, "Would dismiss", "Dismissed");
  return 0;
}

}  // namespace quelp::cli
