#include "core/library/files/book_file.h"
#include "core/library/files/book_file_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/library/model/apply.h"
#include "core/library/model/collections.h"
#include "core/library/files/edition_locate.h"
#include "core/library/disk/fs.h"
#include "core/library/model/journal.h"
#include "core/library/model/lookup.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/conflict.h"
#include "format/result.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

using format::BookFile;
using format::BookFileEnd;
using format::BookFileReadthrough;
using format::EventKind;
using format::JsonObject;
using format::JsonValue;
using format::PartialDate;
using format::ReadEnd;
using format::ReadingStatus;
using format::ReadthroughChange;

namespace {

constexpr std::string_view book_md = "Book.md";
// What `book_files_seen` holds for a book whose Book.md was last seen in a
// folder without logs rather than in the book's folder; no hash reads so.
constexpr std::string_view book_file_elsewhere = "elsewhere";
constexpr std::string_view collection_prefix = "collection:";

// ---------------------------------------------------------------- offsets

// The chosen span among those that start at or before the moment: the
// latest end (an end after the moment counts as the moment), then the
// latest start, then the one met later.
const OffsetSpan *span_at(const std::vector<const OffsetSpan *> &spans, TimeMs moment) {
  const OffsetSpan *best = nullptr;
  TimeMs best_end = 0;
  for (const OffsetSpan *span : spans) {
    if (span->first > moment) continue;
    const TimeMs end = std::min(span->last, moment);
    if (!best || end > best_end || (end == best_end && span->first >= best->first)) {
      best = span;
      best_end = end;
    }
  }
  return best;
}

// ------------------------------------------------------------------ edits

RecordResult record_for(LibraryModel &library, BookId id, format::Event event, const BookEventWriter &writer) {
  std::vector<format::Event> one;
  one.push_back(std::move(event));
  return writer.record(library, resolve_book_id(library.state, id), std::move(one));
}

// The events a status command records, each for the book as it stands
// after merges.
RecordResult record_status_change(LibraryModel &library, BookId id, ReadingStatus status,
                                  const BookEventWriter &writer) {
  auto book = book_by_id(library, resolve_book_id(library.state, id));
  if (!book) return std::unexpected(std::move(book).error());
  for (format::Event &event : status_change_events(**book, status))
    TRY_VOID(record_for(library, id, std::move(event), writer));
  return {};
}

ReadingStatus status_of_end(ReadEnd end) {
  switch (end) {
    case ReadEnd::Finished: return ReadingStatus::Read;
    case ReadEnd::Stopped: return ReadingStatus::Stopped;
    case ReadEnd::Paused: return ReadingStatus::Paused;
  }
  return ReadingStatus::Read;
}

bool same_dates(const BookFileReadthrough &a, const BookFileReadthrough &b) {
  return a.started == b.started && a.end == b.end;
}

// The file's start and end of a read-through as a readthrough.updated.
format::Event readthrough_update(ReadthroughId id, const BookFileReadthrough &entry) {
  format::ReadthroughUpdated update{id, entry.started, std::nullopt, std::nullopt};
  if (entry.end && entry.end->end == ReadEnd::Finished) update.finished = entry.end->date;
  if (entry.end && entry.end->end == ReadEnd::Stopped) update.stopped = entry.end->date;
  return format::make_event<EventKind::ReadthroughUpdated>(std::move(update));
}

// The stamp of the library's last change of a flat-map field, if any.
std::optional<EventStamp> field_stamp(const Book &book, std::string_view key) {
  if (key.starts_with(collection_prefix)) {
    auto found = book.collections.find(std::string(key.substr(collection_prefix.size())));
    if (found == book.collections.end()) return std::nullopt;
    return found->second.stamp;
  }
  auto found = book.field_stamps.find(std::string(key));
  if (found == book.field_stamps.end()) return std::nullopt;
  return found->second;
}

// The latest stamp of the values a Book.md shows.
std::optional<EventStamp> latest_front_matter_stamp(const Book &book) {
  std::optional<EventStamp> latest;
  auto take = [&](const EventStamp &stamp) {
    if (!latest || *latest < stamp) latest = stamp;
  };
  for (const auto &[key, stamp] : book.field_stamps) take(stamp);
  for (const auto &[name, membership] : book.collections) take(membership.stamp);
  for (const auto &[id, readthrough] : book.readthroughs) take(readthrough.last_changed);
  return latest;
}

std::optional<format::Rating> stars_of(const JsonValue &value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.number_as_f64();
  if (number != std::floor(number) || number < 1 || number > 5) return std::nullopt;
  return static_cast<format::Rating>(number);
}

std::expected<JsonObject, format::FormatError> state_values(const LibraryModel &library, BookId id) {
  auto state = book_file_state(library, id, collect_offset_record(library));
  if (!state) return std::unexpected(std::move(state).error());
  return format::book_front_matter_values(*state);
}

// ------------------------------------------------------------------- sync

// What settling the conflict copies of a folder's Book.md found.
struct SettledCopies {
  // The folder has no Book.md while a copy holds the last write this device
  // knows of: the service set that version aside for another device's, and
  // the other device then took its own away, its log lines of that still on
  // their way.
  bool last_beside_none = false;
  // The versions the library wrote that a syncing service set aside beside
  // the Book.md there: the two files were changed on two devices, neither
  // knowing the other's, so the one in place was not made from them.
  std::set<std::string> set_aside;
};

// Settles the conflict copies of the folder's Book.md; `last_written` is
// the last write this device knows of.
SettledCopies handle_conflict_copies(LibraryModel &library, BookId id, const std::string &folder,
                                     const HashSet &written, const std::string *last_written,
                                     BookFolderListing *listing) {
  SettledCopies settled;
  // Book.md is hashed once, when the first copy is found: most folders hold
  // none.
  std::optional<std::optional<std::string>> current;
  const std::vector<std::string> names{std::string(book_md)};
  // The copies are settled in name order, and one holding the bytes of a
  // copy kept before it goes: two devices that each carried the same file
  // beside the book's own make two copies of it, and every device keeps the
  // same one.
  std::vector<std::pair<std::string, std::string>> copies;  // name as listed, its text
  auto consider = [&](std::string_view raw) {
    const std::string name = format::to_utf8_lossy(raw);
    if (name == book_md) return;
    if (!format::original_name_of_conflict_copy(name, names)) return;
    copies.emplace_back(std::string(raw), name);
  };
  std::set<std::string> kept;
  auto settle = [&](const std::string &raw, const std::string &name) {
    const std::string path = join_path(folder, raw);
    if (!is_regular_file_following_links(path)) return;
    if (!current) {
      current.emplace();
      if (const std::string original = join_path(folder, book_md); ::access(original.c_str(), F_OK) == 0)
        if (auto hash = hash_edition_file_traced(original)) *current = *hash;
    }
    auto hash = take_ok_or_record_problem(library, path, hash_edition_file_traced(path));
    if (!hash) return;
    if (!*current && last_written && *hash == *last_written) settled.last_beside_none = true;
    if (*hash == *current || written.contains(*hash) || kept.contains(*hash)) {
      if (*current && *hash != *current && written.contains(*hash) && format::is_copy_set_aside_by_a_service(name))
        settled.set_aside.insert(*hash);
      if (listing) listing->drop();
      record_io_problem(library, path, remove_library_file(LibraryRoot{library.root}, path));
      return;
    }
    add_library_issue(library, LibraryIssueKind::UnresolvedConflict, path, {});
    library.held_back_book_files.insert(id);
    kept.insert(*hash);
  };
  auto settle_all = [&] {
    std::ranges::sort(copies, {}, [](const auto &copy) -> const std::string & { return copy.second; });
    for (const auto &[raw, name] : copies) settle(raw, name);
  };
  if (listing && listing->usable_for(folder)) {
    for (const ListedName &entry : listing->entries()) consider(entry.name);
    settle_all();
    return settled;
  }
  DIR *dir = ::opendir(folder.c_str());
  if (!dir) return settled;
  {
    struct Closer {
      DIR *dir;
      ~Closer() { ::closedir(dir); }
    } closer{dir};
    while (struct dirent *entry = ::readdir(dir)) consider(entry->d_name);
  }
  settle_all();
  return settled;
}

// The events that set one key of the flat map to its new value, as
// apply_front_matter_change records them; none when it holds that value.
std::expected<std::vector<format::Event>, format::FormatError> front_matter_change_events(
    const LibraryModel &library, BookId id, std::string_view key, const JsonValue &value,
    const std::vector<std::string> &collection_names, const BookEventWriter &writer) {
  std::vector<format::Event> events;
  if (key == "status") {
    const std::string *word = value.if_string();
    const ReadingStatus status =
        (word ? format::reading_status_from_word(*word) : std::nullopt).value_or(ReadingStatus::Unread);
    const Book *book = TRY(book_by_id(library, resolve_book_id(library.state, id)));
    if (book->status.value_or(ReadingStatus::Unread) == status) return events;
    if (library.restoring)
      events.push_back(format::make_event<EventKind::StatusUpdated>(format::StatusUpdated{status}));
    else
      events = status_change_events(*book, status);
  } else if (key == "rating") {
    events.push_back(format::make_event<EventKind::RatingUpdated>(format::RatingUpdated{stars_of(value)}));
  } else if (key == "review") {
    const std::string *text = value.if_string();
    events.push_back(format::make_event<EventKind::ReviewUpdated>(format::Review{text ? *text : std::string()}));
  } else if (key.starts_with(collection_prefix)) {
    std::string name(key.substr(collection_prefix.size()));
    if (!value.is_null()) {
      for (const std::string &spelling : collection_names) {
        if (format::to_nfc(format::trim_white_space(spelling)) == name) {
          name = spelling;
          break;
        }
      }
    }
    events.push_back(TRY(writer.collection(library, name, !value.is_null())));
  }
  return events;
}

// The user deleted a Book.md that this device knew: the fields it showed go
// back to their defaults, unless the library changed them after the write.
RecordResult take_in_deletion(LibraryModel &library, BookId id, const AppliedFile &applied,
                              const BookEventWriter &writer) {
  const JsonObject values = applied.values.object();
  const JsonObject base = format::book_front_matter_values(format::book_file_values_from_json(&values));
  const JsonObject empty = format::book_front_matter_values(BookFile{});
  const JsonObject state = TRY(state_values(library, id));
  const format::ValueMapMerge merge = format::merge_front_matter(&base, empty, state);
  // The resets and the deletion go into the log in one write, stamped one
  // right after another: that is how a device finding a newer version of
  // the file tells the deletion's own resets from changes made before it,
  // however long each append takes here.
  std::vector<format::Event> events;
  for (const format::JsonMember &change : merge.first_changes) {
    const Book *book = TRY(book_by_id(std::as_const(library), id));
    if (auto stamp = field_stamp(*book, change.key); stamp && *stamp > applied.written) continue;
    for (format::Event &event : TRY(front_matter_change_events(library, id, change.key, change.value, {}, writer)))
      events.push_back(std::move(event));
  }
  events.push_back(
      format::make_event<EventKind::FileDeleted>(format::FileDeleted{std::string(book_md), std::nullopt, applied.hash}));
  return writer.record(library, resolve_book_id(library.state, id), std::move(events));
}

// How many of the values shown differ between two Book.md versions: each
// value of the front matter, and each read-through one has that the other
// lacks or shows with other dates.
std::size_t book_file_distance(const BookFile &a, const BookFile &b) {
  const JsonObject first = format::book_front_matter_values(a), second = format::book_front_matter_values(b);
  // Against `first` as its base, every key `second` shows otherwise is a
  // change of `second`'s.
  const format::ValueMapMerge merge = format::merge_front_matter(&first, second, first);
  return merge.first_changes.size() + format::match_readthrough_entries(a.readthroughs, b.readthroughs).size();
}

// Of the devices that keep the library's files other than this one: whether
// there is any, and whether one is known to have never written the book's
// Book.md (its first one would be written over no file at all).
struct OtherWriters {
  bool any = false;
  bool one_never_wrote = false;
};

// The devices counted are those registered and those whose lines the
// book's logs hold: a device's lines in a book folder may come before the
// library's log that registers it.
OtherWriters other_writers(const LibraryModel &library, const Book &book, const AppliedFile &applied) {
  OtherWriters found;
  auto weigh = [&](const DeviceId &device) {
    if (device == library.device || library.state.reader_devices.contains(device) ||
        library.state.forgotten_devices.contains(device))
      return;
    found.any = true;
    if (applied.written.device != device &&
        std::ranges::none_of(applied.others,
                             [&](const AppliedVersion &version) { return version.written.device == device; }))
      found.one_never_wrote = true;
  };
  for (const auto &[device, record] : library.state.registered_devices) weigh(device);
  for (const auto &[device, spans] : book.offset_spans)
    if (!library.state.registered_devices.contains(device)) weigh(device);
  return found;
}

// The version the file was most likely edited from. With no other device
// that keeps the library's files, the last write. Otherwise, of the last
// write, the earlier writes kept beside it and, while some device never
// wrote one, no file at all (the book's defaults, for a file that shows more
// than them), the one whose values differ least from the file's, the later
// write on a tie. A file another device wrote over its own last version, an
// earlier version it had, or as its first, read before the record of that
// write came, is so compared with that version, and what that device had
// not yet heard of isn't taken for the file's change. A version a syncing
// service set aside beside the file (`set_aside`) is none it was made from;
// with the last write set aside, none (the file is read as one this library
// never wrote) unless an earlier write is nearer than the book's defaults,
// or the file shows nothing beyond them: then the nearest earlier write.
std::optional<BookFile> nearest_written_version(const LibraryModel &library, const Book &book,
                                                const AppliedFile &applied, const JsonObject &last_values,
                                                const BookFile &file, const std::set<std::string> &set_aside) {
  std::optional<BookFile> nearest;
  if (!set_aside.contains(applied.hash)) nearest = format::book_file_values_from_json(&last_values);
  const OtherWriters others = other_writers(library, book, applied);
  if (!others.any) return nearest;
  std::size_t least = book_file_distance(nearest ? *nearest : BookFile{}, file);
  // With the last write set aside, a file that shows nothing beyond the
  // defaults is no file this library never wrote but, as below, a version
  // emptied by hand: it was made from one of the earlier writes, and what
  // it took out of that one is its change.
  if (!nearest && least == 0) least = std::numeric_limits<std::size_t>::max();
  auto weigh = [&](BookFile other) {
    if (const std::size_t distance = book_file_distance(other, file); distance < least) {
      least = distance;
      nearest = std::move(other);
    }
  };
  for (auto version = applied.others.rbegin(); version != applied.others.rend(); ++version) {
    if (least == 0) return nearest;
    if (set_aside.contains(version->hash)) continue;
    const JsonObject values = version->values.object();
    weigh(format::book_file_values_from_json(&values));
  }
  // A device's first Book.md shows what it changed, so a file that shows
  // nothing beyond the defaults is never taken for one: it is a version
  // emptied by hand.
  if (least > 0 && others.one_never_wrote && book_file_distance(BookFile{}, file) > 0)
    weigh(BookFile{});
  return nearest;
}

// The messages that make the file invalid, or the edits it holds taken in.
std::expected<RecordResult, std::vector<std::string>> take_in_edits(LibraryModel &library, BookId id,
                                                                    const std::string &path,
                                                                    const std::optional<AppliedFile> &applied,
                                                                    std::string_view bytes,
                                                                    const std::set<std::string> &set_aside,
                                                                    const BookEventWriter &writer) {
  std::optional<std::string> last_written;
  const JsonObject values = applied ? applied->values.object() : JsonObject{};
  if (applied) last_written = format::last_written_book_text(&values);
  if (auto damage = format::check_file_damage(bytes, last_written, format::book_text_looks_whole))
    return std::unexpected(std::vector<std::string>{std::string(*damage)});
  if (!format::is_valid_utf8(bytes)) return std::unexpected(std::vector<std::string>{"The file isn't UTF-8 text."});
  format::BookFileRead read = format::read_book_file(bytes);
  if (!read.problems.empty()) return std::unexpected(std::move(read.problems));

  const std::int64_t modified = file_modified_ms(path);
  const ChangesMadeAt made(library, modified);
  std::optional<BookFile> recorded;
  if (applied) recorded = nearest_written_version(library, library.books.at(id), *applied, values, read.values, set_aside);
  auto changes = check_readthrough_edits(library, id, recorded ? &*recorded : nullptr, read.values);
  if (!changes) return std::unexpected(std::move(changes).error());

  if (auto done = apply_readthrough_changes(library, id, *changes, file_edit_context(library, modified), writer);
      !done)
    return done;
  // A book whose Book.md this library never wrote showed nothing but its
  // defaults, as an empty file would: what the file holds beyond them is
  // what was changed in it (by a person, or by the device whose record of
  // the write hasn't come yet), weighed by time against the library's own
  // changes like any edit. Without that base the library's status, always
  // there, would win over the file's every time.
  const JsonObject base = format::book_front_matter_values(recorded ? *recorded : BookFile{});
  FileEditContext context = file_edit_context(library, modified);
  for (const ReadthroughChange &change : *changes)
    if (const auto *create = std::get_if<format::ReadthroughCreate>(&change); create && create->last && create->entry.end)
      context.added_read_ends_as = status_of_end(create->entry.end->end);
  return apply_front_matter_edits(library, id, &base, format::book_front_matter_values(read.values),
                                  read.values.collections, context, writer);
}

}  // namespace

