#include "core/kobo/nickel_pass.h"

#include <algorithm>
#include <cmath>

#include "core/kobo/highlights_in.h"
#include "core/kobo/kobo_journal.h"
#include "core/kobo/kobo_shelves.h"
#include "core/kobo/nickel_read.h"
#include "core/library/read/edition_reader.h"
#include "core/library/model/metadata_merge.h"
#include "core/platform/path.h"
#include "format/json.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::FormatError;

constexpr std::int64_t kNewestNickelVersion = 176;

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::expected<void, FormatError> refuse_unknown_or_damaged(const SqliteDb &db) {
  const std::int64_t version = TRY(read_nickel_db_version(db));
  if (version > kNewestNickelVersion)
    return std::unexpected(FormatError::message("Nickel's database is version " + std::to_string(version) +
                                                ", newer than Quelp has been tried with (" +
                                                std::to_string(kNewestNickelVersion) + "), so it's left as it is."));
  auto check = db.prepare("PRAGMA integrity_check");
  if (!check) return nickel_db_error(check.error());
  auto row = check->step();
  if (!row) return nickel_db_error(row.error());
  if (!*row) return std::unexpected(FormatError::message("PRAGMA integrity_check gave no row"));
  const std::string verdict = check->column_text(0);
  if (verdict != "ok") return std::unexpected(nickel_db_damaged(verdict));
  return {};
}

std::string book_file_name(std::string_view kobo_path) {
  std::size_t slash = kobo_path.rfind('/');
  return format::to_utf8_lossy(slash == std::string_view::npos ? kobo_path : kobo_path.substr(slash + 1));
}

// A column read for comparing: NULL and the empty text are absent; a
// number stored where Nickel keeps text is taken as its text.
std::optional<std::string> current_text(const SqliteStatement &statement, int column) {
  if (statement.column_is_null(column)) return std::nullopt;
  return non_empty(statement.column_text(column));
}

// The edition's metadata as the library holds it, or the Kobo copy's.
std::optional<format::Metadata> book_metadata(const std::string &kobo_root, std::string_view kobo_path,
                                              const std::optional<KoboIndexedEdition> &indexed, const Book *book) {
  const Edition *edition = nullptr;
  if (indexed && book != nullptr)
    if (auto found = book->editions.find(indexed->edition); found != book->editions.end()) edition = &found->second;
  std::optional<format::Metadata> metadata;
  if (edition != nullptr && edition->file)
    if (auto read = read_epub_traced(join_path(indexed->folder, *edition->file))) metadata = std::move(read->metadata);
  if (!metadata) {
    if (!is_plain_kobo_path(kobo_path)) return std::nullopt;
    auto read = read_epub_traced(join_path(kobo_root, kobo_path));
    if (!read) return std::nullopt;
    metadata = std::move(read->metadata);
  }
  if (edition != nullptr)
    if (std::optional<PendingFileChanges> pending = pending_file_changes(*edition))
      apply_metadata_patch(*metadata, pending->changes);
  return metadata;
}

