#include "core/library/model/apply.h"

#include <algorithm>

#include "core/library/model/model.h"
#include "format/json.h"
#include "format/text_helpers.h"
#include "format/collections.h"

namespace quelp::core {

using format::EventKind;
using format::event_if;

namespace {

// ---------------------------------------------------------------- helpers

bool stamp_before(const EventLine &a, const EventLine &b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  if (a.device != b.device) return a.device < b.device;
  return a.sequence < b.sequence;
}

// Moves `editions_changed_at` up to the event's timestamp.
void touch(Book &book, const EventLine &event) {
  book.editions_changed_at = std::max(book.editions_changed_at, event.timestamp);
}

void record_annotation_change(Book &book, EditionId edition, const EventStamp &stamp) {
  auto [it, inserted] = book.annotation_stamps.try_emplace(edition, stamp);
  if (!inserted && it->second < stamp) it->second = stamp;
}

// A file name change: the old name joins the former names, the new one
// leaves them.
void rename_edition_file(Edition &edition, const std::string &file) {
  if (edition.file && *edition.file == file) return;
  if (edition.file) edition.former_names.insert(*edition.file);
  edition.former_names.erase(file);
  edition.file = file;
}

// A scheme's new value replaces the held one, which joins the former ones.
void merge_imported(Edition &edition, const format::TextMap &imported) {
  for (const auto &[key, value] : imported) {
    auto [held, added] = edition.imported.try_emplace(key, value);
    if (!added && held->second != value) {
      edition.former_imported.emplace(key, std::move(held->second));
      held->second = value;
    }
    edition.former_imported.erase(std::pair(key, value));
  }
}

TimeMs event_time(const std::optional<TimeMs> &at, const EventLine &event) {
  return at ? *at : event.timestamp;
}

void sort_by_instant(std::vector<ReadthroughDate> &dates) {
  std::stable_sort(dates.begin(), dates.end(), [](const ReadthroughDate &a, const ReadthroughDate &b) {
    return readthrough_instant(a) < readthrough_instant(b);
  });
}

// ---------------------------------------------------------------- editions

void apply_edition_added(Book &book, const format::EditionAdded &e, const EventLine &event) {
  bool with_file = e.file && e.hash && !e.kind && format::is_edition_file_name(*e.file);
  bool without_file = !e.file && !e.hash && e.kind && *e.kind != EditionKind::Other;
  if (!with_file && !without_file) return;

  if (auto removed = book.removed_editions.find(e.id); removed != book.removed_editions.end()) {
    Edition edition = std::move(removed->second);
    edition.removed_at = 0;
    book.removed_editions.erase(removed);
    if (with_file) {
      rename_edition_file(edition, *e.file);
      edition.hash = e.hash;
    }
    merge_imported(edition, e.imported);
    book.editions.insert_or_assign(e.id, std::move(edition));
  } else if (!book.editions.contains(e.id)) {
    Edition edition;
    edition.file = e.file;
    edition.hash = e.hash;
    edition.added_by = event.device;
    edition.added_at = event.timestamp;
    edition.imported = e.imported;
    // A file of a kind no edition has still makes an edition; its views take
    // the kind from the file name, so the stored kind is only a placeholder.
    edition.kind = with_file ? file_kind_of_path(*e.file).value_or(EditionKind::Ebook) : *e.kind;
    book.editions.emplace(e.id, std::move(edition));
  }
  touch(book, event);
}

void apply_edition_updated(Book &book, const format::EditionUpdated &e, const EventLine &event) {
  if (e.kind && *e.kind == EditionKind::Other) return;
  if (e.kind && (e.file || e.hash)) return;
  if (e.file && !format::is_edition_file_name(*e.file)) return;

  auto it = book.editions.find(e.id);
  if (it == book.editions.end()) {
    touch(book, event);
    return;
  }
  Edition &edition = it->second;
  if (!edition.file) {
    bool has_file_kind = edition.kind == EditionKind::Ebook || edition.kind == EditionKind::Audiobook;
    if (e.file && e.hash && has_file_kind && file_kind_of_path(*e.file) == edition.kind) {
      rename_edition_file(edition, *e.file);
      edition.hash = e.hash;
    }
    if (e.kind) edition.kind = *e.kind;
  } else {
    if (e.file) rename_edition_file(edition, *e.file);
    if (e.hash) edition.hash = e.hash;
  }
  merge_imported(edition, e.imported);
  touch(book, event);
}

// ------------------------------------------------------------- read-throughs

void apply_readthrough_started(Book &book, const format::ReadthroughStarted &e, const EventLine &event) {
  if (book.deleted_readthroughs.contains(e.id)) return;
  TimeMs at = event_time(e.at, event);
  Readthrough r;
  r.edition = e.edition;
  r.started = at;
  r.last_changed = stamp_of(event);
  r.step_devices.emplace(at, event.device);
  r.undated = e.undated;
  start_readthrough(book, e.id, std::move(r));
}

// The read-through an end, pause, reclassification or update acts on, with
// its last change set to the event; nullptr when it is gone.
Readthrough *changed_readthrough(Book &book, ReadthroughId id, const EventLine &event) {
  auto it = book.readthroughs.find(readthrough_target(book, id));
  if (it == book.readthroughs.end()) return nullptr;
  it->second.last_changed = stamp_of(event);
  return &it->second;
}

// The record of readthrough.finished, .stopped or .paused.
const format::ReadthroughMarked &marked_record(const format::Event &e) {
  if (auto *r = event_if<EventKind::ReadthroughFinished>(e)) return *r;
  if (auto *r = event_if<EventKind::ReadthroughStopped>(e)) return *r;
  return *event_if<EventKind::ReadthroughPaused>(e);
}

void apply_readthrough_marked(Book &book, EventKind kind, const format::ReadthroughMarked &e,
                              const EventLine &event) {
  Readthrough *r = changed_readthrough(book, e.id, event);
  if (!r) return;
  TimeMs at = event_time(e.at, event);
  switch (kind) {
    case EventKind::ReadthroughFinished:
      r->finished = at;
      r->stopped = std::monostate{};
      break;
    case EventKind::ReadthroughStopped:
      r->stopped = at;
      r->finished = std::monostate{};
      break;
    default:
      r->pauses.push_back(at);
      break;
  }
  r->step_devices.insert_or_assign(at, event.device);
}

void apply_readthrough_reclassified(Book &book, const format::ReadthroughReclassified &e,
                                    const EventLine &event) {
  Readthrough *r = changed_readthrough(book, e.id, event);
  if (!r) return;
  ReadthroughDate end = !is_none(r->finished) ? r->finished : r->stopped;
  if (is_none(end)) return;
  r->finished = std::monostate{};
  r->stopped = std::monostate{};
  switch (e.as) {
    case format::ReadEnd::Finished:
      r->finished = end;
      break;
    case format::ReadEnd::Stopped:
      r->stopped = end;
      break;
    case format::ReadEnd::Paused:
      r->pauses.push_back(end);
      sort_by_instant(r->pauses);
      break;
  }
}

void apply_readthrough_updated(Book &book, const format::ReadthroughUpdated &e, const EventLine &event) {
  Readthrough *r = changed_readthrough(book, e.id, event);
  if (!r) return;
  if (e.started) {
    r->started = *e.started;
    r->undated = false;
  }
  // A date for an end the read-through does not have is ignored: this event
  // never ends or reopens a read-through.
  if (e.finished && !is_none(r->finished)) r->finished = *e.finished;
  if (e.stopped && !is_none(r->stopped)) r->stopped = *e.stopped;
}

void apply_readthrough_deleted(Book &book, const format::ReadthroughDeleted &e) {
  ReadthroughId target = readthrough_target(book, e.id);
  book.readthroughs.erase(target);
  book.deleted_readthroughs.insert(e.id);
  book.deleted_readthroughs.insert(target);
}

// --------------------------------------------------------------- annotations

// The target and the note are taken apart from the event, so that a caller
// done with the event can hand them over.
void apply_annotation_created(Book &book, const format::AnnotationCreated &e, format::Locator target,
                              std::optional<std::string> note, const EventLine &event) {
  if (book.deleted_annotations.contains(e.id)) return;
  EventStamp stamp = stamp_of(event);
  record_annotation_change(book, e.edition, stamp);
  Annotation a;
  a.edition = e.edition;
  a.target = std::move(target);
  a.last_changed = stamp;
  a.note = std::move(note);
  a.created = event_time(e.at, event);
  a.motivation = e.motivation;
  // Bookmarks carry a colour in the log (every annotation.created writes
  // one) but show none.
  if (e.motivation == format::Motivation::Highlighting) a.color = e.color;
  book.annotations.insert_or_assign(e.id, std::move(a));
}

void apply_annotation_updated(Book &book, const format::AnnotationUpdated &e, const EventLine &event) {
  auto it = book.annotations.find(e.id);
  if (it == book.annotations.end()) return;
  Annotation &a = it->second;
  if (e.body) {
    if (e.body->empty())
      a.note.reset();
    else
      a.note = *e.body;
  }
  if (e.target) a.target = *e.target;
  if (e.color) a.color = *e.color;
  EventStamp stamp = stamp_of(event);
  if (a.last_changed < stamp) a.last_changed = stamp;
  record_annotation_change(book, a.edition, stamp);
}

void apply_annotation_deleted(Book &book, const format::AnnotationDeleted &e, const EventLine &event) {
  if (auto it = book.annotations.find(e.id); it != book.annotations.end()) {
    Annotation a = std::move(it->second);
    book.annotations.erase(it);
    record_annotation_change(book, a.edition, stamp_of(event));
    book.deleted_annotation_records.insert_or_assign(e.id, std::move(a));
  }
  book.deleted_annotations.insert(e.id);
}

void apply_annotation_restored(Book &book, const format::AnnotationDeleted &e, const EventLine &event) {
  if (book.deleted_annotations.erase(e.id) == 0) return;
  auto it = book.deleted_annotation_records.find(e.id);
  if (it == book.deleted_annotation_records.end()) return;
  Annotation a = std::move(it->second);
  book.deleted_annotation_records.erase(it);
  a.last_changed = stamp_of(event);
  record_annotation_change(book, a.edition, a.last_changed);
  book.annotations.insert_or_assign(e.id, std::move(a));
}

// --------------------------------------------------------------------- files

// Earlier writes kept beside a file's last: the last of each device and the
// latest few of any, at most this many in all.
constexpr std::size_t earlier_versions_kept = 6;

// Drops from `versions` (oldest first) what the last write by `latest`
// leaves over: the oldest of those that a later write of the same device
// follows (or the last write itself), until at most the number kept are
// left, then the oldest.
void keep_recent_versions(std::vector<AppliedVersion> &versions, const DeviceId &latest) {
  while (versions.size() > earlier_versions_kept) {
    auto followed = [&](std::size_t i) {
      if (versions[i].written.device == latest) return true;
      for (std::size_t j = i + 1; j < versions.size(); ++j)
        if (versions[j].written.device == versions[i].written.device) return true;
      return false;
    };
    std::size_t drop = 0;
    while (drop < versions.size() && !followed(drop)) ++drop;
    versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(drop == versions.size() ? 0 : drop));
  }
}

// `values_kept`: false for a write that a later one of the same file
// replaces before anything reads it, whose values would only be let go.
void apply_file_applied(Book &book, const format::FileApplied &e, const EventLine &event, bool values_kept = true) {
  if (!format::is_edition_file_name(e.file)) return;
  AppliedFile record;
  record.hash = e.hash;
  record.written = stamp_of(event);
  if (values_kept) record.values = CompactJsonObject(e.values);
  auto store = [&](auto &files, const auto &key) {
    if (auto old = files.find(key); old != files.end()) {
      record.hashes = std::move(old->second.hashes);
      record.others = std::move(old->second.others);
      if (!e.edition) {
        // (A Book.md's earlier versions are weighed by their values alone.)
        record.others.push_back(AppliedVersion{old->second.written, std::move(old->second.values), {}});
        keep_recent_versions(record.others, record.written.device);
      } else {
        // An edition's file keeps the last write of each other device only.
        std::erase_if(record.others, [&](const AppliedVersion &version) {
          return version.written.device == record.written.device || version.written.device == old->second.written.device;
        });
        if (old->second.written.device != record.written.device)
          record.others.push_back(
              AppliedVersion{old->second.written, std::move(old->second.values), std::move(old->second.hash)});
      }
    }
    record.hashes.insert(e.hash);
    files.insert_or_assign(key, std::move(record));
  };
  if (e.edition)
    store(book.files_by_edition, *e.edition);
  else
    store(book.files_by_name, e.file);
}

void apply_file_deleted(Book &book, const format::FileDeleted &e, const EventLine &event) {
  AppliedFile *record = nullptr;
  if (e.edition) {
    if (auto it = book.files_by_edition.find(*e.edition); it != book.files_by_edition.end())
      record = &it->second;
  } else if (auto it = book.files_by_name.find(e.file); it != book.files_by_name.end()) {
    record = &it->second;
  }
  if (!record) return;
  std::optional<EventStamp> by_writer;
  if (record->deleted && record->deleted->hash == e.hash) by_writer = record->deleted->by_writer;
  if (!by_writer && e.hash == record->hash && event.device == record->written.device) by_writer = stamp_of(event);
  record->deleted = FileDeletion{e.hash, stamp_of(event), by_writer};
}

// -------------------------------------------------------------- progress

// A progress update with its locator, taken apart from the event so that a
// caller done with the event can hand it over.
void apply_progress_updated(Book &book, const format::ProgressUpdated &p, format::Locator locator,
                            const EventLine &event) {
  const format::ProgressPoint point{locator.locations.total_progression, locator.locations.position};
  ProgressRecord record{std::move(locator), event.device, event.timestamp, event.sequence, event_time(p.at, event)};
  book.progress_points.push_back(ProgressPointRecord{p.edition, point, event.device, record.at});
  record_progress(book, p.edition, std::move(record));
}

// ---------------------------------------------------------------- deferral

// The record an event refers to and has to wait for, when it is of a kind
// that can wait and the record is not there yet.
std::optional<DeferralKey> wait_key(const Book &book, const EventLine &event) {
  auto readthrough = [&](ReadthroughId id) -> std::optional<DeferralKey> {
    if (book.readthroughs.contains(id) || book.readthrough_redirects.contains(id) ||
        book.deleted_readthroughs.contains(id))
      return std::nullopt;
    return DeferralKey{DeferralKind::Readthrough, id.value};
  };
  auto annotation = [&](AnnotationId id) -> std::optional<DeferralKey> {
    if (book.annotations.contains(id) || book.deleted_annotations.contains(id)) return std::nullopt;
    return DeferralKey{DeferralKind::Annotation, id.value};
  };
  auto edition = [&](EditionId id) -> std::optional<DeferralKey> {
    if (book.editions.contains(id)) return std::nullopt;
    return DeferralKey{DeferralKind::Edition, id.value};
  };
  const format::Event &e = event.event;
  switch (format::event_kind(e)) {
    case EventKind::ReadthroughFinished:
      return readthrough(event_if<EventKind::ReadthroughFinished>(e)->id);
    case EventKind::ReadthroughStopped:
      return readthrough(event_if<EventKind::ReadthroughStopped>(e)->id);
    case EventKind::ReadthroughPaused:
      return readthrough(event_if<EventKind::ReadthroughPaused>(e)->id);
    case EventKind::ReadthroughReclassified:
      return readthrough(event_if<EventKind::ReadthroughReclassified>(e)->id);
    case EventKind::ReadthroughUpdated:
      return readthrough(event_if<EventKind::ReadthroughUpdated>(e)->id);
    case EventKind::AnnotationUpdated:
      return annotation(event_if<EventKind::AnnotationUpdated>(e)->id);
    case EventKind::AnnotationRestored:
      return annotation(event_if<EventKind::AnnotationRestored>(e)->id);
    case EventKind::MetadataUpdated:
      return edition(event_if<EventKind::MetadataUpdated>(e)->edition);
    case EventKind::TransformRequested:
      return edition(event_if<EventKind::TransformRequested>(e)->edition);
    case EventKind::MetadataApplied:
      return edition(event_if<EventKind::MetadataApplied>(e)->edition);
    default:
      return std::nullopt;
  }
}

// What waited on the record this event makes (release) or ends (discard).
void release_waiting(Book &book, const EventLine &event) {
  const format::Event &e = event.event;
  std::optional<DeferralKey> key;
  bool discard = false;
  switch (format::event_kind(e)) {
    case EventKind::EditionAdded:
      key = DeferralKey{DeferralKind::Edition, event_if<EventKind::EditionAdded>(e)->id.value};
      break;
    case EventKind::ReadthroughStarted:
      key = DeferralKey{DeferralKind::Readthrough, event_if<EventKind::ReadthroughStarted>(e)->id.value};
      break;
    case EventKind::ReadthroughCreated:
      key = DeferralKey{DeferralKind::Readthrough, event_if<EventKind::ReadthroughCreated>(e)->id.value};
      break;
    case EventKind::AnnotationCreated:
      key = DeferralKey{DeferralKind::Annotation, event_if<EventKind::AnnotationCreated>(e)->id.value};
      break;
    case EventKind::ReadthroughDeleted:
      key = DeferralKey{DeferralKind::Readthrough, event_if<EventKind::ReadthroughDeleted>(e)->id.value};
      discard = true;
      break;
    case EventKind::AnnotationDeleted:
      key = DeferralKey{DeferralKind::Annotation, event_if<EventKind::AnnotationDeleted>(e)->id.value};
      discard = true;
      break;
    default:
      return;
  }
  if (book.deferred.empty()) return;
  auto waiting = take_deferred_events(book.deferred.edit(), key->first, key->second);
  if (!waiting || discard) return;
  sort_events_in_log_order(*waiting);
  for (const EventLine &w : *waiting) apply_book_event(book, w);
}

// Gives back the room the book's lists grew beyond their length while its
// events were applied.
void shrink_lists(Book &book) {
  book.progress_points.shrink_to_fit();
  book.sessions.shrink_to_fit();
  for (auto &[id, edition] : book.editions) {
    edition.metadata_edits.shrink_to_fit();
    edition.transform_requests.shrink_to_fit();
    edition.applied_changes.shrink_to_fit();
    for (AppliedChanges &applied : edition.applied_changes) applied.edits.shrink_to_fit();
  }
  for (auto &[id, readthrough] : book.readthroughs) {
    readthrough.pauses.shrink_to_fit();
    readthrough.step_devices.shrink_to_fit();
  }
  book.offset_spans.shrink_to_fit();
  for (auto &[device, spans] : book.offset_spans) spans.shrink_to_fit();
  book.field_stamps.shrink_to_fit();
  book.progress_by_edition_device.shrink_to_fit();
  book.latest_progress_device.shrink_to_fit();
  book.annotation_stamps.shrink_to_fit();
  book.own_ids.shrink_to_fit();
  book.files_by_name.shrink_to_fit();
  for (auto &[name, file] : book.files_by_name) file.others.shrink_to_fit();
  book.files_by_edition.shrink_to_fit();
  for (auto &[edition, file] : book.files_by_edition) file.others.shrink_to_fit();
  for (auto &[key, waiting] : book.deferred) waiting.shrink_to_fit();
}

}  // namespace