BookEventWriter library_event_writer() {
  return BookEventWriter{record_book_events, collection_event};
}

// ------------------------------------------------------- dates as shown

OffsetRecord collect_offset_record(const LibraryModel &library) {
  OffsetRecord record{library.state.offset_spans, library.state.reader_devices, library.state.ios_devices};
  for (const auto &[id, book] : library.books) {
    for (const auto &[device, spans] : book.offset_spans) {
      auto &list = record.spans[device];
      list.insert(list.end(), spans.begin(), spans.end());
    }
    record.reader_devices.insert(book.reader_devices.begin(), book.reader_devices.end());
    record.ios_devices.insert(book.ios_devices.begin(), book.ios_devices.end());
  }
  for (auto &[device, spans] : record.spans)
    std::stable_sort(spans.begin(), spans.end(), [](const OffsetSpan &a, const OffsetSpan &b) {
      return a.first != b.first ? a.first < b.first : a.last < b.last;
    });
  return record;
}

std::optional<std::int16_t> device_offset_at(const OffsetRecord &record, const DeviceId &device, TimeMs moment) {
  std::vector<const OffsetSpan *> own;
  if (auto found = record.spans.find(device); found != record.spans.end())
    for (const OffsetSpan &span : found->second) own.push_back(&span);
  if (record.reader_devices.contains(device)) {
    std::vector<const OffsetSpan *> ios;
    for (const DeviceId &phone : record.ios_devices)
      if (auto found = record.spans.find(phone); found != record.spans.end())
        for (const OffsetSpan &span : found->second) ios.push_back(&span);
    if (const OffsetSpan *chosen = span_at(ios, moment)) return chosen->offset;
  }
  if (const OffsetSpan *chosen = span_at(own, moment)) return chosen->offset;
  if (!own.empty()) return own.front()->offset;
  return std::nullopt;
}

