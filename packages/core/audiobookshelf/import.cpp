#include "core/audiobookshelf/import.h"

#include <algorithm>
#include <cmath>

#include "core/audio/chapters.h"
#include "core/library/model/collections.h"
#include "core/library/index/covers.h"
#include "core/library/changes/import.h"
#include "core/library/changes/import_reading.h"
#include "core/library/model/lookup.h"
#include "core/metadata_changes.h"
#include "format/format_error.h"
#include "format/json.h"

namespace quelp::core {

namespace {

using format::EventKind;
using format::make_event;

constexpr std::string_view kScheme = "audiobookshelf";

std::optional<EditionId> edition_of_kind(const LibraryModel& library, BookId book_id, format::EditionKind kind) {
  auto found = book_by_id(library, book_id);
  if (!found) return std::nullopt;
  const Book& book = **found;
  if (book.primary_edition) {
    auto primary = book.editions.find(*book.primary_edition);
    if (primary != book.editions.end() && primary->second.kind == kind && primary->second.file) return primary->first;
  }
  for (const auto& [id, edition] : book.editions)
    if (edition.kind == kind && edition.file) return id;
  return std::nullopt;
}

// A fraction of the audio, kept within 0 to 1.
std::optional<double> fraction(double seconds, double duration) {
  if (!(duration > 0) || !std::isfinite(seconds)) return std::nullopt;
  return std::clamp(seconds / duration, 0.0, 1.0);
}

// A place in the edition as a whole: the server gives no chapter (an
// audiobook has none, and an ebook's CFI isn't read), so the locator names
// the edition's own file, with its media type for audio.
format::Locator whole_file_locator(const LibraryModel& library, BookId book_id, EditionId edition,
                                   std::optional<double> total_progression) {
  format::Locator locator;
  if (auto book = book_by_id(library, book_id))
    if (auto found = (*book)->editions.find(edition); found != (*book)->editions.end() && found->second.file) {
      locator.href = *found->second.file;
      if (found->second.kind == format::EditionKind::Audiobook)
        locator.type = locator.href.ends_with(".m4b") ? "audio/mp4" : "audio/mpeg";
    }
  locator.locations.total_progression = total_progression;
  return locator;
}

// The server's details laid over the edition's record: each field the
// server gives replaces the file's.
format::Metadata with_details(format::Metadata record, const format::Metadata& details) {
  if (!details.title.empty()) record.title = details.title;
  if (details.subtitle) record.subtitle = details.subtitle;
  if (!details.creators.empty()) record.creators = details.creators;
  if (!details.series.empty()) record.series = details.series;
  for (const auto& [scheme, value] : details.identifiers) record.identifiers[scheme] = value;
  if (details.language) record.language = details.language;
  if (details.publisher) record.publisher = details.publisher;
  if (details.published) record.published = details.published;
  if (details.description) record.description = details.description;
  if (!details.genres.empty()) record.genres = details.genres;
  return record;
}

std::expected<void, format::FormatError> record_details(LibraryModel& library, BookId book, EditionId edition,
                                                        const format::Metadata& details) {
  std::optional<format::Metadata> view = edition_view(library, book, edition);
  if (!view) return {};
  format::MetadataChanges changes = diff_metadata(*view, with_details(*view, details));
  if (changes == format::MetadataChanges{}) return {};
  return append_event_for_book(library, book,
                               make_event<EventKind::MetadataUpdated>(format::MetadataUpdated{edition, changes}));
}

// The read status and its read-through from the account's progress.
std::vector<format::Event> reading_events(const AudiobookshelfProgress& progress, std::optional<EditionId> edition) {
  std::vector<format::Event> events;
  const format::ReadthroughId id = format::new_id<format::ReadthroughId>();
  if (progress.finished) {
    events.push_back(make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Read}));
    events.push_back(make_event<EventKind::ReadthroughStarted>(
        format::ReadthroughStarted{id, edition, progress.started_at, !progress.started_at}));
    events.push_back(make_event<EventKind::ReadthroughFinished>(
        format::ReadthroughMarked{id, progress.finished_at ? progress.finished_at : progress.last_update}));
  } else if (progress.progress > 0 || progress.current_time > 0 || progress.ebook_progress > 0) {
    events.push_back(make_event<EventKind::StatusUpdated>(format::StatusUpdated{format::ReadingStatus::Reading}));
    events.push_back(make_event<EventKind::ReadthroughStarted>(
        format::ReadthroughStarted{id, edition, progress.started_at, !progress.started_at}));
  }
  return events;
}

