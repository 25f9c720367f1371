// The import report of the roads that read another program's library
// (Calibre, Apple Books, Audiobookshelf): one line per item as it is
// imported, then a summary of what was brought over, or one JSON array in
// JSON mode; and the small texts those roads' dry runs share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "cli/record_writer.h"
#include "cli/report_records.h"
#include "core/library/changes/import_outcome.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// What stopped a road before its last item.
struct ImportStop {
  std::size_t left = 0;  // items left undone
  std::string error;
};

struct ImportReport {
  std::vector<core::ItemOutcome> outcomes;  // in the order recorded
  std::optional<ImportStop> stop;
  OutputMode mode = OutputMode::Table;
};

// The source a summary names: "Calibre", with "in Calibre" for where the
// items left out stay, and how many were left out for what they had (such
// as their formats), in text order.
struct ImportSource {
  std::string name;
  std::string left_phrase;
  std::map<std::string, std::uint32_t> left_out;
};

// An item that looks like a book already here, whose reading comes into it.
struct MergeCandidate {
  format::BookId book;
  std::string id;  // the item's ID in the source
  std::string title;
};

// "1 {noun}" or "{n} {noun}s" ("es" after "read status").
std::string count_text(std::uint64_t count, std::string_view noun);
std::string books_count_text(std::uint64_t count);

// Prints the item's line (and, in table mode, its problems) and keeps the
// outcome. For an added book the transforms importing asks for run on its
// editions and its Book.md is written.
void record_import_outcome(ImportReport &report, core::LibraryModel &library, core::ItemOutcome outcome);

// Prints the JSON array, or the summary on standard error; then the stop,
// if any. False when the report holds a stop or a failed item.
bool print_import_summary(const ImportReport &report, const ImportSource &source);

// The item's line by the mode: what goes to standard output and what to
// standard error (in table mode its problems too).
struct ItemLines {
  std::string out;
  std::string err;
};
ItemLines item_outcome_lines(OutputMode mode, const core::ItemOutcome &outcome);

// The summary as JSON (one array, without its final line feed) and as the
// lines for standard error.
std::string import_summary_json(const std::vector<core::ItemOutcome> &outcomes);
std::string import_summary_text(const std::vector<core::ItemOutcome> &outcomes, const ImportSource &source);

// "{n books} look like books already here, which get their reading from
// {source} instead of a second copy: “{title}” ({id}), …. Leave one out
// with --leave-out and its ID."; none for an empty list.
std::optional<std::string> merging_note(const std::vector<MergeCandidate> &merging, std::string_view source);

// Each candidate as an entry of a dry run's JSON: `id`, `title`, `book`.
std::vector<MergingEntry> merging_json_entries(const std::vector<MergeCandidate> &merging);
// The entries as an array under `key`.
void write_merging_entries(RecordWriter &writer, std::string_view key, const std::vector<MergingEntry> &entries);

}  // namespace quelp::cli
