#include "core/library/changes/file_write_back.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/epub/open_edition.h"
#include "core/library/model/collections.h"
#include "core/library/files/edition_edits.h"
#include "core/library/files/edition_file.h"
#include "core/library/changes/edition_work.h"
#include "core/library/files/edition_locate.h"
#include "core/library/disk/fs.h"
#include "core/library/model/journal.h"
#include "core/library/model/lookup.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/files/reading_order.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/result.h"

namespace quelp::core {

using format::AnnotationAnchor;
using format::EventKind;
using format::FormatError;

namespace {

constexpr std::string_view book_md = "Book.md";

// What a file on disk holds as far as the write-back is concerned.
struct CurrentFile {
  bool present = false;           // a regular file is there
  std::string hash;               // when present
  std::optional<std::string> text;  // when present with a known hash
};

bool is_regular_file_here(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Hashes a present file, and reads it when its hash is one of `known` or
// `seen`. A file of an unknown hash is given back without text.
std::expected<CurrentFile, FormatError> read_current_file(const std::string &path, const AppliedFile *applied,
                                                          const std::string *seen) {
  CurrentFile current;
  if (!is_regular_file_here(path)) return current;
  current.present = true;
  current.hash = TRY(hash_edition_file_traced(path));
  const bool known = (applied && applied->hashes.contains(current.hash)) || (seen && *seen == current.hash);
  if (!known) return current;
  auto bytes = read_regular_file(path, small_file_cap);
  if (!bytes) return std::unexpected(FormatError::io(path, std::move(bytes).error()));
  current.text = std::move(*bytes);
  return current;
}

template <class Map, class Key>
const typename Map::mapped_type *find_in(const Map &map, const Key &key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// The refusal issue of a render that would not read back, naming the file.
void refuse_render(LibraryModel &library, LibraryIssueKind kind, const std::string &path, std::string_view reason) {
  add_library_issue(library, kind, path, {fmt::format("It can't be written as it is: {}", reason)});
}

// The newest change that Book.md shows: status, rating, review, every
// collection membership and every read-through.
TimeMs newest_book_file_change(const Book &book) {
  TimeMs newest = 0;
  for (const auto &[field, stamp] : book.field_stamps) newest = std::max(newest, stamp.timestamp);
  for (const auto &[key, membership] : book.collections) newest = std::max(newest, membership.stamp.timestamp);
  for (const auto &[id, readthrough] : book.readthroughs)
    newest = std::max(newest, readthrough.last_changed.timestamp);
  return newest;
}

// The edition's annotations as Edition.md shows them, in reading order.
std::vector<AnnotationAnchor> anchors_in_reading_order(const Book &book, EditionId edition,
                                                       const std::vector<SpineItem> *spine) {
  std::vector<PlacedAnnotation> placed;
  for (const auto &[id, annotation] : book.annotations)
    if (annotation.edition == edition) placed.push_back(PlacedAnnotation{id, &annotation});
  sort_annotations_by_position(placed, spine);
  std::vector<AnnotationAnchor> anchors;
  anchors.reserve(placed.size());
  for (const PlacedAnnotation &item : placed) {
    format::AnnotationTextParts parts = annotation_text_parts(*item.annotation);
    anchors.push_back(AnnotationAnchor{item.id, std::move(parts.label), std::move(parts.note), parts.style});
  }
  return anchors;
}

// The end of both steps, once the render is known to read back: nothing
// when there is no file and none is needed; a file already showing the
// render is recorded when no file.applied holds its hash; otherwise, once
// the change is `due`, the file is removed (no render) or written, hashed
// and recorded. `seen` keeps the hash this machine last wrote.
template <class Key, class Record>
WriteStep finish_file_step(LibraryModel &library, const std::string &path, const CurrentFile &current,
                           const std::optional<std::string> &text, const AppliedFile *applied,
                           std::map<Key, std::string> &seen, Key key, bool due, const Record &record) {
  if (!current.present && !text) return WriteOutcome::InLine;
  if (current.text && text && *current.text == *text) {
    if (applied && applied->hash == current.hash) return WriteOutcome::InLine;
    TRY_VOID(record(current.hash));
    seen[key] = current.hash;
    return WriteOutcome::Changed;
  }
  if (!due) return WriteOutcome::HeldBack;
  if (!text) {
    TRY_VOID(remove_library_file(TRY(model_library_root(library)), path));
    seen.erase(key);
    return WriteOutcome::Changed;
  }
  TRY_VOID(write_library_file_atomically(library, path, *text));
  const std::string hash = TRY(hash_edition_file_traced(path));
  TRY_VOID(record(hash));
  seen[key] = hash;
  return WriteOutcome::Changed;
}

}  // namespace

std::expected<void, FormatError> write_library_file_atomically(LibraryModel &library, const std::string &path,
                                                               std::string_view bytes) {
  const LibraryRoot root = TRY(model_library_root(library));
  return write_library_file_from_vec(root, path, bytes);
}

std::expected<void, FormatError> record_book_file_applied(LibraryModel &library, BookId id, const std::string &hash,
                                                          const format::BookFile &values) {
  return append_event_for_book(
      library, id,
      format::make_event<EventKind::FileApplied>(
          format::FileApplied{std::string(book_md), std::nullopt, hash, format::book_file_values_json(values)}));
}

std::expected<void, FormatError> record_edition_file_applied(LibraryModel &library, BookId id, EditionId edition,
                                                             const std::string &file, const std::string &hash,
                                                             const std::vector<AnnotationAnchor> &entries) {
  return append_event_for_book(library, id,
                               format::make_event<EventKind::FileApplied>(format::FileApplied{
                                   file, edition, hash, format::annotation_anchors_json(entries)}));
}

WriteStep write_book_file_back(LibraryModel &library, BookId id, const std::string &book_folder, TimeMs settle,
                               TimeMs now, const OffsetRecord &offsets) {
  if (library.refused_book_files.contains(id) || library.held_back_book_files.contains(id))
    return WriteOutcome::InLine;
  const std::string path = join_path(book_folder, book_md);
  if (exists_or_in_icloud(book_folder, book_md) && !is_regular_file_here(path)) return WriteOutcome::InLine;

  const Book *book = TRY(book_by_id(std::as_const(library), id));
  const AppliedFile *applied = find_in(book->files_by_name, std::string(book_md));
  const CurrentFile current = TRY(read_current_file(path, applied, find_in(library.book_files_seen, id)));
  if (current.present && !current.text) return WriteOutcome::InLine;  // edits not read yet

  const format::BookFile values = TRY(book_file_state(library, id, offsets));
  const std::optional<std::string> text = format::write_book_file(values, current.text);
  if (text) {
    if (auto reason = format::book_file_render_refusal(*text, values)) {
      refuse_render(library, LibraryIssueKind::InvalidBookFile, path, *reason);
      library.refused_book_files.insert(id);
      return WriteOutcome::InLine;
    }
  }

  const bool due = change_is_due(library.wall_times, newest_book_file_change(*book), settle, now);
  WriteStep step =
      finish_file_step(library, path, current, text, applied, library.book_files_seen, id, due,
                       [&](const std::string &hash) { return record_book_file_applied(library, id, hash, values); });
  if (step && *step == WriteOutcome::Changed && !text) library.book_files_seen[id] = std::string(view_file_removed);
  return step;
}

WriteStep write_edition_file_back(LibraryModel &library, BookId id, EditionId edition_id,
                                  const std::string &book_folder, TimeMs settle, TimeMs now) {
  if (library.refused_edition_files.contains(edition_id) || library.held_back_edition_files.contains(edition_id))
    return WriteOutcome::InLine;
  const Book *book = TRY(book_by_id(std::as_const(library), id));
  auto found = book->editions.find(edition_id);
  if (found == book->editions.end())
    return std::unexpected(FormatError::invalid("edition", format::display_id(edition_id)));
  const std::optional<std::string> file = found->second.file;
  const std::string relative = format::edition_md_path(file.value_or(""));

  const bool file_here = file ? present_or_in_icloud(book_folder, *file) : is_folder(book_folder);
  if (!file_here && !book->other_folders.empty()) return WriteOutcome::InLine;
  const std::string path = resolve_path_spelling(book_folder, relative);
  if (present_or_in_icloud(book_folder, relative) && !is_regular_file_here(path)) return WriteOutcome::InLine;

  const AppliedFile *applied = find_in(book->files_by_edition, edition_id);
  const CurrentFile current = TRY(read_current_file(path, applied, find_in(library.edition_files_seen, edition_id)));
  if (current.present && !current.text) return WriteOutcome::InLine;  // edits not read yet

  const std::vector<AnnotationAnchor> held = edition_annotations_in_order(library.books, resolve_book_id(library.state, id), edition_id);
  if (!current.present && held.empty()) return WriteOutcome::InLine;
  if (current.present && applied && applied->hash == current.hash &&
      format::annotation_keys(format::build_annotation_anchors(applied->values.object())) == format::annotation_keys(held))
    return WriteOutcome::InLine;

  std::optional<OpenedEpub> epub;
  if (edition_epub_readable(library, id, edition_id))
    if (auto opened = open_book_edition_epub(library, id, edition_id)) epub = std::move(*opened);
  if (file && file_kind_of_path(*file) == EditionKind::Ebook && !epub) return WriteOutcome::InLine;
  const std::vector<AnnotationAnchor> entries = anchors_in_reading_order(*book, edition_id, epub ? &epub->spine : nullptr);
  const std::optional<std::string> text = format::write_edition_file(entries, current.text);
  if (text) {
    if (auto reason = format::edition_file_render_refusal(*text, entries)) {
      refuse_render(library, LibraryIssueKind::InvalidEditionFile, join_path(book_folder, relative), *reason);
      library.refused_edition_files.insert(edition_id);
      return WriteOutcome::InLine;
    }
  }

  const EventStamp *stamp = find_in(book->annotation_stamps, edition_id);
  const bool due = change_is_due(library.wall_times, stamp ? stamp->timestamp : 0, settle, now);
  WriteStep step = finish_file_step(library, path, current, text, applied, library.edition_files_seen, edition_id,
                                    due, [&](const std::string &hash) {
                                      return record_edition_file_applied(library, id, edition_id, relative, hash, entries);
                                    });
  if (step && *step == WriteOutcome::Changed && !text)
    library.edition_files_seen[edition_id] = std::string(view_file_removed);
  return step;
}

void refresh_book_file(LibraryModel &library, BookId id) {
  if (!library.writable) return;
  const BookId target = resolve_book_id(library.state, id);
  auto found = library.books.find(target);
  if (found == library.books.end()) return;
  const std::string folder = join_path(library.root, found->second.folder);
  // The offsets only place read-throughs' times, and gathering them passes
  // over every book: a book without read-throughs (each book an import
  // adds) is written without them.
  const OffsetRecord offsets = found->second.readthroughs.empty() ? OffsetRecord{} : collect_offset_record(library);
  const WriteStep step =
      write_book_file_back(library, target, folder, 0, std::numeric_limits<TimeMs>::max(), offsets);
  outcome_or_record_problem(library, join_path(folder, book_md), step);
}

std::vector<std::string> write_back_warnings(const LibraryModel &library, std::size_t first) {
  std::vector<std::string> warnings;
  for (std::size_t i = first; i < library.issues.size(); ++i) {
    const LibraryIssue &issue = library.issues[i];
    const std::string detail = issue.details.empty() ? std::string() : issue.details.front();
    switch (issue.kind) {
      case LibraryIssueKind::Unreadable:
        warnings.push_back(fmt::format("Couldn't write the change into the files yet: {}", detail));
        break;
      case LibraryIssueKind::InvalidBookFile:
      case LibraryIssueKind::InvalidEditionFile:
        warnings.push_back(fmt::format("Couldn't write the change into {}: {}", issue.path, detail));
        break;
      case LibraryIssueKind::NotTransformed:
        warnings.push_back(not_transformed_message(issue.path, detail));
        break;
      default:
        break;
    }
  }
  return warnings;
}

}  // namespace quelp::core
