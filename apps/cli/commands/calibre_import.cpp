#include "cli/commands/calibre_import.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "cli/commands/calibre_plan.h"
#include "cli/device.h"
#include "cli/import_report.h"
#include "cli/report_records.h"
#include "core/calibre/columns.h"
#include "core/calibre/import.h"
#include "core/calibre/library.h"
#include "core/library/changes/book_matching.h"
#include "core/library/changes/import.h"
#include "format/format_error.h"
#include "format/id.h"
#include "format/result.h"

namespace quelp::cli {

namespace {

template <class T>
std::expected<T, CliError> or_cli_error(std::expected<T, format::FormatError> result, std::string_view prefix = {}) {
  if (!result) return std::unexpected(new_cli_error(std::string(prefix) + format::display_format_error(result.error())));
  return std::move(*result);
}

}  // namespace

std::string json_array_of_documents(const std::vector<std::string>& documents) {
  std::string out = "[";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    // JSON texts hold no raw line feed, so every line feed is between
    // values and takes the deeper indent.
    for (char c : documents[i]) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  out += documents.empty() ? "]" : "\n]";
  return out;
}

std::expected<bool, CliError> import_calibre_library(core::LibraryModel& library, const std::string& folder,
                                                     const ImportArgs& args, OutputMode mode,
                                                     std::vector<std::string>* json_documents) {
  core::CalibreDb db = TRY(or_cli_error(core::open_calibre_library(folder), "Couldn't open the Calibre library: "));
  const std::vector<core::CalibreCustomColumn> columns = TRY(or_cli_error(core::read_calibre_custom_columns(db)));
  const std::vector<core::CalibreBook> books = TRY(or_cli_error(core::read_calibre_books(db, columns)));
  std::map<std::string, format::BookId> imported = core::editions_by_identifier_scheme(library, "calibre", true);
  std::map<std::int64_t, core::CalibreAnnotationCounts> annotations =
      TRY(or_cli_error(core::read_calibre_annotation_counts(db)));
  const auto plugin = TRY(or_cli_error(core::read_kobo_utilities_settings(db)));
  const core::CalibreColumnChoice detected = core::detect_calibre_columns(columns, plugin);

  core::CalibreImportOptions options;
  options.columns = TRY(choose_calibre_columns(args, columns, detected));
  options.status_values = TRY(parse_calibre_status_values(args.status_value));
  options.leave_out.insert(args.leave_out.begin(), args.leave_out.end());

  // Matching looks keys up in an index of the library's books made once,
  // so the plan of a large library against a large library stays quick.
  const core::BookMatchIndex index(library);
  std::map<std::string, format::BookId> shown_books;
  const CalibreMatcher matcher = [&](const core::CalibreBook& book) {
    const core::CalibreReading reading = core::calibre_book_reading(book, options.columns, options.status_values);
    std::vector<std::string> ids;
    for (const format::BookId& id :
         index.find(core::calibre_book_metadata(book, reading.subtitle, library.utc_offset_source))) {
      ids.push_back(format::display_id(id));
      shown_books.emplace(ids.back(), id);
    }
    return ids;
  };
  std::set<std::string> imported_uuids;
  for (const auto& [uuid, book] : imported) imported_uuids.insert(uuid);
  CalibrePreview plan = calibre_plan(books, imported_uuids, annotations, matcher);

  if (args.dry_run) {
    std::vector<CalibreStatusValueEntry> summary;
    if (options.columns.status) summary = calibre_status_value_summary(books, options.columns.status, options.status_values);
    fill_calibre_preview_columns(plan, options.columns, columns, summary);
    if (mode == OutputMode::Json) {
      if (json_documents) json_documents->push_back(calibre_preview_json(plan));
      else print_json_text(calibre_preview_json(plan));
      return true;
    }
    std::vector<MergeCandidate> merging;
    for (const MergingEntry& entry : plan.merging) merging.push_back({shown_books.at(entry.book), entry.id, entry.title});
    write_stdout(calibre_dry_run_text(plan, options.columns, columns, summary, merging_note(merging, "Calibre")));
    write_stderr("Nothing was imported: this was a dry run.\n");
    return true;
  }

  if (!books.empty()) TRY_VOID(register_this_device(library));
  core::CalibreImportState state;
  state.folder = folder;
  state.imported = std::move(imported);
  state.matches = &index;
  state.annotations = std::move(annotations);
  ImportReport report;
  report.mode = mode;
  for (const core::CalibreBook& book : books)
    record_import_outcome(report, library, core::import_calibre_book(db, library, book, options, state));

  ImportSource source{"Calibre", "in Calibre", {}};
  for (const auto& [formats, count] : plan.left_out) source.left_out[formats] = static_cast<std::uint32_t>(count);
  if (mode == OutputMode::Json && json_documents) {
    json_documents->push_back(import_summary_json(report.outcomes));
    return std::ranges::none_of(report.outcomes,
                                [](const core::ItemOutcome& o) { return o.kind == core::ItemOutcomeKind::failed; });
  }
  return print_import_summary(report, source);
}

std::expected<bool, CliError> import_calibre_libraries(core::LibraryModel& library,
                                                       const std::vector<std::string>& folders,
                                                       const ImportArgs& args, OutputMode mode) {
  const bool gather = mode == OutputMode::Json && folders.size() > 1;
  std::vector<std::string> documents;
  bool ok = true;
  for (const std::string& folder : folders) {
    auto road = import_calibre_library(library, folder, args, mode, gather ? &documents : nullptr);
    if (!road) {
      // What the libraries before this one brought in is said before the
      // error, so the output stays one document.
      if (gather && !documents.empty()) print_json_text(json_array_of_documents(documents));
      return std::unexpected(road.error());
    }
    ok = *road && ok;
  }
  if (gather) print_json_text(json_array_of_documents(documents));
  return ok;
}

}  // namespace quelp::cli
