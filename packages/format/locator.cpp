#include "format/locator.h"

#include "format/locator_fields.h"

namespace quelp::format {

using codec::Rule;

JsonValue locator_to_json(const Locator& locator) {
  return JsonValue(codec::encode_record(locator));
}

JsonValue locations_to_json(const Locations& l) {
  // The kept keys first, so that a known member put in after them wins.
  std::vector<JsonMember> members(l.other_keys.begin(), l.other_keys.end());
  members.push_back(JsonMember{"progression", JsonValue(l.progression)});
  if (l.total_progression)
    members.push_back(JsonMember{"totalProgression", JsonValue(*l.total_progression)});
  if (l.position) members.push_back(JsonMember{"position", JsonValue(*l.position)});
  if (!l.fragments.empty())
    members.push_back(
        JsonMember{"fragments", codec::Codec<std::vector<std::string>>::write(l.fragments)});
  if (l.partial_cfi) members.push_back(JsonMember{"partialCfi", JsonValue(*l.partial_cfi)});
  return JsonValue(JsonObject::from_members(std::move(members)));
}

JsonValue text_to_json(const Text& text) { return JsonValue(codec::encode_record(text)); }

JsonValue progress_point_to_json(const ProgressPoint& point) {
  return JsonValue(codec::encode_record(point));
}

std::expected<Locator, JsonError> locator_from_json(const JsonValue& value) {
  return codec::decode_record<Locator>(value, "Locator");
}

std::expected<Locations, JsonError> locations_from_json(const JsonValue& value) {
  const JsonObject* object = value.if_object();
  if (!object) return std::unexpected(json_invalid_type(value, "struct Locations"));
  Locations l;
  for (const JsonMember& m : *object) {
    std::expected<void, JsonError> r;
    if (m.key == "progression") r = codec::read_member(l.progression, m.value, Rule::Required);
    else if (m.key == "totalProgression")
      r = codec::read_member(l.total_progression, m.value, Rule::Optional);
    else if (m.key == "position") r = codec::read_member(l.position, m.value, Rule::Optional);
    else if (m.key == "fragments") r = codec::read_member(l.fragments, m.value, Rule::NotEmpty);
    else if (m.key == "partialCfi") r = codec::read_member(l.partial_cfi, m.value, Rule::Optional);
    else l.other_keys.insert_or_assign(m.key, m.value);
    if (!r) return std::unexpected(std::move(r).error());
  }
  return l;
}

std::expected<Text, JsonError> text_from_json(const JsonValue& value) {
  return codec::decode_record<Text>(value, "Text");
}

std::expected<ProgressPoint, JsonError> progress_point_from_json(const JsonValue& value) {
  return codec::decode_record<ProgressPoint>(value, "ProgressPoint");
}

}  // namespace quelp::format