std::optional<PartialDate> readthrough_time_for_book_file(const ReadthroughDate &time,
                                                          const SortedMap<TimeMs, DeviceId> &step_devices,
                                                          const OffsetRecord &offsets) {
  if (const PartialDate *date = std::get_if<PartialDate>(&time)) return *date;
  const TimeMs *moment = std::get_if<TimeMs>(&time);
  if (!moment) return std::nullopt;
  std::int16_t offset = 0;
  if (auto device = step_devices.find(*moment); device != step_devices.end())
    offset = device_offset_at(offsets, device->second, *moment).value_or(0);
  return format::civil_time_from_millis(*moment, offset);
}

std::expected<BookFile, format::FormatError> book_file_state(const LibraryModel &library, BookId id,
                                                             const OffsetRecord &offsets) {
  const Book *book = TRY(book_by_id(library, id));
  BookFile values;
  values.status = book->status.value_or(ReadingStatus::Unread);
  values.rating = book->rating;
  values.review = std::string(format::trim_white_space(book->review.value_or(std::string())));
  for (const auto &[key, membership] : book->collections) {
    if (!membership.member) continue;
    std::string_view name = format::trim_white_space(membership.name);
    if (!name.empty()) values.collections.emplace_back(name);
  }
  std::vector<std::pair<ReadthroughId, const Readthrough *>> reads;
  for (const auto &[rid, read] : book->readthroughs) reads.emplace_back(rid, &read);
  std::stable_sort(reads.begin(), reads.end(), [](const auto &a, const auto &b) {
    return readthrough_instant(a.second->started) < readthrough_instant(b.second->started);
  });
  for (const auto &[rid, read] : reads) {
    BookFileReadthrough entry;
    entry.id = rid;
    if (!read->undated) entry.started = readthrough_time_for_book_file(read->started, read->step_devices, offsets);
    if (!is_none(read->finished)) {
      entry.end = BookFileEnd{ReadEnd::Finished,
                              *readthrough_time_for_book_file(read->finished, read->step_devices, offsets)};
    } else if (!is_none(read->stopped)) {
      entry.end = BookFileEnd{ReadEnd::Stopped,
                              *readthrough_time_for_book_file(read->stopped, read->step_devices, offsets)};
    }
    values.readthroughs.push_back(std::move(entry));
  }
  return values;
}

