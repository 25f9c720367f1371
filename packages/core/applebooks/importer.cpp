#include "core/applebooks/importer.h"

#include <utility>
#include <vector>

#include "core/epub/cfi.h"
#include "core/epub/search.h"
#include "core/library/changes/annotation_edits.h"
#include "core/library/model/collections.h"
#include "core/library/files/edition_edits.h"
#include "core/library/changes/import_reading.h"
#include "core/library/model/lookup.h"
#include "core/library/model/state.h"
#include "format/collections.h"
#include "format/result.h"

namespace quelp::core {

using format::EventKind;
using format::FormatError;

namespace {

// Where a book's highlights go: the EPUB edition, its text searched once.
struct PlacingEdition {
  std::optional<EditionId> edition;
  std::optional<OpenedEpub> epub;
  std::optional<EditionTexts> texts;
};

// The edition that carries Apple Books' ID: the EPUB one, else the primary
// one, else the first.
std::optional<EditionId> identifier_edition(const LibraryModel& library, BookId book,
                                            std::optional<EditionId> epub_edition) {
  if (epub_edition) return epub_edition;
  auto found = book_by_id(library, book);
  if (!found) return std::nullopt;
  if ((*found)->primary_edition && (*found)->editions.contains(*(*found)->primary_edition))
    return (*found)->primary_edition;
  if ((*found)->editions.empty()) return std::nullopt;
  return (*found)->editions.begin()->first;
}

// Whether the edition holds an annotation of this kind at this place already
// (brought over by an earlier import of the same book through another road).
bool has_annotation_at(const LibraryModel& library, BookId book, EditionId edition, format::Motivation motivation,
                       const format::Locator& target) {
  auto found = book_by_id(library, book);
  if (!found) return false;
  for (const auto& [id, annotation] : (*found)->annotations)
    if (annotation.edition == edition && annotation.motivation == motivation &&
        annotation.target.href == target.href && annotation.target.locations == target.locations &&
        annotation.target.text.highlight == target.text.highlight)
      return true;
  return false;
}

// Whether the book holds the read-through the asset's reading would bring
// already (the same reading arriving again, by another asset or road): a
// finished one ending at the same time (any finished one when Apple Books
// has no time), or, for a book being read, an open one.
bool holds_readthrough_of(const Book& book, const ApplebooksAsset& asset) {
  for (const auto& [id, readthrough] : book.readthroughs) {
    if (asset.finished) {
      if (asset.finished_at ? readthrough.finished == ReadthroughDate(TimeMs(*asset.finished_at))
                            : !is_none(readthrough.finished))
        return true;
    } else if (asset.progress > 0 && is_open(readthrough)) {
      return true;
    }
  }
  return false;
}

// The position with the greatest total progression not above `progress`.
std::optional<format::Locator> position_at_progress(const std::vector<format::Locator>& positions, double progress) {
  std::optional<format::Locator> best;
  for (const format::Locator& position : positions) {
    const std::optional<double> total = position.locations.total_progression;
    if (!total || *total > progress) continue;
    if (!best || *total > *best->locations.total_progression) best = position;
  }
  return best;
}

std::expected<void, FormatError> as_format_result(const SqliteError& error) {
  return std::unexpected(FormatError::message(error.message));
}

void bring_annotations(LibraryModel& library, BookId book, const std::vector<ApplebooksAnnotation>& rows,
                       PlacingEdition& placing, ItemOutcome& outcome,
                       std::optional<format::Locator>& position) {
  for (const ApplebooksAnnotation& row : rows) {
    std::optional<format::Locator> at_cfi;
    if (placing.epub && row.location) at_cfi = locator_from_epub_cfi(*placing.epub, *row.location);
    if (row.type == applebooks_highlight_type) {
      if (!row.selected_text) continue;
      if (!placing.texts) {
        ++outcome.unplaced_highlights;
        continue;
      }
      auto found = find_quote_in_edition(*placing.texts, *row.selected_text, at_cfi, false);
      if (!found) {
        ++outcome.unplaced_highlights;
        continue;
      }
      if (has_annotation_at(library, book, *placing.edition, format::Motivation::Highlighting, *found)) continue;
      const format::AnnotationColor color =
          format::annotation_color_from_word(applebooks_highlight_color(row.style))
              .value_or(format::AnnotationColor::Yellow);
      auto added = add_highlight(library, book, *placing.edition, std::move(*found), color, row.note, row.created_at);
      push_import_warning(outcome, "highlights", added);
      if (added) ++outcome.highlights;
    } else if (row.type == applebooks_bookmark_type) {
      if (!at_cfi) {
        ++outcome.bookmarks_left_out;
        continue;
      }
      if (has_annotation_at(library, book, *placing.edition, format::Motivation::Bookmarking, *at_cfi)) continue;
      auto added = add_bookmark(library, book, *placing.edition, std::move(*at_cfi), row.created_at);
      push_import_warning(outcome, "bookmarks", added);
      if (added) ++outcome.bookmarks;
    } else if (row.type == applebooks_position_type && at_cfi) {
      position = std::move(at_cfi);
    }
  }
}

// Everything but the file: Apple Books' ID, reading state, highlights,
// where the reader was, and collections.
// `edition` is the one the file became, when it did.
void bring_reading(LibraryModel& library, BookId book, std::optional<EditionId> edition,
                   const ApplebooksAsset& asset, const SqliteDb& annotations, ItemOutcome& outcome) {
  book = resolve_book_id(library.state, book);
  PlacingEdition placing;
  placing.edition = find_epub_edition(library, book, edition);

  if (std::optional<EditionId> carrier = identifier_edition(library, book, placing.edition))
    push_import_warning(outcome, "Apple Books' ID",
                        add_edition_identifier(library, book, *carrier, applebooks_scheme, asset.asset_id));

  std::vector<format::Event> reading = applebooks_reading_events(asset);
  if (auto found = book_by_id(static_cast<const LibraryModel&>(library), book);
      found && holds_readthrough_of(**found, asset))
    std::erase_if(reading, [](const format::Event& event) {
      return format::event_kind(event) != EventKind::StatusUpdated;
    });
  push_import_warning(outcome, "read status", import_readthroughs(library, book, std::move(reading), outcome));

  auto rows = read_applebooks_annotations(annotations, asset.asset_id);
  if (!rows) push_import_warning(outcome, "highlights", as_format_result(rows.error()));
  const bool has_rows = rows && !rows->empty();
  const bool needs_text = has_rows || (!asset.finished && asset.progress > 0);
  if (placing.edition && needs_text) {
    auto epub = open_book_edition_epub(library, book, *placing.edition);
    if (epub) {
      placing.epub = std::move(*epub);
      placing.texts = read_edition_texts(*placing.epub);
    } else {
      push_import_warning(outcome, has_rows ? "highlights" : "where you were", epub);
    }
  }

  std::optional<format::Locator> position;
  if (has_rows) bring_annotations(library, book, *rows, placing, outcome, position);

  if (!position && !asset.finished && asset.progress > 0 && placing.texts)
    position = position_at_progress(placing.texts->positions, asset.progress);
  if (position && placing.edition) {
    auto recorded = import_progress(library, book, *placing.edition, std::move(*position), asset.last_opened_at);
    push_import_warning(outcome, "where you were", recorded);
    if (recorded && *recorded) outcome.progress = true;
  }

  for (const std::string& name : asset.collections) {
    auto found = book_by_id(static_cast<const LibraryModel&>(library), book);
    if (!found) break;
    if (auto held = (*found)->collections.find(format::collection_key(name));
        held != (*found)->collections.end() && held->second.member)
      continue;
    auto joined = add_book_to_collection(library, book, name, true);
    push_import_warning(outcome, "collections", joined);
    if (joined) ++outcome.collections;
  }
}

}  // namespace

std::optional<BookId> match_applebooks_asset(const LibraryModel& library, const ApplebooksAsset& asset,
                                             MatchKeyCache* cache) {
  if (!asset.title) return std::nullopt;
  std::optional<std::string_view> author;
  if (asset.author) author = *asset.author;
  const std::vector<BookId> matches =
      find_matching_book(library, metadata_from_title_author(*asset.title, author), cache);
  if (matches.size() != 1) return std::nullopt;
  return matches.front();
}

std::vector<format::Event> applebooks_reading_events(const ApplebooksAsset& asset) {
  std::vector<format::Event> events;
  const ReadthroughId id = format::new_id<ReadthroughId>();
  if (asset.finished) {
    events.push_back(format::make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Read}));
    events.push_back(format::make_event<EventKind::ReadthroughStarted>(
        format::ReadthroughStarted{id, std::nullopt, std::nullopt, true}));
    events.push_back(
        format::make_event<EventKind::ReadthroughFinished>(format::ReadthroughMarked{id, asset.finished_at}));
  } else if (asset.progress > 0) {
    events.push_back(
        format::make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Reading}));
    events.push_back(format::make_event<EventKind::ReadthroughStarted>(
        format::ReadthroughStarted{id, std::nullopt, asset.last_opened_at, !asset.last_opened_at}));
  }
  return events;
}

