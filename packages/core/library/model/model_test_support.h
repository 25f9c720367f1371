// Events made in memory for the library model's tests.
#pragma once

#include <string>
#include <string_view>

#include "core/library/model/model.h"
#include "format/event.h"
#include "format/json.h"

namespace quelp::core::testing {

inline DeviceId device(std::string_view text) { return format::parse_device_id(text).value(); }

// The type and payload of an event, its `id` member left out.
inline std::string describe_event(const format::Event &event) {
  auto typed = format::event_type_and_data(event);
  if (!typed) return "?";
  format::JsonValue data = typed->second;
  data.as_object().erase("id");
  return std::string(typed->first) + " " + format::to_json(data);
}

template <class K>
K id(std::string_view text) {
  return format::parse_id<K>(text).value();
}

inline EventLine line(TimeMs timestamp, std::string_view dev, std::uint64_t sequence, format::Event event,
                      std::int16_t offset = 0) {
  return EventLine{timestamp, offset, device(dev), sequence, std::move(event), {}};
}

template <format::EventKind K>
EventLine line(TimeMs timestamp, std::string_view dev, std::uint64_t sequence, format::EventRecord<K> record) {
  return line(timestamp, dev, sequence, format::make_event<K>(std::move(record)));
}

inline const BookId book_1 = id<BookId>("01j00000000000000000000b01");
inline const BookId book_2 = id<BookId>("01j00000000000000000000b02");
inline const BookId book_3 = id<BookId>("01j00000000000000000000b03");
inline const EditionId edition_1 = id<EditionId>("01j00000000000000000000e01");
inline const EditionId edition_2 = id<EditionId>("01j00000000000000000000e02");
inline const AnnotationId annotation_1 = id<AnnotationId>("01j00000000000000000000a01");
inline const ReadthroughId readthrough_1 = id<ReadthroughId>("01j00000000000000000000r01");
inline const ReadthroughId readthrough_2 = id<ReadthroughId>("01j00000000000000000000r02");
inline const ReadthroughId readthrough_3 = id<ReadthroughId>("01j00000000000000000000r03");

inline const std::string hash_a(64, 'a');
inline const std::string hash_b(64, 'b');

// An index record of a file with this metadata.
inline IndexedEdition indexed_edition(std::string file, std::string hash, format::Metadata metadata) {
  IndexedEdition edition;
  edition.file = std::move(file);
  edition.hash = std::move(hash);
  edition.metadata = std::move(metadata);
  return edition;
}

inline format::Locator locator(std::string href, double progression) {
  format::Locator l;
  l.href = std::move(href);
  l.locations.progression = progression;
  return l;
}

}  // namespace quelp::core::testing
