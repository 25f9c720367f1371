#include "format/event_decode.h"

#include <array>
#include <utility>

#include "format/event_fields.h"

namespace quelp::format {
namespace {

template <std::size_t I>
std::expected<Event, JsonError> decode_kind(const JsonValue& data) {
  using R = std::variant_alternative_t<I, Event>;
  auto record = codec::decode_record<R>(data, record_name<R>);
  if (!record) return std::unexpected(std::move(record).error());
  return Event(std::in_place_index<I>, std::move(*record));
}

using Decoder = std::expected<Event, JsonError> (*)(const JsonValue&);

template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_kind<I>...};
}

constexpr auto decoders = make_decoders(std::make_index_sequence<event_type_count>{});

}  // namespace

std::expected<Event, JsonError> decode_event_payload(EventKind kind, const JsonValue& data) {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= decoders.size())
    return std::unexpected(json_custom_error("an unrecognised event has no payload record"));
  return decoders[index](data);
}

}  // namespace quelp::format
