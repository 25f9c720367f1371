#include "cli/import_report.h"

#include <algorithm>
#include <set>
#include <utility>

#include "cli/commands/frame.h"
#include "core/library/changes/edition_work.h"
#include "core/library/changes/file_write_back.h"
#include "core/library/model/lookup.h"

namespace quelp::cli {

using core::ItemOutcome;
using core::ItemOutcomeKind;

namespace {

bool has_book(ItemOutcomeKind kind) {
  return kind == ItemOutcomeKind::added || kind == ItemOutcomeKind::merged || kind == ItemOutcomeKind::duplicate;
}

std::string book_text(const ItemOutcome &outcome) {
  return has_book(outcome.kind) && outcome.book ? format::display_id(*outcome.book) : std::string();
}

}  // namespace

ItemLines item_outcome_lines(OutputMode mode, const ItemOutcome &outcome) {
  ItemLines lines;
  if (mode == OutputMode::Json) return lines;
  if (mode == OutputMode::Plain) {
    lines.out = std::string(core::item_outcome_word(outcome.kind)) + "\t" + outcome.label + "\t" + book_text(outcome) +
                "\n";
    return lines;
  }
  const std::string label = in_typographic_quotes(outcome.label);
  switch (outcome.kind) {
    case ItemOutcomeKind::added: lines.out = "Added " + label + "\n"; break;
    case ItemOutcomeKind::merged: lines.out = "Brought the reading of " + label + " into the book here\n"; break;
    case ItemOutcomeKind::duplicate: lines.err = "Skipped " + label + ": it's already in the library\n"; break;
    case ItemOutcomeKind::skipped:
      lines.err = "Skipped " + label + ": it looks like a book already in the library\n";
      break;
    case ItemOutcomeKind::noFiles: break;
    case ItemOutcomeKind::missing:
      lines.err = "Couldn't import " + label + ": " + outcome.what + " isn't there\n";
      break;
    case ItemOutcomeKind::failed: lines.err = "Couldn't import " + label + ": " + outcome.error + "\n"; break;
  }
  for (const std::string &problem : outcome.problems) lines.err += "  Couldn't bring over its " + problem + "\n";
  return lines;
}

std::string import_summary_json(const std::vector<ItemOutcome> &outcomes) {
  RecordWriter writer;
  writer.begin_array();
  for (const ItemOutcome &outcome : outcomes) {
    writer.begin_object();
    writer.text("title", outcome.label);
    writer.text("outcome", core::item_outcome_word(outcome.kind));
    if (has_book(outcome.kind) && outcome.book) writer.text("book", format::display_id(*outcome.book));
    if (!outcome.matches.empty()) {
      writer.key("matches").begin_array();
      for (const format::BookId &match : outcome.matches) writer.text_element(format::display_id(match));
      writer.end_array();
    }
    writer.count32("editions", outcome.editions);
    writer.yes_no("cover", outcome.cover);
    if (outcome.status) writer.text("status", format::reading_status_word(*outcome.status));
    if (outcome.unmapped_status) writer.text("unmappedStatus", *outcome.unmapped_status);
    if (outcome.rating) writer.count32("rating", *outcome.rating);
    writer.yes_no("rounded", outcome.rounded);
    writer.yes_no("progress", outcome.progress);
    writer.count32("highlights", outcome.highlights);
    writer.count32("unplacedHighlights", outcome.unplaced_highlights);
    writer.count32("bookmarks", outcome.bookmarks);
    writer.count32("bookmarksLeftOut", outcome.bookmarks_left_out);
    writer.count32("sessions", outcome.sessions);
    writer.yes_no("timeSpent", outcome.time_spent);
    writer.count32("collections", outcome.collections);
    writer.yes_no("chapters", outcome.chapters);
    if (!outcome.problems.empty()) writer.texts("problems", outcome.problems);
    if (outcome.kind == ItemOutcomeKind::missing) writer.text("error", outcome.what + " isn't there");
    if (outcome.kind == ItemOutcomeKind::failed) writer.text("error", outcome.error);
    writer.end_object();
  }
  writer.end_array();
  return std::move(writer).take_text();
}

std::string import_summary_text(const std::vector<ItemOutcome> &outcomes, const ImportSource &source) {
  std::uint64_t added = 0, merged = 0, statuses = 0, ratings = 0, highlights = 0, bookmarks = 0, sessions = 0;
  std::uint64_t progress = 0, time_spent = 0, chapters = 0, collected = 0, rounded = 0, unplaced = 0;
  std::uint64_t left_out_bookmarks = 0, skipped = 0;
  std::map<std::string, std::uint64_t> unmapped;
  for (const ItemOutcome &o : outcomes) {
    added += o.kind == ItemOutcomeKind::added;
    merged += o.kind == ItemOutcomeKind::merged;
    skipped += o.kind == ItemOutcomeKind::skipped;
    statuses += o.status.has_value();
    ratings += o.rating.has_value();
    highlights += o.highlights;
    bookmarks += o.bookmarks;
    sessions += o.sessions;
    progress += o.progress;
    time_spent += o.time_spent;
    chapters += o.chapters;
    collected += o.collections > 0;
    rounded += o.rounded;
    unplaced += o.unplaced_highlights;
    left_out_bookmarks += o.bookmarks_left_out;
    if (o.unmapped_status) ++unmapped[*o.unmapped_status];
  }
  std::string out = "\n";
  out += "Imported " + std::to_string(added) + " of the " + books_count_text(outcomes.size()) + " from " +
         source.name + ".\n";
  if (merged > 0) out += "Brought the reading of " + books_count_text(merged) + " into the books already here.\n";
  auto brought = [&](std::uint64_t count, std::string_view noun) {
    if (count > 0) out += "- Brought over " + count_text(count, noun) + ".\n";
  };
  brought(statuses, "read status");
  brought(ratings, "rating");
  brought(highlights, "highlight");
  brought(bookmarks, "bookmark");
  brought(sessions, "listening session");
  if (progress > 0) out += "- Brought over where you were in " + books_count_text(progress) + ".\n";
  if (time_spent > 0) out += "- Brought over the time spent reading " + books_count_text(time_spent) + ".\n";
  if (chapters > 0) out += "- Gave " + count_text(chapters, "audiobook") + " their chapters from " + source.name + ".\n";
  if (collected > 0) out += "- Added " + books_count_text(collected) + " to collections.\n";
  if (rounded > 0) out += "- Rounded up " + count_text(rounded, "half-star rating") + " to whole stars.\n";
  for (const auto &[value, count] : unmapped)
    out += "- Left the status of " + books_count_text(count) + " with " + in_typographic_quotes(value) +
           " as it was: import with --status-value '" + value + "=STATUS' to choose one.\n";
  if (unplaced > 0)
    out += "- Couldn't place " + count_text(unplaced, "highlight") +
           " in their EPUBs: their text isn't there, or is there more than once with nothing to tell which.\n";
  if (left_out_bookmarks > 0)
    out += "- Left out " + count_text(left_out_bookmarks, "bookmark") + ": " + source.name +
           " keeps no text to find them by.\n";
  for (const auto &[what, count] : source.left_out)
    out += "- Left " + books_count_text(count) + " with " + (what.empty() ? std::string("no files") : "only " + what) +
           " " + source.left_phrase + ".\n";
  if (skipped > 0)
    out += "- Skipped " + books_count_text(skipped) +
           " that looked like books already in the library. Import their files with `quelp import` to choose.\n";
  return out;
}

std::string count_text(std::uint64_t count, std::string_view noun) {
  if (count == 1) return "1 " + std::string(noun);
  return std::to_string(count) + " " + std::string(noun) + (noun == "read status" ? "es" : "s");
}

std::string books_count_text(std::uint64_t count) { return count_text(count, "book"); }

void record_import_outcome(ImportReport &report, core::LibraryModel &library, ItemOutcome outcome) {
  if (outcome.kind == ItemOutcomeKind::added && outcome.book) {
    std::vector<std::pair<format::BookId, format::EditionId>> editions;
    if (auto book = core::book_by_id(static_cast<const core::LibraryModel &>(library), *outcome.book))
      for (const auto &[id, edition] : (*book)->editions) editions.emplace_back(*outcome.book, id);
    (void)core::apply_pending_work_for_editions(library, editions);
    core::refresh_book_file(library, *outcome.book);
  }
  const ItemLines lines = item_outcome_lines(report.mode, outcome);
  if (!lines.out.empty()) write_stdout(lines.out);
  if (!lines.err.empty()) write_stderr(lines.err);
  report.outcomes.push_back(std::move(outcome));
}

bool print_import_summary(const ImportReport &report, const ImportSource &source) {
  if (report.mode == OutputMode::Json) print_json_text(import_summary_json(report.outcomes));
  else write_stderr(import_summary_text(report.outcomes, source));
  if (report.stop)
    write_stderr("- Stopped before " + books_count_text(report.stop->left) + ": " + report.stop->error + "\n");
  return !report.stop && std::ranges::none_of(report.outcomes, [](const ItemOutcome &o) {
    return o.kind == ItemOutcomeKind::failed;
  });
}

std::optional<std::string> merging_note(const std::vector<MergeCandidate> &merging, std::string_view source) {
  if (merging.empty()) return std::nullopt;
  std::string entries;
  for (const MergeCandidate &candidate : merging) {
    if (!entries.empty()) entries += ", ";
    entries += in_typographic_quotes(candidate.title) + " (" + candidate.id + ")";
  }
  return books_count_text(merging.size()) + " look like books already here, which get their reading from " +
         std::string(source) + " instead of a second copy: " + entries +
         ". Leave one out with --leave-out and its ID.";
}

std::vector<MergingEntry> merging_json_entries(const std::vector<MergeCandidate> &merging) {
  std::vector<MergingEntry> entries;
  for (const MergeCandidate &candidate : merging)
    entries.push_back(MergingEntry{candidate.id, candidate.title, format::display_id(candidate.book)});
  return entries;
}

void write_merging_entries(RecordWriter &writer, std::string_view key, const std::vector<MergingEntry> &entries) {
  writer.key(key).begin_array();
  for (const MergingEntry &entry : entries) {
    writer.begin_object();
    writer.text("id", entry.id).text("title", entry.title).text("book", entry.book);
    writer.end_object();
  }
  writer.end_array();
}

}  // namespace quelp::cli