// Rewrites the row's details when they differ; whether it did.
std::expected<bool, FormatError> update_book_details(const SqliteDb &db, const std::string &content_id,
                                                     const KoboBookFields &fields) {
  auto read = db.prepare(
      "SELECT Title, Attribution, Description, Publisher, Series, SeriesNumber, Subtitle, SeriesID FROM content WHERE "
      "ContentID = ?1 AND ContentType = 6");
  if (!read) return nickel_db_error(read.error());
  if (auto bound = read->bind_text(1, content_id); !bound) return nickel_db_error(bound.error());
  auto row = read->step();
  if (!row) return nickel_db_error(row.error());
  if (!*row) return std::unexpected(FormatError::message("the content table has no book row for " + content_id));
  std::vector<std::optional<std::string>> current;
  for (int column = 0; column < 8; ++column) current.push_back(current_text(*read, column));

  // Title, Attribution, Description, Publisher, Series, SeriesNumber,
  // Subtitle, SeriesID.
  std::vector<std::optional<std::string>> next = {
      fields.title ? fields.title : current[0],
      fields.attribution ? fields.attribution : current[1],
      fields.description ? fields.description : current[2],
      fields.publisher ? fields.publisher : current[3],
      fields.series,
      fields.series_number,
      fields.subtitle,
      std::nullopt,
  };
  if (fields.series) {
    auto series = db.prepare(
        "SELECT SeriesID FROM content WHERE ContentType = 6 AND ContentID NOT LIKE 'file%' AND Series = ?1 AND "
        "SeriesID IS NOT NULL AND SeriesID <> '' LIMIT 1");
    if (!series) return nickel_db_error(series.error());
    if (auto bound = series->bind_text(1, *fields.series); !bound) return nickel_db_error(bound.error());
    auto found = series->step();
    if (!found) return nickel_db_error(found.error());
    next[7] = *found ? series->column_text(0) : *fields.series;
  }
  // An empty description, publisher or subtitle is no description: Nickel
  // keeps NULL there, and comparing them as different would rewrite the row
  // and back the database up on every sync.
  bool same = true;
  for (std::size_t i = 0; i < next.size(); ++i) {
    const bool empty_is_absent = i == 2 || i == 3 || i == 6;
    if ((empty_is_absent ? non_empty(next[i]) : next[i]) != current[i]) same = false;
  }
  if (same) return false;

  std::optional<double> number;
  if (next[5]) number = format::parse_series_position(*next[5]);
  auto update = db.prepare(
      "UPDATE content SET Title = ?2, Attribution = ?3, Description = ?4, Publisher = ?5, Series = ?6, SeriesID = "
      "?10, SeriesNumber = ?7, SeriesNumberFloat = ?8, Subtitle = ?9 WHERE ContentID = ?1 AND ContentType = 6");
  if (!update) return nickel_db_error(update.error());
  std::vector<SqliteResult<void>> bound = {
      update->bind_text(1, content_id),    update->bind_optional_text(2, next[0]), update->bind_optional_text(3, next[1]),
      update->bind_optional_text(4, next[2]), update->bind_optional_text(5, next[3]),
      update->bind_optional_text(6, next[4]), update->bind_optional_text(7, next[5]),
      number ? update->bind_double(8, *number) : update->bind_null(8), update->bind_optional_text(9, next[6]),
      update->bind_optional_text(10, next[7])};
  for (const SqliteResult<void> &result : bound)
    if (!result) return nickel_db_error(result.error());
  if (auto ran = update->run(); !ran) return nickel_db_error(ran.error());
  return true;
}

}  // namespace

bool nickel_pass_changed(const NickelSyncResult &result) {
  return !result.positions_restored.empty() ||
         result.bookmarks.added + result.bookmarks.updated + result.bookmarks.deleted > 0 ||
         !result.details_updated.empty() || !result.statuses_written.empty() || !result.sync_times_lowered.empty() ||
         !result.first_reading_cleared.empty() || !result.removed.empty() || result.shelf_changes > 0;
}

KoboBookFields kobo_book_fields(const format::Metadata &metadata) {
  KoboBookFields fields;
  fields.title = non_empty(metadata.title);
  std::string authors;
  for (const format::Creator &creator : metadata.creators)
    if (std::ranges::find(creator.roles, "aut") != creator.roles.end())
      authors += (authors.empty() ? "" : ", ") + creator.name;
  fields.attribution = non_empty(authors);
  fields.description = metadata.description;
  fields.publisher = metadata.publisher;
  fields.subtitle = metadata.subtitle;
  if (!metadata.series.empty()) {
    fields.series = metadata.series.front().name;
    if (std::optional<double> position = metadata.series.front().position; position && std::isfinite(*position))
      fields.series_number = format::display_f64_plain(*position);
  }
  return fields;
}

std::expected<std::vector<KoboContentRow>, FormatError> read_sideloaded_kepub_rows(const SqliteDb &db) {
  auto statement = db.prepare(
      "SELECT ContentID, ChapterIDBookmarked, DateLastRead, ReadStatus FROM content WHERE ContentType = 6 AND MimeType "
      "= 'application/x-kobo-epub+zip' AND ContentID LIKE 'file:///mnt/onboard/%'");
  if (!statement) return nickel_db_error(statement.error());
  std::vector<KoboContentRow> rows;
  while (true) {
    auto step = statement->step();
    if (!step) return nickel_db_error(step.error());
    if (!*step) break;
    auto content = statement->text(0);
    if (!content) return nickel_db_error(content.error());
    auto bookmark = statement->optional_text(1);
    if (!bookmark) return nickel_db_error(bookmark.error());
    auto last_read = statement->optional_text(2);
    if (!last_read) return nickel_db_error(last_read.error());
    auto status = statement->optional_integer(3);
    if (!status) return nickel_db_error(status.error());
    KoboContentRow row;
    row.content_id = std::move(*content);
    row.bookmark = bookmark->value_or("");
    if (*last_read)
      if (std::optional<std::int64_t> millis = format::parse_datetime_text(**last_read); millis && *millis >= 0)
        row.last_read = static_cast<TimeMs>(*millis);
    row.read_status = status->value_or(0);
    rows.push_back(std::move(row));
  }
  return rows;
}

