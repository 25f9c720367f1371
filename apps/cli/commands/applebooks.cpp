#include "cli/commands/applebooks.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "cli/commands/frame.h"
#include "cli/device.h"
#include "core/applebooks/importer.h"
#include "core/applebooks/library.h"
#include "core/applebooks/unpacked.h"
#include "core/library/changes/import.h"
#include "core/library/changes/import_reading.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::cli {

namespace {

using core::ApplebooksAsset;
using core::ApplebooksKind;
using core::ItemOutcome;
using core::ItemOutcomeKind;

CliError road_error(format::FormatError&& error) { return cli_error_from_format_error(std::move(error)); }

ItemOutcome outcome_of(const ApplebooksAsset& asset, ItemOutcomeKind kind) {
  ItemOutcome outcome;
  outcome.kind = kind;
  outcome.label = asset.title.value_or(asset.asset_id);
  return outcome;
}

// The EPUB staging folder, made when the first unpacked book needs it.
class EpubStaging {
 public:
  std::expected<std::string, std::string> folder() {
    if (!staging_.made()) {
      auto made = core::StagingFolder::make("quelp-apple-books-");
      if (!made) return std::unexpected(format::display_format_error(made.error()));
      staging_ = std::move(*made);
    }
    return staging_.path();
  }
  void remove() { staging_.remove(); }

 private:
  core::StagingFolder staging_;
};

// Writes what importing recorded on the book into its files: Book.md, and
// the Edition.md of the edition its highlights went to.
void write_book_changes(core::LibraryModel& library, const ItemOutcome& outcome) {
  if (!outcome.book) return;
  if (std::optional<format::EditionId> edition = core::find_epub_edition(library, *outcome.book, std::nullopt))
    write_pending_changes(library, *outcome.book, *edition);
  else
    rewrite_book_file(library, *outcome.book);
}

// One asset's outcome, its EPUB (zipped first when Apple Books keeps it as a
// folder) handed to the importer.
// `imported_before` is the library's index of Apple Books' IDs, kept up to
// date as books come in.
ItemOutcome import_asset(core::LibraryModel& library, const ApplebooksAsset& asset,
                         const core::ApplebooksLibrary& apple, const std::set<std::string>& leave_out,
                         std::map<std::string, core::BookId>& imported_before, EpubStaging& staging,
                         core::MatchKeyCache& cache) {
  if (asset.kind != ApplebooksKind::Epub) return outcome_of(asset, ItemOutcomeKind::noFiles);
  struct stat st;
  if (!asset.file_path || ::stat(asset.file_path->c_str(), &st) != 0) {
    ItemOutcome outcome = outcome_of(asset, ItemOutcomeKind::missing);
    outcome.what = asset.file_path ? format::lossy_path_text(*asset.file_path) : asset.asset_id;
    return outcome;
  }
  if (auto before = imported_before.find(asset.asset_id); before != imported_before.end()) {
    ItemOutcome outcome = outcome_of(asset, ItemOutcomeKind::duplicate);
    outcome.book = before->second;
    return outcome;
  }
  auto failed = [&](std::string error) {
    ItemOutcome outcome = outcome_of(asset, ItemOutcomeKind::failed);
    outcome.error = std::move(error);
    return outcome;
  };

  std::string epub = *asset.file_path;
  std::optional<std::string> archive;
  if (S_ISDIR(st.st_mode)) {
    auto folder = staging.folder();
    if (!folder) return failed(folder.error());
    auto zipped = core::zip_applebooks_folder(*asset.file_path, *folder, asset.asset_id);
    if (!zipped) return failed(zipped.error());
    archive = *zipped;
    epub = *zipped;
  }
  auto hashed = core::hash_import_file(epub);
  ItemOutcome outcome = hashed ? core::import_applebooks_book(library, asset, apple.annotations, leave_out,
                                                              std::move(*hashed), &cache)
                               : failed(format::display_format_error(hashed.error()));
  if (archive) ::unlink(archive->c_str());
  if (outcome.book && outcome.kind != ItemOutcomeKind::skipped) {
    write_book_changes(library, outcome);
    imported_before.insert_or_assign(asset.asset_id, *outcome.book);
  }
  return outcome;
}

std::set<std::string> keys_of(const std::map<std::string, core::BookId>& index) {
  std::set<std::string> keys;
  for (const auto& [key, book] : index) keys.insert(key);
  return keys;
}

}  // namespace