// ------------------------------------------------- edits into events

FileEditContext file_edit_context(const LibraryModel &library, std::int64_t modified_ms) {
  return FileEditContext{library.device, library.wall_times,
                         modified_ms < 0 ? std::numeric_limits<TimeMs>::max() : static_cast<TimeMs>(modified_ms)};
}

TimeMs change_time(const FileEditContext &context, const EventStamp &stamp) {
  if (stamp.device == context.device)
    if (auto wall = context.wall_times.find(stamp.timestamp); wall != context.wall_times.end()) return wall->second;
  return stamp.timestamp;
}

std::expected<std::vector<ReadthroughChange>, std::vector<std::string>> check_readthrough_edits(
    const LibraryModel &library, BookId id, const BookFile *last_written, const BookFile &file) {
  std::vector<BookFileReadthrough> base;
  if (last_written) {
    base = last_written->readthroughs;
  } else if (auto book = book_by_id(library, id); book && !(*book)->readthroughs.empty()) {
    return std::vector<ReadthroughChange>{};
  }
  std::vector<ReadthroughChange> changes = format::match_readthrough_entries(base, file.readthroughs);
  std::vector<std::string> messages;
  std::optional<ReadingStatus> implied;
  for (const ReadthroughChange &change : changes) {
    if (const auto *update = std::get_if<format::ReadthroughUpdate>(&change)) {
      if (!update->base.end && update->entry.end) implied = status_of_end(update->entry.end->end);
    } else if (const auto *create = std::get_if<format::ReadthroughCreate>(&change)) {
      if (!create->entry.end) {
        implied = ReadingStatus::Reading;
        if (!create->last) messages.emplace_back("readthroughs: a new open read goes after every other.");
      }
    }
  }
  if (implied && *implied != file.status && (!last_written || file.status != last_written->status))
    messages.push_back(fmt::format("status: the readthroughs say {}, so the status is that too.",
                                   format::reading_status_word(*implied)));
  if (!messages.empty()) return std::unexpected(std::move(messages));
  return changes;
}