std::optional<std::vector<EventLine>> take_deferred_events(
    std::map<DeferralKey, std::vector<EventLine>> &deferred, DeferralKind kind, format::Id128 id) {
  auto it = deferred.find(DeferralKey{kind, id});
  if (it == deferred.end()) return std::nullopt;
  std::vector<EventLine> events = std::move(it->second);
  deferred.erase(it);
  return events;
}

void sort_events_in_log_order(std::vector<EventLine> &events) {
  std::stable_sort(events.begin(), events.end(), stamp_before);
}

void apply_book_event(Book &book, const EventLine &event) {
  record_offset_span(book.offset_spans, event.device, event.timestamp, event.offset);
  if (auto key = wait_key(book, event)) {
    book.deferred[*key].push_back(event);
    return;
  }
  apply_event_effect(book, event);
  release_waiting(book, event);
}

namespace {

// apply_book_event for an event that is used up: an event that waits goes
// into its wait whole, and the locators (and notes) of progress updates and
// new annotations move into the book's records instead of being copied.
// With `replaced`, the event is a file's write whose record a later write
// of the same file replaces within the same fold (see replaced_file_writes).
void take_book_event(Book &book, EventLine &event, bool replaced) {
  record_offset_span(book.offset_spans, event.device, event.timestamp, event.offset);
  if (auto key = wait_key(book, event)) {
    book.deferred[*key].push_back(std::move(event));
    return;
  }
  constexpr auto progress_kind = static_cast<std::size_t>(EventKind::ProgressUpdated);
  constexpr auto annotation_kind = static_cast<std::size_t>(EventKind::AnnotationCreated);
  constexpr auto file_applied_kind = static_cast<std::size_t>(EventKind::FileApplied);
  if (auto *progress = std::get_if<progress_kind>(&event.event)) {
    apply_progress_updated(book, *progress, std::move(progress->locator), event);
  } else if (auto *annotation = std::get_if<annotation_kind>(&event.event)) {
    apply_annotation_created(book, *annotation, std::move(annotation->target), std::move(annotation->body), event);
  } else if (auto *applied = std::get_if<file_applied_kind>(&event.event); applied != nullptr && replaced) {
    apply_file_applied(book, *applied, event, false);
  } else {
    apply_event_effect(book, event);
  }
  release_waiting(book, event);
}

// Which of `events` are writes of an edition's file that a later one of
// them by the same device writes again: the edition's record is replaced by
// the later write, which keeps only its hashes, and a device's earlier write
// is kept beside the last write of another device only while it is that
// device's last. These events never wait for a record and nothing else in a
// fold reads the records' values, so the values of such a write are never
// read. (A Book.md's earlier writes keep their values beside the last, so
// its writes are never among them.)
std::vector<bool> replaced_file_writes(const std::vector<EventLine> &events) {
  std::vector<bool> replaced;
  std::vector<std::pair<EditionId, DeviceId>> editions;
  for (std::size_t i = events.size(); i-- > 0;) {
    const auto *e = event_if<EventKind::FileApplied>(events[i].event);
    if (e == nullptr || !e->edition || !format::is_edition_file_name(e->file)) continue;
    const std::pair<EditionId, DeviceId> key{*e->edition, events[i].device};
    const bool again = std::ranges::find(editions, key) != editions.end();
    if (!again) editions.push_back(key);
    if (again) {
      if (replaced.empty()) replaced.resize(events.size());
      replaced[i] = true;
    }
  }
  return replaced;
}

}  // namespace

