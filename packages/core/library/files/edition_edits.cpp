#include "core/library/files/edition_edits.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/epub/search.h"
#include "core/library/files/book_file_ahead.h"
#include "core/library/files/edition_file.h"
#include "core/library/files/edition_locate.h"
#include "core/library/model/lookup.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/path.h"
#include "format/book_file.h"
#include "format/result.h"

namespace quelp::core {

using format::AnnotationAnchor;
using format::Event;
using format::EventKind;
using format::JsonObject;
using format::JsonValue;

std::expected<OpenedEpub, format::FormatError> open_book_edition_epub(const LibraryModel &library, BookId book_id,
                                                                     EditionId edition_id) {
  const Book *book = TRY(book_by_id(library, book_id));
  auto it = book->editions.find(edition_id);
  if (it == book->editions.end())
    return std::unexpected(format::FormatError::invalid("edition", format::display_id(edition_id)));
  if (!it->second.file)
    return std::unexpected(format::FormatError::invalid("edition without a file", format::display_id(edition_id)));
  const std::string folder = locate_edition_file(library.root, *book, *it->second.file);
  return open_epub_for_reading(resolve_path_spelling(folder, *it->second.file));
}

std::vector<EditionId> editions_with_files(const Book &book) {
  std::vector<EditionId> editions;
  for (const auto &[id, edition] : book.editions)
    if (edition.file) editions.push_back(id);
  return editions;
}

std::vector<AnnotationAnchor> edition_annotations_in_order(const std::map<BookId, Book> &books, BookId book_id,
                                                           EditionId edition) {
  std::vector<AnnotationAnchor> anchors;
  auto book = books.find(book_id);
  if (book == books.end()) return anchors;
  for (const auto &[id, annotation] : book->second.annotations) {
    if (annotation.edition != edition) continue;
    format::AnnotationTextParts parts = annotation_text_parts(annotation);
    anchors.push_back(AnnotationAnchor{id, std::move(parts.label), std::move(parts.note), parts.style});
  }
  return anchors;
}

namespace {

std::string quote_missing(std::string_view quote) { return fmt::format("\u201c{}\u201d isn't in the book.", quote); }
std::string quote_repeated(std::string_view quote) {
  return fmt::format("\u201c{}\u201d is in the book more than once; quote more of it to say which.", quote);
}

// The library's events for one Edition.md, recorded in order; the first
// failure stops them and is the result.
RecordResult record_events(LibraryModel &library, BookId id, std::vector<Event> events,
                           const BookEventWriter &writer) {
  for (Event &event : events) {
    std::vector<Event> one;
    one.push_back(std::move(event));
    TRY_VOID(writer.record(library, resolve_book_id(library.state, id), std::move(one)));
  }
  return {};
}

// The edition's Edition.md as the reading of one pass sees it.
struct EditionMd {
  EditionId edition;
  std::string file;           // the edition's own file, in the book folder
  std::string relative;       // Edition.md, relative to the book folder
  std::string folder;         // the book folder, full
  std::optional<AppliedFile> record;  // the library's last write of it
  // Versions of it the library wrote that a syncing service set aside
  // beside the file in place, which was so not made from them.
  std::set<std::string> set_aside;
};

// The user deleted a file this device knew: the annotations it showed go,
// unless the library changed them after the write; then the deletion itself.
void take_in_deletion(LibraryModel &library, BookId id, const EditionMd &md, const BookEventWriter &writer) {
  if (!md.record || md.record->deleted || !present_or_in_icloud(md.folder, md.file)) return;
  auto seen = library.edition_files_seen.find(md.edition);
  const bool saw_it = md.record->written.device == library.device ||
                      (seen != library.edition_files_seen.end() && seen->second == md.record->hash);
  if (!saw_it) return;
  const Book &book = library.books.at(id);
  std::vector<Event> events;
  for (const AnnotationAnchor &anchor : format::build_annotation_anchors(md.record->values.object())) {
    auto annotation = book.annotations.find(anchor.id);
    if (annotation == book.annotations.end() || annotation->second.edition != md.edition) continue;
    if (annotation->second.last_changed > md.record->written) continue;
    events.push_back(format::make_event<EventKind::AnnotationDeleted>(format::AnnotationDeleted{anchor.id}));
  }
  events.push_back(format::make_event<EventKind::FileDeleted>(
      format::FileDeleted{md.relative, md.edition, md.record->hash}));
  record_io_problem(library, join_path(md.folder, md.relative), record_events(library, id, std::move(events), writer));
}

// The annotations the deleted file showed that are still deleted come back.
RecordResult take_in_comeback(LibraryModel &library, BookId id, const AppliedFile &record,
                              const BookEventWriter &writer) {
  const Book &book = library.books.at(id);
  std::vector<Event> events;
  for (const AnnotationAnchor &anchor : format::build_annotation_anchors(record.values.object()))
    if (book.deleted_annotations.contains(anchor.id))
      events.push_back(format::make_event<EventKind::AnnotationRestored>(format::AnnotationDeleted{anchor.id}));
  return record_events(library, id, std::move(events), writer);
}

// What one file's edits come to: events to record, or problems that hold the
// whole file back.
struct EditOutcome {
  std::vector<Event> events;
  std::vector<std::string> problems;
  bool wait_for_book = false;  // the EPUB is needed but not on this machine
};

// The book's text, opened once for all quotes of one file and searched from
// chapter texts made on the first quote.
class QuoteFinder {
 public:
  explicit QuoteFinder(OpenedEpub epub) : epub_(std::move(epub)) {}
  std::expected<format::Locator, QuoteMiss> find(std::string_view quote, const std::optional<format::Locator> &hint,
                                                 bool point) {
    if (!texts_) texts_ = read_edition_texts(epub_);
    return find_quote_in_edition(*texts_, quote, hint, point);
  }