RecordResult apply_readthrough_changes(LibraryModel &library, BookId id, const std::vector<ReadthroughChange> &changes,
                                       const FileEditContext &context, const BookEventWriter &writer) {
  auto record = [&](format::Event event) { return record_for(library, id, std::move(event), writer); };
  // Whether the library changed the read-through the change is about at or
  // after the file's modification time, or holds it no more.
  auto library_wins = [&](ReadthroughId rid) -> std::expected<bool, format::FormatError> {
    const Book *book = TRY(book_by_id(std::as_const(library), resolve_book_id(library.state, id)));
    auto held = book->readthroughs.find(readthrough_target(*book, rid));
    return held == book->readthroughs.end() || change_time(context, held->second.last_changed) >= context.modified;
  };
  // Whether the library changed the status at or after the file's
  // modification time: a new open read, which means the status reading, is
  // then older than it.
  auto status_is_newer = [&]() -> std::expected<bool, format::FormatError> {
    const Book *book = TRY(book_by_id(std::as_const(library), resolve_book_id(library.state, id)));
    auto stamp = field_stamp(*book, "status");
    return stamp && change_time(context, *stamp) >= context.modified;
  };
  for (const ReadthroughChange &change : changes) {
    if (const auto *removed = std::get_if<format::ReadthroughDelete>(&change)) {
      if (TRY(library_wins(removed->id))) continue;
      TRY_VOID(record(format::make_event<EventKind::ReadthroughDeleted>(format::ReadthroughDeleted{removed->id})));
    } else if (const auto *create = std::get_if<format::ReadthroughCreate>(&change)) {
      const BookFileReadthrough &entry = create->entry;
      if (!entry.end) {
        if (TRY(status_is_newer())) continue;
        TRY_VOID(record_status_change(library, id, ReadingStatus::Reading, writer));
        if (!entry.started) continue;
        const Book *book = TRY(book_by_id(std::as_const(library), resolve_book_id(library.state, id)));
        if (auto open = latest_open_readthrough(*book)) TRY_VOID(record(readthrough_update(*open, entry)));
        continue;
      }
      format::ReadthroughCreated created{format::new_id<ReadthroughId>(), entry.started, std::nullopt, std::nullopt};
      if (entry.end->end == ReadEnd::Finished) created.finished = entry.end->date;
      if (entry.end->end == ReadEnd::Stopped) created.stopped = entry.end->date;
      TRY_VOID(record(format::make_event<EventKind::ReadthroughCreated>(std::move(created))));
    } else {
      const auto &update = std::get<format::ReadthroughUpdate>(change);
      const ReadthroughId rid = *update.base.id;
      if (TRY(library_wins(rid))) continue;
      const BookFileReadthrough &was = update.base;
      const BookFileReadthrough &now = update.entry;
      if (!was.end && now.end) {
        TRY_VOID(record_status_change(library, id, status_of_end(now.end->end), writer));
        TRY_VOID(record(readthrough_update(rid, now)));
      } else if (was.end && now.end && was.end->end != now.end->end) {
        TRY_VOID(record(format::make_event<EventKind::ReadthroughReclassified>(
            format::ReadthroughReclassified{rid, now.end->end})));
        if (was.started != now.started || was.end->date != now.end->date) TRY_VOID(record(readthrough_update(rid, now)));
      } else if (!same_dates(was, now)) {
        TRY_VOID(record(readthrough_update(rid, now)));
      }
    }
  }
  return {};
}

RecordResult apply_front_matter_edits(LibraryModel &library, BookId id, const JsonObject *last_written,
                                      const JsonObject &file_values, const std::vector<std::string> &file_collections,
                                      const FileEditContext &context, const BookEventWriter &writer) {
  const JsonObject state = TRY(state_values(library, id));
  const format::ValueMapMerge merge = format::merge_front_matter(last_written, file_values, state);
  for (const format::JsonMember &change : merge.first_changes) {
    const Book *book = TRY(book_by_id(std::as_const(library), resolve_book_id(library.state, id)));
    if (auto stamp = field_stamp(*book, change.key); stamp && change_time(context, *stamp) >= context.modified)
      continue;
    if (change.key == "status" && context.added_read_ends_as && !latest_open_readthrough(*book)) {
      const std::string *word = change.value.if_string();
      const std::optional<ReadingStatus> status = word ? format::reading_status_from_word(*word) : std::nullopt;
      if (status == context.added_read_ends_as) {
        if (book->status.value_or(ReadingStatus::Unread) != *status)
          TRY_VOID(record_for(library, id, format::make_event<EventKind::StatusUpdated>(format::StatusUpdated{*status}),
                              writer));
        continue;
      }
    }
    TRY_VOID(apply_front_matter_change(library, id, change.key, change.value, file_collections, writer));
  }
  return {};
}

RecordResult apply_front_matter_change(LibraryModel &library, BookId id, std::string_view key, const JsonValue &value,
                                       const std::vector<std::string> &collection_names,
                                       const BookEventWriter &writer) {
  for (format::Event &event : TRY(front_matter_change_events(library, id, key, value, collection_names, writer)))
    TRY_VOID(record_for(library, id, std::move(event), writer));
  return {};
}