void fold_book_events(Book &book, std::vector<EventLine> &events) {
  // Every progress update adds one point and none waits for a record: room
  // for them all is made once instead of growing the list by doubling.
  std::size_t updates = std::count_if(events.begin(), events.end(), [](const EventLine &event) {
    return format::event_kind(event.event) == EventKind::ProgressUpdated;
  });
  book.progress_points.reserve(book.progress_points.size() + updates);
  const std::vector<bool> replaced = replaced_file_writes(events);
  for (std::size_t i = 0; i < events.size(); ++i) take_book_event(book, events[i], !replaced.empty() && replaced[i]);
  shrink_lists(book);
}

void apply_event_effect(Book &book, const EventLine &event) {
  const format::Event &e = event.event;
  const EventKind kind = format::event_kind(e);
  switch (kind) {
    case EventKind::LogStarted:
      if (auto &id = event_if<EventKind::LogStarted>(e)->book) book.own_ids.insert(*id);
      break;
    case EventKind::BookImported:
      book.own_ids.insert(event_if<EventKind::BookImported>(e)->id);
      break;
    case EventKind::BookUpdated:
      if (auto &primary = event_if<EventKind::BookUpdated>(e)->primary_edition) {
        book.primary_edition = *primary;
        touch(book, event);
      }
      break;
    case EventKind::EditionAdded:
      apply_edition_added(book, *event_if<EventKind::EditionAdded>(e), event);
      break;
    case EventKind::EditionUpdated:
      apply_edition_updated(book, *event_if<EventKind::EditionUpdated>(e), event);
      break;
    case EventKind::EditionRemoved: {
      EditionId id = event_if<EventKind::EditionRemoved>(e)->id;
      if (auto it = book.editions.find(id); it != book.editions.end()) {
        it->second.removed_at = event.timestamp;
        book.removed_editions.insert_or_assign(id, std::move(it->second));
        book.editions.erase(it);
      }
      touch(book, event);
      break;
    }
    case EventKind::EditionMoved: {
      const auto &moved = *event_if<EventKind::EditionMoved>(e);
      if (!book.own_ids.contains(moved.to))
        book.editions.erase(moved.id);
      else
        book.moved_into.edit().insert(moved.to);
      touch(book, event);
      break;
    }
    case EventKind::ProgressUpdated: {
      const auto &p = *event_if<EventKind::ProgressUpdated>(e);
      apply_progress_updated(book, p, p.locator, event);
      break;
    }
    case EventKind::SessionCreated: {
      const auto &s = *event_if<EventKind::SessionCreated>(e);
      book.sessions.insert_or_assign(
          s.id, SessionRecord{s.edition, s.start, s.end, event.device, s.started, s.ended, s.total});
      break;
    }
    case EventKind::ReadthroughStarted:
      apply_readthrough_started(book, *event_if<EventKind::ReadthroughStarted>(e), event);
      break;
    case EventKind::ReadthroughFinished:
    case EventKind::ReadthroughStopped:
    case EventKind::ReadthroughPaused:
      apply_readthrough_marked(book, kind, marked_record(e), event);
      break;
    case EventKind::ReadthroughReclassified:
      apply_readthrough_reclassified(book, *event_if<EventKind::ReadthroughReclassified>(e), event);
      break;
    case EventKind::ReadthroughUpdated:
      apply_readthrough_updated(book, *event_if<EventKind::ReadthroughUpdated>(e), event);
      break;
    case EventKind::ReadthroughCreated:
      create_readthrough(book, event);
      break;
    case EventKind::ReadthroughDeleted:
      apply_readthrough_deleted(book, *event_if<EventKind::ReadthroughDeleted>(e));
      break;
    case EventKind::AnnotationCreated: {
      const auto &a = *event_if<EventKind::AnnotationCreated>(e);
      apply_annotation_created(book, a, a.target, a.body, event);
      break;
    }
    case EventKind::AnnotationUpdated:
      apply_annotation_updated(book, *event_if<EventKind::AnnotationUpdated>(e), event);
      break;
    case EventKind::AnnotationDeleted:
      apply_annotation_deleted(book, *event_if<EventKind::AnnotationDeleted>(e), event);
      break;
    case EventKind::AnnotationRestored:
      apply_annotation_restored(book, *event_if<EventKind::AnnotationRestored>(e), event);
      break;
    case EventKind::StatusUpdated:
      book.status = event_if<EventKind::StatusUpdated>(e)->status;
      book.field_stamps.insert_or_assign("status", stamp_of(event));
      break;
    case EventKind::RatingUpdated:
      book.rating = event_if<EventKind::RatingUpdated>(e)->rating;
      book.field_stamps.insert_or_assign("rating", stamp_of(event));
      break;
    case EventKind::ReviewUpdated: {
      const std::string &text = event_if<EventKind::ReviewUpdated>(e)->text;
      if (text.empty())
        book.review.reset();
      else
        book.review = text;
      book.field_stamps.insert_or_assign("review", stamp_of(event));
      break;
    }
    case EventKind::CollectionAdded:
    case EventKind::CollectionRemoved: {
      const std::string &name = kind == EventKind::CollectionAdded
                                    ? event_if<EventKind::CollectionAdded>(e)->name
                                    : event_if<EventKind::CollectionRemoved>(e)->name;
      book.collections.insert_or_assign(
          format::collection_key(name), CollectionMembership{name, stamp_of(event), kind == EventKind::CollectionAdded});
      break;
    }
    case EventKind::MetadataUpdated: {
      const auto &m = *event_if<EventKind::MetadataUpdated>(e);
      if (auto it = book.editions.find(m.edition); it != book.editions.end())
        it->second.metadata_edits.push_back(MetadataEdit{stamp_of(event), m.changes});
      break;
    }
    case EventKind::TransformRequested: {
      const auto &t = *event_if<EventKind::TransformRequested>(e);
      if (auto it = book.editions.find(t.edition); it != book.editions.end())
        it->second.transform_requests.push_back(TransformRequest{stamp_of(event), t.edition, t.name});
      break;
    }
    case EventKind::MetadataApplied: {
      const auto &m = *event_if<EventKind::MetadataApplied>(e);
      auto it = book.editions.find(m.edition);
      if (it == book.editions.end()) break;
      AppliedChanges applied{m.base, m.hash, m.edits};
      for (const auto &t : m.transforms) applied.edits.push_back(t.request);
      it->second.applied_changes.push_back(std::move(applied));
      if (it->second.file) it->second.hash = m.hash;
      break;
    }
    case EventKind::SuggestionDismissed: {
      const auto &s = *event_if<EventKind::SuggestionDismissed>(e);
      book.dismissed_suggestions.insert(
          DismissedSuggestion{s.edition, s.rule, s.field, format::to_canonical_json(s.value)});
      break;
    }
    case EventKind::FileApplied:
      apply_file_applied(book, *event_if<EventKind::FileApplied>(e), event);
      break;
    case EventKind::FileDeleted:
      apply_file_deleted(book, *event_if<EventKind::FileDeleted>(e), event);
      break;
    case EventKind::BookMerged:
    case EventKind::BookDeleted:
    case EventKind::BookRestored:
    case EventKind::DeviceRegistered:
    case EventKind::DeviceForgotten:
    case EventKind::Unknown:
      break;
  }
}

