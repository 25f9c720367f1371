// The 37 event types with their payload records, and the unrecognised event
// that keeps a line this build cannot interpret.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "format/format_error.h"
#include "format/id.h"
#include "format/json.h"
#include "format/locator.h"
#include "format/records.h"
#include "format/values.h"

namespace quelp::format {

// Unix milliseconds.
using TimeMs = std::uint64_t;

// The event kinds in declaration order; the numbers are fixed.
enum class EventKind : std::uint8_t {
  LogStarted,               // log.started
  BookImported,             // book.imported
  BookUpdated,              // book.updated
  BookMerged,               // book.merged
  BookDeleted,              // book.deleted
  BookRestored,             // book.restored
  EditionAdded,             // edition.added
  EditionUpdated,           // edition.updated
  EditionRemoved,           // edition.removed
  EditionMoved,             // edition.moved
  ProgressUpdated,          // progress.updated
  SessionCreated,           // session.created
  ReadthroughStarted,       // readthrough.started
  ReadthroughFinished,      // readthrough.finished
  ReadthroughStopped,       // readthrough.stopped
  ReadthroughPaused,        // readthrough.paused
  ReadthroughReclassified,  // readthrough.reclassified
  ReadthroughUpdated,       // readthrough.updated
  ReadthroughCreated,       // readthrough.created
  ReadthroughDeleted,       // readthrough.deleted
  AnnotationCreated,        // annotation.created
  AnnotationUpdated,        // annotation.updated
  AnnotationDeleted,        // annotation.deleted
  AnnotationRestored,       // annotation.restored
  StatusUpdated,            // status.updated
  RatingUpdated,            // rating.updated
  ReviewUpdated,            // review.updated
  CollectionAdded,          // collection.added
  CollectionRemoved,        // collection.removed
  MetadataUpdated,          // metadata.updated
  TransformRequested,       // transform.requested
  MetadataApplied,          // metadata.applied
  SuggestionDismissed,      // suggestion.dismissed
  FileApplied,              // file.applied
  FileDeleted,              // file.deleted
  DeviceRegistered,         // device.registered
  DeviceForgotten,          // device.forgotten
  Unknown,                  // a line this build cannot interpret
};

inline constexpr std::size_t event_type_count = 37;

// The type name of kinds 0 to 36 ("log.started"); empty for Unknown.
std::string_view event_type_name(EventKind kind);
// The kind whose name equals the text exactly, byte for byte.
std::optional<EventKind> event_kind_from_name(std::string_view name);

// ------------------------------------------------------- payload records

struct LogStarted {
  std::optional<BookId> book;  // absent in a log that belongs to no book
  friend bool operator==(const LogStarted&, const LogStarted&) = default;
};
struct BookImported {
  BookId id;
  friend bool operator==(const BookImported&, const BookImported&) = default;
};
struct BookUpdated {
  std::optional<EditionId> primary_edition;
  friend bool operator==(const BookUpdated&, const BookUpdated&) = default;
};
struct BookMerged {
  BookId from;  // merged away
  BookId into;  // remains
  friend bool operator==(const BookMerged&, const BookMerged&) = default;
};
struct BookDeleted {
  BookId id;
  friend bool operator==(const BookDeleted&, const BookDeleted&) = default;
};
struct BookRestored {
  BookId id;
  friend bool operator==(const BookRestored&, const BookRestored&) = default;
};
// Either a file with its hash and no kind, or a kind without file and hash.
struct EditionAdded {
  EditionId id;
  std::optional<std::string> file;  // a path inside the book's folder
  std::optional<std::string> hash;
  std::optional<EditionKind> kind;
  TextMap imported;  // importer scheme to the identifier there
  friend bool operator==(const EditionAdded&, const EditionAdded&) = default;
};
struct EditionUpdated {
  EditionId id;
  std::optional<std::string> file;
  std::optional<std::string> hash;
  std::optional<EditionKind> kind;
  TextMap imported;
  friend bool operator==(const EditionUpdated&, const EditionUpdated&) = default;
};
struct EditionRef {
  EditionId id;
  friend bool operator==(const EditionRef&, const EditionRef&) = default;
};
struct EditionMoved {
  EditionId id;
  BookId to;
  friend bool operator==(const EditionMoved&, const EditionMoved&) = default;
};
struct ProgressUpdated {
  EditionId edition;
  Locator locator;
  std::optional<TimeMs> at;
  friend bool operator==(const ProgressUpdated&, const ProgressUpdated&) = default;
};
struct SessionCreated {
  SessionId id;
  EditionId edition;
  TimeMs started = 0;
  TimeMs ended = 0;
  ProgressPoint start;
  ProgressPoint end;
  bool total = false;
  friend bool operator==(const SessionCreated&, const SessionCreated&) = default;
};
struct ReadthroughStarted {
  ReadthroughId id;
  std::optional<EditionId> edition;
  std::optional<TimeMs> at;
  bool undated = false;
  friend bool operator==(const ReadthroughStarted&, const ReadthroughStarted&) = default;
};
// readthrough.finished, readthrough.stopped and readthrough.paused.
struct ReadthroughMarked {
  ReadthroughId id;
  std::optional<TimeMs> at;
  friend bool operator==(const ReadthroughMarked&, const ReadthroughMarked&) = default;
};
struct ReadthroughReclassified {
  ReadthroughId id;
  ReadEnd as = ReadEnd::Finished;
  friend bool operator==(const ReadthroughReclassified&,
                         const ReadthroughReclassified&) = default;
};
struct ReadthroughUpdated {
  ReadthroughId id;
  std::optional<PartialDate> started;
  std::optional<PartialDate> finished;
  std::optional<PartialDate> stopped;
  friend bool operator==(const ReadthroughUpdated&, const ReadthroughUpdated&) = default;
};
struct ReadthroughCreated {
  ReadthroughId id;
  std::optional<PartialDate> started;
  std::optional<PartialDate> finished;
  std::optional<PartialDate> stopped;
  friend bool operator==(const ReadthroughCreated&, const ReadthroughCreated&) = default;
};
struct ReadthroughDeleted {
  ReadthroughId id;
  friend bool operator==(const ReadthroughDeleted&, const ReadthroughDeleted&) = default;
};
// Always carries a colour: producers without one give yellow.
struct AnnotationCreated {
  AnnotationId id;
  EditionId edition;
  Motivation motivation = Motivation::Highlighting;
  Locator target;
  AnnotationColor color = AnnotationColor::Yellow;
  std::optional<std::string> body;  // the note
  std::optional<TimeMs> at;
  friend bool operator==(const AnnotationCreated&, const AnnotationCreated&) = default;
};
// Only the members that changed are present; an empty body takes the note away.
struct AnnotationUpdated {
  AnnotationId id;
  std::optional<std::string> body;
  std::optional<AnnotationColor> color;
  std::optional<Locator> target;
  friend bool operator==(const AnnotationUpdated&, const AnnotationUpdated&) = default;
};
// annotation.deleted and annotation.restored.
struct AnnotationDeleted {
  AnnotationId id;
  friend bool operator==(const AnnotationDeleted&, const AnnotationDeleted&) = default;
};
struct StatusUpdated {
  ReadingStatus status = ReadingStatus::Unread;
  friend bool operator==(const StatusUpdated&, const StatusUpdated&) = default;
};
struct RatingUpdated {
  std::optional<Rating> rating;  // none: the rating is taken away
  friend bool operator==(const RatingUpdated&, const RatingUpdated&) = default;
};
struct Review {
  std::string text;  // empty: the review is taken away
  friend bool operator==(const Review&, const Review&) = default;
};
// collection.added and collection.removed.
struct CollectionNamed {
  std::string name;
  friend bool operator==(const CollectionNamed&, const CollectionNamed&) = default;
};
struct MetadataUpdated {
  EditionId edition;
  MetadataChanges changes;
  friend bool operator==(const MetadataUpdated&, const MetadataUpdated&) = default;
};
struct TransformRequested {
  EditionId edition;
  std::string name;
  friend bool operator==(const TransformRequested&, const TransformRequested&) = default;
};
struct MetadataApplied {
  EditionId edition;
  std::string base;  // the file's hash before the write
  std::string hash;  // and after it
  std::vector<EventRef> edits;
  std::vector<AppliedTransform> transforms;
  friend bool operator==(const MetadataApplied&, const MetadataApplied&) = default;
};
struct SuggestionDismissed {
  EditionId edition;
  std::string rule;
  std::string field;
  JsonValue value;  // any JSON value, null included
  friend bool operator==(const SuggestionDismissed&, const SuggestionDismissed&) = default;
};
struct FileApplied {
  std::string file;
  std::optional<EditionId> edition;
  std::string hash;
  JsonObject values;
  friend bool operator==(const FileApplied&, const FileApplied&) = default;
};
struct FileDeleted {
  std::string file;
  std::optional<EditionId> edition;
  std::string hash;
  friend bool operator==(const FileDeleted&, const FileDeleted&) = default;
};
struct DeviceRegistered {
  std::string name;
  std::string platform;
  std::optional<std::string> model;
  std::optional<std::string> key;
  friend bool operator==(const DeviceRegistered&, const DeviceRegistered&) = default;
};
struct DeviceForgotten {
  DeviceId id;
  friend bool operator==(const DeviceForgotten&, const DeviceForgotten&) = default;
};
// A line whose type is none of the 37, or whose payload did not decode: its
// type text and data as read (null when the line had none), written back
// unchanged.
struct UnknownEvent {
  std::string type;
  JsonValue data;
  friend bool operator==(const UnknownEvent&, const UnknownEvent&) = default;
};

// An event: the alternative's index is its EventKind. Kinds that share a
// record (the three read-through ends, annotation.deleted and .restored,
// collection.added and .removed) hold the same type at different indexes, so
// build them with make_event<Kind>() and tell them apart by event_kind().
using Event = std::variant<
    LogStarted, BookImported, BookUpdated, BookMerged, BookDeleted, BookRestored,
    EditionAdded, EditionUpdated, EditionRef, EditionMoved, ProgressUpdated,
    SessionCreated, ReadthroughStarted, ReadthroughMarked, ReadthroughMarked,
    ReadthroughMarked, ReadthroughReclassified, ReadthroughUpdated, ReadthroughCreated,
    ReadthroughDeleted, AnnotationCreated, AnnotationUpdated, AnnotationDeleted,
    AnnotationDeleted, StatusUpdated, RatingUpdated, Review, CollectionNamed,
    CollectionNamed, MetadataUpdated, TransformRequested, MetadataApplied,
    SuggestionDismissed, FileApplied, FileDeleted, DeviceRegistered, DeviceForgotten,
    UnknownEvent>;

static_assert(std::variant_size_v<Event> == event_type_count + 1);

inline EventKind event_kind(const Event& event) {
  return static_cast<EventKind>(event.index());
}

// The record of kind K.
template <EventKind K>
using EventRecord = std::variant_alternative_t<static_cast<std::size_t>(K), Event>;

template <EventKind K>
Event make_event(EventRecord<K> record) {
  return Event(std::in_place_index<static_cast<std::size_t>(K)>, std::move(record));
}

// The record of kind K, or nullptr when the event is of another kind.
template <EventKind K>
const EventRecord<K>* event_if(const Event& event) {
  return std::get_if<static_cast<std::size_t>(K)>(&event);
}

// The record if it is of type R, whatever its kind: for the records that
// several kinds share (ReadthroughMarked, AnnotationDeleted, CollectionNamed)
// std::get by type does not compile.
template <class R>
const R* event_record_if(const Event& event) {
  return std::visit(
      [](const auto& record) -> const R* {
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, R>) return &record;
        else return nullptr;
      },
      event);
}

// The payload writer: an object with the members "type" (the type name) and
// "data" (the payload, members in key order). Fails for an unrecognised
// event ("the enum variant Event::Unknown cannot be serialized") and for an
// edition kind Other.
std::expected<JsonValue, JsonError> event_json_value(const Event& event);
// The type name and payload object of a typed event, with the same failures.
std::expected<std::pair<std::string_view, JsonValue>, JsonError> event_type_and_data(
    const Event& event);

// Refuses the values that the log reader would refuse or read back as other
// values, before anything is written, with "invalid {}: {}": a rating
// outside 1 to 5 ("rating"), a partial date that does not read back
// ("date"), a progression that is not finite ("progression"), a series
// position that is not finite ("series position"), any other number that is
// not finite ("number") and text that is not UTF-8 ("text"). `data` is the
// event's payload as event_type_and_data gives it (an unrecognised event's
// data for one).
std::expected<void, FormatError> check_event_values(const Event& event, const JsonValue& data);
std::expected<void, FormatError> check_event_values(const Event& event);

}  // namespace quelp::format
