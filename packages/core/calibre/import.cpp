#include "core/calibre/import.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/epub/cfi.h"
#include "core/epub/search.h"
#include "core/epub/text.h"
#include "core/library/index/covers.h"
#include "core/library/files/edition_edits.h"
#include "core/library/changes/import.h"
#include "core/library/changes/import_reading.h"
#include "core/library/model/journal.h"
#include "core/library/model/lookup.h"
#include "core/metadata_changes.h"
#include "core/library/model/state.h"
#include "core/platform/file.h"
#include "format/event.h"
#include "format/id.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"

namespace quelp::core {

namespace {

using format::EventKind;
using format::FormatError;
using Kind = ItemOutcomeKind;

constexpr std::size_t cover_cap = 64u << 20;

std::expected<void, FormatError> record(LibraryModel& library, BookId book, format::Event event) {
  return record_book_event(library, resolve_book_id(library.state, book), std::move(event));
}

// The file's record with every detail Calibre gives in place of the file's
// own: authors replace the file's authors and editors (its other
// contributors stay), identifiers are added to the file's, and a detail
// Calibre leaves empty stays as the file has it.
format::Metadata calibre_over_file(const format::Metadata& file, const format::Metadata& calibre) {
  format::Metadata m = file;
  if (!format::trim_white_space(calibre.title).empty()) m.title = calibre.title;
  if (calibre.title_file_as) m.title_file_as = calibre.title_file_as;
  if (calibre.subtitle) m.subtitle = calibre.subtitle;
  if (!calibre.creators.empty()) m.creators = replace_principal_creators(calibre.creators, file.creators);
  if (!calibre.series.empty()) m.series = calibre.series;
  for (const auto& [scheme, value] : calibre.identifiers) m.identifiers.insert_or_assign(scheme, value);
  if (calibre.language) m.language = calibre.language;
  if (calibre.publisher) m.publisher = calibre.publisher;
  if (calibre.published) m.published = calibre.published;
  if (calibre.description) m.description = calibre.description;
  if (!calibre.genres.empty()) m.genres = calibre.genres;
  return m;
}

// Every field Calibre gives, as the changes of a print edition.
format::MetadataChanges calibre_changes(const format::Metadata& calibre) {
  return diff_metadata(format::Metadata{}, calibre);
}

std::string outside_text(const std::string& path) { return path + " isn't inside the Calibre library"; }

// The events of the book's status and read-through, for import_readthroughs.
std::vector<format::Event> prepared_reading(const CalibreReading& reading, std::optional<EditionId> edition) {
  std::vector<format::Event> events;
  if (!reading.status) return events;
  events.push_back(format::make_event<EventKind::StatusUpdated>(format::StatusUpdated{*reading.status}));
  const ReadthroughId id = format::new_id<ReadthroughId>();
  if (*reading.status == format::ReadingStatus::Read) {
    events.push_back(
        format::make_event<EventKind::ReadthroughStarted>(format::ReadthroughStarted{id, edition, std::nullopt, true}));
    events.push_back(
        format::make_event<EventKind::ReadthroughFinished>(format::ReadthroughMarked{id, reading.date_read_ms}));
  } else if (*reading.status == format::ReadingStatus::Reading) {
    events.push_back(format::make_event<EventKind::ReadthroughStarted>(
        format::ReadthroughStarted{id, edition, reading.last_read_ms, !reading.last_read_ms}));
  }
  return events;
}

// Where the reader was in the EPUB: a CFI, a spine item's name (with a
// reader's own fragment after "#"), else the numbered position at or before
// the percent read.
std::optional<format::Locator> calibre_progress_locator(const OpenedEpub& epub, const CalibreReading& reading) {
  if (reading.location) {
    const std::string& place = *reading.location;
    if (place.starts_with("epubcfi(")) {
      if (auto locator = locator_from_epub_cfi(epub, place)) return locator;
    } else {
      const std::string chapter = place.substr(0, place.find('#'));
      if (auto index = spine_index_of_href(epub.spine, chapter)) {
        format::Locator locator;
        locator.href = format::encode_href_path(epub.spine[*index].path);
        locator.type = epub.spine[*index].media_type;
        locator.locations.progression = 0;
        locator.locations.total_progression = total_progression_at(epub, locator);
        return locator;
      }
    }
  }
  if (reading.percent_read && *reading.percent_read > 0 && *reading.percent_read < 100) {
    const double wanted = *reading.percent_read / 100;
    std::optional<format::Locator> best;
    for (format::Locator& position : edition_positions(epub)) {
      const double at = position.locations.total_progression.value_or(0);
      if (at > wanted) continue;
      if (!best || at > best->locations.total_progression.value_or(0)) best = std::move(position);
    }
    return best;
  }
  return std::nullopt;
}

// The place Calibre's reader gives a highlight, to search near: its spine
// item (by name, else by number) at the progression its CFI points to.
std::optional<format::Locator> highlight_hint(const OpenedEpub& epub, const CalibreHighlight& highlight) {
  std::optional<std::size_t> index;
  if (highlight.spine_name) {
    for (std::size_t i = 0; i < epub.spine.size() && !index; ++i)
      if (epub.spine[i].path == *highlight.spine_name) index = i;
  }
  if (!index && highlight.spine_index && *highlight.spine_index >= 0 &&
      static_cast<std::uint64_t>(*highlight.spine_index) < epub.spine.size())
    index = static_cast<std::size_t>(*highlight.spine_index);
  if (!index) return std::nullopt;
  format::Locator hint;
  hint.href = format::encode_href_path(epub.spine[*index].path);
  hint.type = epub.spine[*index].media_type;
  if (highlight.start_cfi)
    if (auto path = parse_cfi_content_path(*highlight.start_cfi))
      if (auto resource = read_epub_resource(epub, hint.href); resource)
        if (auto progression = walk_xhtml_cfi_path(resource->bytes, *path))
          hint.locations.progression = *progression;
  return hint;
}

// The book's highlights placed in its EPUB edition by their text; the
// unplaced ones counted.
std::expected<void, FormatError> import_highlights(const CalibreDb& db, LibraryModel& library, BookId book,
                                                   std::optional<EditionId> edition, std::int64_t calibre_id,
                                                   ItemOutcome& outcome) {
  const std::vector<CalibreHighlight> highlights = TRY(read_calibre_highlights(db, calibre_id));
  if (highlights.empty()) return {};
  if (!edition) {
    outcome.unplaced_highlights += static_cast<std::uint32_t>(highlights.size());
    return {};
  }
  const OpenedEpub epub = TRY(open_book_edition_epub(library, book, *edition));
  const EditionTexts texts = read_edition_texts(epub);
  for (const CalibreHighlight& highlight : highlights) {
    auto place = find_quote_in_edition(texts, highlight.text, highlight_hint(epub, highlight), false);
    if (!place) {
      ++outcome.unplaced_highlights;
      continue;
    }
    format::AnnotationCreated created;
    created.id = format::new_id<AnnotationId>();
    created.edition = *edition;
    created.motivation = format::Motivation::Highlighting;
    created.target = std::move(*place);
    created.color = calibre_highlight_color(highlight.colour);
    created.body = highlight.note;
    created.at = highlight.at_ms;
    TRY_VOID(record(library, book, format::make_event<EventKind::AnnotationCreated>(std::move(created))));
    ++outcome.highlights;
  }
  return {};
}

// The reading Calibre holds for the book, on the library's book: status and
// read-through, rating, where the reader was, the time spent and the
// highlights. Each part that fails is a problem of the outcome.
void import_reading(const CalibreDb& db, LibraryModel& library, BookId book, std::optional<EditionId> asked_edition,
                    std::optional<EditionId> other_edition, const CalibreBook& calibre, const CalibreReading& reading, const CalibreImportState& state,
                    ItemOutcome& outcome) {
  const std::optional<EditionId> epub_edition = find_epub_edition(library, book, asked_edition);

  outcome.unmapped_status = reading.unmapped_status;
  push_import_warning(outcome, "read status",
                      import_readthroughs(library, book, prepared_reading(reading, epub_edition), outcome));

  if (calibre.rating && *calibre.rating != 0) {
    if (auto stars = calibre_stars(*calibre.rating)) {
      auto current = book_by_id(static_cast<const LibraryModel&>(library), resolve_book_id(library.state, book));
      // A rating the book has already is the reader's own; it stays.
      if (current && !(*current)->rating) {
        auto rated = record(library, book,
                            format::make_event<EventKind::RatingUpdated>(
                                format::RatingUpdated{static_cast<format::Rating>(stars->stars)}));
        push_import_warning(outcome, "rating", rated);
        if (rated) {
          outcome.rating = static_cast<std::uint8_t>(stars->stars);
          outcome.rounded = stars->rounded;
        }
      }
    } else {
      outcome.problems.push_back("rating: " + std::to_string(*calibre.rating) +
                                 " isn't a Calibre rating, which goes from 0 to 10");
    }
  }

  const std::optional<TimeMs> last_read = reading.last_read_ms;
  if (epub_edition && (reading.location || reading.percent_read)) {
    auto epub = open_book_edition_epub(library, book, *epub_edition);
    if (!epub) {
      push_import_warning(outcome, "where you were", std::expected<void, FormatError>(std::unexpected(epub.error())));
    } else if (auto locator = calibre_progress_locator(*epub, reading)) {
      auto recorded = import_progress(library, book, *epub_edition, std::move(*locator), last_read);
      push_import_warning(outcome, "where you were", recorded);
      outcome.progress = recorded && *recorded;
    }
  }

  if (reading.seconds_spent) {
    std::optional<EditionId> edition = epub_edition ? epub_edition : other_edition;
    if (edition) {
      format::SessionCreated session;
      session.id = format::new_id<SessionId>();
      session.edition = *edition;
      session.ended = last_read ? *last_read : library.clock();
      session.started = session.ended - *reading.seconds_spent * 1000;
      session.total = true;
      auto recorded = record(library, book, format::make_event<EventKind::SessionCreated>(std::move(session)));
      push_import_warning(outcome, "time spent", recorded);
      outcome.time_spent = recorded.has_value();
    }
  }

  if (auto counts = state.annotations.find(calibre.id); counts != state.annotations.end())
    outcome.bookmarks_left_out = static_cast<std::uint32_t>(counts->second.bookmarks);
  push_import_warning(outcome, "highlights", import_highlights(db, library, book, epub_edition, calibre.id, outcome));
}

// Calibre's cover for the new book's editions: a print edition takes it, a
// file's edition only when the file's own cover is of another format or
// unreadable.
void import_cover(LibraryModel& library, const CalibreImportState& state, const CalibreBook& calibre, BookId book,
                  const std::vector<EditionId>& editions, bool print, ItemOutcome& outcome) {
  if (!calibre.has_cover) return;
  const CalibreFilePath cover = calibre_cover_file(state.folder, calibre);
  if (cover.state == CalibreFilePath::State::Outside) {
    outcome.problems.push_back("cover: " + outside_text(cover.path));
    return;
  }
  if (cover.state == CalibreFilePath::State::Missing) {
    outcome.problems.push_back("cover: " + cover.path + " isn't there");
    return;
  }
  auto bytes = read_regular_file(cover.path, cover_cap);
  if (!bytes) {
    outcome.problems.push_back("cover: " + format::display_io_error(bytes.error()));
    return;
  }
  const std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  for (const EditionId& edition : editions) {
    if (!print && !cover_image_format_changed(library.cover_files, edition, image)) continue;
    auto stored = set_edition_cover(library, book, edition, *bytes);
    push_import_warning(outcome, "cover", stored);
    if (stored) outcome.cover = true;
  }
}

// The editions' metadata changes that give each file Calibre's details.
void record_calibre_details(LibraryModel& library, BookId book,
                            const std::vector<std::pair<EditionId, format::Metadata>>& files,
                            const format::Metadata& calibre, ItemOutcome& outcome) {
  for (const auto& [edition, file] : files) {
    format::MetadataChanges changes = diff_metadata(file, calibre_over_file(file, calibre));
    if (metadata_is_empty(changes)) continue;
    push_import_warning(outcome, "details",
                        record(library, book,
                               format::make_event<EventKind::MetadataUpdated>(
                                   format::MetadataUpdated{edition, std::move(changes)})));
  }
}

}  // namespace

format::AnnotationColor calibre_highlight_color(std::string_view which) {
  if (which == "green") return format::AnnotationColor::Green;
  if (which == "blue") return format::AnnotationColor::Blue;
  if (which == "purple") return format::AnnotationColor::Purple;
  if (which == "red") return format::AnnotationColor::Pink;
  return format::AnnotationColor::Yellow;
}

ItemOutcome import_calibre_book(const CalibreDb& db, LibraryModel& library, const CalibreBook& book,
                                const CalibreImportOptions& options, CalibreImportState& state) {
  ItemOutcome outcome;
  outcome.label = book.title;
  auto failed = [&](std::string error) {
    outcome.kind = Kind::failed;
    outcome.error = std::move(error);
    return outcome;
  };

  const std::vector<CalibreFormat> formats = calibre_importable_files(book.formats);
  if (!book.formats.empty() && formats.empty()) {
    outcome.kind = Kind::noFiles;
    return outcome;
  }
  if (book.uuid) {
    if (auto before = state.imported.find(*book.uuid); before != state.imported.end()) {
      outcome.kind = Kind::duplicate;
      outcome.book = resolve_book_id(library.state, before->second);
      return outcome;
    }
  }

  // Every file must be there before anything is added, so a book never
  // comes in without one of its files (a later run would take it as
  // imported and never bring the file).
  std::vector<std::string> paths;
  for (const CalibreFormat& format : formats) {
    CalibreFilePath file = calibre_book_file(state.folder, book, format);
    if (file.state == CalibreFilePath::State::Outside) return failed(outside_text(file.path));
    if (file.state == CalibreFilePath::State::Missing) {
      outcome.kind = Kind::missing;
      outcome.what = file.path;
      return outcome;
    }
    paths.push_back(std::move(file.path));
  }

  const CalibreReading reading = calibre_book_reading(book, options.columns, options.status_values);
  const format::Metadata metadata = calibre_book_metadata(book, reading.subtitle, library.utc_offset_source);
  const std::string uuid = book.uuid.value_or(std::string());
  const std::vector<BookId> matches = state.matches ? state.matches->find(metadata) : std::vector<BookId>{};

  if (matches.size() == 1) {
    if (options.leave_out.contains(std::to_string(book.id))) {
      outcome.kind = Kind::skipped;
      outcome.matches = matches;
      return outcome;
    }
    // Its reading comes into the book here, which takes the uuid on its
    // EPUB edition (else its first), so the next import finds it.
    const BookId target = resolve_book_id(library.state, matches.front());
    outcome.kind = Kind::merged;
    outcome.book = target;
    std::optional<EditionId> edition = find_epub_edition(library, target, std::nullopt);
    if (!edition)
      if (auto here = book_by_id(static_cast<const LibraryModel&>(library), target);
          here && !(*here)->editions.empty())
        edition = (*here)->editions.begin()->first;
    if (edition && !uuid.empty()) {
      auto marked = add_edition_identifier(library, target, *edition, "calibre", uuid);
      push_import_warning(outcome, "Calibre's ID", marked);
      if (marked) state.imported.emplace(uuid, target);
    }
    import_reading(db, library, target, std::nullopt, edition, book, reading, state, outcome);
    return outcome;
  }

  const format::TextMap imported =
      imported_map_of(uuid.empty() ? std::nullopt : std::optional(std::pair<std::string, std::string>("calibre", uuid)));
  BookId added_book;
  std::vector<EditionId> editions;
  std::optional<EditionId> epub_edition;
  std::vector<std::pair<EditionId, format::Metadata>> files;
  if (paths.empty()) {
    auto added = add_new_book(library, false, BookId{}, EditionKind::Print, calibre_changes(metadata));
    if (!added) return failed(format::display_format_error(added.error()));
    added_book = added->book;
    editions.push_back(added->edition);
    if (!uuid.empty())
      push_import_warning(outcome, "Calibre's ID",
                          add_edition_identifier(library, added_book, added->edition, "calibre", uuid));
  } else {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto candidate = hash_import_file(paths[i]);
      if (!candidate) {
        if (editions.empty()) return failed(format::display_format_error(candidate.error()));
        outcome.problems.push_back(formats[i].format + ": " + format::display_format_error(candidate.error()));
        continue;
      }
      auto record = read_import_metadata(*candidate);
      if (!record) {
        if (editions.empty()) return failed(format::display_format_error(record.error()));
        outcome.problems.push_back(formats[i].format + ": " + format::display_format_error(record.error()));
        continue;
      }
      format::Metadata file_metadata = (*record)->metadata;
      const ImportTarget target =
          editions.empty() ? ImportTarget(NewBookTarget{}) : ImportTarget(ExistingBookTarget{added_book});
      auto added = add_file_as_edition(library, std::move(*candidate), target, {}, imported);
      if (!added) {
        if (editions.empty()) return failed(format::display_format_error(added.error()));
        outcome.problems.push_back(formats[i].format + ": " + format::display_format_error(added.error()));
        continue;
      }
      if (added->existed) {
        // The library has this very file: the first one makes the whole
        // book one that is here already; a later one is simply not added
        // twice.
        if (editions.empty()) {
          outcome.kind = Kind::duplicate;
          outcome.book = added->book;
          return outcome;
        }
        continue;
      }
      added_book = added->book;
      editions.push_back(added->edition);
      if (!epub_edition && file_kind_of_path(paths[i]) == EditionKind::Ebook) epub_edition = added->edition;
      files.emplace_back(added->edition, std::move(file_metadata));
    }
  }

  outcome.kind = Kind::added;
  outcome.book = added_book;
  outcome.editions = static_cast<std::uint32_t>(editions.size());
  if (!uuid.empty()) state.imported.emplace(uuid, added_book);
  record_calibre_details(library, added_book, files, metadata, outcome);
  import_reading(db, library, added_book, epub_edition, editions.front(), book, reading, state, outcome);
  import_cover(library, state, book, added_book, editions, paths.empty(), outcome);
  return outcome;
}

}  // namespace quelp::core