// ------------------------------------------------------------ read-throughs

TimeMs readthrough_instant(const ReadthroughDate &date) {
  if (const TimeMs *t = std::get_if<TimeMs>(&date)) return *t;
  const auto *d = std::get_if<format::PartialDate>(&date);
  if (!d) return 0;
  std::int64_t days = format::days_from_civil(d->year, d->month.value_or(1), d->day.value_or(1));
  std::int64_t minutes = days * 1440;
  if (d->time) minutes += d->time->hour * 60 + d->time->minute;
  return minutes < 0 ? 0 : static_cast<TimeMs>(minutes) * 60000;
}

namespace {

std::optional<ReadthroughId> latest_started(const Book &book, bool open_only) {
  std::optional<ReadthroughId> best;
  TimeMs best_start = 0;
  for (const auto &[id, r] : book.readthroughs) {
    if (open_only && !is_open(r)) continue;
    TimeMs start = readthrough_instant(r.started);
    // Identifiers come in ascending order, so on equal starts the later wins.
    if (!best || start >= best_start) {
      best = id;
      best_start = start;
    }
  }
  return best;
}

}  // namespace

std::optional<ReadthroughId> latest_open_readthrough(const Book &book) { return latest_started(book, true); }

std::optional<ReadthroughId> latest_readthrough(const Book &book) { return latest_started(book, false); }