// Whether a field's stamp is one of the resets a deletion taken in recorded:
// the deleting device records them in one go, right before the deletion,
// each stamped a millisecond or so after the one before, where a command's
// change is recorded by a command before (another process's start apart).
bool reset_by_deletion(const EventStamp &field, const EventStamp &deleted) {
  constexpr std::uint64_t most_fields = 64;
  constexpr TimeMs slack_ms = 4;
  if (field.device != deleted.device || field.sequence >= deleted.sequence) return false;
  const std::uint64_t events_apart = deleted.sequence - field.sequence;
  return events_apart <= most_fields && field.timestamp <= deleted.timestamp &&
         deleted.timestamp - field.timestamp <= static_cast<TimeMs>(events_apart) + slack_ms;
}

RecordResult apply_restored_book_file(LibraryModel &library, BookId id, const std::string &path,
                                      const EventStamp &deleted, const BookEventWriter &writer,
                                      RestoredFields fields) {
  auto bytes = read_regular_file(path, small_file_cap);
  if (!bytes) return std::unexpected(format::FormatError::io(path, std::move(bytes).error()));
  if (!format::is_valid_utf8(*bytes))
    return std::unexpected(format::FormatError::io(path, format::IoError::other("the file isn't UTF-8 text")));
  const format::BookFileRead read = format::read_book_file(*bytes);

  library.restoring = true;
  struct Restoring {
    LibraryModel &library;
    ~Restoring() { library.restoring = false; }
  } restoring{library};
  const JsonObject empty = format::book_front_matter_values(BookFile{});
  const JsonObject state = TRY(state_values(library, id));
  const format::ValueMapMerge merge =
      format::merge_front_matter(&empty, format::book_front_matter_values(read.values), state);
  for (const format::JsonMember &change : merge.first_changes) {
    const Book *book = TRY(book_by_id(std::as_const(library), resolve_book_id(library.state, id)));
    const std::optional<EventStamp> stamp = field_stamp(*book, change.key);
    if (stamp && *stamp > deleted) continue;
    if (fields == RestoredFields::ResetByTheDeletion && !(stamp && reset_by_deletion(*stamp, deleted))) continue;
    TRY_VOID(apply_front_matter_change(library, id, change.key, change.value, read.values.collections, writer));
  }
  return {};
}

bool carried_copy_of_a_removal(const FileDeletion &deleted, const std::optional<EventStamp> &taken_last) {
  if (!deleted.by_writer) return false;
  if (!taken_last) return true;
  const EventStamp &removal = *deleted.by_writer;
  const bool took_values = taken_last->device == removal.device && taken_last->sequence + 1 == removal.sequence &&
                           taken_last->timestamp + 1000 > removal.timestamp;
  return !took_values;
}

const std::vector<Entry> *listing_at_launch(const LibraryModel &library, const std::string &relative) {
  const RelPath folder = RelPath::from_text(relative);
  if (auto seen = library.launch_folders.find(folder); seen != library.launch_folders.end()) return &seen->second;
  if (auto record = library.folder_records.find(folder);
      record != library.folder_records.end() && record->second.listed_as_at_launch && record->second.entries)
    return &*record->second.entries;
  return nullptr;
}

// Whether a log's name in `.quelp` is a device's own ("{device}.jsonl", or
// a further one, "{device}.{n}.jsonl"), not a copy a syncing service left.
bool is_device_log_name(std::string_view name) {
  if (!name.ends_with(".jsonl")) return false;
  name.remove_suffix(6);
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot + 1 < name.size() &&
                                                std::ranges::all_of(name.substr(dot + 1), [](char c) { return c >= '0' && c <= '9'; }))
    name = name.substr(0, dot);
  return format::is_valid_device_id(name);
}