// The shortest decimal text of a time in seconds, for "t={seconds}".
std::string seconds_text(double seconds) { return format::display_f64_plain(seconds); }

struct Added {
  BookId book;
  std::optional<EditionId> ebook, audio;
  bool merged = false;
};

}  // namespace

ItemOutcome import_audiobookshelf_item(LibraryModel& library, const FetchedAudiobookshelfItem& fetched,
                                       std::optional<BookId> merge_into) {
  ItemOutcome outcome;
  outcome.label = fetched.item.title.empty() ? fetched.item.id : fetched.item.title;
  outcome.problems = fetched.problems;
  if (fetched.already) {
    outcome.kind = ItemOutcomeKind::duplicate;
    outcome.book = fetched.already;
    return outcome;
  }
  auto failed = [&](std::string error) {
    outcome.kind = ItemOutcomeKind::failed;
    outcome.error = std::move(error);
    return outcome;
  };
  if (fetched.error) return failed(*fetched.error);

  Added added;
  const format::TextMap imported = imported_map_of(std::pair{std::string(kScheme), fetched.item.id});
  if (merge_into) {
    added.book = *merge_into;
    added.merged = true;
  } else {
    if (!fetched.ebook && !fetched.audio) {
      const bool had_files = fetched.item.ebook_format == "epub" || fetched.item.audio_files > 0;
      const bool download_failed = std::ranges::any_of(fetched.problems, [](const std::string& p) {
        return p.starts_with("ebook: ") || p.starts_with("audiobook: ");
      });
      if (had_files && download_failed) {
        outcome.problems.clear();
        return failed(fetched.problems.front().substr(fetched.problems.front().find(": ") + 2));
      }
      outcome.kind = ItemOutcomeKind::noFiles;
      return outcome;
    }
    // The chapters go into the audio before it is added, so the file the
    // library keeps is the one with them.
    if (fetched.audio && !fetched.chapters.empty()) {
      std::vector<AudioChapter> chapters;
      for (const AudiobookshelfChapter& c : fetched.chapters) chapters.push_back(AudioChapter{c.title, c.start, c.end});
      std::vector<AudioFileSpan> spans;
      for (std::size_t k = 0; k < fetched.audio_files.size(); ++k)
        spans.push_back(AudioFileSpan{fetched.audio_files[k],
                                      k < fetched.audio_durations.size() ? fetched.audio_durations[k] : 0});
      std::vector<std::string> warnings;
      write_audio_chapters(chapters, spans, warnings);
      outcome.chapters = warnings.empty();
      outcome.problems.insert(outcome.problems.end(), warnings.begin(), warnings.end());
    }

    bool first = true;
    for (const std::optional<std::string>* path : {&fetched.ebook, &fetched.audio}) {
      if (!*path) continue;
      auto candidate = hash_import_file(**path);
      if (!candidate) {
        if (first) return failed(format::display_format_error(candidate.error()));
        outcome.problems.push_back("audiobook: " + format::display_format_error(candidate.error()));
        continue;
      }
      if (auto held = find_edition_by_hash(library, candidate->hash)) {
        // The library has this file already: the item's reading goes into
        // that book rather than a second copy.
        if (first) {
          added.book = held->book;
          added.merged = true;
          break;
        }
        continue;
      }
      const ImportTarget target = first ? ImportTarget{NewBookTarget{}} : ImportTarget{ExistingBookTarget{added.book}};
      auto edition = add_file_as_edition(library, std::move(*candidate), target, {}, imported);
      if (!edition) {
        if (first) return failed(format::display_format_error(edition.error()));
        outcome.problems.push_back("audiobook: " + format::display_format_error(edition.error()));
        continue;
      }
      added.book = edition->book;
      (path == &fetched.ebook ? added.ebook : added.audio) = edition->edition;
      ++outcome.editions;
      first = false;
    }
  }

  outcome.book = added.book;
  outcome.kind = added.merged ? ItemOutcomeKind::merged : ItemOutcomeKind::added;
  if (added.merged) {
    added.audio = edition_of_kind(library, added.book, format::EditionKind::Audiobook);
    added.ebook = find_epub_edition(library, added.book, std::nullopt);
    std::optional<EditionId> carrier = added.audio ? added.audio : added.ebook;
    if (!carrier) {
      if (auto book = book_by_id(library, added.book); book && !(*book)->editions.empty())
        carrier = (*book)->editions.begin()->first;
    }
    if (carrier)
      push_import_warning(outcome, "item's ID",
                          add_edition_identifier(library, added.book, *carrier, kScheme, fetched.item.id));
  } else {
    for (std::optional<EditionId> edition : {added.ebook, added.audio})
      if (edition) push_import_warning(outcome, "details", record_details(library, added.book, *edition, fetched.details));
  }

  const double duration = fetched.duration > 0 ? fetched.duration
                                               : (fetched.progress ? fetched.progress->duration : 0);
  if (fetched.progress) {
    const AudiobookshelfProgress& p = *fetched.progress;
    std::vector<format::Event> reading = reading_events(p, added.audio ? added.audio : added.ebook);
    push_import_warning(outcome, "read status", import_readthroughs(library, added.book, std::move(reading), outcome));
    if (added.audio)
      if (std::optional<double> at = fraction(p.current_time, duration); at && *at > 0) {
        auto recorded = import_progress(library, added.book, *added.audio,
                                        whole_file_locator(library, added.book, *added.audio, *at), p.last_update);
        push_import_warning(outcome, "progress", recorded);
        outcome.progress = outcome.progress || (recorded && *recorded);
      }
    if (added.ebook && p.ebook_progress > 0) {
      auto recorded = import_progress(
          library, added.book, *added.ebook,
          whole_file_locator(library, added.book, *added.ebook, std::clamp(p.ebook_progress, 0.0, 1.0)),
          p.last_update);
      push_import_warning(outcome, "progress", recorded);
      outcome.progress = outcome.progress || (recorded && *recorded);
    }
  }

  if (added.audio) {
    for (const AudiobookshelfSession& s : fetched.sessions) {
      format::SessionCreated session{format::new_id<format::SessionId>(), *added.audio, s.started_at, s.updated_at,
                                     format::ProgressPoint{fraction(s.start_time, duration), std::nullopt},
                                     format::ProgressPoint{fraction(s.current_time, duration), std::nullopt}, false};
      auto recorded = append_event_for_book(library, added.book, make_event<EventKind::SessionCreated>(session));
      if (!recorded) {
        push_import_warning(outcome, "listening sessions", recorded);
        break;
      }
      ++outcome.sessions;
    }
    for (const AudiobookshelfBookmark& b : fetched.bookmarks) {
      format::Locator target = whole_file_locator(library, added.book, *added.audio, fraction(b.time, duration));
      target.locations.fragments = {"t=" + seconds_text(b.time)};
      std::optional<std::string> note;
      if (!b.title.empty()) note = b.title;
      format::AnnotationCreated mark{format::new_id<format::AnnotationId>(), *added.audio,
                                     format::Motivation::Bookmarking, target, format::AnnotationColor::Yellow, note,
                                     b.created_at};
      auto recorded = append_event_for_book(library, added.book, make_event<EventKind::AnnotationCreated>(mark));
      if (!recorded) {
        push_import_warning(outcome, "bookmarks", recorded);
        break;
      }
      ++outcome.bookmarks;
    }
  } else if (!fetched.bookmarks.empty()) {
    outcome.problems.push_back("bookmarks: the library has no audiobook of it to put them in");
  }

  std::vector<std::string> names = fetched.groups;
  for (const std::string& tag : fetched.item.tags)
    if (std::ranges::find(names, tag) == names.end()) names.push_back(tag);
  for (const std::string& name : names) {
    auto joined = add_book_to_collection(library, added.book, name, true);
    if (!joined) {
      push_import_warning(outcome, "collections", joined);
      break;
    }
    ++outcome.collections;
  }

  if (fetched.cover && !added.merged) {
    std::optional<EditionId> edition = added.audio ? added.audio : added.ebook;
    if (edition) {
      auto set = set_edition_cover(library, added.book, *edition, *fetched.cover);
      push_import_warning(outcome, "cover", set);
      outcome.cover = set.has_value();
    }
  }
  return outcome;
}

}  // namespace quelp::core