ReadthroughId readthrough_target(const Book &book, ReadthroughId id) {
  auto it = book.readthrough_redirects.find(id);
  return it == book.readthrough_redirects.end() ? id : it->second;
}

void start_readthrough(Book &book, ReadthroughId id, Readthrough started) {
  std::optional<ReadthroughId> other_id = latest_open_readthrough(book);
  if (other_id && *other_id != id) {
    auto node = book.readthroughs.extract(*other_id);
    Readthrough &other = node.mapped();
    if (readthrough_instant(started.started) >= readthrough_instant(other.started)) {
      started.started = other.started;
      started.undated = other.undated;
    }
    if (!started.edition) started.edition = other.edition;
    for (const auto &[at, device] : other.step_devices) started.step_devices.insert_or_assign(at, device);
    started.pauses.insert(started.pauses.end(), other.pauses.begin(), other.pauses.end());
    sort_by_instant(started.pauses);
    for (auto &[from, to] : book.readthrough_redirects)
      if (to == *other_id) to = id;
    book.readthrough_redirects.insert_or_assign(*other_id, id);
  }
  book.readthroughs.insert_or_assign(id, std::move(started));
}

void create_readthrough(Book &book, const EventLine &event) {
  const auto *e = event_if<EventKind::ReadthroughCreated>(event.event);
  if (!e || book.deleted_readthroughs.contains(e->id)) return;
  if (!e->finished && !e->stopped) return;
  Readthrough r;
  ReadthroughDate end;
  if (e->finished) {
    r.finished = *e->finished;
    end = *e->finished;
  } else {
    r.stopped = *e->stopped;
    end = *e->stopped;
  }
  if (e->started) {
    r.started = *e->started;
  } else {
    r.started = end;
    r.undated = true;
  }
  r.last_changed = stamp_of(event);
  book.readthroughs.insert_or_assign(e->id, std::move(r));
}

