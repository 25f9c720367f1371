#include "format/event.h"

#include <array>
#include <cmath>

#include "format/event_fields.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::format {
namespace {

constexpr std::array<std::string_view, event_type_count> type_names{
    "log.started",          "book.imported",        "book.updated",
    "book.merged",          "book.deleted",         "book.restored",
    "edition.added",        "edition.updated",      "edition.removed",
    "edition.moved",        "progress.updated",     "session.created",
    "readthrough.started",  "readthrough.finished", "readthrough.stopped",
    "readthrough.paused",   "readthrough.reclassified", "readthrough.updated",
    "readthrough.created",  "readthrough.deleted",  "annotation.created",
    "annotation.updated",   "annotation.deleted",   "annotation.restored",
    "status.updated",       "rating.updated",       "review.updated",
    "collection.added",     "collection.removed",   "metadata.updated",
    "transform.requested",  "metadata.applied",     "suggestion.dismissed",
    "file.applied",         "file.deleted",         "device.registered",
    "device.forgotten",
};

std::expected<void, FormatError> check_finite(const std::optional<double>& number,
                                              std::string_view what) {
  if (!number || std::isfinite(*number)) return {};
  return std::unexpected(FormatError::invalid(what, display_f64_plain(*number)));
}

std::expected<void, FormatError> check_locator(const Locator& locator) {
  TRY_VOID(check_finite(locator.locations.progression, "progression"));
  return check_finite(locator.locations.total_progression, "progression");
}

std::expected<void, FormatError> check_dates(const std::optional<PartialDate>& started,
                                             const std::optional<PartialDate>& finished,
                                             const std::optional<PartialDate>& stopped) {
  for (const auto* date : {&started, &finished, &stopped})
    if (*date) TRY_VOID(check_partial_date(**date));
  return {};
}

// Numbers without a JSON form and text that is not UTF-8, anywhere in a
// payload: both would come back from the log as something else, or not at all.
std::expected<void, FormatError> check_json_values(const JsonValue& value) {
  switch (value.type()) {
    case JsonType::F64:
      return check_finite(value.as_f64(), "number");
    case JsonType::String:
      if (!is_valid_utf8(value.as_string()))
        return std::unexpected(FormatError::invalid_input("text", value.as_string()));
      return {};
    case JsonType::Array:
      for (const JsonValue& item : value.as_array()) TRY_VOID(check_json_values(item));
      return {};
    case JsonType::Object:
      for (const JsonMember& member : value.as_object()) {
        if (!is_valid_utf8(member.key))
          return std::unexpected(FormatError::invalid_input("text", member.key));
        TRY_VOID(check_json_values(member.value));
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

std::string_view event_type_name(EventKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < type_names.size() ? type_names[index] : std::string_view{};
}

std::optional<EventKind> event_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < type_names.size(); ++i)
    if (type_names[i] == name) return static_cast<EventKind>(i);
  return std::nullopt;
}

std::expected<std::pair<std::string_view, JsonValue>, JsonError> event_type_and_data(
    const Event& event) {
  const EventKind kind = event_kind(event);
  return std::visit(
      [&](const auto& record)
          -> std::expected<std::pair<std::string_view, JsonValue>, JsonError> {
        using R = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<R, UnknownEvent>) {
          return std::unexpected(
              json_custom_error("the enum variant Event::Unknown cannot be serialized"));
        } else {
          std::optional<JsonError> error;
          JsonObject data = codec::encode_record(record, &error);
          if (error) return std::unexpected(std::move(*error));
          return std::pair{event_type_name(kind), JsonValue(std::move(data))};
        }
      },
      event);
}

std::expected<JsonValue, JsonError> event_json_value(const Event& event) {
  auto parts = event_type_and_data(event);
  if (!parts) return std::unexpected(std::move(parts).error());
  JsonObject object;
  object.insert_or_assign("data", std::move(parts->second));
  object.insert_or_assign("type", JsonValue(parts->first));
  return JsonValue(std::move(object));
}

std::expected<void, FormatError> check_event_values(const Event& event, const JsonValue& data) {
  if (auto* r = event_if<EventKind::RatingUpdated>(event); r && r->rating)
    TRY_VOID(check_rating(*r->rating));
  if (auto* r = event_if<EventKind::ReadthroughUpdated>(event))
    TRY_VOID(check_dates(r->started, r->finished, r->stopped));
  if (auto* r = event_if<EventKind::ReadthroughCreated>(event))
    TRY_VOID(check_dates(r->started, r->finished, r->stopped));
  if (auto* r = event_if<EventKind::ProgressUpdated>(event)) TRY_VOID(check_locator(r->locator));
  if (auto* r = event_if<EventKind::AnnotationCreated>(event)) TRY_VOID(check_locator(r->target));
  if (auto* r = event_if<EventKind::AnnotationUpdated>(event); r && r->target)
    TRY_VOID(check_locator(*r->target));
  if (auto* r = event_if<EventKind::SessionCreated>(event)) {
    TRY_VOID(check_finite(r->start.total_progression, "progression"));
    TRY_VOID(check_finite(r->end.total_progression, "progression"));
  }
  if (auto* r = event_if<EventKind::MetadataUpdated>(event); r && r->changes.series)
    for (const Series& series : *r->changes.series)
      TRY_VOID(check_finite(series.position, "series position"));
  return check_json_values(data);
}

std::expected<void, FormatError> check_event_values(const Event& event) {
  if (auto* unknown = std::get_if<UnknownEvent>(&event)) {
    if (!is_valid_utf8(unknown->type))
      return std::unexpected(FormatError::invalid_input("text", unknown->type));
    return check_json_values(unknown->data);
  }
  auto parts = event_type_and_data(event);
  if (!parts) return std::unexpected(FormatError::json(std::move(parts).error()));
  return check_event_values(event, parts->second);
}

}  // namespace quelp::format