std::vector<MergeCandidate> apple_books_merge_candidates(const core::ApplebooksPlan& plan) {
  std::vector<MergeCandidate> candidates;
  for (const core::ApplebooksMerge& merge : plan.merging) candidates.push_back({merge.book, merge.asset_id, merge.title});
  return candidates;
}

AppleBooksPreview apple_books_preview(const core::ApplebooksPlan& plan) {
  AppleBooksPreview preview;
  preview.books = plan.books;
  preview.importable = plan.importable;
  preview.merging = merging_json_entries(apple_books_merge_candidates(plan));
  preview.already = plan.already;
  preview.finished = plan.finished;
  preview.reading = plan.reading;
  preview.highlights = plan.highlights;
  preview.collections = plan.collections;
  preview.left_out = plan.left_out;
  preview.purchases = plan.purchases;
  return preview;
}

std::string apple_books_dry_run_text(const AppleBooksPreview& preview, const std::vector<MergeCandidate>& merging) {
  std::string text = "Would import " + std::to_string(preview.importable) + " of the " +
                     std::to_string(preview.books) + " books in Apple Books.\n";
  auto line = [&](const std::string& body) { text += "- " + body + "\n"; };
  line("The EPUBs you added are copied into your library, with your highlights, notes, bookmarks, where you were, "
       "and when you finished them. Apple Books isn't changed.");
  if (std::optional<std::string> note = merging_note(merging, "Apple Books")) line(*note);
  if (preview.already > 0) line(books_count_text(preview.already) + " imported before stay as they are.");
  if (preview.highlights > 0)
    line("Brings over " + count_text(preview.highlights, "highlight") + ", found in the books by their text.");
  if (!preview.collections.empty()) line("Collections become collections: " + join_texts(preview.collections, ", ") + ".");
  for (const auto& [format, count] : preview.left_out)
    line(books_count_text(count) + " with only a " + format + " stay in Apple Books: Quelp reads EPUBs.");
  if (preview.purchases > 0)
    line(books_count_text(preview.purchases) + " bought from the Book Store stay in Apple Books: they have DRM.");
  return text;
}

std::expected<bool, CliError> run_apple_books_road(core::LibraryModel& library, const ImportArgs& args,
                                                   OutputMode mode) {
  auto folders = core::applebooks_folders(args.apple_books_data, args.apple_books_files);
  if (!folders) return std::unexpected(road_error(std::move(folders).error()));
  auto read = core::read_applebooks_library(*folders);
  if (!read) return std::unexpected(road_error(std::move(read).error()));
  core::ApplebooksLibrary& apple = *read;

  core::MatchKeyCache cache;
  std::map<std::string, core::BookId> imported_before =
      core::editions_by_identifier_scheme(library, core::applebooks_scheme, false);
  const core::ApplebooksPlan plan = core::plan_applebooks_import(
      apple.assets, apple.highlight_counts, keys_of(imported_before),
      [&](const ApplebooksAsset& asset) { return core::match_applebooks_asset(library, asset, &cache); });

  if (args.dry_run) {
    const AppleBooksPreview preview = apple_books_preview(plan);
    if (mode == OutputMode::Json) {
      print_json_text(apple_books_preview_json(preview));
      return true;
    }
    write_stdout(apple_books_dry_run_text(preview, apple_books_merge_candidates(plan)));
    write_stderr("Nothing was imported: this was a dry run.\n");
    return true;
  }

  if (plan.importable + plan.merging.size() > 0) TRY_VOID(register_this_device(library));
  const std::set<std::string> leave_out(args.leave_out.begin(), args.leave_out.end());
  ImportReport report;
  report.mode = mode;
  EpubStaging staging;
  for (const ApplebooksAsset& asset : apple.assets) {
    ItemOutcome outcome = import_asset(library, asset, apple, leave_out, imported_before, staging, cache);
    record_import_outcome(report, library, std::move(outcome));
  }
  staging.remove();

  ImportSource source{"Apple Books", "in Apple Books", {}};
  for (const auto& [format, count] : plan.left_out) source.left_out[format] = static_cast<std::uint32_t>(count);
  const bool ok = print_import_summary(report, source);
  if (mode != OutputMode::Json && plan.purchases > 0)
    write_stderr("- Left " + books_count_text(plan.purchases) + " bought from the Book Store in Apple Books: they have DRM.\n");
  return ok;
}

}  // namespace quelp::cli