// ----------------------------------------------------------- status changes

std::vector<format::Event> status_change_events(const Book &book, format::ReadingStatus status) {
  using format::ReadingStatus;
  std::vector<format::Event> events;
  events.push_back(format::make_event<EventKind::StatusUpdated>(format::StatusUpdated{status}));
  if (book.status == status || status == ReadingStatus::Unread) return events;

  auto start_new = [&]() {
    ReadthroughId id = format::new_id<ReadthroughId>();
    events.push_back(format::make_event<EventKind::ReadthroughStarted>(
        format::ReadthroughStarted{id, primary_edition(book), std::nullopt, false}));
    return id;
  };
  std::optional<ReadthroughId> open = latest_open_readthrough(book);
  if (status == ReadingStatus::Reading) {
    if (!open) start_new();
    return events;
  }

  auto end_event = [&](ReadthroughId id) {
    format::ReadthroughMarked mark{id, std::nullopt};
    switch (status) {
      case ReadingStatus::Paused:
        return format::make_event<EventKind::ReadthroughPaused>(mark);
      case ReadingStatus::Read:
        return format::make_event<EventKind::ReadthroughFinished>(mark);
      default:
        return format::make_event<EventKind::ReadthroughStopped>(mark);
    }
  };
  auto ended = [](std::optional<ReadingStatus> s) {
    return s == ReadingStatus::Paused || s == ReadingStatus::Read || s == ReadingStatus::Stopped;
  };

  if (open) {
    events.push_back(end_event(*open));
  } else if (auto latest = latest_readthrough(book); latest && ended(book.status)) {
    format::ReadEnd as = status == ReadingStatus::Paused ? format::ReadEnd::Paused
                         : status == ReadingStatus::Read ? format::ReadEnd::Finished
                                                         : format::ReadEnd::Stopped;
    events.push_back(format::make_event<EventKind::ReadthroughReclassified>(
        format::ReadthroughReclassified{*latest, as}));
  } else {
    events.push_back(end_event(start_new()));
  }
  return events;
}

}  // namespace quelp::core