ItemOutcome import_applebooks_book(LibraryModel& library, const ApplebooksAsset& asset, const SqliteDb& annotations,
                                   const std::set<std::string>& leave_out, ImportCandidate&& candidate,
                                   MatchKeyCache* cache) {
  ItemOutcome outcome;
  outcome.label = asset.title.value_or(asset.asset_id);

  if (std::optional<BookId> match = match_applebooks_asset(library, asset, cache)) {
    if (leave_out.contains(asset.asset_id)) {
      outcome.kind = ItemOutcomeKind::skipped;
      outcome.matches.push_back(*match);
      return outcome;
    }
    outcome.kind = ItemOutcomeKind::merged;
    outcome.book = resolve_book_id(library.state, *match);
    bring_reading(library, *outcome.book, std::nullopt, asset, annotations, outcome);
    return outcome;
  }

  auto added = add_file_as_edition(library, std::move(candidate), NewBookTarget{}, {},
                                   imported_map_of(std::pair(std::string(applebooks_scheme), asset.asset_id)));
  if (!added) {
    outcome.kind = ItemOutcomeKind::failed;
    outcome.error = format::display_format_error(added.error());
    return outcome;
  }
  outcome.book = added->book;
  if (added->existed) {
    // The file is in the library already (imported another way): its book
    // gets Apple Books' ID and reading, and nothing is added.
    outcome.kind = ItemOutcomeKind::duplicate;
  } else {
    outcome.kind = ItemOutcomeKind::added;
    outcome.editions = 1;
  }
  bring_reading(library, added->book, added->edition, asset, annotations, outcome);
  return outcome;
}

}  // namespace quelp::core