// Whether a device's log that this device's last listing of the book folder
// held is gone from it. No person takes a log out: another device moved the
// folder's files away (renamed or merged the book), and its view files went
// with them, on their way to where it moved them.
bool log_gone_since_launch(const LibraryModel &library, const std::string &relative, const std::string &folder) {
  const std::vector<Entry> *entries = listing_at_launch(library, relative);
  if (entries == nullptr) return false;
  const std::string logs = join_path(folder, ".quelp");
  for (const Entry &entry : *entries) {
    if (!entry.name.starts_with('/') || !is_device_log_name(std::string_view(entry.name).substr(1))) continue;
    struct stat st;
    if (::lstat(join_path(logs, entry.name.substr(1)).c_str(), &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}

// --------------------------------------------------------- the file

bool file_is_present_locally(std::string_view root, std::string_view relative) {
  // Evicted contents leave only the placeholder, which is no regular file of
  // that name; a dataless flag is never set on this system's files.
  return edition_file_present(root, relative);
}

std::int64_t file_modified_ms(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

ChangesMadeAt::ChangesMadeAt(LibraryModel &library, std::int64_t modified_ms)
    : library_(library), before_(library.changes_made_at) {
  if (modified_ms >= 0) library.changes_made_at = static_cast<TimeMs>(modified_ms);
}

ChangesMadeAt::~ChangesMadeAt() { library_.changes_made_at = before_; }

FileIdentity file_identity_of(const struct stat &st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                      static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::optional<FileIdentity> file_identity(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_identity_of(st);
}

FileHashedAhead hash_file_ahead(std::string path) {
  FileHashedAhead ahead;
  ahead.path = std::move(path);
  std::optional<FileIdentity> before = file_identity(ahead.path);
  if (!before) return ahead;
  ahead.hash = hash_edition_file_traced(ahead.path);
  if (file_identity(ahead.path) == before) ahead.identity = before;
  return ahead;
}

BookFileHashedAhead hash_book_file_ahead(const std::string &folder) { return hash_file_ahead(join_path(folder, book_md)); }

namespace {

// Lists one folder (links followed) into `entries`, "." and ".." left out,
// giving its device and inode; none when it can't be opened or read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> list_folder_entries(const std::string &path,
                                                                          std::vector<ListedName> &entries) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  DIR *dir = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  errno = 0;
  while (struct dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(ListedName{std::string(name), entry->d_type});
    errno = 0;
  }
  const bool read = errno == 0;
  ::closedir(dir);
  if (!read) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

BookFolderListing BookFolderListing::read(std::string folder, const std::vector<std::string> &edition_mds) {
  BookFolderListing listing;
  listing.folder_ = std::move(folder);
  auto own = list_folder_entries(listing.folder_, listing.entries_);
  if (!own) {
    listing.entries_.clear();
    return listing;  // neither usable nor its folders known
  }
  listing.folders_.push_back(*own);
  bool usable = true;
  bool known = true;
  for (const ListedName &entry : listing.entries_) {
    // Hidden folders are neither listed by the checks nor named by an
    // edition's file, so no check changes them.
    if (entry.name.starts_with('.')) continue;
    if (entry.type != DT_DIR && entry.type != DT_LNK && entry.type != DT_UNKNOWN) continue;
    const std::string path = join_path(listing.folder_, entry.name);
    if (entry.type == DT_DIR && !entry.name.ends_with(".sdr")) {
      ListedSubfolder subfolder{entry.name, {}};
      if (auto id = list_folder_entries(path, subfolder.entries)) {
        listing.folders_.push_back(*id);
        listing.subfolders_.push_back(std::move(subfolder));
        continue;
      }
      usable = false;  // listed at each use, as without a listing
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (entry.type == DT_DIR) known = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    listing.folders_.emplace_back(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    // A folder reached through a link (or of a type the listing didn't
    // give) is listed at each use.
    if (entry.type != DT_DIR) usable = false;
  }
  std::sort(listing.subfolders_.begin(), listing.subfolders_.end(),
            [](const ListedSubfolder &a, const ListedSubfolder &b) { return a.name < b.name; });
  listing.usable_ = usable;
  if (!known) listing.folders_.clear();
  // What a check asks of the disk where the listing shows nothing is asked
  // here, on the thread that reads ahead, rather than at the book's turn.
  auto ask = [&](std::string_view relative) {
    auto here = listing.entry(listing.folder_, relative);
    if (here && *here == nullptr && !exists_or_in_icloud(listing.folder_, relative))
      listing.absent_.emplace_back(relative);
  };
  ask(book_md);
  for (const std::string &relative : edition_mds) ask(relative);
  return listing;
}

std::optional<const ListedName *> BookFolderListing::entry(std::string_view folder, std::string_view relative) const {
  if (!usable_for(folder)) return std::nullopt;
  auto plain = [](std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
  };
  auto find = [](const std::vector<ListedName> &entries, std::string_view name) -> const ListedName * {
    for (const ListedName &entry : entries)
      if (entry.name == name) return &entry;
    return nullptr;
  };
  const std::size_t slash = relative.find('/');
  if (slash == std::string_view::npos) {
    if (!plain(relative)) return std::nullopt;
    return find(entries_, relative);
  }
  const std::string_view subfolder = relative.substr(0, slash);
  const std::string_view name = relative.substr(slash + 1);
  if (!plain(subfolder) || !plain(name)) return std::nullopt;
  for (const ListedSubfolder &listed : subfolders_)
    if (listed.name == subfolder) return find(listed.entries, name);
  // Not a folder it listed: nothing is below a name that isn't there.
  if (find(entries_, subfolder) == nullptr) return nullptr;
  return std::nullopt;
}

bool is_listed_regular_file(const ListedName &entry, const std::string &path) {
  if (entry.type == DT_REG) return true;
  return (entry.type == DT_LNK || entry.type == DT_UNKNOWN) && is_regular_file_following_links(path);
}

std::optional<bool> listed_present_or_in_icloud(std::string_view folder, std::string_view relative,
                                                const BookFolderListing *listing) {
  // Only a name listed as spelled tells: a file system that folds letter
  // case or Unicode forms finds names the listing lacks, so an absence (and
  // with it an evicted file's placeholder) is asked of the disk.
  if (!listing) return std::nullopt;
  auto here = listing->entry(folder, relative);
  if (here && *here != nullptr) return true;
  if (listing->noted_absent(folder, relative)) return false;
  return std::nullopt;
}

bool present_or_in_icloud(std::string_view folder, std::string_view relative, const BookFolderListing *listing) {
  const std::optional<bool> listed = listed_present_or_in_icloud(folder, relative, listing);
  return listed ? *listed : present_or_in_icloud(folder, relative);
}

std::optional<std::string> listed_path(std::string_view folder, std::string_view relative,
                                       const BookFolderListing *listing) {
  if (!listing) return std::nullopt;
  auto here = listing->entry(folder, relative);
  if (!here || *here == nullptr) return std::nullopt;
  return join_path(folder, relative);
}

BookFolderListing BookFolderListing::of(std::string folder, std::vector<ListedName> entries,
                                        std::vector<ListedSubfolder> subfolders) {
  BookFolderListing listing;
  listing.folder_ = std::move(folder);
  listing.usable_ = true;
  listing.entries_ = std::move(entries);
  listing.subfolders_ = std::move(subfolders);
  return listing;
}

namespace {

void sync_book_file_using(LibraryModel &library, BookId id, const BookFileHashedAhead *ahead,
                          const BookEventWriter &writer, BookFolderListing *listing) {
  library.held_back_book_files.erase(id);
  auto found = library.books.find(id);
  if (found == library.books.end()) return;
  const std::string folder_relative = found->second.folder;
  const bool other_folders =
      !found->second.other_folders.empty() || library.books_found_in_several_folders.contains(id);
  const std::string folder = join_path(library.root, folder_relative);
  const std::string path = join_path(folder, book_md);
  std::optional<AppliedFile> applied;
  if (auto file = found->second.files_by_name.find(std::string(book_md)); file != found->second.files_by_name.end())
    applied = file->second;
  const HashSet written = applied ? applied->hashes : HashSet{};

  const SettledCopies copies =
      handle_conflict_copies(library, id, folder, written, applied ? &applied->hash : nullptr, listing);

  const std::optional<bool> listed_here = listed_present_or_in_icloud(folder, book_md, listing);
  if (!(listed_here ? *listed_here : exists_or_in_icloud(folder, book_md))) {
    auto seen = library.book_files_seen.find(id);
    // The book lies in several folders, or lay in several when this
    // refresh found it, another device moving it from one to another: the
    // file this device saw may lie in another of them, or be on its way
    // with the move. None is taken until a Book.md is read or written in
    // the book's folder again, so not when the move's last removals come
    // before the file. A file this device removed itself stays known as
    // such: the move carries the copy another device had of it, which that
    // removal crossed.
    if (other_folders) {
      if (seen != library.book_files_seen.end() && seen->second != view_file_removed)
        seen->second = std::string(book_file_elsewhere);
      return;
    }
    // A file this device removed itself stays known as such while it is
    // missing: its bytes coming back are not put back by the person.
    const bool removed_here = seen != library.book_files_seen.end() && seen->second == view_file_removed;
    if (!applied || applied->deleted ||
        (applied->written.device != library.device &&
         (seen == library.book_files_seen.end() || seen->second != applied->hash))) {
      if (!removed_here) library.book_files_seen.erase(id);
      return;
    }
    // The file this device knew lies in a folder without logs (the one
    // the book was in when another device renamed it, say), or beside as a
    // conflict copy: it is the book's still, on its way to the book's folder
    // or left for the person, and no deletion of theirs. None is taken
    // until a Book.md is read or written in the book's folder again.
    if (library.stranded_book_files.contains(applied->hash) || copies.last_beside_none ||
        (seen != library.book_files_seen.end() && seen->second == book_file_elsewhere) ||
        log_gone_since_launch(library, folder_relative, folder)) {
      library.book_files_seen[id] = std::string(book_file_elsewhere);
      return;
    }
    if (record_io_problem(library, path, take_in_deletion(library, id, *applied, writer)) && !removed_here)
      library.book_files_seen.erase(id);
    return;
  }

  // The book folder is spelled as on disk (the walk found it): only the
  // file's own name needs matching.
  if (auto listed = listing ? listing->entry(folder, book_md) : std::nullopt; listed && *listed != nullptr) {
    if (!is_listed_regular_file(**listed, path)) return;
  } else if (!file_is_present_locally(folder, book_md)) {
    return;
  }
  // The hash taken ahead holds only for the very file still there.
  const bool hashed_ahead = ahead != nullptr && ahead->identity && ahead->holds_for(path, file_identity(path));
  auto hash = take_ok_or_record_problem(library, path, hashed_ahead ? ahead->hash : hash_edition_file_traced(path));
  if (!hash) return;
  auto seen = library.book_files_seen.find(id);
  const bool seen_here = seen != library.book_files_seen.end() && seen->second == *hash;
  // The deleted file is back only where this device saw it gone: here it
  // may be the very file it last saw, the deletion still on its way; where
  // this device removed the file itself, another device's copy of it
  // crossed that removal; and in a folder this device didn't know when it
  // last looked, a version its writer deleted is another device's copy
  // carried there by a rename. A version only found missing (the removal
  // of the move itself, say) is put back by turning up where the move took
  // the book. The last version written before a deletion of an earlier
  // one, by another device, is one the deleting device hadn't heard of: the
  // file was found missing while that device wrote it anew (where its
  // rename took the book, say). On any device that finds it, it takes back
  // what that deletion's own resets took out; what a change recorded
  // stands.
  const bool removed_here = seen != library.book_files_seen.end() && seen->second == view_file_removed;
  if (applied && applied->deleted && applied->deleted->hash == *hash && !seen_here && !removed_here &&
      !(carried_copy_of_a_removal(*applied->deleted, latest_front_matter_stamp(found->second)) &&
        library.launch_listed && listing_at_launch(library, folder_relative) == nullptr)) {
    if (record_io_problem(library, path, apply_restored_book_file(library, id, path, applied->deleted->stamp, writer)))
      library.book_files_seen[id] = *hash;
    return;
  }
  if (applied && applied->deleted && applied->deleted->hash != *hash && applied->hash == *hash && !removed_here &&
      applied->written.device != applied->deleted->stamp.device) {
    if (record_io_problem(library, path,
                          apply_restored_book_file(library, id, path, applied->deleted->stamp, writer,
                                                   RestoredFields::ResetByTheDeletion)))
      library.book_files_seen[id] = *hash;
    return;
  }
  if (written.contains(*hash) || seen_here) {
    library.book_files_seen[id] = *hash;
    return;
  }
  auto bytes = read_regular_file(path, small_file_cap);
  if (!bytes) {
    add_unreadable_issue(library, path, format::FormatError::io(path, std::move(bytes).error()));
    return;
  }
  auto taken = take_in_edits(library, id, path, applied, *bytes, copies.set_aside, writer);
  if (!taken) {
    add_library_issue(library, LibraryIssueKind::InvalidBookFile, path, std::move(taken).error());
    library.held_back_book_files.insert(id);
    return;
  }
  if (record_io_problem(library, path, *taken)) library.book_files_seen[id] = *hash;
}

}  // namespace

void sync_book_file(LibraryModel &library, BookId id, const BookEventWriter &writer) {
  sync_book_file_using(library, id, nullptr, writer, nullptr);
}

void sync_book_file(LibraryModel &library, BookId id, const BookFileHashedAhead &ahead,
                    const BookEventWriter &writer, BookFolderListing *listing) {
  sync_book_file_using(library, id, &ahead, writer, listing);
}

}  // namespace quelp::core
