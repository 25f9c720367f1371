#include "core/library/disk/check_event.h"

#include <cmath>
#include <string>

#include "format/event_line.h"
#include "format/json.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::core {

using format::EventKind;
using format::event_if;
using format::FormatError;

namespace {

using Check = std::expected<void, FormatError>;

constexpr std::size_t max_text_chars = 100'000;
constexpr std::size_t max_name_chars = 200;

Check refuse(std::string_view kind, std::string_view text) {
  return std::unexpected(FormatError::invalid(kind, text));
}

// Unicode scalar values: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The shortest decimal text that reads back as the number.
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format::display_f64_plain(value);
}

Check check_progression(double value) {
  if (!is_progression(value)) return refuse("progression", number_text(value));
  return {};
}

Check check_optional_progression(const std::optional<double> &value) {
  if (value) return check_progression(*value);
  return {};
}

Check check_locator(const format::Locator &locator) {
  if (locator.href.empty()) return refuse("locator href", "empty");
  TRY_VOID(check_progression(locator.locations.progression));
  return check_optional_progression(locator.locations.total_progression);
}

Check check_long_text(const std::optional<std::string> &text, std::string_view kind) {
  if (text && char_count(*text) > max_text_chars) return refuse(kind, *text);
  return {};
}

Check check_name(std::string_view name, std::string_view kind) {
  std::size_t n = char_count(format::trim_white_space(name));
  if (n < 1 || n > max_name_chars) return refuse(kind, name);
  return {};
}

Check check_file_name(std::string_view file) {
  if (!format::is_edition_file_name(file)) return refuse("file name", file);
  return {};
}

Check check_hash(std::string_view hash) {
  if (!is_content_hash(hash)) return refuse("hash", hash);
  return {};
}

Check check_transform_name(std::string_view name) {
  if (!is_transform_name(name)) return refuse("transform name", name);
  return {};
}

// file.applied and file.deleted: the file's name, then its hash.
template <class FileRecord>
Check check_file_record(const FileRecord &f) {
  TRY_VOID(check_file_name(f.file));
  return check_hash(f.hash);
}

Check check_edition_added(const format::EditionAdded &e) {
  bool with_file = e.file && e.hash && !e.kind;
  bool without_file = !e.file && !e.hash && e.kind && *e.kind != format::EditionKind::Other;
  if (!with_file && !without_file) return refuse("edition", "a file and its hash, or a kind without them");
  if (with_file) {
    TRY_VOID(check_file_name(*e.file));
    TRY_VOID(check_hash(*e.hash));
  }
  return {};
}

Check check_edition_updated(const format::EditionUpdated &e) {
  if (e.kind) {
    if (*e.kind == format::EditionKind::Other || e.file || e.hash)
      return refuse("edition", "a kind with a file or a hash");
    return {};
  }
  if (e.file) TRY_VOID(check_file_name(*e.file));
  if (e.hash) TRY_VOID(check_hash(*e.hash));
  return {};
}

// The checks of the event's own type.
Check check_payload(const format::Event &event) {
  switch (format::event_kind(event)) {
    case EventKind::EditionAdded:
      return check_edition_added(*event_if<EventKind::EditionAdded>(event));
    case EventKind::EditionUpdated:
      return check_edition_updated(*event_if<EventKind::EditionUpdated>(event));
    case EventKind::ProgressUpdated:
      return check_locator(event_if<EventKind::ProgressUpdated>(event)->locator);
    case EventKind::SessionCreated: {
      const auto &s = *event_if<EventKind::SessionCreated>(event);
      if (s.ended < s.started) return refuse("session", "ends before it starts");
      TRY_VOID(check_optional_progression(s.start.total_progression));
      return check_optional_progression(s.end.total_progression);
    }
    case EventKind::ReadthroughCreated: {
      const auto &r = *event_if<EventKind::ReadthroughCreated>(event);
      if (r.finished.has_value() == r.stopped.has_value())
        return refuse("read-through", "ends neither or both ways");
      return {};
    }
    case EventKind::AnnotationCreated: {
      const auto &a = *event_if<EventKind::AnnotationCreated>(event);
      TRY_VOID(check_locator(a.target));
      return check_long_text(a.body, "note");
    }
    case EventKind::AnnotationUpdated: {
      const auto &a = *event_if<EventKind::AnnotationUpdated>(event);
      if (a.target) TRY_VOID(check_locator(*a.target));
      return check_long_text(a.body, "note");
    }
    case EventKind::ReviewUpdated:
      return check_long_text(event_if<EventKind::ReviewUpdated>(event)->text, "review");
    case EventKind::CollectionAdded:
      return check_name(event_if<EventKind::CollectionAdded>(event)->name, "collection name");
    case EventKind::CollectionRemoved:
      return check_name(event_if<EventKind::CollectionRemoved>(event)->name, "collection name");
    case EventKind::MetadataUpdated: {
      const auto &cover = event_if<EventKind::MetadataUpdated>(event)->changes.cover;
      if (cover) return check_hash(*cover);
      return {};
    }
    case EventKind::TransformRequested:
      return check_transform_name(event_if<EventKind::TransformRequested>(event)->name);
    case EventKind::MetadataApplied: {
      const auto &m = *event_if<EventKind::MetadataApplied>(event);
      TRY_VOID(check_hash(m.base));
      TRY_VOID(check_hash(m.hash));
      for (const auto &t : m.transforms) TRY_VOID(check_transform_name(t.name));
      return {};
    }
    case EventKind::SuggestionDismissed:
      return check_transform_name(event_if<EventKind::SuggestionDismissed>(event)->rule);
    case EventKind::FileApplied:
      return check_file_record(*event_if<EventKind::FileApplied>(event));
    case EventKind::FileDeleted:
      return check_file_record(*event_if<EventKind::FileDeleted>(event));
    case EventKind::DeviceRegistered:
      return check_name(event_if<EventKind::DeviceRegistered>(event)->name, "device name");
    case EventKind::Unknown:
      return refuse("event type", std::get<format::UnknownEvent>(event).type);
    default:
      return {};
  }
}

}  // namespace

bool is_content_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_transform_name(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_progression(double value) { return value >= 0.0 && value <= 1.0; }

std::expected<void, FormatError> validate_event(const format::Event &event) {
  TRY_VOID(check_payload(event));
  // Values the log reader would refuse or read back as others (a rating
  // outside 1 to 5, a year beyond 9999, a series position that is not
  // finite): written, they would be lost on the next read.
  return format::check_event_values(event);
}

std::expected<void, FormatError> validate_event_offset(std::int16_t offset) {
  if (offset < format::min_utc_offset || offset > format::max_utc_offset)
    return refuse("offset", std::to_string(offset));
  return {};
}

}  // namespace quelp::core