void forget_given_for_edition(GivenHighlights &given, const Book &book, const format::EditionId &edition) {
  for (const auto &[id, annotation] : book.annotations)
    if (annotation.edition == edition) given.erase(id);
}

std::vector<std::string> seen_renewed_book_folders(const std::set<std::string> &seen, const KoboLibraryIndex &index,
                                                   const std::string &library_root) {
  std::vector<std::string> folders;
  for (const std::string &path : seen) {
    std::optional<KoboIndexedEdition> found = find_indexed_edition(index, path);
    if (!found) continue;
    const std::string &folder = found->folder;
    if (!path_at_or_below(folder, library_root) || folder.size() <= library_root.size() + 1) continue;
    folders.push_back(format::to_utf8_lossy(std::string_view(folder).substr(library_root.size() + 1)));
  }
  return folders;
}

std::expected<NickelSyncResult, FormatError> run_nickel_main_pass(const NickelPassInput &input) {
  TRY_VOID(refuse_unknown_or_damaged(input.db));
  std::vector<KoboContentRow> rows;
  for (KoboContentRow &row : TRY(read_sideloaded_kepub_rows(input.db)))
    // A book file replaced since the Kobo last synced: Nickel hasn't read the
    // new copy yet, so its row is left to Nickel.
    if (!input.unseen_renewals.contains(std::string(strip_onboard_prefix(row.content_id)))) rows.push_back(std::move(row));
  std::vector<std::string> content_ids;
  for (const KoboContentRow &row : rows) content_ids.push_back(row.content_id);

  NickelSyncResult result;
  for (KoboContentRow &row : rows) {
    const std::string path(strip_onboard_prefix(row.content_id));
    const std::string name = book_file_name(path);
    const bool seen = input.seen_renewals.contains(path);
    const std::optional<KoboIndexedEdition> indexed = find_indexed_edition(input.index, path);
    std::optional<BookLogWriter> journal;
    if (indexed) journal.emplace(TRY(kobo_log_writer(indexed->folder, input.kobo, 0)));
    const Book *book = journal ? &journal->state : nullptr;

    bool restore = true;
    if (book != nullptr) {
      RowStatusOutcome outcome =
          TRY(update_kobo_row_status(input.db, row, *book, indexed->edition, input.kobo.view(), seen));
      if (outcome.written) result.statuses_written.emplace_back(name, *outcome.written);
      if (outcome.sync_time_lowered) result.sync_times_lowered.push_back(name);
      if (outcome.first_reading_cleared) result.first_reading_cleared.push_back(name);
      if (outcome.written == 0) {
        result.positions_kept.emplace_back(name, "unread or stopped elsewhere");
        restore = false;
      }
    }
    if (restore) {
      static const Book kNoBook;
      PositionDecision decision = decide_position_restore(input.kobo_root, row, indexed, book ? *book : kNoBook,
                                                          input.kobo.view(), seen);
      if (const auto *position = std::get_if<KoboReadingPosition>(&decision)) {
        TRY_VOID(write_kobo_position(input.db, row.content_id, *position));
        result.positions_restored.emplace_back(name, position->chapter_id);
      } else {
        result.positions_kept.emplace_back(name, std::get<std::string>(decision));
      }
    }
    if (path.starts_with("quelp/"))
      if (std::optional<format::Metadata> metadata = book_metadata(input.kobo_root, path, indexed, book))
        if (TRY(update_book_details(input.db, row.content_id, kobo_book_fields(*metadata))))
          result.details_updated.push_back(name);
    if (book != nullptr) {
      if (seen) forget_given_for_edition(input.given, *book, indexed->edition);
      BookmarkWriteCounts counts =
          TRY(write_highlights_to_kobo(input.db, input.kobo_root, path, indexed->edition, *book, input.given));
      result.bookmarks.added += counts.added;
      result.bookmarks.updated += counts.updated;
      result.bookmarks.deleted += counts.deleted;
      result.bookmarks.unplaced += counts.unplaced;
    }
  }

  const std::vector<std::string> folders =
      seen_renewed_book_folders(input.seen_renewals, input.index, input.library_root);
  ShelfSyncResult shelves = TRY(sync_kobo_collections(input.db, input.library_root, input.kobo_root, input.kobo,
                                                      content_ids, folders, input.held, &result.touched_folders,
                                                      input.index.books));
  result.shelf_events = shelves.events;
  result.shelf_changes = shelves.changes;
  result.collections_snapshot = std::move(shelves.snapshot);
  return result;
}

}  // namespace quelp::core