 private:
  OpenedEpub epub_;
  std::optional<EditionTexts> texts_;
};

std::string text_or_empty(const JsonValue *value) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// One annotation's edits in the file: at most one event or one problem.
void take_annotation_edits(const Book &book, EditionId edition, AnnotationId id,
                           const std::map<std::string, JsonValue> &fields, const FileEditContext &context,
                           QuoteFinder *finder, EditOutcome &out) {
  const std::string id_text = format::display_id(id);
  auto found = book.annotations.find(id);
  if (found == book.annotations.end()) {
    if (!book.deleted_annotations.contains(id))
      out.problems.push_back(fmt::format("^{} isn't one of this edition's annotations.", id_text));
    return;
  }
  const Annotation &annotation = found->second;
  if (annotation.edition != edition) {
    out.problems.push_back(fmt::format("^{} is another edition's annotation.", id_text));
    return;
  }
  // The library's change is newer than the file's: the file's edits wait.
  if (change_time(context, annotation.last_changed) >= context.modified) return;
  const bool bookmark = annotation.motivation == format::Motivation::Bookmarking;
  auto field = [&](std::string_view name) -> const JsonValue * {
    auto it = fields.find(std::string(name));
    return it == fields.end() ? nullptr : &it->second;
  };

  format::AnnotationUpdated update{id, std::nullopt, std::nullopt, std::nullopt};
  if (const JsonValue *type = field("type")) {
    std::optional<format::AnnotationStyle> style;
    if (type->is_string()) style = format::parse_annotation_style_name(type->as_string());
    if (!style) {  // the callout is gone, or names no style
      out.events.push_back(format::make_event<EventKind::AnnotationDeleted>(format::AnnotationDeleted{id}));
      return;
    }
    if (style->color.has_value() == bookmark) {
      out.problems.push_back(fmt::format(
          "^{} changed between a highlight and a bookmark; remove it and add a new one instead.", id_text));
      return;
    }
    if (style->color && style->color != annotation.color) update.color = style->color;
  }
  bool note_changed = false;
  if (const JsonValue *note = field("note")) {
    update.body = text_or_empty(note);
    note_changed = *update.body != annotation.note.value_or(std::string());
  }
  const JsonValue *quote = field("quote");
  if (quote != nullptr) {
    const std::string text = text_or_empty(quote);
    auto target = finder->find(text, annotation.target, bookmark);
    if (!target) {
      out.problems.push_back(target.error() == QuoteMiss::NotFound ? quote_missing(text) : quote_repeated(text));
      return;
    }
    update.target = std::move(*target);
  }
  if (quote == nullptr && !update.color && !note_changed) return;
  out.events.push_back(format::make_event<EventKind::AnnotationUpdated>(std::move(update)));
}

// The values the file was most likely edited from: the version this device
// last saw in it, where that is the last write of another device than the
// last writer (the file was edited before the last write reached this
// folder), else the last write; never a version set aside beside it (none
// when that is the last write), unless this device had that very version,
// another device's, in place: then a second device put the same bytes
// there too (each carrying the file into a renamed book's folder, say),
// and the service set its copy aside beside the person's edit of them.
const CompactJsonObject *edited_from(const LibraryModel &library, const EditionMd &md) {
  auto seen = library.edition_files_seen.find(md.edition);
  const bool seen_any = seen != library.edition_files_seen.end();
  if (seen_any && seen->second != md.record->hash && !md.set_aside.contains(seen->second))
    for (const AppliedVersion &version : md.record->others)
      if (version.hash == seen->second) return &version.values;
  if (!md.set_aside.contains(md.record->hash)) return &md.record->values;
  const bool had_it = seen_any && seen->second == md.record->hash && md.record->written.device != library.device;
  return had_it ? &md.record->values : nullptr;
}

// The edits of a file that reads without problems, against the values it
// was edited from (when there are any) and the library's annotations.
EditOutcome edition_file_edits(const LibraryModel &library, BookId id, const EditionMd &md,
                               const format::AnnotationSection &section, std::int64_t modified_ms) {
  EditOutcome out;
  const Book &book = library.books.at(id);
  std::optional<JsonObject> base;
  if (const CompactJsonObject *from = md.record ? edited_from(library, md) : nullptr)
    base = format::annotation_keys(format::build_annotation_anchors(from->object()));
  const format::ValueMapMerge merge =
      format::merge_front_matter(base ? &*base : nullptr, format::annotation_keys(section.annotations),
                                 format::annotation_keys(edition_annotations_in_order(library.books, id, md.edition)));

  // The user's edits, by annotation: "annotation:{id}:{field}".
  std::map<AnnotationId, std::map<std::string, JsonValue>> groups;
  bool quote_edited = false;
  for (const format::JsonMember &change : merge.first_changes) {
    std::string_view key = change.key;
    if (!key.starts_with("annotation:")) continue;
    key.remove_prefix(11);
    const std::size_t colon = key.find(':');
    if (colon == std::string_view::npos) continue;
    auto annotation = format::parse_id<AnnotationId>(key.substr(0, colon));
    if (!annotation) continue;
    const std::string field(key.substr(colon + 1));
    quote_edited = quote_edited || field == "quote";
    groups[*annotation].insert_or_assign(field, change.value);
  }

  std::optional<QuoteFinder> finder;
  if (!section.new_annotations.empty() || quote_edited) {
    if (!edition_file_present(md.folder, md.file)) {
      out.wait_for_book = true;
      return out;
    }
    auto epub = open_book_edition_epub(library, id, md.edition);
    if (!epub) {
      out.problems.emplace_back("The book can't be opened to find the quotes in it.");
      return out;
    }
    finder.emplace(std::move(*epub));
  }

  const FileEditContext context = file_edit_context(library, modified_ms);
  for (const auto &[annotation, fields] : groups)
    take_annotation_edits(book, md.edition, annotation, fields, context, finder ? &*finder : nullptr, out);

  for (const format::NewEditionFileAnnotation &callout : section.new_annotations) {
    const bool bookmark = callout.style == format::bookmark_style;
    auto target = finder->find(callout.quote, std::nullopt, bookmark);
    if (!target) {
      out.problems.push_back(target.error() == QuoteMiss::NotFound ? quote_missing(callout.quote)
                                                                  : quote_repeated(callout.quote));
      continue;
    }
    format::AnnotationCreated created;
    created.id = format::new_id<AnnotationId>();
    created.edition = md.edition;
    created.motivation = bookmark ? format::Motivation::Bookmarking : format::Motivation::Highlighting;
    created.target = std::move(*target);
    if (!bookmark) created.color = static_cast<format::AnnotationColor>(callout.style);
    if (!callout.note.empty()) created.body = callout.note;
    out.events.push_back(format::make_event<EventKind::AnnotationCreated>(std::move(created)));
  }
  return out;
}

// The latest stamp of the annotations an edition's Edition.md shows.
std::optional<EventStamp> annotations_stamp(const Book &book, EditionId edition) {
  auto found = book.annotation_stamps.find(edition);
  if (found == book.annotation_stamps.end()) return std::nullopt;
  return found->second;
}

// Stands in edition_files_seen for an Edition.md that went with files
// another device moved away: no deletion is taken while it stays away.
constexpr std::string_view edition_file_elsewhere = "elsewhere";

// `ahead`, when given, is the edition's Edition.md hashed ahead: its hash is
// taken while the file here is the very file hashed. `listing`, while it is
// usable, tells whether the file is there.
void sync_one_edition(LibraryModel &library, BookId id, EditionMd md, const FileHashedAhead *ahead,
                      const BookFolderListing *listing, const BookEventWriter &writer) {
  if (!present_or_in_icloud(md.folder, md.relative, listing)) {
    const Book &book = library.books.at(id);
    // It may lie in another of the book's folders, or be on its way there.
    if (!book.other_folders.empty() || library.books_found_in_several_folders.contains(id)) return;
    // The file went with the book's files that another device moved away,
    // or lies in a folder without logs the book was moved out of: none is
    // taken until an Edition.md is read or written here again.
    auto seen = library.edition_files_seen.find(md.edition);
    if ((seen != library.edition_files_seen.end() && seen->second == edition_file_elsewhere) ||
        (md.record && library.stranded_edition_files.contains(md.record->hash)) ||
        log_gone_since_launch(library, book.folder, md.folder)) {
      if (md.record && !md.record->deleted) library.edition_files_seen[md.edition] = std::string(edition_file_elsewhere);
      return;
    }
    take_in_deletion(library, id, md, writer);
    // A file this device removed itself stays known as such while it is
    // missing: its bytes coming back are not put back by the person.
    if (seen == library.edition_files_seen.end() || seen->second != view_file_removed)
      library.edition_files_seen.erase(md.edition);
    return;
  }
  // Here with its contents, not only as an iCloud placeholder; the book
  // folder is spelled as on disk (the walk found it).
  std::optional<std::string> listed = listed_path(md.folder, md.relative, listing);
  const std::string path = listed ? std::move(*listed) : resolve_path_spelling(md.folder, md.relative);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const bool hashed_ahead = ahead != nullptr && ahead->holds_for(path, file_identity_of(st));
  auto hash = take_ok_or_record_problem(library, path, hashed_ahead ? ahead->hash : hash_edition_file_traced(path));
  if (!hash) return;
  // Read again: a render refused before is tried anew against this file.
  library.refused_edition_files.erase(md.edition);

  auto seen = library.edition_files_seen.find(md.edition);
  const bool seen_here = seen != library.edition_files_seen.end() && seen->second == *hash;
  // The deleted file is back only where this device saw it gone: here it
  // may be the very file it last saw, the deletion still on its way; where
  // this device removed the file itself, another device's copy of it
  // crossed that removal; and in a folder this device didn't know when it
  // last looked, a version its writer deleted is another device's copy
  // carried there by a rename. A version only found missing (the removal
  // of the move itself, say) is put back by turning up where the move took
  // the book.
  const bool removed_here = seen != library.edition_files_seen.end() && seen->second == view_file_removed;
  if (md.record && md.record->deleted && md.record->deleted->hash == *hash && !seen_here && !removed_here &&
      !(carried_copy_of_a_removal(*md.record->deleted, annotations_stamp(library.books.at(id), md.edition)) &&
        library.launch_listed && listing_at_launch(library, library.books.at(id).folder) == nullptr)) {
    if (record_io_problem(library, path, take_in_comeback(library, id, *md.record, writer)))
      library.edition_files_seen[md.edition] = *hash;
    return;
  }
  if (md.record && md.record->hashes.contains(*hash)) {
    library.edition_files_seen[md.edition] = *hash;
    return;
  }
  if (seen_here) return;

  std::optional<std::string> last_written;
  if (md.record) last_written = format::write_edition_file(format::build_annotation_anchors(md.record->values.object()), {});
  auto section = take_ok_or_record_problem(library, path, read_edition_md(path, last_written));
  if (!section) return;
  const std::int64_t modified = file_modified_ms(path);
  EditOutcome outcome;
  if (section->problems.empty())
    outcome = edition_file_edits(library, id, md, *section, modified);
  else
    outcome.problems = std::move(section->problems);
  if (outcome.wait_for_book) {
    library.held_back_edition_files.insert(md.edition);
    return;
  }
  if (!outcome.problems.empty()) {
    add_library_issue(library, LibraryIssueKind::InvalidEditionFile, path, std::move(outcome.problems));
    library.held_back_edition_files.insert(md.edition);
    return;
  }
  const ChangesMadeAt made(library, modified);
  if (record_io_problem(library, path, record_events(library, id, std::move(outcome.events), writer)))
    library.edition_files_seen[md.edition] = *hash;
}

}  // namespace

namespace {

void sync_edition_file_using(LibraryModel &library, BookId id, const EditionFilesHashedAhead *ahead,
                             const BookEventWriter &writer, BookFolderListing *listing) {
  auto found = book_by_id(library, id);
  if (!found) return;
  const BookId book_id = resolve_book_id(library.state, id);
  const std::string folder = join_path(library.root, (*found)->folder);
  const std::vector<EditionId> editions = editions_with_files(**found);
  for (EditionId edition : editions) library.held_back_edition_files.erase(edition);
  std::map<EditionId, std::set<std::string>> set_aside;
  const std::set<EditionId> waiting = reconcile_edition_md_files(library, book_id, folder, listing, &set_aside);
  library.held_back_edition_files.insert(waiting.begin(), waiting.end());

  for (EditionId edition : editions) {
    if (waiting.contains(edition)) continue;
    // Recorded events change the book, so it is looked up afresh each time.
    const Book &book = library.books.at(book_id);
    auto it = book.editions.find(edition);
    if (it == book.editions.end() || !it->second.file) continue;
    EditionMd md{edition, *it->second.file, format::edition_md_path(*it->second.file), folder, std::nullopt, {}};
    if (auto record = book.files_by_edition.find(edition); record != book.files_by_edition.end())
      md.record = record->second;
    if (auto aside = set_aside.find(edition); aside != set_aside.end()) md.set_aside = std::move(aside->second);
    sync_one_edition(library, book_id, std::move(md), ahead ? ahead->find(edition) : nullptr, listing, writer);
  }
}

}  // namespace

void sync_edition_file(LibraryModel &library, BookId id, const BookEventWriter &writer) {
  sync_edition_file_using(library, id, nullptr, writer, nullptr);
}

void sync_edition_file(LibraryModel &library, BookId id, const EditionFilesHashedAhead &ahead,
                       const BookEventWriter &writer, BookFolderListing *listing) {
  sync_edition_file_using(library, id, &ahead, writer, listing);
}

EditionFilesHashedAhead hash_edition_files_ahead(const std::string &folder,
                                                 const std::vector<std::pair<EditionId, std::string>> &files) {
  EditionFilesHashedAhead ahead;
  for (const auto &[edition, file] : files) {
    const std::string relative = format::edition_md_path(file);
    // What sync_one_edition asks before it hashes the file.
    if (!present_or_in_icloud(folder, relative)) continue;
    std::string path = resolve_path_spelling(folder, relative);
    if (struct stat st; ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Editions sharing a folder share its Edition.md: hashed once.
    auto same = std::find_if(ahead.files.begin(), ahead.files.end(),
                             [&](const auto &entry) { return entry.second.path == path; });
    FileHashedAhead hashed = same != ahead.files.end() ? same->second : hash_file_ahead(std::move(path));
    ahead.files.emplace_back(edition, std::move(hashed));
  }
  return ahead;
}

}  // namespace quelp::core
